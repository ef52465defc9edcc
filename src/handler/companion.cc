/*
 * Keeps the companion's module handle and one table of its operations for the rest of the handler.
 * BindCompanion must run first: it stores the handle and, on Linux, fills the table by ordinal,
 * while on Windows the table is a constant of imported functions. Companion then hands out the
 * table, and CompanionModule the handle for later lookups.
 */
#include "handler/companion.h"

#if defined(_WIN32)
// The companion's operations as the import library names them (sxgrid.def); the loader
// binds them by ordinal.
extern "C" {
int32_t QX_ENTRY SX_IsFormat(HostArg);
int32_t QX_ENTRY SX_OpenState(handler::CompanionGridState*, const char*, uint32_t);
int32_t QX_ENTRY SX_StartDraw(HostArg, HostArg, HostArg, HostArg, HostArg, HostArg);
int32_t QX_ENTRY SX_GetLine(HostArg, HostArg, HostArg, HostArg);
int32_t QX_ENTRY SX_EndDraw(HostArg);
int32_t QX_ENTRY SX_CloseState(handler::CompanionGridState*);
int32_t QX_ENTRY SX_GetLastError(HostArg);
int32_t QX_ENTRY SX_DisplayHillshade(handler::CompanionGridLink*, uint32_t);
}
#endif

namespace handler {
namespace {

platform::Module companionModule = nullptr;

#if defined(_WIN32)
// Follows the field order of CompanionOperations; isFormat, endDraw and getLastError share one
// type, so swapping them would still compile.
constexpr CompanionOperations kImported = {SX_IsFormat,     SX_OpenState,       SX_StartDraw,
                                           SX_GetLine,      SX_EndDraw,         SX_CloseState,
                                           SX_GetLastError, SX_DisplayHillshade};
#else
CompanionOperations resolved = {};

// The cast takes whatever type the field has, so only the ordinal ties the function found to its
// signature.
template <class Operation>
bool Resolve(platform::Module module, uint16_t ordinal, Operation* operation) {
  *operation = reinterpret_cast<Operation>(platform::ProcByOrdinal(module, ordinal));
  return *operation != nullptr;
}
#endif

}  // namespace

platform::Module CompanionModule() { return companionModule; }

bool BindCompanion(platform::Module module) {
  companionModule = module;
  if (module == nullptr) return false;
#if defined(_WIN32)
  return true;
#else
  CompanionOperations ops = {};
  bool complete = Resolve(module, 102, &ops.isFormat) && Resolve(module, 103, &ops.openState) &&
                  Resolve(module, 104, &ops.startDraw) && Resolve(module, 105, &ops.getLine) &&
                  Resolve(module, 106, &ops.endDraw) && Resolve(module, 107, &ops.closeState) &&
                  Resolve(module, 108, &ops.getLastError) &&
                  Resolve(module, 121, &ops.displayHillshade);
  // Publishes all or nothing: one missing ordinal leaves every pointer null, not a half-filled
  // table.
  resolved = complete ? ops : CompanionOperations{};
  return complete;
#endif
}

const CompanionOperations& Companion() {
#if defined(_WIN32)
  return kImported;
#else
  return resolved;
#endif
}

}  // namespace handler
