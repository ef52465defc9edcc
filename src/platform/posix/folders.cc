// Folders and path queries on POSIX, for tools that put files in place by renaming them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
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
