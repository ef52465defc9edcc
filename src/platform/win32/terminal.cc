#include <io.h>

#include "platform/platform.h"

namespace platform {

bool IsTerminal(int fd) { return fd >= 0 && _isatty(fd) != 0; }

}  // namespace platform
