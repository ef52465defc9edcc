#include "formats/georef.h"

#include "coordsys/epsg.h"
#include "qorlex3.h"

namespace formats {

namespace {

constexpr uint32_t kEpsgMetre = 9001, kEpsgDegree = 9102;  // EPSG's unit codes

// A citation is ours when the grid's parser accepts it as a coordinate-system text whose
// kind it reads (earth or non-earth, as a stored header must be).
bool IsCoordSysText(const std::string& text) {
  // A projection type the parser does not read would make it ask the user about the text.
  const int32_t type = coordsys::ProjectionTypeOf(text.c_str());
  if (type != coordsys::kNonEarth && (type < 1 || type > 25)) return false;
  return text.size() <= 255 && CitableText(text) &&
         CoordString2CoordStruct(text.c_str(), nullptr, QX_COORDSYS_REQUIRE_BOUNDS, nullptr) == 1;
}

}  // namespace

bool CitableText(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '|') return false;
  return !text.empty();
}

ImportSystem ChooseImportSystem(const FileSystem& file) {
  const int32_t code = static_cast<int32_t>(file.epsg);
  std::string tableText = coordsys::CoordSysOfEpsg(code);
  // Every system of the table is in metres or, longitude/latitude, in degrees.
  const uint32_t tableUnit =
      coordsys::ProjectionTypeOf(tableText.c_str()) == 1 ? kEpsgDegree : kEpsgMetre;
  if (file.unit != 0 && file.unit != tableUnit) tableText.clear();
  ImportSystem chosen;
  if (IsCoordSysText(file.citation)) {
    const int32_t citedCode = coordsys::EpsgOfCoordSys(file.citation.c_str());
    if (citedCode == (tableText.empty() ? 0 : code)) {
      chosen.coordSys = file.citation;
      if (tableText.empty()) chosen.keptEpsg = file.epsg;
      return chosen;
    }
  }
  if (!tableText.empty()) {
    chosen.coordSys = tableText;
  } else {
    chosen.keptEpsg = file.epsg;
  }
  return chosen;
}

uint32_t ChooseExportEpsg(const char* coordSys, uint32_t optionEpsg, uint32_t keptEpsg,
                          const std::string& inGrd, std::string& note) {
  note.clear();
  if (optionEpsg != 0) return optionEpsg;
  if (const int32_t code = coordsys::EpsgOfCoordSys(coordSys); code != 0)
    return static_cast<uint32_t>(code);
  if (keptEpsg != 0) {
    note = "the coordinate system of " + inGrd + " has no EPSG code of ours; the GeoTIFF names " +
           "EPSG:" + std::to_string(keptEpsg) + ", the code of the file it was imported from";
    return keptEpsg;
  }
  note = "the coordinate system of " + inGrd +
         " has no EPSG code of ours (those are longitude/latitude and UTM on WGS 84); the "
         "GeoTIFF names no code and carries the grid's text in its citation (--epsg N names one)";
  return 0;
}

}  // namespace formats
