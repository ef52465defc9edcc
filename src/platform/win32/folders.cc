// Folders and path queries through the Win32 API.
#include <cstring>

#include "platform/win32/win32.h"

namespace platform {

PathKind QueryPath(const char* path) {
  if (fault::Fires(Call::kQueryPath)) return PathKind::kUnknown;
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                          : PathKind::kUnknown;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kFile;
}

bool MakeUniqueFolder(const char* prefix, char* made, size_t size) {
  if (fault::Fires(Call::kMakeFolder)) return false;
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  if (made == nullptr || size < length + 7) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  std::memcpy(made, prefix, length);
  unsigned seed = ::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned n = seed + 7919u * ++counter;
    for (size_t i = 0; i < 6; ++i, n /= 36) made[length + i] = kDigits[n % 36];
    made[length + 6] = '\0';
    if (::CreateDirectoryA(made, nullptr)) return true;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  DWORD error = ::GetLastError();
  made[0] = '\0';
  ::SetLastError(error);
  return false;
}

bool RemoveFolder(const char* path) {
  if (fault::Fires(Call::kRemove)) return false;
  return ::RemoveDirectoryA(path) != FALSE;
}

bool SyncFolder(const char*) { return !fault::Fires(Call::kFlush); }

}  // namespace platform
