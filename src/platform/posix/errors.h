// errno values in Win32 error numbers (internal to the POSIX backend), and the errno kept
// beside the last-error value so that a failure can be described in the system's own words.
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace platform::posix {

// Remembers that the next SetLastError(code) comes from errno `error` (system.cc); the
// errno then stays beside the last-error value until it is set again.
void NoteOrigin(int error, uint32_t code);

uint32_t Win32ErrorOnly(int error, uint32_t fallback);

// The Win32 number for `error`; `fallback` for an errno without a close Win32 match. The
// errno is kept as the origin of the next SetLastError of that number, so every
// SetLastError(Win32Error(errno, ...)) keeps it.
inline uint32_t Win32Error(int error, uint32_t fallback) {
  const uint32_t code = Win32ErrorOnly(error, fallback);
  NoteOrigin(error, code);
  return code;
}

// The errno that stands for a Win32 number the backend set itself; 0 for a rule of its own
// that no errno describes (share modes, a mapped file).
int ErrnoFor(uint32_t code);

// Whether a handle of the layer has the file (st_dev, st_ino) open (files.cc): such a file is
// not renamed or deleted, as on Windows.
bool HeldOpen(uint64_t volume, uint64_t index);

inline uint32_t Win32ErrorOnly(int error, uint32_t fallback) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ELOOP: return kErrorCantResolveFilename;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EFBIG: return kErrorFileTooLarge;
    case EINVAL: return kErrorInvalidParameter;
    case EXDEV: return kErrorNotSameDevice;
    case EEXIST: return kErrorAlreadyExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    default: return fallback;
  }
}

}  // namespace platform::posix
