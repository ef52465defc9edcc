// Reading whole 8000 x 8000 grids from page-cache-warm files: GrxReadCells for 2-byte and
// 4-byte codes and a classified grid, the floor (the same rows read with one positioning and
// one read per row, no decoding), single-cell queries, and GrxBuildDefaultRamp; and windows
// of one grid read by several threads at once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "platform/platform.h"
#include "qorlex3.h"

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
BENCHMARK(BM_RampSmooth16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RampRandom16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ramp32)->Unit(benchmark::kMillisecond);
