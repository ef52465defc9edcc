// Folders and path queries on POSIX, for tools that put files in place by renaming them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

// A missing path names the folder it goes in, as Windows says for a folder being created.
uint32_t FolderError(int error) {
  return error == ENOENT ? kErrorPathNotFound : posix::Win32Error(error, kErrorAccessDenied);
}

}  // namespace

PathKind QueryPath(const char* path) {
  if (fault::Fires(Call::kQueryPath)) return PathKind::kUnknown;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return PathKind::kUnknown;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) return PathKind::kMissing;
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return PathKind::kUnknown;
  }
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kSpecial;
}

bool ResolveLinks(const char* path, char* resolved, size_t size) {
  if (fault::Fires(Call::kQueryPath)) return false;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::string current(path);
  // As the system itself gives up on a path: 40 links at most.
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      if (links > 0 && errno == ENOENT) {
        // The system's own links (/proc/self/fd/1 to a pipe) name what no path names: the
        // path itself then says what it is.
        if (stat(path, &st) == 0) {
          current = path;
          break;
        }
        SetLastError(kErrorFileNotFound);  // the link names nothing
        return false;
      }
      break;  // names nothing, or a folder on the way is missing: no link to follow
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == 40) {
      SetLastError(kErrorCantResolveFilename);
      return false;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) {
      SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
      return false;
    }
    target.resize(static_cast<size_t>(n));
    size_t slash = current.find_last_of('/');
    if (target.empty() || target[0] == '/' || slash == std::string::npos) {
      current = target;
    } else {
      current = current.substr(0, slash + 1) + target;
    }
  }
  if (current.size() + 1 > size) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(resolved, current.c_str(), current.size() + 1);
  return true;
}

bool IdentifyFile(const char* path, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return false;
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    SetLastError(path == nullptr ? kErrorPathNotFound
                                 : posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool CopyAccess(const char* from, const char* to) {
  if (fault::Fires(Call::kAccess)) return false;
  struct stat old;
  if (stat(from, &old) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  struct stat now;
  if (stat(to, &now) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  mode_t mode = old.st_mode & 07777;
  bool ownerKept = now.st_uid == old.st_uid;
  bool groupKept = now.st_gid == old.st_gid;
  if (!ownerKept || !groupKept) {
    // Only a privileged process may give a file away; the group alone may still be ours to set.
    if (chown(to, old.st_uid, old.st_gid) == 0) {
      ownerKept = groupKept = true;
    } else if (!groupKept && chown(to, static_cast<uid_t>(-1), old.st_gid) == 0) {
      groupKept = true;
    }
  }
  // What was granted to the old owner or group must not pass to others.
  if (!ownerKept || !groupKept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (!groupKept) mode &= ~static_cast<mode_t>(S_IRWXG);
  if (chmod(to, mode) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  return true;
}

bool ListFolder(const char* path, const char* prefix,
                void (*visit)(const char* name, void* context), void* context) {
  if (fault::Fires(Call::kQueryPath)) return false;
  DIR* folder = opendir(path != nullptr && *path != '\0' ? path : ".");
  if (folder == nullptr) {
    SetLastError(FolderError(errno));
    return false;
  }
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (length == 0 || std::strncmp(name, prefix, length) == 0) visit(name, context);
  }
  closedir(folder);
  return true;
}

FolderLock LockFolder(const char* path, bool wait) {
  if (fault::Fires(Call::kLock)) return kNoFolderLock;
  int fd;
  do {
    fd = open(path != nullptr && *path != '\0' ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(FolderError(errno));
    return kNoFolderLock;
  }
  // A lock of the open folder itself: no file of its own to leave behind, and it goes with
  // the process however the process ends.
  int rc;
  do {
    rc = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    SetLastError(error == EWOULDBLOCK ? kErrorSharingViolation
                                      : posix::Win32Error(error, kErrorAccessDenied));
    return kNoFolderLock;
  }
  fault::HandleOpened();
  // Descriptors are small and never negative: one more makes a lock that is neither 0 nor -1.
  return reinterpret_cast<FolderLock>(static_cast<intptr_t>(fd) + 1);
}

void UnlockFolder(FolderLock lock) {
  if (!IsHeld(lock)) return;
  close(static_cast<int>(reinterpret_cast<intptr_t>(lock) - 1));  // closing releases the lock
  fault::HandleClosed();
}

bool MakeUniqueFolder(const char* prefix, char* made, size_t size) {
  if (fault::Fires(Call::kMakeFolder)) return false;
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  if (made == nullptr || size < length + 7) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(made, prefix, length);
  std::memcpy(made + length, "XXXXXX", 7);
  if (mkdtemp(made) == nullptr) {
    SetLastError(FolderError(errno));
    made[0] = '\0';
    return false;
  }
  return true;
}

bool RemoveFolder(const char* path) {
  if (fault::Fires(Call::kRemove)) return false;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  if (rmdir(path) != 0) {
    SetLastError(errno == EEXIST ? kErrorDirNotEmpty
                                 : posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  return true;
}

bool SyncFolder(const char* path) {
  if (fault::Fires(Call::kFlush)) return false;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(FolderError(errno));
    return false;
  }
  // Some file systems cannot sync a folder (EINVAL); their renames need nothing more.
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  if (!ok) SetLastError(posix::Win32Error(errno, kErrorWriteFault));
  close(fd);
  return ok;
}

}  // namespace platform
