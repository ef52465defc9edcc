// GeoTIFF import and export over libtiff and libgeotiff: single-band rasters into continuous
// grids through the grid-creating calls, and grids out as tiled GeoTIFFs through GrxReadCells.
// All stream: memory is a band of whole strips, one row of tiles or a band of rows per level,
// and what the threads hold ahead, never the image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "formats/georef.h"
#include "formats/tiff_signature.h"

namespace formats {

struct GeoTiffImportOptions {
  uint32_t band = 0;       // 1-based; 0 takes band 1 (with a note when there are more)
  bool hasNodata = false;  // overrides the file's nodata tag
  double nodata = 0;
};

// The raster of a GeoTIFF as a grid takes it: size, cell-centre extents and the coordinate
// system text made from the file's linear unit.
struct GeoTiffLayout {
  uint32_t columns = 0, rows = 0;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;  // outer cell centres
  double cellX = 0, cellY = 0;                    // the file's pixel scale (equal within 1e-9)
  double cornerX = 0, cornerY = 0;                // outer corner of the first cell
  std::string coordSys;                           // empty when the caller gives one
  uint32_t keptEpsg = 0;  // the file's EPSG code, outside the table, for the raster table
};

// Opens a GeoTIFF, checks that a grid can hold it and hands out its rows top to bottom.
class GeoTiffReader {
 public:
  GeoTiffReader();
  ~GeoTiffReader();
  GeoTiffReader(const GeoTiffReader&) = delete;
  GeoTiffReader& operator=(const GeoTiffReader&) = delete;

  // False with the reason in `error` (which names the file). `needCoordSys` false when the
  // caller brings its own coordinate system, so the file's need not be usable.
  bool Open(const std::string& path, const GeoTiffImportOptions& options, bool needCoordSys,
            std::string& error);
  const GeoTiffLayout& layout() const { return layout_; }
  // What the caller should tell the user (band chosen, EPSG code not mapped, ...).
  const std::vector<std::string>& notes() const { return notes_; }
  // Row `row` (rows are asked for in order, from 0) as f32 values with nulls as
  // GRX_NULL_VALUE. False with `error` for a row libtiff cannot decode or a value a grid
  // cannot hold.
  bool ReadRow(uint32_t row, float* values, std::string& error);
  // The bands of rows (a row of tiles, or whole strips) decoded ahead on `threads` threads
  // (two bands per thread held at most), each through a handle of its own: what ReadRow
  // gives, and every refusal, is the same.
  void UseThreads(unsigned threads);

 private:
  struct State;
  State* state_;
  GeoTiffLayout layout_;
  std::vector<std::string> notes_;
};

// GeoTIFF to a finished continuous grid (and its raster table file).
authoring::Outcome ImportGeoTiff(const std::string& in, const std::string& outGrd,
                                 const GeoTiffImportOptions& tiff,
                                 const authoring::ImportOptions& options,
                                 std::vector<std::string>& notes,
                                 const authoring::Progress& progress = {});

enum class TiffCompression { kNone, kDeflate, kLzw };

// How an overview cell is made from the 2 x 2 block of the level below: the mean of its
// non-null cells, or its first non-null cell. kDefault: the mean for continuous grids, the
// first cell for classified ones (whose overviews must hold classes of the grid).
enum class OverviewResampling { kDefault, kAverage, kNearest };

struct GeoTiffExportOptions {
  TiffCompression compression = TiffCompression::kDeflate;
  uint32_t epsg = 0;       // nonzero: written as the projected or geographic system key
  bool hasNodata = false;  // the null marker of a continuous grid's export
  float nodata = 0;
  bool cloudOptimized = false;  // ExportCloudGeoTiff instead of the plain layout
  OverviewResampling resampling = OverviewResampling::kDefault;
  bool bigTiff = false;  // cloud-optimised: BigTIFF even when classic TIFF would hold it
  uint32_t threads = 0;  // threads compressing tiles; 0: one per core. The file is the same
                         // for every number.
};

// A grid to a tiled GeoTIFF at `outTif`: continuous grids as f32 values exactly as read,
// classified grids as uint16 class order numbers (0 for null cells) with the class labels
// in the image description. Written under a temporary name and put in place when complete:
// a failed export leaves a file that was at `outTif` as it was.
authoring::Outcome ExportGeoTiff(const std::string& inGrd, const std::string& outTif,
                                 const GeoTiffExportOptions& options,
                                 std::vector<std::string>& notes,
                                 const authoring::Progress& progress = {});

// Side of the tiles of the cloud-optimised export.
inline constexpr uint32_t kCloudTile = 512;

// A grid to a cloud-optimised GeoTIFF: the full resolution and overviews, each level half
// the one before (rounded up) until a level fits in one 512 x 512 tile, every level tiled
// and compressed as ExportGeoTiff does. Every directory and its tag data come first, then
// the tiles, the smallest overview's first and the full resolution's last, each level's in
// row-major order. Memory: a band of 512 rows of every level, and the tiles the compressing
// threads hold (a band of the full resolution's and two per thread), beside the grid being
// read.
authoring::Outcome ExportCloudGeoTiff(const std::string& inGrd, const std::string& outTif,
                                      const GeoTiffExportOptions& options,
                                      std::vector<std::string>& notes,
                                      const authoring::Progress& progress = {});

}  // namespace formats
