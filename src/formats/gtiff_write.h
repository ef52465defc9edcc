// What the plain GeoTIFF export and the cloud-optimised one share: the grid opened for
// reading with the null marker, class description, georeferencing and GeoKeys worked out,
// and its rows read with nulls as that marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "formats/gtiff.h"
#include "formats/tiff_support.h"

namespace formats::detail {

// One GeoKey with its value: a short held in the key directory, a double held in the double
// parameters, or a text held in the ASCII parameters.
struct GeoKeyValue {
  uint16_t key;
  uint16_t shortValue;
  bool isDouble;
  double doubleValue;
  std::string text = {};  // the value of a text key; empty for the others
};

struct ExportSource {
  ExportSource() = default;
  ~ExportSource();
  ExportSource(const ExportSource&) = delete;
  ExportSource& operator=(const ExportSource&) = delete;

  OpenGrid* grid = nullptr;
  std::string path;
  bool classified = false;
  uint32_t columns = 0, rows = 0;
  uint32_t bytes = 4;               // per sample: 4 (f32 values) or 2 (u16 class order numbers)
  float nodata = 0;                 // the null marker of values; 0 for class order numbers
  std::string nodataText;           // the nodata tag's text
  std::string description;          // the class labels of a classified grid
  double cellX = 0, cellY = 0;      // the pixel scale, per axis
  double cornerX = 0, cornerY = 0;  // PixelIsArea: the first cell's outer corner
  std::vector<GeoKeyValue> keys;    // in ascending key order
};

// Opens `inGrd` and works out what its export writes. `markerOutsideValues` (overviews hold
// means, which may fall on any number between the grid's values) takes a default null marker
// below the grid's range whenever -9999 lies within it, not only when a cell holds it.
authoring::Outcome OpenExportSource(const std::string& inGrd, const GeoTiffExportOptions& options,
                                    bool markerOutsideValues, std::vector<std::string>& notes,
                                    ExportSource& source);

// Rows y0 to y0 + count - 1 of the grid into `band` (`count` rows of `columns` samples), nulls
// as the marker. Refuses a cell holding the marker, by row and column.
authoring::Outcome ReadExportRows(ExportSource& source, uint32_t y0, uint32_t count, uint8_t* band);

// The tile of `side` x `side` samples whose first column is `x0` in a band of `rows` rows of
// `width` samples, into `tile`; what lies beyond the band's rows or columns is null.
void CutTile(const uint8_t* band, uint32_t width, uint32_t x0, uint32_t rows,
             const ExportSource& source, uint32_t side, uint8_t* tile);

// "what (libtiff: message)" when libtiff said why.
std::string TiffFailure(const std::string& what, const TiffMessages& messages);

// Whether the plain export of a grid of this size must be BigTIFF: its tiles at their worst
// compressed size could pass what classic TIFF's 32-bit offsets reach.
bool NeedsBigTiff(uint32_t columns, uint32_t rows, uint32_t bytes, TiffCompression compression);

}  // namespace formats::detail
