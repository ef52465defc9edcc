// The companion raster handler, sxgrid.rhl: the operations the handler calls by ordinal.
//
// On Windows the companion is in the import table (operations 102 to 108 and 121, bound by
// the loader through an import library made from the companion's export definition), so it
// is loaded before the handler's load entry runs. On Linux the plug-in names sxgrid.rhl
// among the libraries it needs, found beside it, for the same reason, and the load entry
// resolves those operations once through the platform layer's ordinal lookup; a companion
// that lacks one is refused, as the Windows loader refuses the library. Operation 120 is
// looked up afresh on every call on both.
#pragma once

#include <cstdint>

#include "handler/entry_points.h"
#include "platform/platform.h"

namespace handler {

using CompanionIsFormat = int32_t(QX_ENTRY*)(HostArg);  // 102
using CompanionOpenState = int32_t(QX_ENTRY*)(CompanionGridState* state, const char* path,
                                              uint32_t openArg);  // 103
using CompanionStartDraw = int32_t(QX_ENTRY*)(HostArg, HostArg, HostArg, HostArg, HostArg,
                                              HostArg);                           // 104
using CompanionGetLine = int32_t(QX_ENTRY*)(HostArg, HostArg, HostArg, HostArg);  // 105
using CompanionEndDraw = int32_t(QX_ENTRY*)(HostArg);                             // 106
using CompanionCloseState = int32_t(QX_ENTRY*)(CompanionGridState* state);        // 107
using CompanionGetLastError = int32_t(QX_ENTRY*)(HostArg);                        // 108
using CompanionSetInflections = int32_t(QX_ENTRY*)(CompanionGridLink* link, int16_t count,
                                                   const ColorInflection* records);  // 120
using CompanionDisplayHillshade = int32_t(QX_ENTRY*)(CompanionGridLink* link,
                                                     uint32_t show);  // 121

inline constexpr uint16_t kCompanionSetInflections = 120;
inline constexpr const char* kCompanionModuleName = "sxgrid.rhl";

// The operations bound at load.
struct CompanionOperations {
  CompanionIsFormat isFormat;
  CompanionOpenState openState;
  CompanionStartDraw startDraw;
  CompanionGetLine getLine;
  CompanionEndDraw endDraw;
  CompanionCloseState closeState;
  CompanionGetLastError getLastError;
  CompanionDisplayHillshade displayHillshade;
};

// The companion's module handle, taken at load; null before.
platform::Module CompanionModule();

// Takes the companion's module and binds its operations. False when the module is not
// loaded or (Linux) lacks one of the operations.
bool BindCompanion(platform::Module module);

// The bound operations. Only valid after BindCompanion succeeded.
const CompanionOperations& Companion();

}  // namespace handler
