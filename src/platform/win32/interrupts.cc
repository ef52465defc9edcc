// Removal of listed paths when the console asks the process to stop (Ctrl-C, Ctrl-Break,
// closing), then the end of the process as that request ends it. The console runs the
// handler on a thread of its own, so the table is fixed-size and published with atomics.
// A file that the interrupted command still holds open cannot be deleted on Windows; such a
// file stays behind in its temporary folder.
#include <atomic>
#include <cstring>

#include "platform/win32/win32.h"

namespace platform {
namespace {

constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};
Slot slots[kSlots];

std::atomic<int> holds{0};
std::atomic<bool> installed{false};

void RemoveListed() {
  for (int i = kSlots - 1; i >= 0; --i) {
    if (slots[i].state.load(std::memory_order_acquire) != kListed) continue;
    if (!::DeleteFileA(slots[i].path)) ::RemoveDirectoryA(slots[i].path);
  }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  // A hold lasts a few renames: wait for it rather than cut it.
  while (holds.load(std::memory_order_acquire) > 0) ::Sleep(1);
  RemoveListed();
  return FALSE;  // the next handler, in the end the system's, ends the process
}

}  // namespace

int ListForInterruptRemoval(const char* path) {
  if (fault::Fires(Call::kInterrupt)) return -1;
  size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= kPathBytes) {
    ::SetLastError(length == 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  if (!installed.exchange(true)) ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].path, path, length + 1);
    slots[i].state.store(kListed, std::memory_order_release);
    return i;
  }
  ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return -1;
}

void UnlistForInterruptRemoval(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(kFree, std::memory_order_release);
}

void HoldInterrupts() { holds.fetch_add(1, std::memory_order_acq_rel); }
void ReleaseInterrupts() { holds.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace platform
