// qgrid serve in a build without its HTTP library or its page.
#include "common.h"

namespace qgrid {

int Serve(const Args&, Io& io) {
  PrintError(io, "serve",
             "this build of qgrid has no serve (the Windows build has none; a Linux build "
             "needs libcpp-httplib-dev and the npm packages that scripts/setup installs)");
  return kExitUsage;
}

}  // namespace qgrid
