// The registry of open grids, safe to use from several threads.
//
// The registry is the list through OpenGrid::next, from the oldest grid. A small lock guards
// the list and the count of operations holding each grid; nothing is locked while cells are
// read. An operation that works on a grid holds it, so that a close on another thread waits
// for it instead of releasing the grid under it; once a close has begun, new holds are refused.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "qorlex3.h"

namespace grx::registry {

// What the open checked: the stamp of the grid's file, and, where files may be kept open, the
// handle it validated them through (kInvalidHandle elsewhere), which the registry owns from
// Add on and closes at Remove. Reads without a handle of the grid's go through `file`, or,
// without it, reopen the path and compare the stamp, so that a grid reads the file it
// validated or fails.
struct Validated {
  platform::Handle file = platform::kInvalidHandle;
  platform::FileStamp stamp;
};

// Appends a fully built grid at the tail.
void Add(OpenGrid* grid, const Validated& validated);

// Whether the list holds the grid (also while it is being closed). Null is never held.
bool Holds(const OpenGrid* grid);

// What a hold reads of the grid under the lock: the fields that reads settle (below), and
// the view of the kept file's cells if one was mapped (KeepView).
struct Snapshot {
  uint32_t state;
  platform::Handle file;
  Validated validated;
  platform::ReadView kept;
};

// A hold on a registered grid that is not being closed, or null. The grid stays alive until
// Release.
OpenGrid* Hold(OpenGrid* handle, Snapshot* snapshot);
void Release(OpenGrid* grid);

// What a read that found no handle of the grid's leaves behind: `file` -1 (it may have been
// 0) and, when it opened a handle of its own, state bit 2 clear. Done under the lock, since
// other holders read both fields under it.
void SettleOwnHandle(OpenGrid* grid, bool opened);

enum class Close {
  kNotRegistered,   // the list does not hold the grid
  kAlreadyClosing,  // another close or release of it is under way
  kBegun,           // the caller closes it: no holds are left and none will be given
};

// A read-only view of the first `size` bytes of the file the open kept, mapped by the first
// read that asks for it and kept until the grid is removed, so that reads of parts of rows
// copy their bytes without mapping and faulting in pages each time. Only where a whole grid
// fits in the address space (not in the 32-bit library) and files are kept open; one try per
// grid: false ever after a failed one. Views of it stay valid while the grid is held.
bool KeepView(const OpenGrid* grid, uint64_t size, platform::ReadView* view);

// Begins closing a grid: refuses new holds, then waits until the running ones are released.
Close BeginClose(OpenGrid* grid);

// The stamp of a registered grid's file; false for a grid the registry does not hold.
bool StampOf(const OpenGrid* grid, platform::FileStamp* stamp);
// The stamp after the library itself rewrote the grid's file (its header save).
void Restamp(const OpenGrid* grid, const platform::FileStamp& stamp);

// Unlinks a grid whose close the caller began and closes the file the open kept.
void Remove(OpenGrid* grid);

// The oldest registered grid that is not being closed, or null.
OpenGrid* NextToClose();

}  // namespace grx::registry
