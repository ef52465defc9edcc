// GeoTIFF export: a grid read 256 rows at a time through GrxReadCells, written as 256 x 256
// tiles by libtiff, with the georeferencing keys written by libgeotiff. The grid's side of
// it (null marker, classes, georeferencing, keys, rows) is shared with the cloud-optimised
// export.
#include <geotiff.h>
#include <geovalues.h>
#include <xtiffio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "formats/null_marker.h"
#include "text/number_text.h"
#include "formats/extent_fit.h"
#include "formats/import.h"
#include "safe_output/safe_output.h"
#include "formats/gtiff.h"
#include "formats/gtiff_write.h"
#include "formats/tile_pool.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "formats/tiff_support.h"

namespace formats {

using authoring::Outcome;
using authoring::ShortestText;
using detail::TiffFailure;

namespace {

constexpr uint32_t kTile = 256;

struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// "1=forest\n2=water...": a class's label, or its 8-byte value for classes with values.
std::string ClassDescription(const OpenGrid& grid) {
  std::string text;
  const ClassTable& table = *grid.classes;
  std::vector<const ClassEntry*> byOrder(table.count + 1, nullptr);
  for (uint32_t code = 1; code < table.slotCount; ++code) {
    const ClassEntry* entry = table.entries[code];
    if (entry != nullptr && entry->order >= 1 && entry->order <= table.count)
      byOrder[entry->order] = entry;
  }
  for (uint32_t order = 1; order <= table.count; ++order) {
    const ClassEntry* entry = byOrder[order];
    if (entry == nullptr) continue;
    if (!text.empty()) text += "\n";
    text += std::to_string(order) + "=";
    if (entry->label != nullptr) {
      for (const char* c = entry->label; *c != '\0'; ++c) text += (*c == '\n' ? ' ' : *c);
    } else {
      double value;
      std::memcpy(&value, entry->value, sizeof value);
      text += ShortestText(value);
    }
  }
  return text;
}

// A raster table the library writes holds a few kilobytes; one far larger is not one of ours.
constexpr uint64_t kMaxTableBytes = uint64_t{1} << 20;

// The raster table file at `path` whole, when it is a regular file of at most kMaxTableBytes;
// empty otherwise. A FIFO or a device is never waited on or read without end.
std::string ReadTableText(const std::string& path) {
  platform::Handle file =
      platform::OpenRegularFile(path.c_str(), platform::kShareRead | platform::kShareWrite, false);
  if (!platform::IsOpen(file)) return {};
  std::string text;
  uint64_t size = 0;
  if (platform::GetFileSize(file, &size) && size <= kMaxTableBytes) {
    text.resize(static_cast<size_t>(size));
    uint32_t got = 0;
    if (!platform::ReadFile(file, text.data(), static_cast<uint32_t>(size), &got)) got = 0;
    text.resize(got);
  }
  platform::CloseFile(file);
  return text;
}

// The cell sizes and corner kept by import in the raster table file beside the grid, when
// they give exactly the grid's extents (the grid may have been moved or resized since), and
// the EPSG code kept with them (0 when none).
bool KeptGeoreferencing(const OpenGrid& grid, double& cellX, double& cellY, double& x, double& y,
                        uint32_t& epsg) {
  epsg = 0;
  const std::string path = grid.path;
  // Import writes the raster table beside the grid it names with a grid extension.
  if (path.size() < 5 || path[path.size() - 4] != '.') return false;
  std::istringstream in(ReadTableText(authoring::TablePathOf(path)));
  std::string line, scaleText, cornerText, epsgText;
  auto valueOf = [&](const char* key, std::string& value) {
    const std::string start = std::string("\"") + key + "\" = \"";
    if (line.compare(0, start.size(), start) != 0) return;
    const size_t end = line.find('"', start.size());
    if (end != std::string::npos) value = line.substr(start.size(), end - start.size());
  };
  while (std::getline(in, line)) {
    valueOf(detail::kPixelScaleKey, scaleText);
    valueOf(detail::kCornerKey, cornerText);
    valueOf(detail::kEpsgKey, epsgText);
  }
  std::istringstream scale(scaleText), corner(cornerText);
  scale.imbue(std::locale::classic());
  corner.imbue(std::locale::classic());
  if (!(scale >> cellX) || !(corner >> x >> y)) return false;
  if (!(scale >> cellY)) cellY = cellX;  // one number when the file's were equal
  const detail::CellCentres kept =
      detail::CentresOf(x, y, cellX, cellY, grid.columns, grid.rows, 0.5);
  if (kept != detail::CellCentres{grid.xMin, grid.xMax, grid.yMin, grid.yMax}) return false;
  uint32_t code = 0;
  const auto [end, ec] = std::from_chars(epsgText.data(), epsgText.data() + epsgText.size(), code);
  if (ec == std::errc() && end == epsgText.data() + epsgText.size() && code <= 0xffff) epsg = code;
  return true;
}

// The GeoKeys of the grid's unit and model, of its EPSG code (see ChooseExportEpsg), and its
// coordinate-system text as the citation, so that an import gives that text back exactly.
std::vector<detail::GeoKeyValue> GeoKeysOf(const OpenGrid& grid, uint32_t epsg,
                                           const std::string& inGrd,
                                           std::vector<std::string>& notes) {
  std::vector<detail::GeoKeyValue> keys;
  auto add = [&](int key, int value) {
    keys.push_back({static_cast<uint16_t>(key), static_cast<uint16_t>(value), false, 0});
  };
  const bool degrees = grid.unitCode == 64;
  const detail::LengthUnit* unit = detail::UnitByName(grid.unitName);
  // EPSG geographic systems take codes 4000 to 4999; every other code is taken as projected.
  const bool geographicEpsg = epsg >= 4000 && epsg <= 4999;
  const bool geographic = epsg != 0 ? geographicEpsg : degrees;
  add(GTModelTypeGeoKey, geographic ? ModelTypeGeographic : ModelTypeProjected);
  add(GTRasterTypeGeoKey, RasterPixelIsArea);
  if (epsg != 0)
    add(geographic ? GeographicTypeGeoKey : ProjectedCSTypeGeoKey, static_cast<int>(epsg));
  if (geographic) {
    if (degrees) add(GeogAngularUnitsGeoKey, Angular_Degree);
  } else if (unit != nullptr && unit->epsg != 0) {
    add(ProjLinearUnitsGeoKey, unit->epsg);
  } else if (unit != nullptr) {
    add(ProjLinearUnitsGeoKey, KvUserDefined);
    keys.push_back({ProjLinearUnitSizeGeoKey, 0, true, unit->metres});
  } else {
    notes.push_back(std::string("the unit \"") + grid.unitName + "\" of " + inGrd +
                    " is not a length; no linear unit is written");
  }
  if (CitableText(grid.coordSys)) {
    detail::GeoKeyValue citation{GTCitationGeoKey, 0, false, 0};
    citation.text = grid.coordSys;
    keys.push_back(citation);
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return keys;
}

}  // namespace

namespace detail {

// What failed and why: the system's reason when a call of the file failed, else libtiff's.
std::string TiffFailure(const std::string& what, const TiffMessages& messages) {
  if (messages.systemError != 0) return what + ": " + authoring::SystemReason(messages.systemError);
  return messages.error.empty() ? what : what + " (libtiff: " + messages.error + ")";
}

ExportSource::~ExportSource() {
  if (grid != nullptr) GrxCloseGrid(grid, 0);
}

Outcome OpenExportSource(const std::string& inGrd, const GeoTiffExportOptions& options,
                         bool markerOutsideValues, std::vector<std::string>& notes,
                         ExportSource& source) {
  OpenGrid* grid = GrxOpenGrid(inGrd.c_str());
  if (grid == nullptr)
    return Outcome::Failure(
        authoring::StatusMessage("cannot open " + inGrd, platform::GetLastError()));
  source.grid = grid;
  source.path = inGrd;
  // One read handle for every block (released with the grid) instead of one per read.
  uint32_t attachStatus = 0;  // a failure leaves the reads to report it
  grid->file = grx::OpenValidatedFile(grid, platform::kShareRead, &attachStatus);
  const bool classified = grid->kind == GRX_KIND_CLASSIFIED;
  const uint32_t columns = grid->columns, rows = grid->rows;
  source.classified = classified;
  source.columns = columns;
  source.rows = rows;
  source.bytes = classified ? 2 : 4;

  // Null cells: 0 among class order numbers; for values the chosen marker, which must not
  // be a value the grid holds.
  float nodata = kDefaultNullMarker;
  if (!classified && options.hasNodata) {
    nodata = options.nodata;
  } else if (!classified) {
    NullMarker marker;
    if (!ChooseNullMarker(grid, markerOutsideValues, marker))
      return Outcome::Failure(
          authoring::StatusMessage("cannot read " + inGrd, platform::GetLastError()));
    nodata = marker.value;
    if (marker.why == NullMarker::Why::kHeldByCell) {
      notes.push_back("the nodata value is " + ShortestText(nodata) + ": -9999 is a value of " +
                      inGrd);
    } else if (marker.why == NullMarker::Why::kWithinValues) {
      notes.push_back("the nodata value is " + ShortestText(nodata) +
                      ": -9999 lies within the values of " + inGrd +
                      ", and so may a mean of an overview");
    }
  }
  source.nodata = classified ? 0.0f : nodata;
  source.nodataText = classified ? "0" : ShortestText(nodata);
  if (classified) source.description = ClassDescription(*grid);

  // Georeferencing: the outer corner of the first cell (PixelIsArea) and one cell size.
  // Georeferencing: the outer corner of the first cell (PixelIsArea) and the pixel scale,
  // chosen per axis so that an import rebuilds the grid's extents exactly.
  uint32_t keptEpsg = 0;
  if (!KeptGeoreferencing(*grid, source.cellX, source.cellY, source.cornerX, source.cornerY,
                          keptEpsg)) {
    const AxisFit x = FitAxis({1, false}, grid->xMin, grid->xMax, columns);
    const AxisFit y = FitAxis({-1, false}, grid->yMax, grid->yMin, rows);
    source.cellX = x.cell;
    source.cellY = y.cell;
    source.cornerX = x.corner;
    source.cornerY = y.corner;
    for (double cell : {source.cellX, source.cellY})
      if (std::string why =
              authoring::NotANumberGeometry(inGrd, *grid, cell, source.cornerX, source.cornerY);
          !why.empty())
        return Outcome::Failure(why);
    if (!x.exact || !y.exact) {
      const detail::CellCentres back = detail::CentresOf(
          source.cornerX, source.cornerY, source.cellX, source.cellY, columns, rows, 0.5);
      notes.push_back(DriftNote({back.xMin, back.xMax, back.yMin, back.yMax},
                                {grid->xMin, grid->xMax, grid->yMin, grid->yMax}));
    }
  }
  std::string epsgNote;
  const uint32_t epsg = ChooseExportEpsg(grid->coordSys, options.epsg, keptEpsg, inGrd, epsgNote);
  if (!epsgNote.empty()) notes.push_back(epsgNote);
  source.keys = GeoKeysOf(*grid, epsg, inGrd, notes);
  return {};
}

void CutTile(const uint8_t* band, uint32_t width, uint32_t x0, uint32_t rows,
             const ExportSource& source, uint32_t side, uint8_t* tile) {
  const uint32_t bytes = source.bytes;
  const uint32_t w = std::min(side, width - x0);
  const uint64_t samples = uint64_t{side} * side;
  if (source.classified) {
    std::memset(tile, 0, samples * bytes);
  } else {
    float* cells = reinterpret_cast<float*>(tile);
    std::fill(cells, cells + samples, source.nodata);
  }
  for (uint32_t r = 0; r < rows; ++r)
    std::memcpy(tile + uint64_t{r} * side * bytes, band + (uint64_t{r} * width + x0) * bytes,
                uint64_t{w} * bytes);
}

Outcome ReadExportRows(ExportSource& source, uint32_t y0, uint32_t count, uint8_t* band) {
  const uint32_t columns = source.columns;
  if (GrxReadCells(source.grid, band, static_cast<uint16_t>(y0), 0, static_cast<uint16_t>(columns),
                   static_cast<uint16_t>(count), static_cast<uint16_t>(columns)) == 0)
    return Outcome::Failure(
        authoring::StatusMessage("cannot read " + source.path, platform::GetLastError()));
  if (source.classified) return {};
  float* values = reinterpret_cast<float*>(band);
  const float nodata = source.nodata;
  for (uint64_t i = 0; i < uint64_t{count} * columns; ++i) {
    if (values[i] <= GRX_NULL_LIMIT) {
      values[i] = nodata;
    } else if (!std::isfinite(values[i])) {
      return Outcome::Failure(authoring::NotANumberCell(
          source.path, *source.grid, static_cast<uint32_t>(y0 + i / columns),
          static_cast<uint32_t>(i % columns), values[i]));
    } else if (values[i] == nodata) {
      const uint64_t r = y0 + i / columns, c = i % columns;
      return Outcome::Failure("the cell at row " + std::to_string(r + 1) + ", column " +
                              std::to_string(c + 1) + " of " + source.path + " holds " +
                              source.nodataText + ", the null marker chosen; choose another " +
                              "with --nodata");
    }
  }
  return {};
}

bool NeedsBigTiff(uint32_t columns, uint32_t rows, uint32_t bytes, TiffCompression compression) {
  // The tiles at their worst: LZW's codes of at most 12 bits for each byte it takes make
  // at most 1.5 times the bytes, deflate's stored blocks a few bytes in 16 KiB. The
  // directories and tile tables come on top, within the last MiB.
  const uint64_t tiles = uint64_t{(columns + kTile - 1) / kTile} * ((rows + kTile - 1) / kTile);
  const uint64_t tileBytes = uint64_t{kTile} * kTile * bytes;
  const uint64_t worst =
      compression == TiffCompression::kLzw ? tileBytes + tileBytes / 2 : tileBytes + tileBytes / 64;
  return tiles * (worst + 64) + (uint64_t{1} << 20) >= (uint64_t{1} << 32);
}

}  // namespace detail

Outcome ExportGeoTiff(const std::string& inGrd, const std::string& outTif,
                      const GeoTiffExportOptions& options, std::vector<std::string>& notes,
                      const authoring::Progress& progress) {
  if (options.cloudOptimized) return ExportCloudGeoTiff(inGrd, outTif, options, notes, progress);
  detail::ExportSource source;
  if (Outcome opened = detail::OpenExportSource(inGrd, options, false, notes, source); !opened)
    return opened;
  const bool classified = source.classified;
  const uint32_t columns = source.columns, rows = source.rows, bytes = source.bytes;

  const bool big = detail::NeedsBigTiff(columns, rows, bytes, options.compression);
  const size_t tilesAcross = (columns + kTile - 1) / kTile;

  // Written under a temporary name and put in place only when complete.
  authoring::SafeOutput output;
  output.AddGridInput(inGrd);
  const std::string temporary = output.Add(outTif);
  if (temporary.empty()) return Outcome::OutputFailure(output.error());
  detail::TiffMessages messages;
  TIFF* tif = detail::CreateTiff(temporary, big ? "w8" : "w", messages);
  if (tif == nullptr)
    return Outcome::OutputFailure(TiffFailure("cannot create " + outTif, messages));
  TiffCloser tiffCloser{tif};

  uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
  if (options.compression == TiffCompression::kNone) compression = COMPRESSION_NONE;
  if (options.compression == TiffCompression::kLzw) compression = COMPRESSION_LZW;
  const uint16_t predictor = classified ? PREDICTOR_HORIZONTAL : PREDICTOR_FLOATINGPOINT;
  detail::SetTiledLayout(tif, columns, rows, kTile, bytes, !classified, compression, predictor);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "qgrid");
  TIFFSetField(tif, detail::kNodataTag, source.nodataText.c_str());
  if (classified) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, source.description.c_str());

  double scale[3] = {source.cellX, source.cellY, 0};
  double tie[6] = {0, 0, 0, source.cornerX, source.cornerY, 0};
  TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  GTIF* gtif = GTIFNew(tif);
  if (gtif == nullptr) return Outcome::Failure("cannot write the GeoTIFF keys of " + outTif);
  for (const detail::GeoKeyValue& key : source.keys) {
    if (!key.text.empty())
      GTIFKeySet(gtif, static_cast<geokey_t>(key.key), TYPE_ASCII, 0, key.text.c_str());
    else if (key.isDouble)
      GTIFKeySet(gtif, static_cast<geokey_t>(key.key), TYPE_DOUBLE, 1, key.doubleValue);
    else
      GTIFKeySet(gtif, static_cast<geokey_t>(key.key), TYPE_SHORT, 1, int{key.shortValue});
  }
  const int keysWritten = GTIFWriteKeys(gtif);
  GTIFFree(gtif);
  if (!keysWritten)
    return Outcome::Failure(TiffFailure("cannot write the GeoTIFF keys of " + outTif, messages));

  // 256 rows of cells at a time, cut into tiles that the pool compresses; the edge tiles are
  // padded with nulls. The tiles are written as they come back, in their order.
  const uint32_t threads = ThreadsFor(options.threads);
  detail::TilePool pool({kTile, bytes, !classified, compression, predictor}, threads,
                        tilesAcross + 2 * size_t{threads});
  std::vector<uint8_t> band(uint64_t{kTile} * columns * bytes);
  const detail::TilePool::Sink write = [&](uint64_t index, const std::vector<uint8_t>& data) {
    return TIFFWriteRawTile(tif, static_cast<ttile_t>(index), const_cast<uint8_t*>(data.data()),
                            static_cast<tmsize_t>(data.size())) >= 0;
  };
  auto failed = [&] {
    if (!pool.error().empty())
      return Outcome::OutputFailure("cannot compress a tile of " + outTif +
                                    " (libtiff: " + pool.error() + ")");
    return Outcome::OutputFailure(TiffFailure("cannot write " + outTif, messages));
  };
  for (uint32_t y0 = 0; y0 < rows; y0 += kTile) {
    const uint32_t n = std::min(kTile, rows - y0);
    if (Outcome read = detail::ReadExportRows(source, y0, n, band.data()); !read) return read;
    for (uint32_t x0 = 0; x0 < columns; x0 += kTile) {
      std::vector<uint8_t> tile = pool.Cells();
      detail::CutTile(band.data(), columns, x0, n, source, kTile, tile.data());
      if (!pool.Put(TIFFComputeTile(tif, x0, y0, 0, 0), std::move(tile), write)) return failed();
    }
    if (progress && !progress(y0 + n, rows)) return Outcome::Cancelled();
  }
  if (!pool.Finish(write)) return failed();
  if (!TIFFFlush(tif))
    return Outcome::OutputFailure(TiffFailure("cannot write " + outTif, messages));
  TIFFClose(tif);
  tiffCloser.tif = nullptr;
  if (!messages.error.empty())
    return Outcome::OutputFailure(TiffFailure("cannot write " + outTif, messages));
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  Outcome done;
  done.leftover = output.error();  // the file is in place, but a temporary stayed
  return done;
}

}  // namespace formats
