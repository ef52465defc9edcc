// Folders and path queries through the Win32 API.
#include <cstring>
#include <string>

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
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kFolder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::kSpecial : PathKind::kFile;
}

namespace {

// A handle for asking about a file or folder, links followed; INVALID_HANDLE_VALUE on failure.
HANDLE OpenForQuery(const char* path) {
  return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool ResolveLinks(const char* path, char* resolved, size_t size) {
  if (fault::Fires(Call::kQueryPath)) return false;
  std::string result(path != nullptr ? path : "");
  DWORD attributes = ::GetFileAttributesA(result.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    HANDLE file = OpenForQuery(result.c_str());
    if (file == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      ::SetLastError(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
      return false;
    }
    // Looked up by name: systems before Vista have no such call and no file links either.
    using FinalPath = DWORD(WINAPI*)(HANDLE, LPSTR, DWORD, DWORD);
    auto finalPath = reinterpret_cast<FinalPath>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleA")));
    char buffer[MAX_PATH * 4];
    DWORD n = finalPath != nullptr ? finalPath(file, buffer, sizeof buffer, 0) : 0;
    DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (n == 0 || n >= sizeof buffer) {
      ::SetLastError(n == 0 ? error : ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    result.assign(buffer, n);
    // Without the long-path prefix (\\?\, or \\?\UNC\ before a share's server).
    if (result.rfind("\\\\?\\UNC\\", 0) == 0) {
      result.replace(0, 8, "\\\\");
    } else if (result.rfind("\\\\?\\", 0) == 0) {
      result.erase(0, 4);
    }
  }
  if (result.size() + 1 > size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(resolved, result.c_str(), result.size() + 1);
  return true;
}

bool IdentifyFile(const char* path, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return false;
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(file, &info);
  DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::SetLastError(error);
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool CopyAccess(const char*, const char*) { return !fault::Fires(Call::kAccess); }

bool ListFolder(const char* path, const char* prefix,
                void (*visit)(const char* name, void* context), void* context) {
  if (fault::Fires(Call::kQueryPath)) return false;
  std::string pattern = path != nullptr && *path != '\0' ? path : ".";
  pattern += "\\";
  pattern += prefix != nullptr ? prefix : "";
  pattern += "*";
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No entry of that prefix is no failure; a folder that cannot be read is.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
      visit(found.cFileName, context);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return true;
}

FolderLock LockFolder(const char* path, bool wait) {
  if (fault::Fires(Call::kLock)) return kNoFolderLock;
  std::string lock = path != nullptr && *path != '\0' ? path : ".";
  lock += "\\.qorlex3-lock";
  for (;;) {
    // Made new, held without sharing, gone when closed, also when the process is killed.
    HANDLE file = ::CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      fault::HandleOpened();
      return static_cast<FolderLock>(file);
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return kNoFolderLock;
    // Held by someone, or a file of that name that nothing holds (not ours to take or delete).
    HANDLE probe = ::CreateFileA(lock.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
      ::SetLastError(ERROR_ALREADY_EXISTS);
      return kNoFolderLock;
    }
    error = ::GetLastError();
    bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                error == ERROR_FILE_NOT_FOUND;  // or just let go
    if (!held) return kNoFolderLock;
    if (!wait) {
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return kNoFolderLock;
    }
    ::Sleep(5);
  }
}

void UnlockFolder(FolderLock lock) {
  if (!IsHeld(lock)) return;
  ::CloseHandle(lock);
  fault::HandleClosed();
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
