// The default colour ramp: five stops from blue to red, placed where 0, 25, 50, 75 and
// 100 percent of the non-null cells have been counted, scanning codes from low to high.
#include <cstring>
#include <optional>

#include "grid_format/little_endian.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/decode.h"
#include "sxAPI/vector_forms.h"

namespace {

struct RampStop {
  float percentage;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

constexpr RampStop kStops[5] = {
    {0.0f, 0, 0, 255},     // blue
    {25.0f, 0, 255, 255},  // cyan
    {50.0f, 255, 255, 0},  // yellow
    {75.0f, 255, 128, 0},  // orange
    {100.0f, 255, 0, 0},   // red
};

constexpr uint32_t kHistogramSize = 65536;
// 4-byte codes are counted on the 2-byte scale; K2 turns a 2-byte code into a fraction of
// the z range. Both are single-precision constants.
constexpr float kK4 = static_cast<float>(65534.0 / 4294967296.0);
constexpr float kK2 = static_cast<float>(1.0 / 65534.0);
constexpr float kPercent = 0.01f;

// Counting is compute-bound. The non-null total is not counted per cell: every non-null cell
// lands in one of the counters 1 to 65535 (code 0 lands in counter 0, never read), so their
// sum is the total. Reading four 2-byte codes with one load keeps the loop to the counter
// updates; interleaved sub-histograms were measured and gained nothing.
void CountCodes16(const uint8_t* row, uint32_t columns, uint32_t* histogram) {
  uint32_t j = 0;
  for (; j + 4 <= columns; j += 4) {
    uint64_t four = grid_format::LoadU64(row + 2 * j);
    histogram[four & 0xFFFF] += 1;
    histogram[(four >> 16) & 0xFFFF] += 1;
    histogram[(four >> 32) & 0xFFFF] += 1;
    histogram[four >> 48] += 1;
  }
  for (; j < columns; ++j) histogram[grid_format::LoadU16(row + 2 * j)] += 1;
}

// 4-byte codes are binned a piece of the row at a time; null codes land in counter 0.
void CountCodes32(grx::decode::Path path, const uint8_t* row, uint32_t columns,
                  uint32_t* histogram) {
  constexpr uint32_t kPiece = 1024;
  uint16_t bins[kPiece];
  for (uint32_t start = 0; start < columns; start += kPiece) {
    uint32_t n = columns - start < kPiece ? columns - start : kPiece;
    grx::decode::RampBins32(path, row + 4 * size_t{start}, n, kK4, bins);
    for (uint32_t j = 0; j < n; ++j) histogram[bins[j]] += 1;
  }
}

// A handle of the file the grid validated, opened for one call, closed when the call returns.
class OwnHandle {
 public:
  explicit OwnHandle(const OpenGrid* grid)
      : handle_(grx::OpenValidatedFile(grid, platform::kShareRead, &status_)) {}
  ~OwnHandle() {
    if (platform::IsOpen(handle_)) platform::CloseFile(handle_);
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  platform::Handle get() const { return handle_; }

 private:
  uint32_t status_ = 0;
  platform::Handle handle_;
};

}  // namespace

extern "C" int32_t GrxBuildDefaultRamp(OpenGrid* grid, void* stored) {
  platform::Handle file = platform::StoredHandle(stored);
  if (grid == nullptr || grid->continuous == nullptr) return 0;
  // Callers of the C interface hold no handle of their own: without one the grid's file is
  // opened for the length of the call, as a cell read does.
  std::optional<OwnHandle> own;
  if (!platform::IsOpen(file)) {
    if (grid->path == nullptr) return 0;
    own.emplace(grid);
    if (!platform::IsOpen(own->get())) return 0;
    file = own->get();
  }
  ContinuousInfo* info = grid->continuous;
  uint32_t bytesPerCell = grid->bytesPerCell;
  uint32_t rowBytes = uint32_t{grid->columns} * bytesPerCell;

  // One working block: the histogram, then one row of cells.
  size_t histogramBytes = size_t{kHistogramSize} * sizeof(uint32_t);
  uint8_t* block = static_cast<uint8_t*>(platform::AllocZeroed(histogramBytes + rowBytes));
  if (block == nullptr) return 0;
  uint32_t* histogram = reinterpret_cast<uint32_t*>(block);
  uint8_t* row = block + histogramBytes;

  int32_t result = 0;
  uint32_t total = 0;
  uint32_t rowsRead = 0;
  const grx::decode::Path path = grx::vector_forms::Choose();
  if (platform::SeekFile(file, grx::kHeaderSize)) {
    for (; rowsRead < grid->rows; ++rowsRead) {
      uint32_t got = 0;
      if (!platform::ReadFile(file, row, rowBytes, &got) || got < rowBytes) break;
      if (bytesPerCell == 4)
        CountCodes32(path, row, grid->columns, histogram);
      else
        CountCodes16(row, grid->columns, histogram);
    }
  }
  for (uint32_t c = 1; c < kHistogramSize; ++c) total += histogram[c];

  if (rowsRead == grid->rows) {
    result = 1;
    if (total != 0) {
      float totalF = static_cast<float>(total);
      uint32_t stop = 0;
      uint32_t threshold = 0;
      uint32_t sum = 0;
      double zMin = info->zMin;
      double zMax = info->zMax;
      for (uint32_t c = 1; c < kHistogramSize; ++c) {
        sum += histogram[c];
        if (sum < threshold) continue;
        ColorInflection& point = info->inflections[stop];
        point.value = static_cast<float>(
            zMin + (zMax - zMin) * (static_cast<double>(c - 1) * static_cast<double>(kK2)));
        point.red = kStops[stop].red;
        point.green = kStops[stop].green;
        point.blue = kStops[stop].blue;
        if (++stop == 5) break;
        threshold = static_cast<uint32_t>(static_cast<double>(totalF) *
                                              static_cast<double>(kStops[stop].percentage) *
                                              static_cast<double>(kPercent) +
                                          0.5);
      }
      info->inflectionCount = static_cast<uint16_t>(stop);
    }
  }

  platform::FreeMemory(block);
  return result;
}
