// The plug-in's exports, the one list of them: ordinal, entry point, and the bytes of its
// stdcall arguments (the decoration that the Windows link drops). The host finds every
// entry point by name and by ordinal, so none of them may change.
//
// Everything else is made from this list: the module-definition file of the Windows build
// (cmake/handler_exports.cmake reads the X(...) lines below, one entry a line), the ordinal
// names of the Linux build (QX_ORDINAL_ALIAS in the files that define the entry points). The
// tests check it and the built plug-in against the host's table, which they write out apart.
// Ordinal 207 is unused.
#pragma once

// Defined in raster_entries.cc.
#define QX_RASTER_ENTRY_POINTS(X) \
  X(101, RH_Identify, 4)          \
  X(102, RH_IsFormat, 4)          \
  X(104, RH_StartDraw, 24)        \
  X(105, RH_GetLine, 16)          \
  X(106, RH_EndDraw, 4)           \
  X(108, RH_GetLastError, 4)

// Defined in grid_entries.cc.
#define QX_GRID_ENTRY_POINTS(X)         \
  X(103, GH_CloseForHillshade, 4)       \
  X(107, GH_ContainHillshade, 8)        \
  X(109, GH_DisplayHillshade, 8)        \
  X(110, GH_OpenToAddHillshade, 12)     \
  X(111, GH_SetHillshade, 16)           \
  X(201, GH_Open, 12)                   \
  X(202, GH_Close, 4)                   \
  X(203, GH_SetInflections, 8)          \
  X(204, GH_GetContinuousCellValue, 20) \
  X(205, GH_SetNullColor, 8)            \
  X(206, GH_SetNullTransparent, 4)      \
  X(208, GH_StartRead, 4)               \
  X(209, GH_EndRead, 4)                 \
  X(210, GH_GetDefaultFileExtension, 8)

#ifdef __cplusplus
#include <cstdint>
#include <string_view>

namespace handler::exports {

struct Export {
  uint16_t ordinal;
  std::string_view name;
  uint16_t argumentBytes;
};

#define QX_EXPORT_RECORD(ordinal, name, bytes) Export{ordinal, #name, bytes},
inline constexpr Export kAll[] = {QX_RASTER_ENTRY_POINTS(QX_EXPORT_RECORD)
                                      QX_GRID_ENTRY_POINTS(QX_EXPORT_RECORD)};
#undef QX_EXPORT_RECORD

inline constexpr uint16_t kUnusedOrdinal = 207;

// The ordinal of an exported entry point; a name that is not in the list does not compile.
consteval uint16_t OrdinalOf(std::string_view name) {
  for (const Export& e : kAll)
    if (e.name == name) return e.ordinal;
  throw "not an exported entry point";
}

}  // namespace handler::exports
#endif
