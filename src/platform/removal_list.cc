#include "platform/removal_list.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace platform::removal_list {
namespace {

constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;

enum SlotState : int { kFree, kFilling, kListed };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<unsigned> order{0};  // when it was listed: the latest is removed first
  char path[kPathBytes];
};
Slot slots[kSlots];
std::atomic<unsigned> listings{0};

std::atomic<int> holds{0};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

}  // namespace

int Add(const char* path) {
  size_t length = path != nullptr ? std::strlen(path) : 0;
  if (length == 0 || length >= kPathBytes) {
    SetLastError(length == 0 ? kErrorPathNotFound : kErrorFilenameTooLong);
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(slots[i].path, path, length + 1);
    slots[i].order.store(listings.fetch_add(1) + 1, std::memory_order_relaxed);
    slots[i].state.store(kListed, std::memory_order_release);
    return i;
  }
  SetLastError(kErrorTooManyOpenFiles);
  return -1;
}

void Drop(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(kFree, std::memory_order_release);
}

void RemoveAll(bool (*removeFile)(const char*), bool (*removeFolder)(const char*)) {
  // Latest listed first, so that a folder is tried after the files listed in it; slots are
  // reused, so their order says nothing. Each pass takes the latest not yet taken.
  unsigned below = ~0u;
  for (;;) {
    int latest = -1;
    unsigned latestOrder = 0;
    for (int i = 0; i < kSlots; ++i) {
      if (slots[i].state.load(std::memory_order_acquire) != kListed) continue;
      unsigned order = slots[i].order.load(std::memory_order_relaxed);
      if (order < below && order > latestOrder) latest = i, latestOrder = order;
    }
    if (latest < 0) return;
    below = latestOrder;
    if (!removeFile(slots[latest].path)) removeFolder(slots[latest].path);
  }
}

void Hold() { holds.fetch_add(1, std::memory_order_acq_rel); }
// fetch_sub returns the count before the subtraction, so 1 means none remain.
bool Release() { return holds.fetch_sub(1, std::memory_order_acq_rel) == 1; }
bool Held() { return holds.load(std::memory_order_acquire) > 0; }

}  // namespace platform::removal_list
