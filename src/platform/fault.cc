// Fault injection and the counters behind OpenHandleCount and LiveAllocationCount.
#include "platform/fault.h"

#include <array>
#include <atomic>

namespace platform {
namespace {

constexpr size_t kKinds = static_cast<size_t>(Call::kAny) + 1;

// Every fault point runs on the library's hot paths (a block read is one call per row), so
// it writes nothing that other threads share: each thread counts its own calls, and the
// armed fault is looked at only after one relaxed load of a flag says a test armed one.
thread_local std::array<uint64_t, kKinds> callCounts{};
std::atomic<bool> armed{false};
std::atomic<int> openHandles{0};
std::atomic<int> liveBlocks{0};

// The armed fault. Arming and firing happen on the test's thread.
struct ArmedFault {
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
    case Call::kMapRead: return kErrorNotEnoughMemory;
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
  ++callCounts[static_cast<size_t>(kind)];
  ++callCounts[static_cast<size_t>(Call::kAny)];
  if (!armed.load(std::memory_order_relaxed)) return false;
  ArmedFault& f = armedFault;
  if (f.kind != Call::kAny && f.kind != kind) return false;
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
  armedFault = ArmedFault{kind, nth, persistent, 0, 0, Call::kAny};
  armed.store(true, std::memory_order_relaxed);
}

void ClearFault() { armed.store(false, std::memory_order_relaxed); }

uint32_t InjectedFaultCount() { return armedFault.produced; }

Call FirstInjectedFaultKind() { return armedFault.firstKind; }

uint64_t CallCount(Call kind) { return callCounts[static_cast<size_t>(kind)]; }

int OpenHandleCount() { return openHandles.load(std::memory_order_relaxed); }
int LiveAllocationCount() { return liveBlocks.load(std::memory_order_relaxed); }

}  // namespace platform
