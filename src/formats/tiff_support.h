// What the GeoTIFF reader and writer share: libtiff opened with our own message handlers and
// a memory cap, the GeoTIFF tags registered once, and the length units both sides map.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace formats::detail {

// The tag that holds, as text, the sample value that marks null cells.
inline constexpr uint32_t kNodataTag = 42113;

// libtiff's and libgeotiff's messages about one file, kept instead of printed.
struct TiffMessages {
  std::string error;         // the first error, "" when none
  uint32_t systemError = 0;  // a file written through CreateTiff: the platform layer's
                             // last-error value of its first failed call, 0 when none
  // The first warning saying that what is read may not be what the file's writer meant
  // (see WarningMeansWrongData), "" when none.
  std::string dataWarning;
};

// Whether a libtiff warning means that the image, its layout or its georeferencing as read
// may differ from what the file's writer meant.
bool WarningMeansWrongData(std::string_view warning);

// Makes libtiff know the GeoTIFF tags and the nodata tag for every file opened from now on,
// whoever opens it (OpenTiff does it itself; tests and benchmarks that write files with
// libtiff directly call it first).
void RegisterTags();

// TIFFOpen with the handlers writing into `messages`, the GeoTIFF tags known, and no single
// allocation above a bound a hostile header could otherwise ask for. Null on failure.
TIFF* OpenTiff(const std::string& path, const char* mode, TiffMessages& messages);

// A new file at `path` for libtiff to write (mode "w", or "w8" for BigTIFF), its bytes going
// through the platform layer, so that a failed write keeps the system's reason in
// messages.systemError. Null on failure, with messages.systemError set when the file could
// not be created.
TIFF* CreateTiff(const std::string& path, const char* mode, TiffMessages& messages);

// The layout every tiled file we write has: one band of `width` x `height` samples of
// `bytes` each (f32 when `floating`, else unsigned), tiles of `tile` x `tile`, the
// compression, and the predictor unless uncompressed. CompressTile's one-tile files take it
// too, so that their tiles are the bytes libtiff writes into the output.
void SetTiledLayout(TIFF* tif, uint32_t width, uint32_t height, uint32_t tile, uint32_t bytes,
                    bool floating, uint16_t compression, uint16_t predictor);

// One tile of `side` x `side` samples of `bytes` each (f32 when `floating`, else unsigned)
// compressed as libtiff compresses it into a tiled file with that compression and predictor:
// the bytes a raw write of the tile puts in such a file. False with libtiff's reason in
// `error`. Safe on many threads at once.
bool CompressTile(const uint8_t* cells, uint32_t side, uint32_t bytes, bool floating,
                  uint16_t compression, uint16_t predictor, std::vector<uint8_t>& compressed,
                  std::string& error);

// A unit of length: our unit name, its EPSG code and its size in metres.
struct LengthUnit {
  const char* name;
  int epsg;  // 0: no EPSG unit code; written as a user-defined unit with its size
  double metres;
};
const LengthUnit* UnitByName(std::string_view name);  // letter case ignored
const LengthUnit* UnitByEpsg(int code);
const LengthUnit* UnitByMetres(double metres);  // within a relative 1e-9

// The outer cell centres of a raster whose first cell has its outer corner (x, y) (`half`
// 0.5) or its centre there (`half` 0), cells `cellX` wide and `cellY` high, rows from the
// top. Import and export both compute extents this way, so export can tell whether the
// corner and cell sizes kept in the raster table file still describe the grid, and can
// choose them so that an import rebuilds the grid's extents exactly.
struct CellCentres {
  double xMin, xMax, yMin, yMax;
  bool operator==(const CellCentres&) const = default;
};
CellCentres CentresOf(double x, double y, double cellX, double cellY, uint32_t columns,
                      uint32_t rows, double half);

// Raster table metadata names under which import keeps the GeoTIFF's own cell size and
// corner: the grid's extents are centres derived in double precision, from which the
// file's numbers cannot always be recovered bit for bit.
inline constexpr const char* kPixelScaleKey = "\\GeoTIFF\\PixelScale";
inline constexpr const char* kCornerKey = "\\GeoTIFF\\Corner";
// The file's EPSG code when the translation table lacks it, so that an export of the grid
// with its geometry unchanged names it again.
inline constexpr const char* kEpsgKey = "\\GeoTIFF\\EPSG";

}  // namespace formats::detail
