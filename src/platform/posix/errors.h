// errno values in Win32 error numbers (internal to the POSIX backend).
#pragma once

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"

namespace platform::posix {

// The Win32 number for `error`; `fallback` for an errno without a close Win32 match.
inline uint32_t Win32Error(int error, uint32_t fallback) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return kErrorPathNotFound;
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
