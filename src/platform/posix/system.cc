// The thread's last-error value, memory, the message box, character stepping.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

thread_local uint32_t lastError = kErrorSuccess;
thread_local int lastErrno = 0;  // the errno behind lastError, 0 when none
// The system error an application-defined value last replaced, and its errno.
thread_local ReplacedSystemError replaced{};
thread_local int replacedErrno = 0;
// The errno noted for the next SetLastError, and the number it was translated to.
thread_local int pendingErrno = 0;
thread_local uint32_t pendingCode = kErrorSuccess;
MessageBoxHook messageBoxHook = nullptr;

}  // namespace

uint32_t GetLastError() { return lastError; }

void SetLastError(uint32_t value) {
  if ((value & kApplicationErrorBit) != 0 && lastError != kErrorSuccess &&
      (lastError & kApplicationErrorBit) == 0) {
    replaced = {lastError, value};
    replacedErrno = lastErrno != 0 ? lastErrno : posix::ErrnoFor(lastError);
  }
  lastError = value;
  lastErrno = pendingErrno != 0 && pendingCode == value ? pendingErrno : 0;
  pendingErrno = 0;
}

namespace posix {

void NoteOrigin(int error, uint32_t code) {
  pendingErrno = error;
  pendingCode = code;
}

int ErrnoFor(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound: return ENOENT;
    case kErrorTooManyOpenFiles: return EMFILE;
    case kErrorAccessDenied: return EACCES;
    case kErrorInvalidHandle: return EBADF;
    case kErrorNotEnoughMemory: return ENOMEM;
    case kErrorNotSameDevice: return EXDEV;
    case kErrorWriteFault:
    case kErrorReadFault: return EIO;
    case kErrorInvalidParameter:
    case kErrorNegativeSeek: return EINVAL;
    case kErrorDiskFull: return ENOSPC;
    case kErrorDirNotEmpty: return ENOTEMPTY;
    case kErrorAlreadyExists: return EEXIST;
    case kErrorFilenameTooLong: return ENAMETOOLONG;
    default: return 0;
  }
}

}  // namespace posix

ReplacedSystemError LastReplacedSystemError() { return replaced; }

std::string DescribeSystemError(uint32_t error) {
  int number = error == lastError && lastErrno != 0 ? lastErrno : posix::ErrnoFor(error);
  if (error == replaced.error && error != lastError && replacedErrno != 0) number = replacedErrno;
  if (number == 0) return {};
  char text[256];
  // The GNU strerror_r: the text may be a static string instead of `text`.
  const char* words = strerror_r(number, text, sizeof text);
  // snprintf, not std::to_string: that leaves a unique symbol which keeps a library using
  // this layer from ever being unloaded.
  char described[320];
  std::snprintf(described, sizeof described, "%s, errno %d", words, number);
  return described;
}

// ---------------------------------------------------------------------------------------

void* AllocZeroed(size_t size) {
  if (fault::Fires(Call::kAlloc)) return nullptr;
  // calloc itself refuses sizes no process can have; a zero size still gives a block.
  void* block = calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  fault::BlockAllocated();
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  free(block);
  fault::BlockFreed();
}

namespace {

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
size_t DataBytes(size_t usable) { return (usable + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

// The usable bytes end where a PROT_NONE page begins.
void* AllocFaultingBuffer(size_t usable) {
  size_t data = DataBytes(usable);
  void* base =
      mmap(nullptr, data + PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  char* start = static_cast<char*>(base);
  if (mprotect(start + data, PageSize(), PROT_NONE) != 0) {
    munmap(base, data + PageSize());
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  return start + data - usable;
}

void FreeFaultingBuffer(void* buffer, size_t usable) {
  if (buffer == nullptr) return;
  size_t data = DataBytes(usable);
  munmap(static_cast<char*>(buffer) + usable - data, data + PageSize());
}

// ---------------------------------------------------------------------------------------

Window FocusWindow() { return nullptr; }

int ShowMessageBox(Window owner, const char* text, const char* caption, uint32_t style) {
  if (messageBoxHook != nullptr) return messageBoxHook(owner, text, caption, style);
  std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "Error",
               text != nullptr ? text : "");
  std::fflush(stderr);
  return kIdOk;
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  MessageBoxHook previous = messageBoxHook;
  messageBoxHook = hook;
  return previous;
}

// ---------------------------------------------------------------------------------------

const char* NextChar(const char* p) { return *p != '\0' ? p + 1 : p; }

}  // namespace platform
