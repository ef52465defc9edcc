// GeoTIFF import and export of a 20000 x 20000 f32 raster (QX_BENCH_GTIFF_SIDE sets another
// side), each beside what it cannot be faster than, measured in the same run:
//   import  = libtiff decoding the file alone + our import of the same values from raw f32;
//             a stripped file of the same values (libtiff's default strips) beside the raw
//             import;
//   export  = libtiff encoding the same values alone (256 x 256 tiles, deflate with the
//             floating-point predictor, from memory);
//   --cog   = the plain export of the same grid (bench/compare sets them side by side).
// Both exports run on 1 and on 8 threads; bench/compare sets 8 beside 1 and beside libtiff
// encoding alone (on its one thread).
// Each GeoTIFF case reports the growth of its resident memory to its peak (PeakRSS_MB, over
// what the process held before) beside the bound it must stay within (Bound_MB): the grid's
// mapping while it is finished or read, plus a row of tiles and the row buffers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <geotiff.h>
#include <geovalues.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <xtiffio.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "bench_files.h"
#include "formats/gtiff.h"
#include "qorlex3.h"
#include "formats/tiff_support.h"

namespace {

uint32_t Side() {
  const char* text = std::getenv("QX_BENCH_GTIFF_SIDE");
  const long side = text != nullptr ? std::atol(text) : 20000;
  return side >= 256 && side <= 65535 ? static_cast<uint32_t>(side) : 20000;
}

const uint32_t kSide = Side();
const uint64_t kCells = uint64_t{kSide} * kSide;
constexpr uint32_t kTile = 256;

std::string PathOf(const std::string& name) { return bench::Folder::Get().PathOf(name); }

// Terrain-like values with a scattering of nulls (the nodata value -9999), row r.
void FillRow(uint32_t r, float* row) {
  std::mt19937 random(r);
  for (uint32_t c = 0; c < kSide; ++c) {
    const float z = static_cast<float>(1200 + 800 * std::sin(c / 500.0) * std::cos(r / 700.0)) +
                    static_cast<float>(random() % 100) * 0.01f;
    row[c] = (uint64_t{r} + c) % 997 == 0 ? -9999.0f : z;
  }
}

bool HasSize(const std::string& path, uint64_t size) {
  std::error_code error;
  return std::filesystem::file_size(path, error) == size && !error;
}

// Resident memory in MiB from /proc/self/status: "VmRSS:" now, "VmHWM:" the peak since
// ResetPeak cleared the kernel's mark.
double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, field) == 0) return std::stod(line.substr(length)) / 1024.0;
  return 0;
}
// Returns the resident memory before the operation.
double ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusMiB("VmRSS:");
}
double PeakMiB() { return StatusMiB("VmHWM:"); }

// Runs `run` (an Outcome) in the timed loop, a failure ending the benchmark with its message;
// the largest growth of the resident memory to its peak over the runs.
template <class Run>
double RunMeasuringPeak(benchmark::State& state, Run run) {
  double peak = 0;
  for (auto _ : state) {
    const double base = ResetPeak();
    const authoring::Outcome outcome = run();
    peak = std::max(peak, PeakMiB() - base);
    if (!outcome) state.SkipWithError(outcome.message.c_str());
  }
  return peak;
}

// One band of float32, deflate with the floating-point predictor.
void SetFloatLayout(TIFF* tif) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
}

// In 256 x 256 tiles: the layout our export writes, for the input file and for libtiff's
// encoding alone.
void SetTiledFloatLayout(TIFF* tif) {
  SetFloatLayout(tif);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
}

// A new GeoTIFF input at `p` (written under a temporary name, renamed when done), its
// georeferencing and nodata set; `write` adds the samples.
void WriteTiffInput(const std::string& p, const std::function<void(TIFF*)>& layout,
                    const std::function<void(TIFF*)>& write) {
  formats::detail::RegisterTags();
  TIFF* tif = XTIFFOpen((p + ".part").c_str(), "w8");
  layout(tif);
  double scale[3] = {30, 30, 0};
  double tie[6] = {0, 0, 0, 500000, 4800000, 0};
  TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  GTIF* gtif = GTIFNew(tif);
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
  GTIFKeySet(gtif, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Meter);
  GTIFWriteKeys(gtif);
  GTIFFree(gtif);
  write(tif);
  TIFFSetField(tif, formats::detail::kNodataTag, "-9999");
  TIFFClose(tif);
  std::filesystem::rename(p + ".part", p);
}

// The GeoTIFF input, written by libtiff once per folder: tiled as our export writes.
const std::string& TiffInput() {
  static const std::string path = [] {
    const std::string p = PathOf("gtiff-input-" + std::to_string(kSide) + ".tif");
    if (std::filesystem::exists(p)) return p;
    WriteTiffInput(p, SetTiledFloatLayout, [](TIFF* tif) {
      std::vector<float> rows(uint64_t{kTile} * kSide), tile(kTile * kTile);
      for (uint32_t y0 = 0; y0 < kSide; y0 += kTile) {
        const uint32_t n = std::min(kTile, kSide - y0);
        for (uint32_t r = 0; r < n; ++r) FillRow(y0 + r, rows.data() + uint64_t{r} * kSide);
        for (uint32_t x0 = 0; x0 < kSide; x0 += kTile) {
          std::fill(tile.begin(), tile.end(), -9999.0f);
          for (uint32_t r = 0; r < n; ++r)
            std::memcpy(tile.data() + r * kTile, rows.data() + uint64_t{r} * kSide + x0,
                        4 * std::min(kTile, kSide - x0));
          TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
        }
      }
    });
    return p;
  }();
  return path;
}

// The same values stripped, in the strips libtiff chooses by default (of about 8 KiB: one
// row of a side of 2048 or more).
const std::string& StrippedTiffInput() {
  static const std::string path = [] {
    const std::string p = PathOf("gtiff-input-" + std::to_string(kSide) + "-stripped.tif");
    if (std::filesystem::exists(p)) return p;
    WriteTiffInput(
        p,
        [](TIFF* tif) {
          SetFloatLayout(tif);
          TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        },
        [](TIFF* tif) {
          std::vector<float> row(kSide);
          for (uint32_t r = 0; r < kSide; ++r) {
            FillRow(r, row.data());
            TIFFWriteScanline(tif, row.data(), r, 0);
          }
        });
    return p;
  }();
  return path;
}

// The same values as raw little-endian f32, for the raw import.
const std::string& RawInput() {
  static const std::string path = [] {
    const std::string p = PathOf("gtiff-input-" + std::to_string(kSide) + ".f32");
    if (HasSize(p, kCells * 4)) return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::vector<float> row(kSide);
    for (uint32_t r = 0; r < kSide; ++r) {
      FillRow(r, row.data());
      out.write(reinterpret_cast<const char*>(row.data()), 4 * kSide);
    }
    return p;
  }();
  return path;
}

// The output mapping of the import (values and plane byte per cell while finishing), the
// reader's band of `bandRows` rows with what libtiff decodes at a time (`decoded` bytes) and
// the row written.
double ImportBoundMiB(double bandRows, double decoded) {
  return (1024.0 + 5.0 * kCells + 4.0 * bandRows * kSide + decoded + 4.0 * kSide) / (1 << 20);
}

// The import of `in` with its bands decoded on `state.range(0)` threads (two bands each held
// ahead beyond the one read, and what each thread decodes at a time).
void RunImport(benchmark::State& state, const std::string& in, const std::string& out,
               double bandRows, double decoded) {
  const auto threads = static_cast<uint32_t>(state.range(0));
  formats::ImportOptions options;
  options.threads = threads;
  const double peak = RunMeasuringPeak(state, [&] {
    std::vector<std::string> notes;
    return formats::ImportGeoTiff(in, out, {}, options, notes);
  });
  const double ahead = threads > 1 ? 2.0 * threads * (4.0 * bandRows * kSide + decoded) : 0;
  state.counters["PeakRSS_MB"] = peak;
  state.counters["Bound_MB"] = ImportBoundMiB(bandRows, decoded) + ahead / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}

// The tiled file: a band is a row of tiles, decoded a tile at a time.
void BM_GeoTiffImport(benchmark::State& state) {
  RunImport(state, TiffInput(), PathOf("gtiff-imported.grd"), kTile, 4.0 * kTile * kTile);
}
BENCHMARK(BM_GeoTiffImport)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The stripped file: a band is whole strips of at least 65536 cells, decoded a row at a time.
void BM_GeoTiffImportStripped(benchmark::State& state) {
  const uint32_t stripRows = std::max(1u, 8192 / (4 * kSide));
  const uint32_t bandRows = stripRows * ((65536 + stripRows * kSide - 1) / (stripRows * kSide));
  RunImport(state, StrippedTiffInput(), PathOf("gtiff-stripped-imported.grd"),
            std::min(bandRows, kSide), 4.0 * kSide);
}
BENCHMARK(BM_GeoTiffImportStripped)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The same values as an ESRI ASCII grid (shortest decimal forms), written once per folder.
const std::string& AsciiInput() {
  static const std::string path = [] {
    const std::string p = PathOf("gtiff-input-" + std::to_string(kSide) + ".asc");
    if (std::filesystem::exists(p)) return p;
    std::ofstream out(p + ".part", std::ios::binary | std::ios::trunc);
    out << "ncols " << kSide << "\nnrows " << kSide << "\nxllcorner 500000\nyllcorner "
        << 4800000 - 30.0 * kSide << "\ncellsize 30\nNODATA_value -9999\n";
    std::vector<float> row(kSide);
    std::string text;
    char number[32];
    for (uint32_t r = 0; r < kSide; ++r) {
      FillRow(r, row.data());
      text.clear();
      for (uint32_t c = 0; c < kSide; ++c) {
        text.append(number, std::to_chars(number, number + sizeof number, row[c]).ptr);
        text.push_back(c + 1 == kSide ? '\n' : ' ');
      }
      out << text;
    }
    out.close();
    std::filesystem::rename(p + ".part", p);
    return p;
  }();
  return path;
}

// The ASCII import with its values parsed on `state.range(0)` threads: the output mapping,
// and two blocks of 1 MiB of text per thread and two more with their values.
void BM_AsciiImport(benchmark::State& state) {
  const std::string in = AsciiInput();
  const std::string out = PathOf("ascii-imported.grd");
  const auto threads = static_cast<uint32_t>(state.range(0));
  formats::ImportOptions options;
  options.threads = threads;
  const double peak =
      RunMeasuringPeak(state, [&] { return formats::ImportAsciiGrid(in, out, options); });
  state.counters["PeakRSS_MB"] = peak;
  state.counters["Bound_MB"] =
      (1024.0 + 5.0 * kCells + (2.0 * threads + 2) * 2 * (1 << 20) + 4.0 * kSide) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_AsciiImport)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// libtiff decoding every tile of the same file, and nothing else.
void BM_TiffDecodeAlone(benchmark::State& state) {
  const std::string in = TiffInput();
  std::vector<float> tile(kTile * kTile);
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(in.c_str(), "r");
    const ttile_t tiles = TIFFNumberOfTiles(tif);
    for (ttile_t t = 0; t < tiles; ++t)
      if (TIFFReadEncodedTile(tif, t, tile.data(), 4 * kTile * kTile) < 0)
        state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(tile.data());
    TIFFClose(tif);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_TiffDecodeAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

// Our import of the same values from raw f32: the grid-writing part of an import.
void BM_RawImportSameValues(benchmark::State& state) {
  const std::string in = RawInput();
  const std::string out = PathOf("gtiff-raw-imported.grd");
  formats::RawLayout layout;
  layout.columns = static_cast<uint16_t>(kSide);
  layout.rows = static_cast<uint16_t>(kSide);
  layout.xMin = 500015;
  layout.xMax = 500015 + 30.0 * (kSide - 1);
  layout.yMax = 4799985;
  layout.yMin = 4799985 - 30.0 * (kSide - 1);
  layout.hasNodata = true;
  layout.nodata = -9999.0f;
  const double peak =
      RunMeasuringPeak(state, [&] { return formats::ImportRawFloat32(in, out, layout, {}); });
  // The same output mapping as the GeoTIFF import, without its row of tiles.
  state.counters["PeakRSS_MB"] = peak;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_RawImportSameValues)->Unit(benchmark::kMillisecond)->Iterations(1);

// The grid to export: the import's output, made once when the import benchmark did not run.
const std::string& ExportInput() {
  static const std::string path = [] {
    const std::string p = PathOf("gtiff-imported.grd");
    if (!std::filesystem::exists(p)) {
      std::vector<std::string> notes;
      formats::ImportGeoTiff(TiffInput(), p, {}, {}, notes);
    }
    return p;
  }();
  return path;
}

// The export on `state.range(0)` threads: a band of 256 rows and the tiles the pool holds
// (a band's worth plus two per thread, each with its compressed form).
void BM_GeoTiffExport(benchmark::State& state) {
  const std::string in = ExportInput();
  const std::string out = PathOf("gtiff-exported.tif");
  const auto threads = static_cast<uint32_t>(state.range(0));
  formats::GeoTiffExportOptions options;
  options.threads = threads;
  const double peak = RunMeasuringPeak(state, [&] {
    std::vector<std::string> notes;
    return formats::ExportGeoTiff(in, out, options, notes);
  });
  // Reading maps the grid's codes (2 bytes a cell); the export holds 256 rows and the pool's
  // tiles, and each thread libtiff's buffers for one tile.
  constexpr double kTileBytes = 4.0 * kTile * kTile;
  const double held = (kSide + kTile - 1) / kTile + 2.0 * threads;
  state.counters["PeakRSS_MB"] = peak;
  state.counters["Bound_MB"] = (1024.0 + 2.0 * kCells + 4.0 * kTile * kSide +
                                2 * held * kTileBytes + threads * (2 * kTileBytes + (512 << 10))) /
                               (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_GeoTiffExport)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The cloud-optimised export of the same grid on `state.range(0)` threads: every level
// computed in one pass, each level's tiles compressed into a scratch file, then the file laid
// out directories first.
void BM_CloudGeoTiffExport(benchmark::State& state) {
  const std::string in = ExportInput();
  const std::string out = PathOf("gtiff-exported-cog.tif");
  const auto threads = static_cast<uint32_t>(state.range(0));
  formats::GeoTiffExportOptions options;
  options.cloudOptimized = true;
  options.threads = threads;
  const double peak = RunMeasuringPeak(state, [&] {
    std::vector<std::string> notes;
    return formats::ExportGeoTiff(in, out, options, notes);
  });
  // The grid's codes mapped (2 bytes a cell); a band of 512 rows of every level; the pool's
  // tiles (a band of the full resolution's plus two per thread, each with its compressed
  // form), per thread libtiff's buffers for one tile and the deflate state; per level
  // libtiff's scratch file state; the tiles being copied.
  constexpr double kTileBytes = 4.0 * formats::kCloudTile * formats::kCloudTile;
  double bands = 0, levels = 0;
  for (uint32_t w = kSide, h = kSide;; w = (w + 1) / 2, h = (h + 1) / 2) {
    bands += 4.0 * formats::kCloudTile * w;
    ++levels;
    if (w <= formats::kCloudTile && h <= formats::kCloudTile) break;
  }
  const double held = (kSide + formats::kCloudTile - 1) / formats::kCloudTile + 2.0 * threads;
  state.counters["PeakRSS_MB"] = peak;
  state.counters["Bound_MB"] =
      (1024.0 + 2.0 * kCells + bands + 2 * held * kTileBytes +
       threads * (2 * kTileBytes + (512 << 10)) + levels * (512 << 10) + (4 << 20)) /
      (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_CloudGeoTiffExport)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// libtiff encoding the values reading the grid gives, held in memory, as our export
// writes them (tiled, deflate, floating-point predictor), and nothing else.
void BM_TiffEncodeAlone(benchmark::State& state) {
  const std::string grd = ExportInput();
  std::vector<float> values(kCells);
  OpenGrid* grid = GrxOpenGrid(grd.c_str());
  if (grid == nullptr) {
    state.SkipWithError("cannot open the grid");
    return;
  }
  for (uint32_t y0 = 0; y0 < kSide; y0 += kTile) {
    const uint32_t n = std::min(kTile, kSide - y0);
    GrxReadCells(grid, values.data() + uint64_t{y0} * kSide, static_cast<uint16_t>(y0), 0,
                 static_cast<uint16_t>(kSide), static_cast<uint16_t>(n),
                 static_cast<uint16_t>(kSide));
  }
  GrxCloseGrid(grid, 0);
  const std::string out = PathOf("gtiff-encoded.tif");
  std::vector<float> tile(kTile * kTile);
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(out.c_str(), "w");
    SetTiledFloatLayout(tif);
    for (uint32_t y0 = 0; y0 < kSide; y0 += kTile) {
      const uint32_t n = std::min(kTile, kSide - y0);
      for (uint32_t x0 = 0; x0 < kSide; x0 += kTile) {
        std::fill(tile.begin(), tile.end(), -9999.0f);
        for (uint32_t r = 0; r < n; ++r)
          std::memcpy(tile.data() + r * kTile, values.data() + uint64_t{y0 + r} * kSide + x0,
                      4 * std::min(kTile, kSide - x0));
        if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, 0), tile.data(),
                                 4 * kTile * kTile) < 0)
          state.SkipWithError("encoding failed");
      }
    }
    TIFFClose(tif);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCells * 4));
}
BENCHMARK(BM_TiffEncodeAlone)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
