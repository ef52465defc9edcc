// Folders and path queries through the Win32 API.
#include <cstring>
#include <string>

#include "platform/win32/win32.h"

namespace platform {

// Only the two not-found errors count as missing; another failure, such as denied access, gives
// kUnknown, so a caller does not take an unreadable path for a free one. The attributes are those
// of the path itself, so a link to a folder gives kFolder here, while QueryEntry reports links as
// kSpecial.
PathKind QueryPath(const char* path) {
  if (fault::Fires(Call::kQueryPath)) return PathKind::kUnknown;
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                          : PathKind::kUnknown;
  }
  // Tested first, so a path with both the folder and the device attribute counts as a folder.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kFolder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::kSpecial : PathKind::kFile;
}

namespace {

// A handle for asking about a file or folder, links followed; INVALID_HANDLE_VALUE on failure.
HANDLE OpenForQuery(const char* path) {
  // Access 0 asks for metadata only, and with full sharing the open does not get in the way of
  // other users of the file. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder.
  return ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// Only a path that is itself a reparse point is resolved. An ordinary path, a missing one, or one
// with a link higher up is copied to `resolved` as given and counts as success; a null path is
// treated as an empty string.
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
    // The cast goes through void* because GetProcAddress returns a function pointer of an
    // unrelated type. A null result is handled below as n == 0, with the lookup's own error kept.
    auto finalPath = reinterpret_cast<FinalPath>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetFinalPathNameByHandleA")));
    char buffer[MAX_PATH * 4];
    DWORD n = finalPath != nullptr ? finalPath(file, buffer, sizeof buffer, 0) : 0;
    DWORD error = ::GetLastError();
    ::CloseHandle(file);
    // On success n is the length without the terminator; when the buffer is too small it is the
    // size needed, so n >= sizeof buffer means that nothing usable was written.
    if (n == 0 || n >= sizeof buffer) {
      ::SetLastError(n == 0 ? error : ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    result.assign(buffer, n);
    // Without the long-path prefix (\\?\, or \\?\UNC\ before a share's server).
    if (result.rfind("\\\\?\\UNC\\", 0) == 0) {
      // The eight characters of the prefix become two: \\?\UNC\srv\share\f turns into
      // \\srv\share\f. This case has to be tested before the shorter prefix, which it also starts
      // with.
      result.replace(0, 8, "\\\\");
    } else if (result.rfind("\\\\?\\", 0) == 0) {
      // Here \\?\C:\a turns into C:\a.
      result.erase(0, 4);
    }
  }
  // The extra byte is the terminator: a result of 10 characters needs a size of at least 11. On
  // failure `resolved` is left untouched.
  if (result.size() + 1 > size) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(resolved, result.c_str(), result.size() + 1);
  return true;
}

// Follows links, so a link and its target give the same identity, as do two hard links to one
// file. `identity` is written only on success.
bool IdentifyFile(const char* path, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return false;
  HANDLE file = OpenForQuery(path);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(file, &info);
  // Saved before CloseHandle, which may change the last-error value; the other functions here save
  // it around their cleanup for the same reason.
  DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::SetLastError(error);
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  // The two 32-bit halves form one number: high 1 and low 2 give 0x100000002.
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// A file takes its folder's access; what stays is the read-only attribute, which the new
// file takes as the POSIX backend keeps a mode of 0444.
bool CopyAccess(const char* from, const char* to) {
  // Having nothing to carry over is a success: `from` is unreadable or missing, or is not
  // read-only. The attribute is only ever added to `to`, whose other attributes are kept.
  if (fault::Fires(Call::kAccess)) return false;
  DWORD old = ::GetFileAttributesA(from);
  if (old == INVALID_FILE_ATTRIBUTES || (old & FILE_ATTRIBUTE_READONLY) == 0) return true;
  DWORD now = ::GetFileAttributesA(to);
  return now != INVALID_FILE_ATTRIBUTES &&
         ::SetFileAttributesA(to, now | FILE_ATTRIBUTE_READONLY) != FALSE;
}

// Made by Hold and owned by the caller until ReleaseFolder. Functions that take a name join it to
// `path`, while IdentifyFolder asks the open handle.
struct HeldFolder {
  HANDLE folder;     // held without delete sharing: the path keeps naming this folder
  std::string path;  // with its separator at the end
  // INVALID_HANDLE_VALUE while this holder has no lock. LockHeldFolder sets it and
  // UnlockHeldFolder resets it, so a second unlock does nothing.
  HANDLE lock = INVALID_HANDLE_VALUE;
};

namespace {

// Lockers exclude each other only by trying to create this same name in the folder; ListEntries
// leaves it out of its results.
constexpr const char* kLockName = ".qorlex3-lock";

// Plain joining works because Hold makes sure that the path ends in a separator.
std::string PathIn(const HeldFolder* folder, const char* name) { return folder->path + name; }

// Holds the folder at `path`; with `ownOnly`, never a junction or a link to a folder.
HeldFolder* Hold(std::string path, bool ownOnly) {
  // With `ownOnly` the open stops at a link instead of following it, so the attribute check below
  // sees the link itself and can refuse it.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ownOnly ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE folder = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    // A missing folder to hold is a missing path; a missing name in a held one, a missing file.
    if (ownOnly && error == ERROR_PATH_NOT_FOUND) error = ERROR_FILE_NOT_FOUND;
    if (!ownOnly && error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
    ::SetLastError(error);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(folder, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (ownOnly && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    ::CloseHandle(folder);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // C:\tmp becomes C:\tmp\, while a path already ending in either kind of slash stays as it is.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  // Counted once for each folder held and balanced by HandleClosed in ReleaseFolder; the lock's
  // handle is not counted.
  fault::HandleOpened();
  return new HeldFolder{folder, std::move(path)};
}

}  // namespace

HeldFolder* HoldFolder(const char* path) {
  if (fault::Fires(Call::kQueryPath)) return nullptr;
  // A null or empty path means the current folder. Links are followed here, unlike in
  // HoldOwnFolder.
  return Hold(path != nullptr && *path != '\0' ? path : ".", false);
}

HeldFolder* HoldOwnFolder(HeldFolder* parent, const char* name) {
  if (fault::Fires(Call::kQueryPath)) return nullptr;
  return Hold(PathIn(parent, name), true);
}

// Tries names made of `prefix` and six characters until a folder can be created, then returns it
// held, with its name in `name`. CreateDirectoryA fails on a taken name, so the folder returned
// was made by this call.
HeldFolder* MakeUniqueFolder(HeldFolder* parent, const char* prefix, char* name, size_t size) {
  if (fault::Fires(Call::kMakeFolder)) return nullptr;
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  // Six characters and the terminator follow the prefix: a prefix of 3 needs a buffer of at least
  // 10 bytes.
  if (name == nullptr || size < length + 7) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nullptr;
  }
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  std::memcpy(name, prefix, length);
  // Process id and tick count are mixed so that processes running at once are likely to start from
  // different names. The counter runs on across calls, which moves later calls in one process to
  // other values.
  unsigned seed = ::GetCurrentProcessId() * 2654435761u ^ ::GetTickCount();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned n = seed + 7919u * ++counter;
    // Writes n in base 36, lowest digit first: n = 37 gives 1, 1, 0, 0, 0, 0, which is "bbaaaa".
    for (size_t i = 0; i < 6; ++i, n /= 36) name[length + i] = kDigits[n % 36];
    name[length + 6] = '\0';
    const std::string path = PathIn(parent, name);
    if (::CreateDirectoryA(path.c_str(), nullptr)) {
      HeldFolder* made = Hold(path, true);
      // The folder exists but could not be held, so it is removed again and the name emptied; the
      // caller sees the error from Hold, not one from the removal.
      if (made == nullptr) {
        DWORD error = ::GetLastError();
        ::RemoveDirectoryA(path.c_str());
        ::SetLastError(error);
        name[0] = '\0';
      }
      return made;
    }
    // Only a taken name is worth another try. Any other error, such as a missing parent, would
    // come back on each attempt.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  DWORD error = ::GetLastError();
  name[0] = '\0';
  ::SetLastError(error);
  return nullptr;
}

void ReleaseFolder(HeldFolder* folder) {
  if (folder == nullptr) return;
  // Goes first because it needs `folder` intact and closes the lock file, which lies inside this
  // folder.
  UnlockHeldFolder(folder);
  ::CloseHandle(folder->folder);
  delete folder;
  fault::HandleClosed();
}

// Asks the held handle instead of looking the path up again. The values are comparable with those
// from IdentifyFile and QueryEntry, which use the same fields.
bool IdentifyFolder(HeldFolder* folder, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(folder->folder, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The lock is the existence of a file that only one caller can create. It does not nest: a second
// call on a locked folder finds its own lock file held and waits for it like any other, without
// end under kWaitForever.
bool LockHeldFolder(HeldFolder* folder, uint32_t waitMilliseconds) {
  if (fault::Fires(Call::kLock)) return false;
  const std::string lock = PathIn(folder, kLockName);
  DWORD start = ::GetTickCount();
  for (;;) {
    // Made new, held without sharing, gone when closed, also when the process is killed.
    HANDLE file = ::CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      folder->lock = file;
      return true;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    // Held by someone, or a file of that name that nothing holds (not ours to take or delete).
    HANDLE probe = ::CreateFileA(lock.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The probe shares everything, yet a live lock shares nothing and refuses it. If it opens, no
    // locker holds the file and waiting would not help, so the call fails at once.
    if (probe != INVALID_HANDLE_VALUE) {
      ::CloseHandle(probe);
      ::SetLastError(ERROR_ALREADY_EXISTS);
      return false;
    }
    error = ::GetLastError();
    // A file that vanished between the two opens also counts as held, so the loop goes round and
    // tries to create it again.
    bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                error == ERROR_FILE_NOT_FOUND;  // or just let go
    if (!held) return false;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. A wait of 0 gives up after the first attempt that finds the lock held.
    if (waitMilliseconds != kWaitForever && ::GetTickCount() - start >= waitMilliseconds) {
      ::SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
    ::Sleep(5);
  }
}

void UnlockHeldFolder(HeldFolder* folder) {
  // Callable without a lock, as ReleaseFolder does. Closing the handle also deletes the file,
  // because it was opened with FILE_FLAG_DELETE_ON_CLOSE.
  if (folder == nullptr || folder->lock == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(folder->lock);
  folder->lock = INVALID_HANDLE_VALUE;
}

// `identity` may be null when only the kind is wanted. If it is given but cannot be read, the
// answer is kUnknown even though the attributes were found.
PathKind QueryEntry(HeldFolder* folder, const char* name, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return PathKind::kUnknown;
  const std::string path = PathIn(folder, name);
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                          : PathKind::kUnknown;
  }
  // Comes before the folder test because a junction carries the folder attribute too and must not
  // be walked into as a real folder.
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
    return PathKind::kSpecial;
  if (identity != nullptr) {
    HANDLE file = ::CreateFileA(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    // `info` is filled only when both steps succeed, so it must not be read unless `known` is
    // true.
    bool known = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
    DWORD error = ::GetLastError();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!known) {
      ::SetLastError(error);
      return PathKind::kUnknown;
    }
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kFile;
}

bool ListEntries(HeldFolder* folder, const char* prefix,
                 void (*visit)(const char* name, void* context), void* context) {
  if (fault::Fires(Call::kQueryPath)) return false;
  std::string pattern = folder->path + (prefix != nullptr ? prefix : "") + "*";
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No entry of that prefix is no failure; a folder that cannot be read is.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  do {
    // Points into `found`, which the next FindNextFileA overwrites, so a visitor that keeps the
    // name has to copy it.
    const char* name = found.cFileName;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
        std::strcmp(name, kLockName) != 0)
      visit(name, context);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  return true;
}

// Removes files only, since DeleteFileA refuses folders; those go through RemoveSubfolder.
bool RemoveEntry(HeldFolder* folder, const char* name) {
  if (fault::Fires(Call::kRemove)) return false;
  const std::string path = PathIn(folder, name);
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  // A read-only file is ours to remove here (a replaced file set aside, or a new one that
  // took the old one's attribute): the attribute guards it against others, not against us.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    ::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (::DeleteFileA(path.c_str())) return true;
  // Saved before the attributes are put back, so that the caller learns why the deletion failed. A
  // read-only file that could not be deleted is left read-only again.
  DWORD error = ::GetLastError();
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    ::SetFileAttributesA(path.c_str(), attributes);
  ::SetLastError(error);
  return false;
}

// Succeeds only for an empty folder, so its entries have to be removed first.
bool RemoveSubfolder(HeldFolder* folder, const char* name) {
  if (fault::Fires(Call::kRemove)) return false;
  // RemoveDirectoryA removes a junction itself, never what it names.
  return ::RemoveDirectoryA(PathIn(folder, name).c_str()) != FALSE;
}

// Replaces an existing file at the target. Copying is not allowed as a fallback, so a move to
// another volume fails instead of becoming a copy.
bool MoveEntry(HeldFolder* from, const char* fromName, HeldFolder* to, const char* toName) {
  if (fault::Fires(Call::kMove)) return false;
  return ::MoveFileExA(PathIn(from, fromName).c_str(), PathIn(to, toName).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// Makes no system call and fails only when a kFlush fault is injected.
bool SyncFolder(HeldFolder*) { return !fault::Fires(Call::kFlush); }

// Never overwrites: CREATE_NEW fails if the name exists, and that is reported as
// ERROR_ALREADY_EXISTS, the value MakeUniqueFolder and LockHeldFolder also use for a taken name.
bool WriteNewFile(HeldFolder* folder, const char* name, const void* data, size_t size, bool flush) {
  if (fault::Fires(Call::kMakeFolder)) return false;
  const std::string path = PathIn(folder, name);
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_EXISTS) ::SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  DWORD written = 0;
  // The order matters: the flush runs only after a complete write, and a short write counts as a
  // failure even if WriteFile reported success.
  bool ok = ::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
            written == size && (!flush || ::FlushFileBuffers(file));
  DWORD error = ::GetLastError();
  ::CloseHandle(file);
  // The partial file is deleted only after its handle is closed, since that handle shared nothing.
  // An error still at ERROR_SUCCESS becomes ERROR_DISK_FULL, so a failure does not look like
  // success.
  if (!ok) {
    ::DeleteFileA(path.c_str());
    ::SetLastError(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
  }
  return ok;
}

// Reads the whole file or fails; `*read` is set only on success and no terminator is added to the
// buffer.
bool ReadOwnFile(HeldFolder* folder, const char* name, char* buffer, size_t size, size_t* read) {
  if (fault::Fires(Call::kQueryPath)) return false;
  const std::string path = PathIn(folder, name);
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  // The file was opened without following links, so a link shows its own reparse attribute here
  // and is refused with ERROR_ACCESS_DENIED.
  bool regular =
      ::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  // An exact fit is accepted: with a size of 64, a file of 64 bytes is read and one of 65 is
  // refused. A nonzero high half means at least 4 GiB, so the low half alone would mislead.
  if (!regular || info.nFileSizeHigh != 0 || info.nFileSizeLow > size) {
    ::CloseHandle(file);
    ::SetLastError(regular ? ERROR_INSUFFICIENT_BUFFER : ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD got = 0;
  bool ok = ::ReadFile(file, buffer, info.nFileSizeLow, &got, nullptr) != FALSE;
  DWORD error = ::GetLastError();
  ::CloseHandle(file);
  if (!ok) {
    ::SetLastError(error);
    return false;
  }
  *read = got;
  return true;
}

}  // namespace platform
