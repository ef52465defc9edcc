// Opens the input as a grid file and, when it opens, reads every cell, describes the grid and
// builds the default ramp of a continuous grid; every path must release what it took.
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

// Decoded class cells are order numbers of records that exist, or 0.
void CheckClassOrders(const OpenGrid& grid, const uint8_t* cells, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t order;
    std::memcpy(&order, cells + 2 * i, 2);
    QX_FUZZ_CHECK(order <= grid.classes->count);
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

void CheckRamp(OpenGrid* grid) {
  platform::Handle file = platform::OpenFile(grid->path, platform::kAccessRead,
                                             platform::kShareRead,
                                             platform::Disposition::kOpenExisting);
  QX_FUZZ_CHECK(platform::IsOpen(file));
  ContinuousInfo& info = *grid->continuous;
  info.inflectionCount = 0;  // as the host asks for a ramp: only without a colour table
  const int32_t result = GrxBuildDefaultRamp(grid, file);
  platform::CloseFile(file);
  // The open checked that the file holds every cell, so the counting pass cannot run short.
  QX_FUZZ_CHECK(result == 1);
  QX_FUZZ_CHECK(info.inflectionCount <= 5);
  if (info.inflectionCount == 0 || !std::isfinite(info.zMin) || !std::isfinite(info.zMax)) return;
  // Stop 0 sits at code 1; the stops lie on increasing codes.
  QX_FUZZ_CHECK(info.inflections[0].value == static_cast<float>(info.zMin));
  if (info.zMin > info.zMax) return;
  for (uint16_t i = 1; i < info.inflectionCount; ++i)
    QX_FUZZ_CHECK(info.inflections[i - 1].value <= info.inflections[i].value);
}

void Exercise(OpenGrid* grid, uint8_t steering) {
  QX_FUZZ_CHECK(GrxFindGrid(grid) == grid);
  QX_FUZZ_CHECK(grid->kind == GRX_KIND_CONTINUOUS || grid->kind == GRX_KIND_CLASSIFIED);
  QX_FUZZ_CHECK(grid->columns >= 2 && grid->rows >= 2);
  if (steering & kKeepHandle) {
    grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                    platform::Disposition::kOpenExisting);
    QX_FUZZ_CHECK(platform::IsOpen(grid->file));
  }
  const std::vector<uint8_t> cells = ReadRows(grid);
  if (grid->kind == GRX_KIND_CLASSIFIED) {
    CheckClassOrders(*grid, cells.data(), size_t{grid->columns} * grid->rows);
  }
  if (steering & kBlockRead) CheckBlockRead(grid, cells);
  CheckOutsideRead(grid);
  CheckDescription(*grid);
  if (grid->kind == GRX_KIND_CONTINUOUS) CheckRamp(grid);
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
    Exercise(grid, steering);
    QX_FUZZ_CHECK(GrxCloseGrid(grid, 0) == 1);
    QX_FUZZ_CHECK(GrxFindGrid(grid) == nullptr);
  }
  fuzz::CheckReleased(before, "an input");
  return 0;
}
