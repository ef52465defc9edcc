// What the GeoTIFF reader and writer share: libtiff opened with our own message handlers and
// a memory cap, the GeoTIFF tags registered once, and the length units both sides map.
#pragma once

#include <tiffio.h>

#include <string>
#include <string_view>

namespace formats::detail {

// libtiff's and libgeotiff's messages about one file, kept instead of printed.
struct TiffMessages {
  std::string error;  // the first error, "" when none
};

// TIFFOpen with the handlers writing into `messages`, the GeoTIFF tags known, and no single
// allocation above a bound a hostile header could otherwise ask for. Null on failure.
TIFF* OpenTiff(const std::string& path, const char* mode, TiffMessages& messages);

// A unit of length: our unit name, its EPSG code and its size in metres.
struct LengthUnit {
  const char* name;
  int epsg;  // 0: no EPSG unit code; written as a user-defined unit with its size
  double metres;
};
const LengthUnit* UnitByName(std::string_view name);  // letter case ignored
const LengthUnit* UnitByEpsg(int code);
const LengthUnit* UnitByMetres(double metres);  // within a relative 1e-9

// Shortest text that reads back as the same double.
std::string Shortest(double value);

}  // namespace formats::detail
