/*
 * Tests whether a descriptor is a terminal and writes a whole buffer to descriptor 1, translating
 * the errno of a failed write into the last-error value.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {

bool IsTerminal(int fd) { return fd >= 0 && isatty(fd) == 1; }

bool WriteStandardOutput(const void* data, size_t size) {
  if (fault::Fires(Call::kWrite)) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(1, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastError(n == 0 ? kErrorDiskFull : posix::Win32Error(errno, kErrorWriteFault));
      return false;
    }
    // After a short write, say 4 of 10 bytes, the remaining 6 go next.
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
