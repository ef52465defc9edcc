// The thread's last-error value, memory, the message box, character stepping and the
// faulting test buffers, through the Win32 API.
#include <cstdio>

#include "platform/win32/win32.h"

namespace platform {
namespace {

// Null means the real message box. Nothing guards this pointer, so it must not change while
// another thread may be showing a box.
MessageBoxHook messageBoxHook = nullptr;

size_t PageSize() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

// Rounds up to whole pages: with 4096-byte pages, 1 and 4096 both give 4096, 4097 gives 8192, and
// 0 stays 0.
size_t DataBytes(size_t usable) { return (usable + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

namespace {
// The system error an application-defined value last replaced on this thread.
thread_local ReplacedSystemError replaced{};
}  // namespace

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t value) {
  const DWORD previous = ::GetLastError();
  if ((value & kApplicationErrorBit) != 0 && previous != ERROR_SUCCESS &&
      (previous & kApplicationErrorBit) == 0)
    replaced = {previous, value};
  ::SetLastError(value);
}
ReplacedSystemError LastReplacedSystemError() { return replaced; }

std::string DescribeSystemError(uint32_t error) {
  char text[512];
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
  // The system's sentence without its full stop and line end.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    --length;
  // Zero also covers a failed lookup, such as an unknown code or a sentence too long for the
  // buffer; callers then get an empty string.
  if (length == 0) return {};
  // Room for 511 characters of text, ", error ", ten digits and the terminator, 530 bytes in all.
  char described[560];
  std::snprintf(described, sizeof described, "%.*s, error %u", static_cast<int>(length), text,
                static_cast<unsigned>(error));
  return described;
}

// ---------------------------------------------------------------------------------------

void* AllocZeroed(size_t size) {
  if (fault::Fires(Call::kAlloc)) return nullptr;
  // A zero size still gives a block of its own, as on the other backend.
  void* block = ::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size == 0 ? 1 : size);
  if (block == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Counted only once the block exists; FreeMemory skips null in the same way, so the two counts
  // stay paired.
  fault::BlockAllocated();
  return block;
}

void FreeMemory(void* block) {
  if (block == nullptr) return;
  ::GlobalFree(block);
  fault::BlockFreed();
}

// The usable bytes end where a PAGE_NOACCESS page begins.
void* AllocFaultingBuffer(size_t usable) {
  size_t data = DataBytes(usable);
  auto* base = static_cast<char*>(
      ::VirtualAlloc(nullptr, data + PageSize(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // VirtualProtect fails without somewhere to store the old protection, although the value is not
  // used here.
  DWORD previous;
  if (!::VirtualProtect(base + data, PageSize(), PAGE_NOACCESS, &previous)) {
    ::VirtualFree(base, 0, MEM_RELEASE);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // With 4096-byte pages and 100 usable bytes, this is base + 3996, so byte 100 is the first to
  // fault. The pointer is only as aligned as `usable` allows.
  return base + data - usable;
}

// `usable` must be the size given to AllocFaultingBuffer: the base is recomputed from it, and
// MEM_RELEASE accepts only the exact base of the reservation.
void FreeFaultingBuffer(void* buffer, size_t usable) {
  if (buffer == nullptr) return;
  ::VirtualFree(static_cast<char*>(buffer) + usable - DataBytes(usable), 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------------------

Window FocusWindow() { return ::GetFocus(); }

int ShowMessageBox(Window owner, const char* text, const char* caption, uint32_t style) {
  if (messageBoxHook != nullptr) return messageBoxHook(owner, text, caption, style);
  return ::MessageBoxA(static_cast<HWND>(owner), text, caption, style);
}

// Hands back the earlier hook so that a caller can restore it afterwards.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
  MessageBoxHook previous = messageBoxHook;
  messageBoxHook = hook;
  return previous;
}

// ---------------------------------------------------------------------------------------

const char* NextChar(const char* p) { return ::CharNextA(p); }

}  // namespace platform
