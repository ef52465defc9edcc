// Single-cell queries and grid opening.
//
// The host's cell query GH_GetContinuousCellValue through the grid's open handle, against its
// floor (one positioning and one 4-byte read at the same cells); the cost of one guard, which
// both the query and the cell reader pay; and opening a classified grid of 65534 classes
// against one read of the whole file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "handler/entry_points.h"
#include "handler/host_records.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

constexpr uint16_t kSide = 2000;
constexpr size_t kCells = size_t{kSide} * kSide;
constexpr uint16_t kClassCount = 65534;

// The files are written once per run (see bench_files.h for where).
class Files {
 public:
  static Files& Get() {
    static Files files;
    return files;
  }
  std::string codes32, classes;

 private:
  Files() {
    std::mt19937 random(7);
    std::vector<uint32_t> c32(kCells);
    for (uint32_t& k : c32) k = static_cast<uint32_t>(random());
    codes32 = bench::WriteGrid("cell-codes32.grd", bench::GridHeader(false, 1, kSide), c32.data(),
                               kCells * 4);
    // 65534 classes, each with a short name, and a small grid of their codes.
    std::vector<uint8_t> table = {uint8_t(kClassCount & 0xFF), uint8_t(kClassCount >> 8)};
    for (uint32_t code = 1; code <= kClassCount; ++code) {
      std::string name = "class " + std::to_string(code);
      uint8_t record[9] = {
          uint8_t(code), uint8_t(code >> 8), 10, 20, 30, 1, 0, uint8_t(name.size()), 0};
      table.insert(table.end(), record, record + 9);
      table.insert(table.end(), name.begin(), name.end());
    }
    std::vector<uint16_t> c16(64 * 64);
    for (uint16_t& k : c16) k = static_cast<uint16_t>(random() % (kClassCount + 1));
    classes = bench::WriteGrid("cell-classes.grc", bench::GridHeader(true, 0, 64), c16.data(),
                               c16.size() * 2, table);
  }
};

// The host's records for one grid, linked to an open grid with its read handle kept, as
// the companion leaves them after opening.
struct HostSide {
  handler::HostGridRecord record{};
  handler::CompanionGridState state{};
  handler::CompanionGridLink link{};
  OpenGrid* grid = nullptr;

  explicit HostSide(const std::string& path) {
    grid = GrxOpenGrid(path.c_str());
    if (grid == nullptr) return;
    grid->file = platform::OpenFile(path.c_str(), platform::kAccessRead, platform::kShareRead,
                                    platform::Disposition::kOpenExisting);
    link.grid = grid;
    state.link = &link;
    record.companionState = &state;
  }
  ~HostSide() {
    if (grid != nullptr) GrxCloseGrid(grid, 0);
  }
};

void BM_CellQuery(benchmark::State& state) {
  HostSide host(Files::Get().codes32);
  if (host.grid == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::mt19937 random(3);
  double value = 0;
  uint8_t isNull = 0;
  for (auto _ : state) {
    uint32_t row = random() % kSide;
    uint32_t column = random() % kSide;
    if (GH_GetContinuousCellValue(&host.record, column, row, &value, &isNull) != 1)
      state.SkipWithError("query failed");
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(isNull);
  }
}
BENCHMARK(BM_CellQuery)->Unit(benchmark::kMicrosecond);

// The floor: one positioning and one 4-byte read at the same cells.
void BM_FloorOneCell(benchmark::State& state) {
  platform::Handle file =
      platform::OpenFile(Files::Get().codes32.c_str(), platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  std::mt19937 random(3);
  uint32_t code = 0;
  for (auto _ : state) {
    uint32_t row = random() % kSide;
    uint32_t column = random() % kSide;
    uint32_t got = 0;
    platform::SeekFile(file, 1024 + (uint64_t{row} * kSide + column) * 4);
    platform::ReadFile(file, &code, 4, &got);
    benchmark::DoNotOptimize(code);
  }
  platform::CloseFile(file);
}
BENCHMARK(BM_FloorOneCell)->Unit(benchmark::kMicrosecond);

// One cell read through GrxReadCells of a grid opened with GrxOpenGrid and given no read
// handle: the read goes through the file the open kept.
void BM_ReadOneCellOpenGrid(benchmark::State& state) {
  OpenGrid* grid = GrxOpenGrid(Files::Get().codes32.c_str());
  if (grid == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  std::mt19937 random(3);
  float value = 0;
  for (auto _ : state) {
    uint32_t row = random() % kSide;
    uint32_t column = random() % kSide;
    if (GrxReadCells(grid, &value, static_cast<uint16_t>(row), static_cast<uint16_t>(column), 1, 1,
                     1) != 1)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  GrxCloseGrid(grid, 0);
}
BENCHMARK(BM_ReadOneCellOpenGrid)->Unit(benchmark::kMicrosecond);

// Its floor: one positional read of the 4-byte code at the same cells, decoded by the
// library's formula.
void BM_FloorOneCellPositional(benchmark::State& state) {
  platform::Handle file =
      platform::OpenFile(Files::Get().codes32.c_str(), platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  std::mt19937 random(3);
  uint32_t code = 0;
  for (auto _ : state) {
    uint32_t row = random() % kSide;
    uint32_t column = random() % kSide;
    uint32_t got = 0;
    platform::ReadFileAt(file, &code, 4, 1024 + (uint64_t{row} * kSide + column) * 4, &got);
    const float value =
        code == 0 ? GRX_NULL_VALUE
                  : static_cast<float>(double(code - 1) * (1.0 / 4294967296.0) * 100.0 - 50.0);
    benchmark::DoNotOptimize(value);
  }
  platform::CloseFile(file);
}
BENCHMARK(BM_FloorOneCellPositional)->Unit(benchmark::kMicrosecond);

// One guard around an empty body: paid twice by every cell query.
void BM_EmptyGuard(benchmark::State& state) {
  uint32_t code = 0;
  int counter = 0;
  for (auto _ : state) {
    bool done =
        platform::Guarded([&] { benchmark::DoNotOptimize(++counter); },
                          [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_EmptyGuard)->Unit(benchmark::kNanosecond);

// Opening (and closing) a classified grid of 65534 classes: the class table is read in
// large pieces.
void BM_OpenClassified65534(benchmark::State& state) {
  const std::string& path = Files::Get().classes;
  for (auto _ : state) {
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    if (grid == nullptr || grid->classes == nullptr || grid->classes->count != kClassCount) {
      state.SkipWithError("open failed");
      break;
    }
    GrxCloseGrid(grid, 0);
  }
}
BENCHMARK(BM_OpenClassified65534)->Unit(benchmark::kMicrosecond);

// Its reference: opening the same file and reading it whole with one read.
void BM_ReadWholeClassifiedFile(benchmark::State& state) {
  const std::string& path = Files::Get().classes;
  std::vector<uint8_t> bytes(std::filesystem::file_size(path));
  for (auto _ : state) {
    platform::Handle file =
        platform::OpenFile(path.c_str(), platform::kAccessRead, platform::kShareRead,
                           platform::Disposition::kOpenExisting);
    uint32_t got = 0;
    platform::ReadFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &got);
    platform::CloseFile(file);
    if (got != bytes.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ReadWholeClassifiedFile)->Unit(benchmark::kMicrosecond);

}  // namespace
