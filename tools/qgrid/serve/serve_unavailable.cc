// qgrid serve in a build without its HTTP library or its page: it says so.
#include "common.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "serve", "serve PATH... [--port N] [--bind ADDRESS] [--level-memory MB]",
    "Serves grids to a browser over HTTP; not in this build (the Windows build has none; a\n"
    "Linux build needs libmicrohttpd-dev and the npm packages scripts/setup installs).\n\n"
    "Exit codes: 2 this build has no serve.\n"};

}  // namespace

int Serve(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"port", true}, {"bind", true}, {"level-memory", true}}, kHelp, 0,
                           SIZE_MAX, parsed, io);
      rc >= 0) {
    return rc;
  }
  PrintError(io, "serve",
             "this build of qgrid has no serve (the Windows build has none; a Linux build "
             "needs libmicrohttpd-dev and the npm packages that scripts/setup installs)");
  return kExitUsage;
}

}  // namespace qgrid
