/*
 * Detects terminals by C runtime descriptor, but writes output straight to the process's standard
 * output handle, without the runtime's buffering or newline translation.
 */
#include <io.h>

#include "platform/win32/win32.h"

namespace platform {

bool IsTerminal(int fd) { return fd >= 0 && _isatty(fd) != 0; }

bool WriteStandardOutput(const void* data, size_t size) {
  if (fault::Fires(Call::kWrite)) return false;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so larger data goes out in parts of at most 1 GiB.
    const DWORD part = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!::WriteFile(out, bytes, part, &written, nullptr)) return false;
    // Success with no progress would otherwise repeat this loop forever.
    if (written == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

}  // namespace platform
