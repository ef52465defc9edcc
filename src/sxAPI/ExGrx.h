// The grid access library: the records of an open grid and the Grx operations.
//
// The records and the operations themselves are the library's C interface and are declared
// in qorlex3.h; this header adds what the library's own modules share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/status.h"

namespace grx {

using grid_format::kHeaderSize;

// The registry head: the oldest open grid, or null. The registry (sxAPI/registry.h) changes
// it under its lock; read it directly only while no other thread uses the library (tests).
OpenGrid*& RegistryHead();

// A new handle of the file at `path` opened for reading with `share`, only if it is the file
// whose stamp is `expected` (null: any regular file). kInvalidHandle with *status on failure:
// GRX_ERR_OPEN_FILE when it cannot be opened (the last-error value says why), and
// GRX_ERR_FILE_CHANGED when the path now names another file or the file was written since.
platform::Handle OpenCheckedFile(const char* path, const platform::FileStamp* expected,
                                 uint32_t share, uint32_t* status);

// The same for the file a registered grid validated at its open. A grid held unquantised,
// which its creator writes, is not compared. For the grid's owner (it reads `state`).
platform::Handle OpenValidatedFile(const OpenGrid* grid, uint32_t share, uint32_t* status);

}  // namespace grx

// Layouts that the companion reads at fixed offsets.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ColorInflection) == 7);
static_assert(sizeof(ContinuousInfo) == 537);
static_assert(offsetof(ContinuousInfo, inflections) == 31);
static_assert(offsetof(ContinuousInfo, auxRecord) == 479);
static_assert(offsetof(ContinuousInfo, flags) == 533);
static_assert(sizeof(ClassEntry) == 19);
static_assert(offsetof(ClassEntry, order) == 17);
static_assert(sizeof(ClassTable) == 44);
static_assert(offsetof(ClassTable, slotCount) == 10);
static_assert(sizeof(OpenGrid) == 296);
static_assert(offsetof(OpenGrid, unitCode) == 24);
static_assert(offsetof(OpenGrid, columns) == 60);
static_assert(offsetof(OpenGrid, headerImageA) == 79);
static_assert(offsetof(OpenGrid, kind) == 259);
static_assert(offsetof(OpenGrid, headerDirty) == 271);
static_assert(offsetof(OpenGrid, next) == 272);
static_assert(offsetof(OpenGrid, metadata) == 284);
#endif
