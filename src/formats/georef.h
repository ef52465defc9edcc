// Which coordinate system a grid takes from a GeoTIFF, and which EPSG code a GeoTIFF takes
// from a grid: the decisions of import and export, apart from the files, so that any layer
// reading or writing GeoTIFFs makes them alike. The translation itself is the coordinate
// system library's EPSG table.
#pragma once

#include <cstdint>
#include <string>

namespace formats {

// What a GeoTIFF's keys say of its coordinate system.
struct FileSystem {
  uint32_t epsg = 0;     // the projected or geographic system's code; 0 when none
  std::string citation;  // the general citation key's text, "" when none
  uint32_t unit = 0;     // the file's own unit code for that system (linear for a projected
                         // one, angular for a geographic one); 0 when it names none
};

// The grid's system when the user gives none. `coordSys` empty: the caller makes a non-earth
// system from the file's linear unit over its extents, and keeps `keptEpsg` (the file's code
// when the table lacks it) in the raster table file for export.
struct ImportSystem {
  std::string coordSys;
  uint32_t keptEpsg = 0;
};

// A citation holding a grid's coordinate-system text (one this system wrote) gives that text
// exactly, as long as it agrees with the file's code: the table's system of a code in the
// table, or a system outside the table for a code outside it (or none). Otherwise a code in
// the table gives its text, and any other code is kept. A code in the table whose unit the
// file's unit key contradicts counts as outside it: its coordinates are not the code's.
ImportSystem ChooseImportSystem(const FileSystem& file);

// The code a GeoTIFF of the grid names: `optionEpsg` (--epsg) when nonzero, else the table's
// code of the grid's text, else `keptEpsg` (the code kept at import, 0 when the grid no longer
// has the geometry it was imported with). 0 when none, with `note` saying so; `note` also
// says where a kept code comes from.
uint32_t ChooseExportEpsg(const char* coordSys, uint32_t optionEpsg, uint32_t keptEpsg,
                          const std::string& inGrd, std::string& note);

// Whether a grid's coordinate-system text can travel in a citation: printable single-byte
// text without the separator of the key directory's texts.
bool CitableText(const std::string& text);

}  // namespace formats
