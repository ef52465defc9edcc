// Fault injection and the counters behind OpenHandleCount and LiveAllocationCount.
#include "platform/fault.h"

#include <array>
#include <atomic>

namespace platform {
namespace {

constexpr size_t kKinds = static_cast<size_t>(Call::kAny) + 1;

// Calls are counted from several threads in some tests; relaxed atomics keep the counts
// exact without ordering anything else.
std::array<std::atomic<uint64_t>, kKinds> callCounts{};
std::atomic<int> openHandles{0};
std::atomic<int> liveBlocks{0};

// The armed fault. Arming and firing happen on the test's thread.
struct ArmedFault {
  bool armed = false;
  Call kind = Call::kAny;
  uint32_t nth = 0;
  bool persistent = false;
  uint32_t seen = 0;            // calls of `kind` since arming
  uint32_t produced = 0;        // faults this injection produced
  Call firstKind = Call::kAny;  // kind of the first call it failed
};
ArmedFault armedFault;

}  // namespace

namespace fault {

uint32_t DefaultError(Call kind) {
  switch (kind) {
    case Call::kOpen: return kErrorAccessDenied;
    case Call::kRead: return kErrorReadFault;
    case Call::kWrite: return kErrorDiskFull;
    case Call::kSeek: return kErrorInvalidParameter;
    case Call::kSize: return kErrorInvalidHandle;
    case Call::kSetEnd: return kErrorDiskFull;
    case Call::kFlush: return kErrorWriteFault;
    case Call::kClose: return kErrorInvalidHandle;
    case Call::kCreateMapping: return kErrorDiskFull;
    case Call::kMapView: return kErrorNotEnoughMemory;
    case Call::kFlushView: return kErrorWriteFault;
    case Call::kUnmap: return kErrorInvalidParameter;
    case Call::kCloseMapping: return kErrorInvalidHandle;
    case Call::kAlloc: return kErrorNotEnoughMemory;
    case Call::kModule: return kErrorModNotFound;
    case Call::kVersion: return kErrorResourceTypeNotFound;
    case Call::kMove: return kErrorAccessDenied;
    case Call::kRemove: return kErrorAccessDenied;
    case Call::kMakeFolder: return kErrorDiskFull;
    case Call::kQueryPath: return kErrorAccessDenied;
    case Call::kAccess: return kErrorAccessDenied;
    case Call::kLock: return kErrorAccessDenied;
    case Call::kInterrupt: return kErrorTooManyOpenFiles;
    case Call::kAny: break;
  }
  return kErrorInvalidParameter;
}

bool Fires(Call kind, uint32_t error) {
  callCounts[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  callCounts[static_cast<size_t>(Call::kAny)].fetch_add(1, std::memory_order_relaxed);
  ArmedFault& f = armedFault;
  if (!f.armed || (f.kind != Call::kAny && f.kind != kind)) return false;
  ++f.seen;
  bool fires = f.seen == f.nth || (f.persistent && f.seen > f.nth);
  if (!fires) return false;
  if (f.produced == 0) f.firstKind = kind;
  ++f.produced;
  SetLastError(error);
  return true;
}

void HandleOpened() { openHandles.fetch_add(1, std::memory_order_relaxed); }
void HandleClosed() { openHandles.fetch_sub(1, std::memory_order_relaxed); }
void BlockAllocated() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void BlockFreed() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace fault

const char* CallName(Call kind) {
#define QX_CALL_NAME(k, name) \
  case Call::k: return name;
  switch (kind) {
    QX_PLATFORM_CALLS(QX_CALL_NAME)
    case Call::kAny: return "any";
  }
#undef QX_CALL_NAME
  return "?";
}

void InjectFault(Call kind, uint32_t nth, bool persistent) {
  armedFault = ArmedFault{true, kind, nth, persistent, 0, 0, Call::kAny};
}

void ClearFault() { armedFault.armed = false; }

uint32_t InjectedFaultCount() { return armedFault.produced; }

Call FirstInjectedFaultKind() { return armedFault.firstKind; }

uint64_t CallCount(Call kind) {
  return callCounts[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
}

int OpenHandleCount() { return openHandles.load(std::memory_order_relaxed); }
int LiveAllocationCount() { return liveBlocks.load(std::memory_order_relaxed); }

}  // namespace platform
