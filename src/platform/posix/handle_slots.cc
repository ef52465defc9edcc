// The table of handle slots: a Handle is a number that reads and writes turn into a
// descriptor without the table's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/posix/file_table.h"

namespace platform::posix {
namespace {

// A Handle is a number, not an address: a slot of the table below and the slot's
// generation, which changes each time the slot is given out again. Reads and writes find
// their descriptor by one atomic load of the slot, without the table's lock (they run once
// per block row, from many threads at once), and still refuse a closed or made-up handle.
// Like a Win32 handle, one must not be closed while another thread is using it.
static_assert(sizeof(uintptr_t) == 8, "handles carry a 32-bit generation beside the slot");
constexpr uint32_t kSlotsPerChunk = 4096;
constexpr uint32_t kChunks = 1024;
constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint64_t kMayRead = uint64_t{1} << 30;
constexpr uint64_t kMayWrite = uint64_t{1} << 29;
constexpr uint64_t kDescriptorBits = kMayWrite - 1;

struct Slot {
  // generation << 32 | kLive | kMayRead | kMayWrite | descriptor; 0 while the slot is free.
  std::atomic<uint64_t> word{0};
  FileHandle* handle = nullptr;  // the fields below are used under tableMutex
  uint32_t generation = 0;
};

// Chunks are made as handles are opened and never freed, so a slot found stays valid.
std::array<std::atomic<Slot*>, kChunks> chunks{};
uint32_t slotsMade = 0;               // under tableMutex
std::vector<uint32_t>& FreeSlots() {  // under tableMutex
  static auto* slots = new std::vector<uint32_t>;
  return *slots;
}

Handle HandleValue(uint32_t slot, uint32_t generation) {
  return reinterpret_cast<Handle>((uint64_t{generation} << 32) | (uint64_t{slot} + 1) << 4);
}

// The slot a handle names and the generation it carries; nullptr for no handle of ours.
Slot* SlotOf(Handle h, uint32_t* generation) {
  uint64_t value = reinterpret_cast<uintptr_t>(h);
  uint64_t number = (value & 0xFFFFFFFFu) >> 4;
  if ((value & 0xF) != 0 || number == 0 || number > uint64_t{kChunks} * kSlotsPerChunk)
    return nullptr;
  uint32_t slot = static_cast<uint32_t>(number - 1);
  Slot* chunk = chunks[slot / kSlotsPerChunk].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  *generation = static_cast<uint32_t>(value >> 32);
  return &chunk[slot % kSlotsPerChunk];
}

}  // namespace

Handle Register(FileHandle* handle) {
  uint32_t slot;
  if (!FreeSlots().empty()) {
    slot = FreeSlots().back();
    FreeSlots().pop_back();
  } else {
    if (slotsMade == kChunks * kSlotsPerChunk) return kInvalidHandle;
    slot = slotsMade++;
    if (slot % kSlotsPerChunk == 0)
      chunks[slot / kSlotsPerChunk].store(new Slot[kSlotsPerChunk], std::memory_order_release);
  }
  Slot& s = chunks[slot / kSlotsPerChunk].load(std::memory_order_relaxed)[slot % kSlotsPerChunk];
  if (++s.generation == 0) s.generation = 1;
  s.handle = handle;
  handle->slot = slot;
  uint64_t word = uint64_t{s.generation} << 32 | kLive | static_cast<uint64_t>(handle->fd);
  if (Reads(handle->entry.access)) word |= kMayRead;
  if (Writes(handle->entry.access)) word |= kMayWrite;
  s.word.store(word, std::memory_order_release);
  return HandleValue(slot, s.generation);
}

void Unregister(FileHandle* handle) {
  Slot& s = chunks[handle->slot / kSlotsPerChunk].load(
      std::memory_order_relaxed)[handle->slot % kSlotsPerChunk];
  s.word.store(0, std::memory_order_release);
  s.handle = nullptr;
  FreeSlots().push_back(handle->slot);
}

FileHandle* LiveHandle(Handle h) {
  uint32_t generation = 0;
  Slot* slot = SlotOf(h, &generation);
  if (slot == nullptr || slot->handle == nullptr || slot->generation != generation) return nullptr;
  return slot->handle;
}

FileHandle* CheckedHandle(Handle h) {
  FileHandle* handle = LiveHandle(h);
  if (handle == nullptr) SetLastError(kErrorInvalidHandle);
  return handle;
}

// Without the table's lock: see Slot.
int DescriptorWith(Handle file, uint32_t access) {
  uint32_t generation = 0;
  Slot* slot = SlotOf(file, &generation);
  uint64_t word = slot != nullptr ? slot->word.load(std::memory_order_acquire) : 0;
  if ((word & kLive) == 0 || (word >> 32) != generation) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  if ((Reads(access) && (word & kMayRead) == 0) || (Writes(access) && (word & kMayWrite) == 0)) {
    SetLastError(kErrorAccessDenied);
    return -1;
  }
  return static_cast<int>(word & kDescriptorBits);
}

}  // namespace platform::posix
