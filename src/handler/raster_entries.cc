// The raster handler entry points: the handler's identification, and the drawing calls,
// which the companion takes unchanged.
#include <cstring>

#include "handler/companion.h"
#include "handler/entry_points.h"

using handler::Companion;

namespace handler {
namespace {

// Runs at compile time, which is why loops copy the strings instead of memcpy. Each sizeof counts
// the terminating zero, so "grd" copies 4 bytes, and the empty initialiser leaves the rest of the
// record zero.
constexpr HandlerIdentification MakeIdentification() {
  HandlerIdentification id = {};
  id.interfaceVersion = 2;
  const char module[] = "QORLEX3.GHL";
  const char display[] = "Quorvane Grid";
  const char extension[] = "grd";  // continuous grids only: no "grc"
  for (size_t i = 0; i < sizeof module; ++i) id.moduleName[i] = module[i];
  for (size_t i = 0; i < sizeof display; ++i) id.displayName[i] = display[i];
  for (size_t i = 0; i < sizeof extension; ++i) id.extensions[i] = extension[i];
  id.extensionCount = 1;
  return id;
}

// Being constexpr, the record is complete before any dynamic initialisation runs, so even a very
// early call reads finished contents.
constexpr HandlerIdentification kIdentification = MakeIdentification();

}  // namespace

const HandlerIdentification& Identification() { return kIdentification; }

}  // namespace handler

extern "C" {

// The caller's buffer must have room for a whole HandlerIdentification, since its size is not
// passed in; memcpy asks no alignment of it. The result is 1 on every call.
int32_t QX_ENTRY RH_Identify(void* identification) {
  std::memcpy(identification, &handler::kIdentification, sizeof handler::kIdentification);
  return 1;
}

int32_t QX_ENTRY RH_IsFormat(HostArg arg) { return Companion().isFormat(arg); }

int32_t QX_ENTRY RH_StartDraw(HostArg a1, HostArg a2, HostArg a3, HostArg a4, HostArg a5,
                              HostArg a6) {
  return Companion().startDraw(a1, a2, a3, a4, a5, a6);
}

int32_t QX_ENTRY RH_GetLine(HostArg a1, HostArg a2, HostArg a3, HostArg a4) {
  return Companion().getLine(a1, a2, a3, a4);
}

int32_t QX_ENTRY RH_EndDraw(HostArg arg) { return Companion().endDraw(arg); }

int32_t QX_ENTRY RH_GetLastError(HostArg arg) { return Companion().getLastError(arg); }

}  // extern "C"

QX_RASTER_ENTRY_POINTS(QX_ORDINAL_ALIAS)
