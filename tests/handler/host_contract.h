// The host's side of the plug-in's exports, written out here from the host's own table of
// entry points and not taken from src/handler/export_table.h: the host calls each entry
// point by this name and this ordinal, pushing this many bytes of 32-bit arguments. The
// export list that builds the plug-in must agree with it; a change to either alone fails.
//
// check_pe_tables.cmake reads the X(...) lines below (one entry a line), so keep that form.
#pragma once

#define QX_HOST_CONTRACT(X)             \
  X(101, RH_Identify, 4)                \
  X(102, RH_IsFormat, 4)                \
  X(103, GH_CloseForHillshade, 4)       \
  X(104, RH_StartDraw, 24)              \
  X(105, RH_GetLine, 16)                \
  X(106, RH_EndDraw, 4)                 \
  X(107, GH_ContainHillshade, 8)        \
  X(108, RH_GetLastError, 4)            \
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

namespace hostcontract {

struct EntryPoint {
  uint16_t ordinal;
  std::string_view name;
  uint16_t argumentBytes;  // 4 for each argument
};

#define QX_HOST_CONTRACT_RECORD(ordinal, name, bytes) EntryPoint{ordinal, #name, bytes},
inline constexpr EntryPoint kEntryPoints[] = {QX_HOST_CONTRACT(QX_HOST_CONTRACT_RECORD)};
#undef QX_HOST_CONTRACT_RECORD

// The entry points that do nothing for the host but answer at once, with the arguments the
// host passes them, and their fixed answer.
struct InertEntryPoint {
  uint16_t ordinal;
  int arguments;
  int32_t result;
};
inline constexpr InertEntryPoint kInert[] = {
    {103, 1, 0},  // GH_CloseForHillshade
    {110, 3, 0},  // GH_OpenToAddHillshade
    {111, 4, 0},  // GH_SetHillshade
    {206, 1, 1},  // GH_SetNullTransparent
    {208, 1, 1},  // GH_StartRead
    {209, 1, 1},  // GH_EndRead
};

}  // namespace hostcontract
#endif
