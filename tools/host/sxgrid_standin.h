// The stand-in companion raster handler (sxgrid.rhl): how the host lays out the per-grid
// state it hands over, what the stand-in records of every call, and how tests steer it.
//
// The stand-in plays the companion that the handler imports by ordinal. It honours the
// calls, record fields and results the handler relies on, and reads the open grid only at
// the fixed offsets of its records, never through the library's headers.
//
// Its drawing protocol (the host's arguments of the drawing calls are the companion's to
// define):
//   RH_StartDraw(state, width, height, a4, a5, a6)   1 when the state's link holds a grid
//   RH_GetLine(state, imageRow, pixels, 0)           fills `width` 0x00RRGGBB pixels
//   RH_EndDraw(state)                                1
// Image row r shows grid row r * rows / height, pixel c grid column c * columns / width,
// cells coloured by the colour table last set with operation 120, else the grid's own, and
// null cells by the link's null colour.
#pragma once

#include <cstddef>
#include <cstdint>

namespace standin {

// Bytes of a CompanionGridState as the host allocates it; the stand-in keeps the address of
// its link record at kStateLinkOffset.
inline constexpr size_t kStateSize = 1024;
inline constexpr size_t kStateLinkOffset = 556;
// The link record: the null colour (u32) and the open grid (a pointer) where the handler
// expects them.
inline constexpr size_t kLinkNullColorOffset = 24;
inline constexpr size_t kLinkGridOffset = 28;

inline constexpr uint32_t kMaxCalls = 256;
inline constexpr uint32_t kMaxRecordedInflections = 64;
inline constexpr size_t kInflectionRecordSize = 7;

// One call as received.
struct Call {
  uint32_t ordinal;
  uint32_t argCount;
  uintptr_t args[6];
  // 103: the path; 102: the path when the argument names a readable text.
  char text[1024];
  // 103 and 107: the state's link record at entry; 107 also the grid it held.
  uintptr_t link;
  uintptr_t grid;
  // 120: the count and the first records as they arrived (7 bytes each).
  int16_t inflectionCount;
  uint8_t inflections[kMaxRecordedInflections * kInflectionRecordSize];
  int32_t result;
};

// The stand-in's whole test-facing state, one per loaded companion.
struct Record {
  // Steering. forced[n] nonzero: operation n returns forcedResult[n] (for 103: 0 also
  // leaves the link unset). faultingLink nonzero: operation 103 succeeds with a link record
  // whose grid field lies on an inaccessible page, so that storing the grid there raises a
  // processor fault (an access violation); 107 takes that link back like any other.
  uint8_t forced[256];
  int32_t forcedResult[256];
  uint8_t faultingLink;

  // Observations.
  uint32_t callCount;  // calls received; only the first kMaxCalls are kept
  int32_t liveLinks;   // link records made by 103 and not yet ended by 107
  Call calls[kMaxCalls];
};

// The exported accessor, a plain C function: Record* SxStandIn(void). Its first call, and
// every SxStandInReset, clears the record.
inline constexpr const char* kAccessorName = "SxStandIn";
inline constexpr const char* kResetName = "SxStandInReset";
using Accessor = Record* (*)();
using Reset = void (*)();

}  // namespace standin
