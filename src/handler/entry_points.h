// The entry points the host calls: the grid handler's GH_ set and the raster handler's RH_
// set. Their ordinals and stdcall argument bytes are listed once, in export_table.h.
//
// On Windows they are __stdcall functions exported under undecorated names at fixed
// ordinals by the module-definition file made from that list. On Linux they are plain C
// functions; each is also exported as "QxOrdinal<n>", the name under which the platform
// layer finds an operation by ordinal.
#pragma once

#include <cstdint>

#include "handler/export_table.h"
#include "handler/host_records.h"

#if defined(_WIN32)
#define QX_ENTRY __attribute__((stdcall))
#define QX_ENTRY_EXPORT
#else
#define QX_ENTRY
#define QX_ENTRY_EXPORT __attribute__((visibility("default")))
#endif

// Exports `function` under the platform layer's ordinal name as well (Linux only); it must
// stand in the source file that defines the function. Takes the export list's entries.
#if defined(_WIN32)
#define QX_ORDINAL_ALIAS(ordinal, function, argumentBytes)
#else
#define QX_ORDINAL_ALIAS(ordinal, function, argumentBytes)         \
  extern "C" QX_ENTRY_EXPORT decltype(function) QxOrdinal##ordinal \
      __attribute__((alias(#function)));
#endif

// An argument that the handler passes on or ignores without looking at it: 32 bits in the
// 32-bit build, pointer-wide on 64-bit Linux so that host pointers pass unchanged.
using HostArg = uintptr_t;

extern "C" {

// Grid handler entry points.
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_Open(handler::HostGridRecord* record, const char* path,
                                         uint32_t openArg);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_Close(handler::HostGridRecord* record);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_SetInflections(handler::HostGridRecord* record,
                                                   const handler::HostInflectionSet* set);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_GetContinuousCellValue(handler::HostGridRecord* record,
                                                           uint32_t column, uint32_t row,
                                                           double* value, uint8_t* nullFlag);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_SetNullColor(handler::HostGridRecord* record, uint32_t colour);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_SetNullTransparent(HostArg ignored);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_StartRead(HostArg ignored);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_EndRead(HostArg ignored);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_GetDefaultFileExtension(uint32_t kind, char* text);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_CloseForHillshade(HostArg ignored);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_ContainHillshade(HostArg ignored, uint32_t* answer);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_DisplayHillshade(handler::HostGridRecord* record,
                                                     uint32_t show);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_OpenToAddHillshade(HostArg ignored1, HostArg ignored2,
                                                       HostArg ignored3);
QX_ENTRY_EXPORT int32_t QX_ENTRY GH_SetHillshade(HostArg ignored1, HostArg ignored2,
                                                 HostArg ignored3, HostArg ignored4);

// Raster handler entry points; all but RH_Identify go unchanged to the companion.
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_Identify(void* identification);
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_IsFormat(HostArg arg);
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_StartDraw(HostArg a1, HostArg a2, HostArg a3, HostArg a4,
                                              HostArg a5, HostArg a6);
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_GetLine(HostArg a1, HostArg a2, HostArg a3, HostArg a4);
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_EndDraw(HostArg arg);
QX_ENTRY_EXPORT int32_t QX_ENTRY RH_GetLastError(HostArg arg);

}  // extern "C"

namespace handler::exports {

// Bytes a stdcall function's arguments take on the 32-bit stack: the decoration of its name.
template <class R, class... Args>
constexpr uint32_t StackBytes(R(QX_ENTRY*)(Args...)) {
  return (((sizeof(Args) + 3) / 4 * 4) + ... + 0);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
#define QX_CHECK_STACK_BYTES(ordinal, function, argumentBytes) \
  static_assert(StackBytes(&::function) == argumentBytes, #function " in export_table.h");
QX_RASTER_ENTRY_POINTS(QX_CHECK_STACK_BYTES)
QX_GRID_ENTRY_POINTS(QX_CHECK_STACK_BYTES)
#undef QX_CHECK_STACK_BYTES
#endif

}  // namespace handler::exports

namespace handler {

// The identification record that RH_Identify copies out.
const HandlerIdentification& Identification();

// The library's load and unload entry, as the platform's loader calls it (DllMain on
// Windows, QxLibraryEntry on Linux). At attach it takes the companion's module and accepts
// the load (1) only beside a companion of product major version 2 or more; at detach it
// closes every grid still open without saving headers. Other reasons do nothing.
int32_t LibraryEntry(uint32_t reason);

}  // namespace handler
