// The coordinate systems that have an EPSG code of their own, as the grid writes their text:
// the one translation table that GeoTIFF import and export and the Python package share.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace coordsys {

struct EpsgEntry {
  int32_t code;
  std::string text;  // the grid's coordinate-system text of that code
};

// Longitude/latitude on WGS 84 (4326) and the UTM zones on WGS 84, north (32601-32660) and
// south (32701-32760), in ascending code order.
std::span<const EpsgEntry> EpsgTable();

// The text of `code`, or "" when the table has no such code.
std::string CoordSysOfEpsg(int32_t code);

// What kind of system a text is, read with the scanners alone, so that a projection type the
// parser does not read (about which it would ask the user) is never handed to it: the
// projection type of an earth text (its low 16 bits, as the parser takes it), kNonEarth for a
// non-earth text, 0 for any other text.
inline constexpr int32_t kNonEarth = -1;
int32_t ProjectionTypeOf(const char* text);

// The code of a coordinate-system text, or 0. The text is read by the grid's own parser, so
// letter case, blanks and the way numbers are written do not matter, but what the parser
// reads must be exactly an entry's system.
int32_t EpsgOfCoordSys(const char* text);

}  // namespace coordsys
