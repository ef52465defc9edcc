// Fault injection and accounting shared by both backends (internal to src/platform/).
//
// Every backend operation that can fail asks Fires(kind) before it does anything else; when
// the armed fault fires for that call the operation reports failure at once (the last-error
// value is already set). Backends report each handle they open or close and each block they
// allocate or free, so tests can check that every path released what it took.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform::fault {

// The error an injected failure of `kind` reports: what the operating system would give
// for a plausible failure of that call (e.g. kErrorReadFault for a read).
uint32_t DefaultError(Call kind);

// Counts one call of `kind` (and of kAny) for the calling thread and tells whether the armed
// fault fires for it; when it does, the last-error value is set to `error`. Unless a fault is
// armed this writes nothing that other threads share.
bool Fires(Call kind, uint32_t error);
inline bool Fires(Call kind) { return Fires(kind, DefaultError(kind)); }

// Accounting for OpenHandleCount: file handles, mapping handles and mapped views.
// A close whose injected failure fires still releases the handle (as close(2) releases a
// descriptor even when it reports an error), so error-path tests can check for leaks.
void HandleOpened();
void HandleClosed();

// Accounting for LiveAllocationCount: blocks of AllocZeroed.
void BlockAllocated();
void BlockFreed();

}  // namespace platform::fault
