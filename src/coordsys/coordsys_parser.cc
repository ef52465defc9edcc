// The coordinate-system parser: reads a grid's coordinate-system text into a CoordSysRecord
// and decides whether the text is accepted. Saving a header uses the result as its gate.
//
// Grammar, keywords in any letter case:
//   coordsys earth projection <type>, <datum>[ datum values], "<units>", <params...>
//   coordsys earth projection 1, <datum>[ datum values]
//   coordsys nonearth units "<units>" bounds ( <x1>, <y1> ) ( <x2>, <y2> )
// Any other word behind "coordsys" is accepted unread.
#include "qorlex3.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstring>

namespace {

// Custom datums: an ellipsoid number followed by this many reals.
constexpr int16_t kDatumCustom3 = 999;
constexpr int16_t kDatumCustom8 = 9999;
constexpr int16_t kDatumRenumbered = 33;  // stored under its current number
constexpr int32_t kDatumRenumberedAs = 74;

// A units token holds at most 13 characters between its quotes, plus quotes and zero.
constexpr uint32_t kUnitsTokenSize = 16;

// Parameters behind the units token by projection type; -1 for a type the parser does not
// read. Type 1 carries neither units nor parameters and is handled on its own.
int ParameterCount(int16_t type) {
  static constexpr int8_t kCounts[26] = {
      -1,                          // 0
      0,  2, 6, 3, 3, 6, 6, 5, 6,  // 1-9
      1,  1, 1, 1, 1, 1, 1, 1,     // 10-17
      4,  6, 5,                    // 18-20
      5,  5, 5, 5,                 // 21-24
      4,                           // 25
  };
  return (type >= 0 && type <= 25) ? kCounts[type] : -1;
}

// Past one character unless the text has ended there.
const char* StepOver(const char* p) { return *p != '\0' ? p + 1 : p; }

bool OnlyBlanksLeft(const char* p) {
  ScanBlanks(p, &p);
  return *p == '\0';
}

// The bounds clause "bounds ( x1 , y1 ) ( x2 , y2 )". Each value is stored the moment it is
// read; true when every item was there.
bool ReadBoundsClause(const char* p, CoordSysRecord* record) {
  if (!ScanKeyword(p, "bounds", &p) || !ScanKeyword(p, "(", &p)) return false;
  p = ScanReal(p, &record->boundsX1);
  if (!ScanComma(p, &p)) return false;
  p = ScanReal(p, &record->boundsY1);
  if (!ScanKeyword(p, ")", &p) || !ScanKeyword(p, "(", &p)) return false;
  p = ScanReal(p, &record->boundsX2);
  if (!ScanComma(p, &p)) return false;
  p = ScanReal(p, &record->boundsY2);
  return ScanKeyword(p, ")", &p) != 0;
}

int32_t ParseNonEarth(const char* p, CoordSysRecord* record, uint32_t flags,
                      CoordSysReport* report) {
  if (!ScanKeyword(p, "units", &p)) return 0;
  char token[kUnitsTokenSize];
  if (!ScanQuoted(p, token, sizeof token, &p)) return 0;
  record->nonEarth.nonEarthUnitCode = static_cast<int16_t>(UnitCodeFromQuotedName(token));

  const char* afterUnits = p;
  const bool complete = ReadBoundsClause(p, record);
  if (complete && report != nullptr && report->size >= sizeof(CoordSysReport)) {
    report->flags |= 1u;
  }
  if (!complete) {
    // Only a caller that does not demand bounds takes a text that simply ends after the
    // units; a bounds clause that begins and breaks off is rejected either way.
    const char* unused;
    const bool boundsBegun = ScanKeyword(afterUnits, "bounds", &unused) != 0;
    if ((flags & QX_COORDSYS_REQUIRE_BOUNDS) != 0 || boundsBegun || !OnlyBlanksLeft(afterUnits)) {
      return 0;
    }
  }
  record->nonEarth.nonEarthMark1 = 1;
  record->nonEarth.nonEarthMark2 = 1;
  record->nonEarth.nonEarthMark3 = 1;
  return 1;
}

int32_t ParseEarth(const char* p, CoordSysRecord* record) {
  if (!ScanKeyword(p, "projection", &p)) return 0;
  int32_t value = 0;
  p = ScanInteger(p, &value);
  const int16_t type = static_cast<int16_t>(value);  // its low 16 bits
  if (!ScanComma(p, &p)) return 0;
  p = ScanInteger(p, &value);
  const int16_t datumNumber = static_cast<int16_t>(value);
  record->projection = type;

  if (type == 1) {
    // Longitude/latitude: the whole globe, and nothing behind the datum is read.
    ReadDatumClause(datumNumber, &record->datum, p);
    record->boundsX1 = -360.0;
    record->boundsY1 = -90.0;
    record->boundsX2 = 360.0;
    record->boundsY2 = 90.0;
    return 1;
  }

  const int parameterCount = ParameterCount(type);
  if (parameterCount < 0) {
    platform::ShowMessageBox(platform::FocusWindow(),
                             "Unhandled coordsys string in CoordString2CoordStruct", "Soltrame",
                             platform::kMbOk | platform::kMbIconInformation);
    return 1;
  }

  if (!ScanComma(p, &p)) return 0;
  p = ReadDatumClause(datumNumber, &record->datum, p);
  char token[kUnitsTokenSize];
  if (!ScanQuoted(p, token, sizeof token, &p)) return 0;
  double parameters[6] = {};
  for (int i = 0; i < parameterCount; ++i) {
    if (!ScanComma(p, &p)) return 0;
    p = ScanReal(p, &parameters[i]);
  }
  record->projUnitCode = static_cast<int16_t>(UnitCodeFromQuotedName(token));
  std::memcpy(record->projParams, parameters, sizeof parameters);
  return 1;
}

}  // namespace

extern "C" {

int32_t CoordString2CoordStruct(const char* text, CoordSysRecord* record, uint32_t flags,
                                CoordSysReport* report) {
  CoordSysRecord scratch;  // a caller that only tests the text passes no record
  if (record == nullptr) record = &scratch;
  std::memset(record, 0, sizeof *record);
  if (text == nullptr) return 0;

  const char* p = text;
  if (!ScanKeyword(p, "coordsys", &p)) return 0;
  if (ScanKeyword(p, "nonearth", &p)) return ParseNonEarth(p, record, flags, report);
  if (ScanKeyword(p, "earth", &p)) return ParseEarth(p, record);
  return 1;  // another kind of coordinate system: accepted, not read
}

const char* ReadDatumClause(int32_t datumNumber, DatumSpec* spec, const char* cursor) {
  DatumSpec scratch;  // a caller may only want the cursor
  if (spec == nullptr) spec = &scratch;
  std::memset(spec, 0, sizeof *spec);
  if (cursor == nullptr) return cursor;
  const char* p = cursor;
  if (datumNumber == kDatumCustom3 || datumNumber == kDatumCustom8) {
    // Start at the first value behind the comma that follows the datum number, whether or
    // not the caller has consumed that comma.
    ScanBlanks(p, &p);
    if (*p == ',') ++p;
    int32_t ellipsoid = 0;
    p = ScanInteger(p, &ellipsoid);
    spec->ellipsoid = static_cast<uint8_t>(ellipsoid);
    // Each value is followed by one separator character, stepped over unseen.
    const int count = datumNumber == kDatumCustom3 ? 3 : 8;
    for (int i = 0; i < count; ++i) {
      p = StepOver(p);
      p = ScanReal(p, &spec->datumParams[i]);
    }
    return StepOver(p);
  }
  spec->datumNumber = datumNumber == kDatumRenumbered ? kDatumRenumberedAs : datumNumber;
  return p;
}

}  // extern "C"
