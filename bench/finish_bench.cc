// Finishing an unquantised 8000 x 8000 grid: GrxFinishGrid with 2-byte and 4-byte levels,
// with and without the one-byte plane, against its floor (one pass over the same mapping
// that reads each value and writes a 2-byte code, flushed and unmapped the same way). The
// in-memory pair compares the quantisation loops alone with that one pass, without the
// file system's write-back.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "grid_format/header.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/quantise.h"

namespace {

constexpr uint16_t kSide = 8000;
constexpr size_t kCells = size_t{kSide} * kSide;

// Terrain-like values with a scattering of nulls.
const std::vector<float>& Values() {
  static const std::vector<float> values = [] {
    std::vector<float> v(kCells);
    std::mt19937 random(42);
    for (size_t r = 0; r < kSide; ++r)
      for (size_t c = 0; c < kSide; ++c) {
        float z = static_cast<float>(1200 + 800 * std::sin(c / 500.0) * std::cos(r / 700.0)) +
                  static_cast<float>(random() % 100) * 0.01f;
        v[r * kSide + c] = (r + c) % 997 == 0 ? GRX_NULL_VALUE : z;
      }
    return v;
  }();
  return values;
}

// Writes the unquantised file: header, f32 values, and the plane when asked for; returns
// its path.
std::string WriteUnquantised(const std::string& name, uint8_t dataType, bool plane) {
  std::vector<uint8_t> header = bench::GridHeader(false, dataType, kSide);
  grid_format::Store(header.data(), grid_format::kHeaderFlags, plane ? GRX_HEADER_FLAG_PLANE : 0);
  std::vector<uint8_t> planeBytes(plane ? kCells : 0, 7);
  return bench::WriteGrid(name, header, Values().data(), kCells * 4, planeBytes, false);
}

// args: code width (2 or 4), plane (0 or 1).
void BM_FinishGrid(benchmark::State& state) {
  const bool wide = state.range(0) == 4;
  const bool plane = state.range(1) != 0;
  const std::string path = bench::Folder::Get().PathOf("finish.grd");
  std::string table = bench::Folder::Get().PathOf("finish.tab");
  for (auto _ : state) {
    state.PauseTiming();
    WriteUnquantised("finish.grd", wide ? 1 : 0, plane);
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    if (grid == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    grid->tablePath = table.data();
    grid->state = GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
    grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
    if (plane) grid->continuous->flags |= GRX_INFO_FLAG_PLANE;
    grid->createOptions = wide ? grid_format::kOptionWideLevelsSet : 0;
    state.ResumeTiming();
    int32_t done = GrxFinishGrid(grid);
    state.PauseTiming();
    grid->state = 0;
    GrxCloseGrid(grid, 0);
    if (done != 1) state.SkipWithError("finishing failed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * 4);
}
BENCHMARK(BM_FinishGrid)
    ->ArgsProduct({{2, 4}, {0, 1}})
    ->ArgNames({"width", "plane"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The floor: the same mapping, one pass reading each value and writing a 2-byte code.
void BM_FinishFloor(benchmark::State& state) {
  const std::string path = bench::Folder::Get().PathOf("floor.grd");
  const uint64_t size = 1024 + 5 * uint64_t{kCells};
  for (auto _ : state) {
    state.PauseTiming();
    WriteUnquantised("floor.grd", 0, false);
    state.ResumeTiming();
    platform::Handle file =
        platform::OpenFile(path.c_str(), platform::kAccessRead | platform::kAccessWrite,
                           platform::kShareRead, platform::Disposition::kOpenExisting);
    platform::MappingHandle mapping = platform::CreateMapping(file, size);
    auto* view = static_cast<uint8_t*>(platform::MapView(mapping, size));
    if (view == nullptr) {
      state.SkipWithError("mapping failed");
      break;
    }
    const float* values = reinterpret_cast<const float*>(view + 1024);
    uint16_t* codes = reinterpret_cast<uint16_t*>(view + 1024);
    for (size_t i = 0; i < kCells; ++i) codes[i] = static_cast<uint16_t>(values[i]);
    platform::FlushView(view, size);
    platform::UnmapView(view);
    platform::CloseMapping(mapping);
    platform::CloseFile(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * 4);
  // A kept folder gets the unquantised input back, for numpy to quantise the same values.
  if (bench::Folder::Get().kept()) WriteUnquantised("floor.grd", 0, false);
}
BENCHMARK(BM_FinishFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// The quantisation loops alone (range scan and 2-byte codes in place) on memory.
void BM_QuantiseLoopsInMemory(benchmark::State& state) {
  std::vector<uint32_t> cells(kCells);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(cells.data(), Values().data(), kCells * 4);
    state.ResumeTiming();
    grx::quantise::Range range = grx::quantise::vector::ScanRange(cells.data(), kCells);
    float scale = static_cast<float>(65534.0 / (double(range.zMax) - double(range.zMin)));
    grx::quantise::vector::Quantise16(reinterpret_cast<uint8_t*>(cells.data()), 0, kCells,
                                      range.zMin, range.zMax, scale);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * 4);
}
BENCHMARK(BM_QuantiseLoopsInMemory)->Unit(benchmark::kMillisecond);

// Its floor: one pass reading each value and writing a 2-byte code, on memory.
void BM_FloorInMemory(benchmark::State& state) {
  std::vector<uint32_t> cells(kCells);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(cells.data(), Values().data(), kCells * 4);
    state.ResumeTiming();
    const float* values = reinterpret_cast<const float*>(cells.data());
    uint16_t* codes = reinterpret_cast<uint16_t*>(cells.data());
    for (size_t i = 0; i < kCells; ++i) codes[i] = static_cast<uint16_t>(values[i]);
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCells * 4);
}
BENCHMARK(BM_FloorInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
