// The records the handler exchanges with the host and with the companion raster handler.
//
// They are the host's and the companion's layouts, exchanged byte for byte: packed and
// little-endian. The offsets in the comments are those of the 32-bit build, where pointers
// take 4 bytes; they are static_asserted below.
//
// On 64-bit Linux the same fields follow in the same order with 8-byte pointers, so every
// field behind a pointer moves by 4 bytes per pointer before it:
//   HostGridRecord  coordSys 276 (8), xMin 284, xMax 292, yMin 300, yMax 308,
//                   colorTable 316, nullColor 3389..3391, zRange 3396 (8),
//                   companionState 3404 (8); 3412 bytes in all.
//   CompanionGridState  link 556 (8).
//   CompanionGridLink   nullColor 24, grid 28 (8).
// HostInflectionSet and HandlerIdentification hold no pointer and are the same on both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorlex3.h"

namespace handler {

#pragma pack(push, 1)

// The host's form of a colour table. Entry i has its value at byte 8 + 8i and its colour at
// byte 2048 + 4i (byte 0 blue, 1 green, 2 red; byte 3 is the host's). The arrays span the
// two regions up to the end of the set as the host record embeds it; a handler table holds
// at most 64 entries.
struct HostInflectionSet {
  int16_t count;           // 0    entries in use
  uint8_t hostBytes0[6];   // 2
  double values[255];      // 8
  uint8_t colors[256][4];  // 2048
};

// The host's record of one grid. The handler reads and writes the named fields only; the
// host-owned gaps keep whatever the host put there.
struct HostGridRecord {
  uint8_t hostBytes0[6];         // 0
  uint16_t gridType;             // 6    1: continuous grid
  uint32_t columns;              // 8
  uint32_t rows;                 // 12
  char path[260];                // 16   at most 259 characters and a zero byte
  char* coordSys;                // 276  the handler's copy of the coordinate-system text
  double xMin;                   // 280
  double xMax;                   // 288
  double yMin;                   // 296
  double yMax;                   // 304
  HostInflectionSet colorTable;  // 312
  uint8_t hostBytes1;            // 3384
  uint8_t nullColor[3];          // 3385 red, green, blue of null cells
  uint8_t hostBytes2[4];         // 3388
  double* zRange;                // 3392 handler-owned block: zMin, zMax
  struct CompanionGridState* companionState;  // 3396 the companion's, set by the host
};

// The companion's per-grid link record; the handler touches two fields.
struct CompanionGridLink {
  uint8_t companionBytes[24];  // 0
  uint32_t nullColor;          // 24  colour of null cells, 0x00RRGGBB
  OpenGrid* grid;              // 28  the open grid the companion draws
};

// The companion's per-grid state; the host owns it, the handler reads `link`.
struct CompanionGridState {
  uint8_t companionBytes[556];  // 0
  CompanionGridLink* link;      // 556 set by the companion's open operation
};

// What RH_Identify hands the host: a constant record, texts zero-padded to their fields.
struct HandlerIdentification {
  uint16_t interfaceVersion;  // 0    2
  char moduleName[512];       // 2    "QORLEX3.GHL"
  char displayName[512];      // 514  "Quorvane Grid"
  uint16_t extensionCount;    // 1026 1
  char extensions[40];        // 1028 "grd"
};

#pragma pack(pop)

static_assert(sizeof(HostInflectionSet) == 3072);
static_assert(offsetof(HostInflectionSet, values) == 8);
static_assert(offsetof(HostInflectionSet, colors) == 2048);
static_assert(sizeof(HandlerIdentification) == 1068);
static_assert(offsetof(HandlerIdentification, displayName) == 514);
static_assert(offsetof(HandlerIdentification, extensionCount) == 1026);
static_assert(offsetof(HandlerIdentification, extensions) == 1028);
static_assert(offsetof(HostGridRecord, gridType) == 6);
static_assert(offsetof(HostGridRecord, path) == 16);
static_assert(offsetof(HostGridRecord, coordSys) == 276);
static_assert(offsetof(HostGridRecord, xMin) == 276 + sizeof(void*));
static_assert(offsetof(CompanionGridState, link) == 556);
static_assert(offsetof(CompanionGridLink, nullColor) == 24);
static_assert(offsetof(CompanionGridLink, grid) == 28);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(HostGridRecord, xMax) == 288);
static_assert(offsetof(HostGridRecord, yMin) == 296);
static_assert(offsetof(HostGridRecord, yMax) == 304);
static_assert(offsetof(HostGridRecord, colorTable) == 312);
static_assert(offsetof(HostGridRecord, nullColor) == 3385);
static_assert(offsetof(HostGridRecord, zRange) == 3392);
static_assert(offsetof(HostGridRecord, companionState) == 3396);
static_assert(sizeof(HostGridRecord) == 3400);
static_assert(sizeof(CompanionGridLink) == 32);
static_assert(sizeof(CompanionGridState) == 560);
#else
static_assert(offsetof(HostGridRecord, colorTable) == 316);
static_assert(offsetof(HostGridRecord, nullColor) == 3389);
static_assert(offsetof(HostGridRecord, zRange) == 3396);
static_assert(offsetof(HostGridRecord, companionState) == 3404);
static_assert(sizeof(HostGridRecord) == 3412);
#endif

// The handler's fixed colour of null cells: white.
inline constexpr uint8_t kDefaultNullRed = 255;
inline constexpr uint8_t kDefaultNullGreen = 255;
inline constexpr uint8_t kDefaultNullBlue = 255;

}  // namespace handler
