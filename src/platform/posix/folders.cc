// Folders and path queries on POSIX, for tools that put files in place by renaming them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

// A missing path names the folder it goes in, as Windows says for a folder being created.
uint32_t FolderError(int error) {
  // ENOENT is the one error singled out here; the rest go through the common table, with access
  // denied as the second argument.
  return error == ENOENT ? kErrorPathNotFound : posix::Win32Error(error, kErrorAccessDenied);
}

}  // namespace

// Uses stat, so links are followed and a link to nothing counts as kMissing. That result leaves
// the last error alone; a kUnknown from a bad path or a failed stat sets it.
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

// Follows links in the last part of the path and leaves folder links before it alone. The result
// may be relative, and a path that names nothing comes back unchanged with true. The buffer is
// written on success only.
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
    // Tested before following, so a chain of exactly 40 links still resolves and the 41st link
    // fails.
    if (links == 40) {
      SetLastError(kErrorCantResolveFilename);
      return false;
    }
    // Some links, such as those under /proc, report size 0, so 255 stands in for the length.
    // readlink adds no terminator; the resize below cuts the string to the bytes it returned.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n < 0) {
      SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
      return false;
    }
    target.resize(static_cast<size_t>(n));
    size_t slash = current.find_last_of('/');
    // A relative target counts from the folder holding the link: /a/b/link pointing to ../c
    // becomes /a/b/../c. Without a slash in the current path, the target is already relative to
    // the working folder.
    if (target.empty() || target[0] == '/' || slash == std::string::npos) {
      current = target;
    } else {
      current = current.substr(0, slash + 1) + target;
    }
  }
  // The terminator needs room too: a 9-character path fits a size of 10, a 10-character one does
  // not.
  if (current.size() + 1 > size) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(resolved, current.c_str(), current.size() + 1);
  return true;
}

// Device and inode together name the file itself, so two hard links, or a link and its target,
// give the same identity. The pair holds while the file exists; an inode number can be reused
// after deletion.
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

// Gives `to` the owner, group and mode of `from` as far as the process may. Failing to change the
// owner or group is no error; the mode is narrowed instead.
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
  // Keeps the permission, set-id and sticky bits and drops the file type.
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
  // With neither owner nor group kept, 04750 first loses its set-id bits, giving 0750, then the
  // group bits, giving 0700.
  if (!groupKept) mode &= ~static_cast<mode_t>(S_IRWXG);
  // Must come after chown, which may clear the set-id bits of a file.
  if (chmod(to, mode) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  return true;
}

// Owns one open folder descriptor until ReleaseFolder. Entry calls work relative to it, so they
// stay in the same folder even if its path is renamed or replaced meanwhile.
struct HeldFolder {
  int fd;
};

namespace {

// Takes over the descriptor: it is closed here if the allocation fails, so callers never close it
// after this call. The HandleOpened count is balanced by HandleClosed in ReleaseFolder.
HeldFolder* Held(int fd) {
  HeldFolder* folder = new (std::nothrow) HeldFolder{fd};
  if (folder == nullptr) {
    close(fd);
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  fault::HandleOpened();
  return folder;
}

// The mode matters only with O_CREAT. On failure errno is left for the caller to translate.
int OpenRetrying(int at, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(at, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a name in a folder the caller was refused for: a link (O_NOFOLLOW) or what is no
// folder is not ours to touch.
uint32_t EntryError(int error) {
  // When O_NOFOLLOW is combined with O_DIRECTORY, a link may be reported as either error, so both
  // are treated alike.
  if (error == ELOOP || error == ENOTDIR) return posix::Win32Error(EACCES, kErrorAccessDenied);
  return posix::Win32Error(error, kErrorAccessDenied);
}

}  // namespace

// A null or empty path means the working folder. Links are followed and the owner is not checked,
// unlike in HoldOwnFolder.
HeldFolder* HoldFolder(const char* path) {
  if (fault::Fires(Call::kQueryPath)) return nullptr;
  int fd =
      OpenRetrying(AT_FDCWD, path != nullptr && *path != '\0' ? path : ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    SetLastError(FolderError(errno));
    return nullptr;
  }
  return Held(fd);
}

HeldFolder* HoldOwnFolder(HeldFolder* parent, const char* name) {
  if (fault::Fires(Call::kQueryPath)) return nullptr;
  int fd = OpenRetrying(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? kErrorFileNotFound : EntryError(errno));
    return nullptr;
  }
  struct stat st;
  // Checked on the open descriptor rather than by name, so the folder examined is the very one
  // returned.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return Held(fd);
}

// Creates a folder named prefix plus six random characters, and returns it held with the name in
// `name`.
HeldFolder* MakeUniqueFolder(HeldFolder* parent, const char* prefix, char* name, size_t size) {
  if (fault::Fires(Call::kMakeFolder)) return nullptr;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  // Six characters and the terminator: a prefix of 4 needs a size of at least 11.
  if (name == nullptr || size < length + 7) {
    SetLastError(kErrorInsufficientBuffer);
    return nullptr;
  }
  std::memcpy(name, prefix, length);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getentropy(random, sizeof random) != 0) {
      SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
      return nullptr;
    }
    // A byte of 40 gives 40 % 36 = 4, the letter e.
    for (size_t i = 0; i < 6; ++i) name[length + i] = kLetters[random[i] % 36];
    name[length + 6] = '\0';
    // mkdirat itself fails if the name is taken, so no check beforehand is needed and two
    // processes cannot both get the same name. EEXIST just draws another name.
    if (mkdirat(parent->fd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      SetLastError(FolderError(errno));
      name[0] = '\0';
      return nullptr;
    }
    int fd = OpenRetrying(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      // Set before the cleanup, since unlinkat may overwrite errno.
      SetLastError(EntryError(errno));
      unlinkat(parent->fd, name, AT_REMOVEDIR);
      name[0] = '\0';
      return nullptr;
    }
    return Held(fd);
  }
  SetLastError(kErrorAlreadyExists);
  name[0] = '\0';
  return nullptr;
}

void ReleaseFolder(HeldFolder* folder) {
  if (folder == nullptr) return;
  close(folder->fd);  // closing releases its lock too
  delete folder;
  fault::HandleClosed();
}

bool IdentifyFolder(HeldFolder* folder, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return false;
  struct stat st;
  if (fstat(folder->fd, &st) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return false;
  }
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

// flock belongs to the open descriptor: a second HoldFolder of the same folder competes even
// within one process, while locking the same handle again succeeds. A wait of 0 makes a single
// try.
bool LockHeldFolder(HeldFolder* folder, uint32_t waitMilliseconds) {
  if (fault::Fires(Call::kLock)) return false;
  // A lock of the open folder itself: no file of its own to leave behind, and it goes with
  // the descriptor however the process ends. Polled, so that the wait can be bounded.
  uint64_t waited = 0;
  unsigned pause = 1;
  for (;;) {
    if (flock(folder->fd, LOCK_EX | LOCK_NB) == 0) return true;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      SetLastError(posix::Win32Error(error, kErrorAccessDenied));
      return false;
    }
    // Tested after a failed try, so one more try follows the last sleep. A wait of 10 sleeps 1, 2,
    // 4 and 3 ms, tries again and then gives up. The sum counts requested sleeps, not the clock.
    if (waitMilliseconds != kWaitForever && waited >= waitMilliseconds) {
      SetLastError(kErrorSharingViolation);
      return false;
    }
    if (waitMilliseconds != kWaitForever)
      pause = std::min<uint64_t>(pause, waitMilliseconds - waited);
    usleep(pause * 1000u);
    waited += pause;
    // Doubles up to a ceiling: 1, 2, 4, 8, 16, 32, then 50 ms.
    pause = std::min(pause * 2, 50u);
  }
}

void UnlockHeldFolder(HeldFolder* folder) {
  if (folder != nullptr) flock(folder->fd, LOCK_UN);
}

// Does not follow links, so a link is kSpecial even when its target is a file or is gone. The
// identity is then the link's own, and it stays unwritten when the entry is missing.
PathKind QueryEntry(HeldFolder* folder, const char* name, FileIdentity* identity) {
  if (fault::Fires(Call::kQueryPath)) return PathKind::kUnknown;
  struct stat st;
  if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PathKind::kMissing;
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    return PathKind::kUnknown;
  }
  if (identity != nullptr) {
    identity->volume = static_cast<uint64_t>(st.st_dev);
    identity->index = static_cast<uint64_t>(st.st_ino);
  }
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kSpecial;
}

// A null or empty prefix visits all entries but . and .., in the order the system gives them. The
// name belongs to the listing, so a visitor that keeps it must copy it.
bool ListEntries(HeldFolder* folder, const char* prefix,
                 void (*visit)(const char* name, void* context), void* context) {
  if (fault::Fires(Call::kQueryPath)) return false;
  // A listing of its own (fdopendir takes the descriptor it is given), from the start.
  int fd = OpenRetrying(folder->fd, ".", O_RDONLY | O_DIRECTORY);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    SetLastError(posix::Win32Error(errno, kErrorAccessDenied));
    if (fd >= 0) close(fd);
    return false;
  }
  size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (length == 0 || std::strncmp(name, prefix, length) == 0) visit(name, context);
  }
  // Also closes the descriptor, which fdopendir took over.
  closedir(listing);
  return true;
}

bool RemoveEntry(HeldFolder* folder, const char* name) {
  if (fault::Fires(Call::kRemove)) return false;
  struct stat st;
  // POSIX would unlink an open file without complaint, so the sharing rule has to be applied by
  // hand. If this query fails, unlinkat below reports the error.
  if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      posix::HeldOpen(st.st_dev, st.st_ino)) {
    SetLastError(kErrorSharingViolation);  // in use by a handle without delete sharing
    return false;
  }
  if (unlinkat(folder->fd, name, 0) != 0) {
    // Unlinking a folder gives EISDIR on Linux; it is reported as a refusal.
    SetLastError(posix::Win32Error(errno == EISDIR ? EACCES : errno, kErrorAccessDenied));
    return false;
  }
  return true;
}

bool RemoveSubfolder(HeldFolder* folder, const char* name) {
  if (fault::Fires(Call::kRemove)) return false;
  if (unlinkat(folder->fd, name, AT_REMOVEDIR) != 0) {
    SetLastError(errno == EEXIST ? kErrorDirNotEmpty : EntryError(errno));
    return false;
  }
  return true;
}

// Renames the entry itself, links included, and replaces an existing target file in one step. Both
// folders must be on the same file system, or renameat fails.
bool MoveEntry(HeldFolder* from, const char* fromName, HeldFolder* to, const char* toName) {
  if (fault::Fires(Call::kMove)) return false;
  struct stat st;
  if (fstatat(from->fd, fromName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      posix::HeldOpen(st.st_dev, st.st_ino)) {
    SetLastError(kErrorSharingViolation);  // open without delete sharing
    return false;
  }
  // A failed query is normal here: usually there is nothing to replace.
  if (fstatat(to->fd, toName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(st.st_mode) || posix::HeldOpen(st.st_dev, st.st_ino))) {
    SetLastError(kErrorAccessDenied);  // MoveFileEx does not replace these
    return false;
  }
  if (renameat(from->fd, fromName, to->fd, toName) != 0) {
    int error = errno;
    SetLastError(posix::Win32Error(error, kErrorAccessDenied));
    return false;
  }
  return true;
}

// Flushing a file does not make its name durable; call this after MoveEntry when the rename must
// survive a power loss.
bool SyncFolder(HeldFolder* folder) {
  if (fault::Fires(Call::kFlush)) return false;
  // Some file systems cannot sync a folder (EINVAL); their renames need nothing more.
  if (fsync(folder->fd) == 0 || errno == EINVAL) return true;
  SetLastError(posix::Win32Error(errno, kErrorWriteFault));
  return false;
}

bool WriteNewFile(HeldFolder* folder, const char* name, const void* data, size_t size, bool flush) {
  if (fault::Fires(Call::kMakeFolder)) return false;
  // O_EXCL refuses any existing name, so the unlink on failure below removes a file this call
  // created.
  int fd = OpenRetrying(folder->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? kErrorAlreadyExists : EntryError(errno));
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == size && (!flush || fsync(fd) == 0);
  // Saved before close and unlinkat can change it.
  int error = errno;
  close(fd);
  if (!ok) {
    unlinkat(folder->fd, name, 0);
    SetLastError(posix::Win32Error(error == 0 ? ENOSPC : error, kErrorWriteFault));
  }
  return ok;
}

// Reads a whole regular file owned by the effective user. No terminator is added; the length goes
// to *read.
bool ReadOwnFile(HeldFolder* folder, const char* name, char* buffer, size_t size, size_t* read) {
  if (fault::Fires(Call::kQueryPath)) return false;
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer, before the type check can
  // reject it.
  int fd = OpenRetrying(folder->fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? kErrorFileNotFound : EntryError(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    SetLastError(kErrorAccessDenied);
    return false;
  }
  // Too large a file is refused, not cut short.
  if (static_cast<uint64_t>(st.st_size) > size) {
    close(fd);
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  size_t done = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(posix::Win32Error(errno, kErrorReadFault));
      close(fd);
      return false;
    }
    // Ends at the end of the file or when the buffer is full. A 40-byte file in a 100-byte buffer
    // takes a second read returning 0; in a 40-byte buffer the first full read is enough.
    if (n == 0 || done + static_cast<size_t>(n) == size) {
      done += static_cast<size_t>(n);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  *read = done;
  return true;
}

}  // namespace platform
