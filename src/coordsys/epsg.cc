// The EPSG translation table, built once from the rules that define its systems, and its
// two look-ups, also offered through the C interface.
#include "coordsys/epsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qorlex3.h"

namespace coordsys {

namespace {

// Translates between EPSG codes and coordinate-system texts for longitude/latitude on datum 104
// and the 120 UTM zones built on it. Code to text is a binary search in a table built on first
// use; text to code parses the text and compares its values with the same rules, so spelling and
// spacing need not match the table. The C functions at the end wrap these look-ups and copy texts
// into the caller's buffer.
constexpr int16_t kLongitudeLatitude = 1;
constexpr int16_t kTransverseMercator = 8;
// BuildTable writes this number, the scale and the offsets as literals in its texts; change them
// together with the checks in EpsgOfCoordSys, or a code's own text will not translate back.
constexpr int32_t kDatumWgs84 = 104;
constexpr int32_t kMetreCode = 7;
constexpr int32_t kGeographicWgs84 = 4326;
constexpr int32_t kUtmNorth = 32600, kUtmSouth = 32700;  // plus the zone, 1 to 60
constexpr int kUtmZones = 60;

// A zone's origin longitude, the meridian at its middle: zone 1 spans 180 W to 174 W.
int CentralMeridian(int zone) { return 6 * zone - 183; }

// Entries must be added in ascending code order, because CoordSysOfEpsg searches by halving: 4326,
// then 32601 to 32660, then 32701 to 32760.
std::vector<EpsgEntry> BuildTable() {
  std::vector<EpsgEntry> table;
  table.push_back({kGeographicWgs84, "coordsys earth projection 1, 104"});
  for (int32_t first : {kUtmNorth, kUtmSouth}) {
    for (int zone = 1; zone <= kUtmZones; ++zone) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "coordsys earth projection 8, 104, \"m\", %d, 0, 0.9996, 500000, %d",
                    CentralMeridian(zone), first == kUtmSouth ? 10000000 : 0);
      table.push_back({first + zone, text});
    }
  }
  return table;
}

}  // namespace

// Reads no further than the type number, and gives 0 for null or other texts. The number is cut to
// 16 bits as the parser does, so 65544 counts as type 8 in both.
int32_t ProjectionTypeOf(const char* p) {
  if (p == nullptr || !ScanKeyword(p, "coordsys", &p)) return 0;
  if (ScanKeyword(p, "nonearth", &p)) return kNonEarth;
  if (!ScanKeyword(p, "earth", &p) || !ScanKeyword(p, "projection", &p)) return 0;
  int32_t type = 0;
  ScanInteger(p, &type);
  return static_cast<int16_t>(type);
}

std::span<const EpsgEntry> EpsgTable() {
  // Built once, on the first call, and kept, so the returned spans stay valid.
  static const std::vector<EpsgEntry> table = BuildTable();
  return table;
}

std::string CoordSysOfEpsg(int32_t code) {
  const auto table = EpsgTable();
  const auto it = std::lower_bound(table.begin(), table.end(), code,
                                   [](const EpsgEntry& e, int32_t c) { return e.code < c; });
  // The search stops at the first code not below the one asked for: 32661 lands on 32701, which
  // differs, so the result is empty.
  return it != table.end() && it->code == code ? it->text : std::string();
}

int32_t EpsgOfCoordSys(const char* text) {
  const int32_t type = ProjectionTypeOf(text);
  // Checked before parsing, because the parser shows a message box for an earth projection type it
  // does not read.
  if (type != kLongitudeLatitude && type != kTransverseMercator) return 0;
  CoordSysRecord record;
  if (!CoordString2CoordStruct(text, &record, QX_COORDSYS_REQUIRE_BOUNDS, nullptr)) return 0;
  if (record.datum.datumNumber != kDatumWgs84) return 0;
  if (type == kLongitudeLatitude) return kGeographicWgs84;
  const double* p = record.projParams;
  if (record.projUnitCode != kMetreCode || p[1] != 0 || p[2] != 0.9996 || p[3] != 500000) return 0;
  if (p[4] != 0 && p[4] != 10000000) return 0;
  // Meridian 15 matches zone 33 (6 x 33 - 183), giving 32633 with a northing offset of 0 and 32733
  // with 10000000. A meridian between zones gives 0.
  for (int zone = 1; zone <= kUtmZones; ++zone)
    if (p[0] == CentralMeridian(zone)) return (p[4] == 0 ? kUtmNorth : kUtmSouth) + zone;
  return 0;
}

}  // namespace coordsys

namespace {

// Copies `text` and its zero into `buffer` when it fits; the length the text needs, zero
// included, either way.
uint32_t CopyOut(const std::string& text, char* buffer, uint32_t size) {
  const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
  // Copied whole or not at all. The text of 4326 has 32 characters, so 33 is returned and a
  // smaller buffer is left untouched.
  if (buffer != nullptr && size >= needed) std::memcpy(buffer, text.c_str(), needed);
  return needed;
}

}  // namespace

extern "C" {

uint32_t QxEpsgTableSize(void) { return static_cast<uint32_t>(coordsys::EpsgTable().size()); }

int32_t QxEpsgTableEntry(uint32_t index, char* text, uint32_t size) {
  const auto table = coordsys::EpsgTable();
  if (index >= table.size()) return 0;
  // The length is dropped here: a buffer that is too small stays unchanged although the code is
  // still returned.
  CopyOut(table[index].text, text, size);
  return table[index].code;
}

uint32_t QxCoordSysOfEpsg(int32_t code, char* text, uint32_t size) {
  const std::string found = coordsys::CoordSysOfEpsg(code);
  return found.empty() ? 0 : CopyOut(found, text, size);
}

int32_t QxEpsgOfCoordSys(const char* text) { return coordsys::EpsgOfCoordSys(text); }

int32_t QxCoordSysProjection(const char* text) { return coordsys::ProjectionTypeOf(text); }

}  // extern "C"
