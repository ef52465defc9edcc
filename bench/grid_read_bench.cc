// Reading whole 8000 x 8000 grids from page-cache-warm files: GrxReadCells for 2-byte and
// 4-byte codes and a classified grid, the floor (the same rows read with one positioning and
// one read per row, no decoding), single-cell queries, and GrxBuildDefaultRamp; and windows
// of one grid read by several threads at once; all 512 x 512 tiles of a grid read by one
// thread and by min(8, cores) threads through one shared handle, beside the floor of
// decoding the same tiles from a mapping of the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/decode.h"
#include "sxAPI/vector_forms.h"

namespace {

constexpr uint16_t kSide = 8000;
constexpr size_t kCells = size_t{kSide} * kSide;

// The files are written once per run (see bench_files.h for where).
class Files {
 public:
  static Files& Get() {
    static Files files;
    return files;
  }
  std::string smooth16, random16, codes32, classes;

 private:
  Files() {
    std::mt19937 random(42);
    std::vector<uint16_t> c16(kCells);
    // A smooth surface with a little noise, some nulls and a plateau of one code over a
    // fifth of the cells, as terrain with a lake has.
    for (size_t r = 0; r < kSide; ++r)
      for (size_t c = 0; c < kSide; ++c) {
        double z = 32767 + 20000 * std::sin(c / 500.0) * std::cos(r / 700.0);
        uint16_t code = z >= 45000 ? 45000 : static_cast<uint16_t>(z + random() % 16);
        c16[r * kSide + c] = (r + c) % 997 == 0 ? 0 : code;
      }
    smooth16 = bench::WriteGrid("smooth16.grd", bench::GridHeader(false, 0, kSide), c16.data(),
                                kCells * 2);
    for (uint16_t& k : c16) k = static_cast<uint16_t>(random());
    random16 = bench::WriteGrid("random16.grd", bench::GridHeader(false, 0, kSide), c16.data(),
                                kCells * 2);
    std::vector<uint32_t> c32(kCells);
    for (uint32_t& k : c32) k = static_cast<uint32_t>(random());
    codes32 =
        bench::WriteGrid("codes32.grd", bench::GridHeader(false, 1, kSide), c32.data(), kCells * 4);
    // A classified grid of 200 classes with codes 1 to 250 in the cells (some unknown).
    std::vector<uint8_t> table = {200, 0};
    for (uint16_t code = 1; code <= 200; ++code) {
      uint8_t record[9] = {uint8_t(code), uint8_t(code >> 8), 1, 2, 3, 4, 5, 0, 0};
      table.insert(table.end(), record, record + 9);
    }
    for (uint16_t& k : c16) k = static_cast<uint16_t>(random() % 251);
    classes = bench::WriteGrid("classes.grc", bench::GridHeader(true, 0, kSide), c16.data(),
                               kCells * 2, table);
  }
};

// A page-aligned output buffer of the whole grid in 4-byte elements.
struct Buffer {
  Buffer() : data(static_cast<uint8_t*>(std::aligned_alloc(4096, kCells * 4))) {
    std::memset(data, 0, kCells * 4);  // touch every page before timing
  }
  ~Buffer() { std::free(data); }
  uint8_t* data;
};

// Opens the grid with a read handle kept in it, as the host handler does.
OpenGrid* OpenWithHandle(const std::string& path) {
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  if (grid == nullptr) return nullptr;
  grid->file = platform::OpenFile(path.c_str(), platform::kAccessRead, platform::kShareRead,
                                  platform::Disposition::kOpenExisting);
  return grid;
}

void ReadWhole(benchmark::State& state, const std::string& path) {
  OpenGrid* grid = OpenWithHandle(path);
  if (grid == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  Buffer buffer;
  for (auto _ : state) {
    if (GrxReadCells(grid, buffer.data, 0, 0, kSide, kSide, kSide) != 1)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCells) * grid->bytesPerCell);
  GrxCloseGrid(grid, 0);
}

// The same rows, one positioning and one read per row into the same places, nothing decoded.
void ReadFloor(benchmark::State& state, const std::string& path, uint32_t bytesPerCell,
               uint32_t elementSize) {
  platform::Handle file =
      platform::OpenFile(path.c_str(), platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  Buffer buffer;
  for (auto _ : state) {
    for (uint32_t r = 0; r < kSide; ++r) {
      uint32_t got = 0;
      platform::SeekFile(file, 1024 + uint64_t{r} * kSide * bytesPerCell);
      platform::ReadFile(file, buffer.data + size_t{r} * kSide * elementSize, kSide * bytesPerCell,
                         &got);
    }
    benchmark::DoNotOptimize(buffer.data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCells) * bytesPerCell);
  platform::CloseFile(file);
}

void BM_ReadCells16(benchmark::State& state) { ReadWhole(state, Files::Get().smooth16); }
void BM_ReadCells16Faithful(benchmark::State& state) {
  // With an exception unmasked that decoding never raises: the exact loops.
  uint32_t before = platform::UnmaskFloatExceptions(platform::kFloatDivideByZero);
  ReadWhole(state, Files::Get().smooth16);
  platform::RestoreFloatExceptions(before);
}
void BM_ReadCells32(benchmark::State& state) { ReadWhole(state, Files::Get().codes32); }
void BM_ReadCellsClassified(benchmark::State& state) { ReadWhole(state, Files::Get().classes); }
void BM_Floor16(benchmark::State& state) { ReadFloor(state, Files::Get().smooth16, 2, 4); }
void BM_Floor32(benchmark::State& state) { ReadFloor(state, Files::Get().codes32, 4, 4); }
void BM_FloorClassified(benchmark::State& state) { ReadFloor(state, Files::Get().classes, 2, 2); }

// The host's cell query: one cell at a time through the grid's open handle.
void BM_ReadOneCell(benchmark::State& state) {
  OpenGrid* grid = OpenWithHandle(Files::Get().smooth16);
  if (grid == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::mt19937 random(3);
  float value = 0;
  for (auto _ : state) {
    uint16_t row = static_cast<uint16_t>(random() % kSide);
    uint16_t column = static_cast<uint16_t>(random() % kSide);
    if (GrxReadCells(grid, &value, row, column, 1, 1, 1) != 1) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  GrxCloseGrid(grid, 0);
}

// Threads reading random 1000 x 1000 windows of one grid at once, through the grid's read
// handle (shared by all threads) or with a handle per read (a grid opened without one).
// Thread 0 opens the grid before and closes it after the timed loop; the benchmark library
// lets the threads into and out of the loop together.
OpenGrid* g_windowGrid = nullptr;

void ReadWindows(benchmark::State& state, bool sharedHandle) {
  constexpr uint16_t kWindow = 1000;
  const std::string& path = Files::Get().smooth16;
  if (state.thread_index() == 0)
    g_windowGrid = sharedHandle ? OpenWithHandle(path) : GrxOpenGrid(path.c_str());
  std::vector<float> window(size_t{kWindow} * kWindow, 1.0f);
  std::mt19937 random(7 + state.thread_index());
  for (auto _ : state) {
    uint16_t row = static_cast<uint16_t>(random() % (kSide - kWindow + 1));
    uint16_t column = static_cast<uint16_t>(random() % (kSide - kWindow + 1));
    if (GrxReadCells(g_windowGrid, window.data(), row, column, kWindow, kWindow, kWindow) != 1)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(window.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWindow * kWindow * 2);
  if (state.thread_index() == 0) GrxCloseGrid(g_windowGrid, 0);
}
void BM_ReadWindowsSharedHandle(benchmark::State& state) { ReadWindows(state, true); }
void BM_ReadWindowsHandlePerRead(benchmark::State& state) { ReadWindows(state, false); }

// All tiles of kTile x kTile cells of the 2-byte grid (the last ones in each direction are
// smaller), read by the benchmark's threads at once through the grid's one read handle:
// thread t takes every nth tile from tile t, so one iteration is one pass over the grid
// whatever the number of threads.
constexpr uint16_t kTile = 512;
constexpr uint32_t kTilesPerSide = (kSide + kTile - 1) / kTile;

int TileThreads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(cores == 0 ? 1 : std::min(8u, cores));
}

struct Tile {
  uint16_t row, column, rows, columns;
};

Tile TileAt(uint32_t index) {
  uint16_t row = static_cast<uint16_t>(index / kTilesPerSide * kTile);
  uint16_t column = static_cast<uint16_t>(index % kTilesPerSide * kTile);
  return {row, column, static_cast<uint16_t>(std::min<uint32_t>(kTile, kSide - row)),
          static_cast<uint16_t>(std::min<uint32_t>(kTile, kSide - column))};
}

OpenGrid* g_tileGrid = nullptr;

void BM_ReadTiles(benchmark::State& state) {
  if (state.thread_index() == 0) g_tileGrid = OpenWithHandle(Files::Get().smooth16);
  std::vector<float> tile(size_t{kTile} * kTile);
  const uint32_t threads = static_cast<uint32_t>(state.threads());
  for (auto _ : state) {
    for (uint32_t i = static_cast<uint32_t>(state.thread_index());
         i < kTilesPerSide * kTilesPerSide; i += threads) {
      Tile t = TileAt(i);
      if (GrxReadCells(g_tileGrid, tile.data(), t.row, t.column, t.columns, t.rows, kTile) != 1)
        state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(tile.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCells) * 2 / threads);
  if (state.thread_index() == 0) GrxCloseGrid(g_tileGrid, 0);
}

// The floor: the same tiles copied row by row from a mapping of the whole file and decoded
// in place by the same loops, on as many threads.
struct Mapped {
  platform::Handle file = platform::kInvalidHandle;
  platform::MappingHandle mapping = nullptr;
  const uint8_t* view = nullptr;
};
Mapped g_mapped;

void BM_DecodeTilesFromMapping(benchmark::State& state) {
  if (state.thread_index() == 0) {
    const std::string& path = Files::Get().smooth16;
    g_mapped.file = platform::OpenFile(path.c_str(), platform::kAccessRead | platform::kAccessWrite,
                                       platform::kShareRead, platform::Disposition::kOpenExisting);
    g_mapped.mapping = platform::CreateMapping(g_mapped.file, 0);
    g_mapped.view = g_mapped.mapping != nullptr
                        ? static_cast<const uint8_t*>(platform::MapView(g_mapped.mapping, 0))
                        : nullptr;
  }
  std::vector<float> tile(size_t{kTile} * kTile);
  const uint32_t threads = static_cast<uint32_t>(state.threads());
  namespace decode = grx::decode;
  const float zMin = -10.0f;  // as bench::GridHeader writes it
  const float step = decode::StepOf(zMin, 2500.0f, 2);
  const decode::Path path = grx::vector_forms::Choose();
  for (auto _ : state) {
    if (g_mapped.view == nullptr) {
      state.SkipWithError("mapping failed");
      break;
    }
    for (uint32_t i = static_cast<uint32_t>(state.thread_index());
         i < kTilesPerSide * kTilesPerSide; i += threads) {
      Tile t = TileAt(i);
      for (uint32_t r = 0; r < t.rows; ++r) {
        float* out = tile.data() + size_t{r} * kTile;
        std::memcpy(out, g_mapped.view + 1024 + (size_t{t.row + r} * kSide + t.column) * 2,
                    size_t{t.columns} * 2);
        decode::Codes16(path, out, out, t.columns, step, zMin);
      }
    }
    benchmark::DoNotOptimize(tile.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCells) * 2 / threads);
  if (state.thread_index() == 0) {
    if (g_mapped.view != nullptr) platform::UnmapView(const_cast<uint8_t*>(g_mapped.view));
    if (g_mapped.mapping != nullptr) platform::CloseMapping(g_mapped.mapping);
    platform::CloseFile(g_mapped.file);
    g_mapped = Mapped{};
  }
}

void Ramp(benchmark::State& state, const std::string& path) {
  OpenGrid* grid = OpenWithHandle(path);
  if (grid == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    grid->continuous->inflectionCount = 0;
    if (GrxBuildDefaultRamp(grid, grid->file) != 1) state.SkipWithError("ramp failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCells) * grid->bytesPerCell);
  GrxCloseGrid(grid, 0);
}
void BM_RampSmooth16(benchmark::State& state) { Ramp(state, Files::Get().smooth16); }
void BM_RampRandom16(benchmark::State& state) { Ramp(state, Files::Get().random16); }
void BM_Ramp32(benchmark::State& state) { Ramp(state, Files::Get().codes32); }

}  // namespace

BENCHMARK(BM_Floor16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCells16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCells16Faithful)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCells32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorClassified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCellsClassified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOneCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWindowsSharedHandle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ThreadRange(1, 8);
BENCHMARK(BM_ReadWindowsHandlePerRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ThreadRange(1, 8);
BENCHMARK(BM_ReadTiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(TileThreads());
BENCHMARK(BM_DecodeTilesFromMapping)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(TileThreads());
BENCHMARK(BM_RampSmooth16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RampRandom16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ramp32)->Unit(benchmark::kMillisecond);
