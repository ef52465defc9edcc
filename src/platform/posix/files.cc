// Files on POSIX, with the Windows rules the library relies on: share modes among this
// process's handles, SetEndOfFile refused while a mapping exists, and Win32 error numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/file_table.h"

namespace platform {
using namespace posix;
namespace {

// The Win32 number for a failed path operation: Windows tells a missing file from a
// missing folder on the way to it.
uint32_t PathError(int error, const char* path) {
  // Every errno but ENOENT goes through Win32Error, which also records it as the origin of the
  // next SetLastError. The two codes chosen below for ENOENT are returned directly, without that
  // record.
  if (error != ENOENT) return posix::Win32Error(error, kErrorAccessDenied);
  std::string parent(path);
  size_t slash = parent.find_last_of('/');
  // A name without a slash lives in the current folder, so only the file itself can be missing.
  if (slash == std::string::npos) return kErrorFileNotFound;
  // For "a/b/c.txt" the parent becomes "a/b". For "/c.txt" the slash is at 0 and one character is
  // kept, giving "/" instead of an empty path that stat would reject.
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorFileNotFound
                                                               : kErrorPathNotFound;
}

// Reads until `size` bytes, the end of the file or an error, retrying interrupted reads.
// `readSome(to, count, done)` is one read(2) or pread(2), `done` bytes into the request.
template <typename ReadSome>
bool ReadAll(ReadSome readSome, char* out, uint32_t size, uint32_t* transferred) {
  // Short reads are normal and only continue the loop: with size 100 and a first read of 60, the
  // next call asks for 40 bytes at out + 60 with done = 60. The end of the file counts as success,
  // so callers learn of a short result only from `transferred`. On an error `transferred` still
  // holds the bytes delivered before it.
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = readSome(out + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (transferred != nullptr) *transferred = done;
      SetLastError(posix::Win32Error(errno, kErrorReadFault));
      return false;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  if (transferred != nullptr) *transferred = done;
  return true;
}

}  // namespace

namespace {

// What an open asks beyond CreateFileA's access, share mode and disposition.
struct OpenKind {
  bool regularOnly;  // refuse what is not a regular file, without waiting on it
  bool keep;         // outside the share modes (OpenRegularFile's `keep`)
};

// Opens the descriptor first and then, under tableMutex, checks it against the other users of the
// same file, truncates if asked, and registers the handle. The file is identified by device and
// inode from fstat, so two paths to one file meet in the same node. Each failure path closes the
// descriptor, and deletes the record once there is one, before setting the last-error value.
Handle Open(const char* path, uint32_t access, uint32_t share, Disposition disposition,
            OpenKind kind) {
  if (fault::Fires(Call::kOpen)) return kInvalidHandle;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return kInvalidHandle;
  }
  bool create = disposition == Disposition::kCreateAlways;
  int flags = O_CLOEXEC;
  if (create || Writes(access)) {
    // Creating opens for reading and writing whatever `access` says, because the ftruncate below
    // needs a writable descriptor. The handle's own rights stay those in entry.access, which
    // DescriptorWith checks.
    flags |= Reads(access) || create ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  // O_TRUNC is left out on purpose: it would empty the file before the share check could refuse
  // the open.
  if (create) flags |= O_CREAT;
  // A FIFO without a writer, or a device, would hold the open: check what it is first.
  if (kind.regularOnly) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(PathError(errno, path));
    return kInvalidHandle;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // CreateFileA of a folder without backup semantics is refused.
    close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidHandle;
  }
  if (kind.regularOnly) {
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      SetLastError(kErrorBadFileType);
      return kInvalidHandle;
    }
    // The flag was needed only for the open itself; the descriptor goes back to blocking mode for
    // later reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  // Held from the share check to AddUser, so that two threads opening the same file cannot both
  // pass the check before either is listed as a user.
  std::lock_guard lock(tableMutex);
  auto* handle =
      new FileHandle{fd, {access, share & (kShareRead | kShareWrite)}, nullptr, 0, nullptr, {}};
  FileKey key{st.st_dev, st.st_ino};
  // A kept handle skips the lookup and therefore the share and mapping checks. Without a node the
  // file has no user yet and nothing can conflict.
  if (FileNode* node = kind.keep ? nullptr : FindNode(key)) {
    for (const ShareEntry* user : node->users) {
      if (Conflicts(handle->entry, *user)) {
        close(fd);
        delete handle;
        SetLastError(kErrorSharingViolation);
        return kInvalidHandle;
      }
    }
    if (create && node->mappings > 0) {
      close(fd);
      delete handle;
      SetLastError(kErrorUserMappedFile);
      return kInvalidHandle;
    }
  }
  // Runs only after the checks above, so a refused open leaves the contents alone. An empty or
  // newly created file needs no truncation.
  if (create && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    delete handle;
    SetLastError(posix::Win32Error(error, kErrorAccessDenied));
    return kInvalidHandle;
  }
  Handle value = Register(handle);
  if (value == kInvalidHandle) {
    close(fd);
    delete handle;
    SetLastError(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  // The node is attached only once the slot is secured, so the failure paths above never have to
  // undo an AddUser. A kept handle leaves `node` null, which CloseFile has to allow for.
  if (!kind.keep) {
    handle->node = NodeFor(key);
    AddUser(handle->node, &handle->entry);
  }
  // Reached only by a successful open, to pair with the HandleClosed call in CloseFile.
  fault::HandleOpened();
  return value;
}

}  // namespace

Handle OpenFile(const char* path, uint32_t access, uint32_t share, Disposition disposition) {
  return Open(path, access, share, disposition, OpenKind{false, false});
}

// Access is always read-only. With `keep` the handle joins no FileNode, so HeldOpen, DeleteFile
// and MoveFileReplacing do not see it and the file can still be renamed or deleted; without it the
// handle counts like one from OpenFile.
Handle OpenRegularFile(const char* path, uint32_t share, bool keep) {
  return Open(path, kAccessRead, share, Disposition::kOpenExisting, OpenKind{true, keep});
}

bool KeepsFilesOpen() { return true; }

Handle ReopenKeptFile(Handle kept) {
  int fd = DescriptorWith(kept, kAccessRead);
  if (fd < 0) return kInvalidHandle;
  // /proc/self/fd reaches the file itself, even after a rename onto its path or its removal.
  char link[40];
  // The prefix takes 14 characters and a 32-bit descriptor at most 10 digits, so the text and its
  // terminator fit in 40 bytes.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // Opening through the link, unlike dup, gives the new handle a file position of its own. Being
  // kept, it takes no part in the share check, whatever share mode is passed.
  Handle again = OpenRegularFile(link, kShareRead, true);
  if (again == kInvalidHandle) return kInvalidHandle;
  FileStamp was, is;
  // The descriptor number was looked up before the open and no lock is held in between. If `kept`
  // was closed meanwhile and the number reused, the link leads to another file, which the
  // differing device or inode reveals.
  if (!StampFile(kept, &was) || !StampFile(again, &is) || was.volume != is.volume ||
      was.index != is.index) {
    // Close first and set the error afterwards, so that nothing done while closing replaces
    // kErrorFileInvalid.
    CloseFile(again);
    SetLastError(kErrorFileInvalid);
    return kInvalidHandle;
  }
  return again;
}

bool StampFile(Handle file, FileStamp* stamp) {
  if (fault::Fires(Call::kSize)) return false;
  // The lock covers fstat too, so CloseFile cannot close the descriptor or delete the record
  // during the call.
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  struct stat st;
  if (fstat(handle->fd, &st) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidHandle));
    return false;
  }
  stamp->volume = static_cast<uint64_t>(st.st_dev);
  stamp->index = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes before the
  // multiplication so that it is done in 64 bits.
  stamp->written = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return true;
}

bool ReadFile(Handle file, void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = DescriptorWith(file, kAccessRead);
  if (fd < 0) return false;
  // read(2) starts at the handle's file position and advances it, so the result depends on earlier
  // SeekFile, ReadFile and WriteFile calls. ReadFileAt leaves that position alone.
  return ReadAll([fd](char* to, uint32_t count, uint32_t) { return read(fd, to, count); },
                 static_cast<char*>(buffer), size, transferred);
}

bool ReadFileAt(Handle file, void* buffer, uint32_t size, uint64_t offset, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = ReadDescriptor(file);
  if (fd < 0) return false;
  // Subtracting on the right avoids a wrap that offset + size could suffer. With a 64-bit off_t
  // and size 10, the highest offset accepted is 2^63 - 11.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) {
    SetLastError(kErrorInvalidParameter);  // Windows reads the offset as signed
    return false;
  }
  auto readAt = [fd, offset](char* to, uint32_t count, uint32_t done) {
    return pread(fd, to, count, static_cast<off_t>(offset + done));
  };
  return ReadAll(readAt, static_cast<char*>(buffer), size, transferred);
}

bool ReadFileAtScattered(Handle file, const BufferPiece* pieces, uint32_t count, uint64_t offset,
                         uint64_t* transferred) {
  *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = ReadDescriptor(file);
  if (fd < 0) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - total) {
    SetLastError(kErrorInvalidParameter);  // Windows reads the offset as signed
    return false;
  }
  // preadv takes at most IOV_MAX pieces and may stop early; go on after what it delivered.
  constexpr uint32_t kBatch = 64;
  // Refilled on each pass from the first unfinished piece, so a request with more than 64 pieces
  // simply takes several preadv calls.
  iovec batch[kBatch];
  uint32_t piece = 0;
  uint32_t into = 0;  // bytes of `piece` already filled
  uint64_t done = 0;
  while (piece < count) {
    uint32_t n = 0;
    for (uint32_t i = piece; i < count && n < kBatch; ++i, ++n) {
      // Only the first piece of a batch can be partly filled; the others start at their beginning.
      uint32_t skip = i == piece ? into : 0;
      batch[n] = {static_cast<char*>(pieces[i].data) + skip, size_t{pieces[i].size} - skip};
    }
    ssize_t got = preadv(fd, batch, static_cast<int>(n), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *transferred = done;
      SetLastError(posix::Win32Error(errno, kErrorReadFault));
      return false;
    }
    if (got == 0) break;  // end of file
    done += static_cast<uint64_t>(got);
    // Moves `piece` and `into` past the bytes received. With pieces of 10, 20 and 30 bytes and got
    // = 25, the first piece uses 10, the remaining 15 are less than 20, and into becomes 15. The
    // next batch then starts with the last 5 bytes of the second piece, read from offset + 25.
    for (uint64_t left = static_cast<uint64_t>(got); left > 0 && piece < count;) {
      uint64_t rest = pieces[piece].size - into;
      if (left < rest) {
        into += static_cast<uint32_t>(left);
        left = 0;
      } else {
        left -= rest;
        ++piece;
        into = 0;
      }
    }
    while (piece < count && pieces[piece].size == 0) ++piece;
  }
  *transferred = done;
  return true;
}

bool WriteFile(Handle file, const void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kWrite)) return false;
  int fd = DescriptorWith(file, kAccessWrite);
  if (fd < 0) return false;
  auto* in = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, in + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing sets no errno and would loop forever if retried, so it is
    // reported as a full disk. `transferred` tells how much had been written before the failure.
    if (n <= 0) {
      if (transferred != nullptr) *transferred = done;
      SetLastError(n == 0 ? kErrorDiskFull : posix::Win32Error(errno, kErrorWriteFault));
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (transferred != nullptr) *transferred = done;
  return true;
}

bool SeekFile(Handle file, uint64_t offset) {
  if (fault::Fires(Call::kSeek)) return false;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(kErrorNegativeSeek);  // Windows reads the offset as signed
    return false;
  }
  // Moves the position shared by ReadFile, WriteFile and SetEndOfFile. lseek accepts a position
  // past the end, and the file does not grow until something is written there or SetEndOfFile is
  // called.
  if (lseek(handle->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidParameter));
    return false;
  }
  return true;
}

bool GetFileSize(Handle file, uint64_t* size) {
  // Shares StampFile's handle check, fault point and errors; `size` is untouched on failure.
  FileStamp stamp;
  if (!StampFile(file, &stamp)) return false;
  *size = stamp.size;
  return true;
}

bool SetEndOfFile(Handle file) {
  if (fault::Fires(Call::kSetEnd)) return false;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  // This check must come before the use of `node`: a kept handle has a null node, but it is
  // read-only and so is turned away here.
  if (!Writes(handle->entry.access)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (handle->node->mappings > 0) {
    SetLastError(kErrorUserMappedFile);
    return false;
  }
  // The new size is the current file position, so callers seek first. After SeekFile to 4096 the
  // file ends up 4096 bytes long, whether that cuts it or extends it with zeros.
  off_t position = lseek(handle->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(handle->fd, position) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorDiskFull));
    return false;
  }
  return true;
}

bool FlushFile(Handle file) {
  if (fault::Fires(Call::kFlush)) return false;
  int fd = DescriptorWith(file, kAccessWrite);  // FlushFileBuffers needs write access
  if (fd < 0) return false;
  if (fsync(fd) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorWriteFault));
    return false;
  }
  return true;
}

bool CloseFile(Handle file) {
  // An injected fault changes only the result: the handle is still closed and its record deleted,
  // so a caller that gets false here must not use or close it again.
  bool injected = fault::Fires(Call::kClose);
  std::lock_guard lock(tableMutex);
  FileHandle* handle = LiveHandle(file);
  if (handle == nullptr) {
    if (!injected) SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The slot goes first, so the value no longer leads to the record. RemoveUser and
  // CloseThreadDescriptors still read the record and have to run before the delete.
  Unregister(handle);
  if (handle->node != nullptr) RemoveUser(handle->node, &handle->entry);
  CloseThreadDescriptors(handle);
  close(handle->fd);
  delete handle;
  fault::HandleClosed();
  return !injected;
}

namespace posix {

// True while any handle in the share modes or any mapping object uses the file, so also after the
// file handle is closed but its mapping lives on. It takes tableMutex itself, which is not
// recursive: code already holding the lock must call FindNode instead, as DeleteFile does.
bool HeldOpen(uint64_t volume, uint64_t index) {
  std::lock_guard lock(tableMutex);
  return FindNode({static_cast<dev_t>(volume), static_cast<ino_t>(index)}) != nullptr;
}

}  // namespace posix

bool DeleteFile(const char* path) {
  if (fault::Fires(Call::kRemove)) return false;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  // Held across both the check and unlink, so no open can add a user of the file between them.
  std::lock_guard lock(tableMutex);
  struct stat st;
  // A failed stat is not reported here; unlink then fails on the same path and supplies the error.
  if (stat(path, &st) == 0 && FindNode({st.st_dev, st.st_ino}) != nullptr) {
    SetLastError(kErrorSharingViolation);  // in use by a handle without delete sharing
    return false;
  }
  if (unlink(path) != 0) {
    // EISDIR and EACCES both map to kErrorAccessDenied; the swap changes only the errno kept as
    // the origin.
    SetLastError(PathError(errno == EISDIR ? EACCES : errno, path));
    return false;
  }
  return true;
}

bool MoveFileReplacing(const char* from, const char* to) {
  if (fault::Fires(Call::kMove)) return false;
  if (from == nullptr || *from == '\0' || to == nullptr || *to == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::lock_guard lock(tableMutex);
  struct stat st;
  // The source is checked before the target, so a file in use that is moved onto itself gives a
  // sharing violation, not access denied.
  if (stat(from, &st) == 0 && FindNode({st.st_dev, st.st_ino}) != nullptr) {
    SetLastError(kErrorSharingViolation);  // open without delete sharing
    return false;
  }
  // A target that does not exist passes, and an existing ordinary file without users is replaced
  // by rename in one step.
  if (stat(to, &st) == 0 && (S_ISDIR(st.st_mode) || FindNode({st.st_dev, st.st_ino}))) {
    SetLastError(kErrorAccessDenied);  // MoveFileEx does not replace these
    return false;
  }
  if (rename(from, to) != 0) {
    SetLastError(PathError(errno, errno == ENOENT && stat(from, &st) != 0 ? from : to));
    return false;
  }
  return true;
}

}  // namespace platform
