// Opens the input as a grid file and, when it opens, reads every cell, describes the grid and
// builds the default ramp of a continuous grid; every path must release what it took. The
// decoded cells and the ramp are compared with what the file's bytes give when decoded here,
// independently of the library's (vectorised) loops.
//
// Header bytes 514 and 515 are reserved and ignored by the open, so they steer this target
// without changing how the library sees the file:
//   bit 0: keep a read handle in the grid's `file` (as the host does) instead of letting
//          every read open the file itself;
//   bit 1: also read the whole grid in one block with a wider row stride.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

constexpr size_t kOffSteering = 514;
constexpr uint8_t kKeepHandle = 0x1;
constexpr uint8_t kBlockRead = 0x2;

int CountMessage(platform::Window, const char*, const char*, uint32_t) { return platform::kIdOk; }

// Output element of a read: f32 for continuous grids, u16 class order numbers otherwise.
size_t ElementSize(const OpenGrid& grid) { return grid.kind == GRX_KIND_CONTINUOUS ? 4 : 2; }

bool SameBits(const uint8_t* a, const uint8_t* b, size_t size) {
  return std::memcmp(a, b, size) == 0;
}

template <class T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The stored code of cell i, from the file's bytes.
uint32_t StoredCode(const OpenGrid& grid, const uint8_t* file, size_t i) {
  const uint8_t* cell = file + 1024 + i * grid.bytesPerCell;
  switch (grid.bytesPerCell) {
    case 1: return *cell;
    case 2: return Load<uint16_t>(cell);
    default: return Load<uint32_t>(cell);
  }
}

// Continuous cells: code 0 is null; code k is double(k - 1) * double(step) + double(zMinS),
// rounded once, with step = (zMaxS - zMinS) / D rounded to single precision.
void CheckContinuousCells(const OpenGrid& grid, const uint8_t* file, const uint8_t* cells) {
  const float zMinS = static_cast<float>(grid.continuous->zMin);
  const float zMaxS = static_cast<float>(grid.continuous->zMax);
  const double divisor = grid.bytesPerCell == 2 ? 65534.0 : 4294967296.0;
  const float step = static_cast<float>((double{zMaxS} - double{zMinS}) / divisor);
  const size_t count = size_t{grid.columns} * grid.rows;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t k = StoredCode(grid, file, i);
    const float expected =
        k == 0 ? GRX_NULL_VALUE
               : static_cast<float>(static_cast<double>(k - 1) * double{step} + double{zMinS});
    QX_FUZZ_CHECK(SameFloat(Load<float>(cells + 4 * i), expected));
  }
}

// Classified cells are the 1-based order of the record with the stored code, or 0. Checked
// exactly for tables whose codes ascend strictly, as the format demands; for others the
// orders must still name records that exist.
void CheckClassifiedCells(const OpenGrid& grid, const uint8_t* file, size_t size,
                          const uint8_t* cells) {
  const size_t count = size_t{grid.columns} * grid.rows;
  std::vector<uint16_t> orderOf(65536, 0);
  bool ascending = true;
  size_t at = 1024 + count * grid.bytesPerCell;
  QX_FUZZ_CHECK(at + 2 <= size);
  const uint16_t records = Load<uint16_t>(file + at);
  at += 2;
  uint32_t previous = 0;
  // The open read the table whole, so every record lies inside the file.
  for (uint32_t i = 0; i < records; ++i) {
    QX_FUZZ_CHECK(at + 9 <= size);
    const uint16_t code = Load<uint16_t>(file + at);
    at += 7;
    if (grid.dataType & 0x10) {
      at += 8;
    } else {
      at += 2 + Load<uint16_t>(file + at);
    }
    QX_FUZZ_CHECK(at <= size);
    ascending = ascending && code > previous && code <= 65534;
    previous = code;
    orderOf[code] = static_cast<uint16_t>(i + 1);
  }
  for (size_t i = 0; i < count; ++i) {
    const uint16_t order = Load<uint16_t>(cells + 2 * i);
    if (ascending) {
      QX_FUZZ_CHECK(order == orderOf[StoredCode(grid, file, i)]);
    } else {
      QX_FUZZ_CHECK(order <= grid.classes->count);
    }
  }
}

void CheckDescription(const OpenGrid& grid) {
  auto description = std::make_unique<GridDescription>();
  QX_FUZZ_CHECK(GrxGetGridInfo(const_cast<OpenGrid*>(&grid), description.get()) == 1);
  QX_FUZZ_CHECK(description->kind == grid.kind);
  QX_FUZZ_CHECK(description->columns == grid.columns && description->rows == grid.rows);
  QX_FUZZ_CHECK(std::memchr(description->coordSys, 0, sizeof description->coordSys) != nullptr);
  QX_FUZZ_CHECK(std::memchr(description->valueLabel, 0, sizeof description->valueLabel) != nullptr);
  QX_FUZZ_CHECK(description->inflectionCount <= 64);
  if (grid.kind == GRX_KIND_CLASSIFIED) {
    QX_FUZZ_CHECK(description->classCount == grid.classes->count);
    QX_FUZZ_CHECK(description->inflectionCount == 0);
  } else {
    QX_FUZZ_CHECK(description->classCount == 0);
  }
}

// Row by row into a buffer of exactly one row, so an overrun is caught; returns all rows.
std::vector<uint8_t> ReadRows(OpenGrid* grid) {
  const size_t rowBytes = size_t{grid->columns} * ElementSize(*grid);
  std::vector<uint8_t> all(rowBytes * grid->rows);
  std::unique_ptr<uint8_t[]> row(new uint8_t[rowBytes]);
  for (uint16_t r = 0; r < grid->rows; ++r) {
    QX_FUZZ_CHECK(GrxReadCells(grid, row.get(), r, 0, grid->columns, 1, grid->columns) == 1);
    std::memcpy(all.data() + r * rowBytes, row.get(), rowBytes);
  }
  return all;
}

// The whole grid in one block whose rows lie one element apart: the element between rows
// must stay untouched, and the cells must equal those read row by row.
void CheckBlockRead(OpenGrid* grid, const std::vector<uint8_t>& rows) {
  const size_t element = ElementSize(*grid);
  const uint32_t stride = uint32_t{grid->columns} + 1;
  const size_t elements = (size_t{grid->rows} - 1) * stride + grid->columns;
  std::unique_ptr<uint8_t[]> block(new uint8_t[elements * element]);
  std::memset(block.get(), 0xA5, elements * element);
  QX_FUZZ_CHECK(GrxReadCells(grid, block.get(), 0, 0, grid->columns, grid->rows, stride) == 1);
  const size_t rowBytes = size_t{grid->columns} * element;
  for (uint16_t r = 0; r < grid->rows; ++r) {
    const uint8_t* out = block.get() + r * stride * element;
    QX_FUZZ_CHECK(SameBits(out, rows.data() + r * rowBytes, rowBytes));
    if (r + 1 < grid->rows) {
      for (size_t b = 0; b < element; ++b) QX_FUZZ_CHECK(out[rowBytes + b] == 0xA5);
    }
  }
}

// A block that reaches one row beyond the grid is refused and leaves the buffer alone.
void CheckOutsideRead(OpenGrid* grid) {
  uint8_t cell[4] = {0x5A, 0x5A, 0x5A, 0x5A};
  QX_FUZZ_CHECK(GrxReadCells(grid, cell, grid->rows, 0, 1, 1, 1) == 0);
  QX_FUZZ_CHECK(QxGetLastError() == (GRX_STATUS_FRAMED | GRX_ERR_BAD_HANDLE));
  for (uint8_t b : cell) QX_FUZZ_CHECK(b == 0x5A);
}

// The five ramp stops as the file's codes place them: a histogram on the 2-byte scale, then
// a stop on the first code whose running count reaches each threshold.
struct Ramp {
  uint16_t count = 0;
  ColorInflection points[5] = {};
};

Ramp ExpectedRamp(const OpenGrid& grid, const uint8_t* file) {
  static const uint8_t kColours[5][3] = {
      {0, 0, 255}, {0, 255, 255}, {255, 255, 0}, {255, 128, 0}, {255, 0, 0}};
  static const float kPercentages[5] = {0, 25, 50, 75, 100};
  const float k4 = static_cast<float>(65534.0 / 4294967296.0);
  const float k2 = static_cast<float>(1.0 / 65534.0);
  const float percent = 0.01f;

  std::vector<uint32_t> histogram(65536, 0);
  uint32_t total = 0;
  const size_t count = size_t{grid.columns} * grid.rows;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t k = StoredCode(grid, file, i);
    if (k == 0) continue;
    ++total;
    const uint32_t c =
        grid.bytesPerCell == 4
            ? static_cast<uint32_t>(static_cast<double>(k - 1) * double{k4} + 1.5) & 0xFFFFu
            : k;
    ++histogram[c];
  }
  Ramp ramp;
  if (total == 0) return ramp;
  const float totalS = static_cast<float>(total);
  const double zMin = grid.continuous->zMin;
  const double zMax = grid.continuous->zMax;
  uint32_t sum = 0;
  uint32_t threshold = 0;
  for (uint32_t c = 1; c < 65536 && ramp.count < 5; ++c) {
    sum += histogram[c];
    if (sum < threshold) continue;
    ColorInflection& point = ramp.points[ramp.count];
    point.value =
        static_cast<float>(zMin + (zMax - zMin) * (static_cast<double>(c - 1) * double{k2}));
    point.red = kColours[ramp.count][0];
    point.green = kColours[ramp.count][1];
    point.blue = kColours[ramp.count][2];
    if (++ramp.count < 5) {
      threshold = static_cast<uint32_t>(
          double{totalS} * double{kPercentages[ramp.count]} * double{percent} + 0.5);
    }
  }
  return ramp;
}

void CheckRamp(OpenGrid* grid, const uint8_t* file) {
  platform::Handle handle =
      platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  QX_FUZZ_CHECK(platform::IsOpen(handle));
  ContinuousInfo& info = *grid->continuous;
  info.inflectionCount = 0;  // as the host asks for a ramp: only without a colour table
  const int32_t result = GrxBuildDefaultRamp(grid, handle);
  platform::CloseFile(handle);
  // The open checked that the file holds every cell, so the counting pass cannot run short.
  QX_FUZZ_CHECK(result == 1);
  const Ramp expected = ExpectedRamp(*grid, file);
  QX_FUZZ_CHECK(info.inflectionCount == expected.count);
  for (uint16_t i = 0; i < expected.count; ++i) {
    const ColorInflection& got = info.inflections[i];
    const ColorInflection& want = expected.points[i];
    QX_FUZZ_CHECK(SameFloat(got.value, want.value));
    QX_FUZZ_CHECK(got.red == want.red && got.green == want.green && got.blue == want.blue);
  }
}

void Exercise(OpenGrid* grid, const uint8_t* file, size_t size, uint8_t steering) {
  QX_FUZZ_CHECK(GrxFindGrid(grid) == grid);
  QX_FUZZ_CHECK(grid->kind == GRX_KIND_CONTINUOUS || grid->kind == GRX_KIND_CLASSIFIED);
  QX_FUZZ_CHECK(grid->columns >= 2 && grid->rows >= 2);
  if (steering & kKeepHandle) {
    grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                    platform::Disposition::kOpenExisting);
    QX_FUZZ_CHECK(platform::IsOpen(platform::StoredHandle(grid->file)));
  }
  const std::vector<uint8_t> cells = ReadRows(grid);
  if (grid->kind == GRX_KIND_CLASSIFIED) {
    CheckClassifiedCells(*grid, file, size, cells.data());
  } else {
    CheckContinuousCells(*grid, file, cells.data());
  }
  if (steering & kBlockRead) CheckBlockRead(grid, cells);
  CheckOutsideRead(grid);
  CheckDescription(*grid);
  if (grid->kind == GRX_KIND_CONTINUOUS) CheckRamp(grid, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("input.grd");
  static const bool hooked = (platform::SetMessageBoxHook(CountMessage), true);
  (void)hooked;

  fuzz::WriteWholeFile(path, data, size);
  const fuzz::Resources before;
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  if (grid == nullptr) {
    const uint32_t value = QxGetLastError();
    QX_FUZZ_CHECK((value & 0xFFFFF000u) == GRX_STATUS_FRAMED);
    QX_FUZZ_CHECK(std::strcmp(GrxStatusName(value), "unknown status") != 0);
  } else {
    const uint8_t steering = size > kOffSteering ? data[kOffSteering] : 0;
    Exercise(grid, data, size, steering);
    QX_FUZZ_CHECK(GrxCloseGrid(grid, 0) == 1);
    QX_FUZZ_CHECK(GrxFindGrid(grid) == nullptr);
  }
  fuzz::CheckReleased(before, "an input");
  fuzz::RemoveFile(path);
  return 0;
}
