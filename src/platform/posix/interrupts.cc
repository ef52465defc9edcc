// Removal of listed paths when SIGINT or SIGTERM arrives, then the end of the process by that
// signal. Listing and unlisting happen on ordinary threads and the handler may run on any
// thread at any moment, so the table is fixed-size, every slot is claimed and published with
// atomics, and the handler calls only async-signal-safe functions.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fault.h"
#include "platform/platform.h"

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
std::atomic<int> pendingSignal{0};
std::once_flag installOnce;

static_assert(std::atomic<int>::is_always_lock_free);

void RemoveListed() {
  for (int i = kSlots - 1; i >= 0; --i) {
    if (slots[i].state.load(std::memory_order_acquire) != kListed) continue;
    if (unlink(slots[i].path) != 0) rmdir(slots[i].path);
  }
}

// Removes what is listed, puts back the default disposition and sends the signal again, which
// (no longer blocked: the handler runs with SA_NODEFER) ends the process as it would have.
void EndBySignal(int signal) {
  int savedErrno = errno;
  RemoveListed();
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  errno = savedErrno;  // not reached
}

void OnInterrupt(int signal) {
  if (holds.load(std::memory_order_acquire) > 0) {
    int none = 0;
    pendingSignal.compare_exchange_strong(none, signal);
    return;
  }
  EndBySignal(signal);
}

void InstallHandlers() {
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) != 0) continue;
    if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction mine {};
    mine.sa_handler = OnInterrupt;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_NODEFER;
    sigaction(signal, &mine, nullptr);
  }
}

}  // namespace

int ListForInterruptRemoval(const char* path) {
  if (fault::Fires(Call::kInterrupt)) return -1;
  size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= kPathBytes) {
    SetLastError(length == 0 ? kErrorPathNotFound : kErrorFilenameTooLong);
    return -1;
  }
  std::call_once(installOnce, InstallHandlers);
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].path, path, length + 1);
    slots[i].state.store(kListed, std::memory_order_release);
    return i;
  }
  SetLastError(kErrorTooManyOpenFiles);
  return -1;
}

void UnlistForInterruptRemoval(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(kFree, std::memory_order_release);
}

void HoldInterrupts() { holds.fetch_add(1, std::memory_order_acq_rel); }

void ReleaseInterrupts() {
  if (holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  int signal = pendingSignal.exchange(0);
  if (signal != 0) EndBySignal(signal);
}

}  // namespace platform
