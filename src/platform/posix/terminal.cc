#include <unistd.h>

#include "platform/platform.h"

namespace platform {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

}  // namespace platform
