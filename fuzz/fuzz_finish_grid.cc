// Creates a small unquantised continuous grid from the input, finishes it by closing it,
// opens the finished file again and checks what the quantisation kept: nulls stay nulls,
// valid values decode inside the new range, in the same order, within one level of what was
// written.
//
// Input: byte 0 columns - 2 and byte 1 rows - 2 (each modulo 31, so 2 to 32); byte 2 options:
//   bit 0 4-byte codes, bit 1 a plane of one byte per cell, bit 2 the raster style option,
//   bit 3 with 4-byte codes: option bit 31 instead of bit 30 for the 4294967294 levels;
// then the f32 values, row by row, repeated when the input runs short (no values: the
// grid keeps the nulls it was created with); then the plane bytes, likewise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

constexpr uint8_t kFourByteCodes = 0x1;
constexpr uint8_t kWithPlane = 0x2;
constexpr uint8_t kRasterStyle = 0x4;
constexpr uint8_t kLevelsBit31 = 0x8;
constexpr uint32_t kRasterStyleOption = 0x800000u;
constexpr uint32_t kLevelsOptions = 0xC0000000u;

// Finishing holds not-a-number and both infinities as nulls.
bool IsNull(float v) { return std::isnan(v) || std::isinf(v) || v <= GRX_NULL_LIMIT; }

// What QxWriteGridValues takes: storable values and null markers (-infinity among them).
bool IsWritable(float v) { return QxIsStorableValue(v) == 1 || v <= GRX_NULL_LIMIT; }

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How far a decoded value may lie beyond the range: the decoder's step is the range divided
// by `divisor`, rounded to single precision (relative error 2^-24, or 2^-150 absolute when
// it is subnormal), multiplied by codes up to `divisor`, and the result is rounded once more.
double Slack(float zMin, float zMax, double divisor) {
  const double range = double{zMax} - double{zMin};
  const double magnitude = std::max(std::fabs(double{zMin}), std::fabs(double{zMax}));
  const double ulp = magnitude < 1.1754943508222875e-38
                         ? 1.401298464324817e-45
                         : std::ldexp(1.0, std::ilogb(magnitude) - 23);
  return range * 0x1p-24 + divisor * 0x1p-150 + ulp;
}

// Prints the cell a check failed on before failing.
#define QX_FUZZ_CHECK_CELL(condition)                                                           \
  ((condition)                                                                                  \
       ? (void)0                                                                                \
       : (std::fprintf(stderr, "cell %zu: written %.9g, decoded %.9g, range %.9g to %.9g\n", i, \
                       double{v}, double{d}, double{zMin}, double{zMax}),                       \
          ::fuzz::CheckFailed(__FILE__, __LINE__, #condition)))

struct Input {
  uint16_t columns;
  uint16_t rows;
  uint8_t options;
  std::vector<float> values;  // empty: the grid keeps its nulls
  std::vector<uint8_t> plane;
};

Input Decode(const uint8_t* data, size_t size) {
  Input in{};
  in.columns = static_cast<uint16_t>(2 + (size > 0 ? data[0] % 31 : 0));
  in.rows = static_cast<uint16_t>(2 + (size > 1 ? data[1] % 31 : 0));
  in.options = size > 2 ? data[2] : 0;
  const size_t cells = size_t{in.columns} * in.rows;
  const uint8_t* p = data + std::min<size_t>(size, 3);
  const size_t rest = size - static_cast<size_t>(p - data);
  const size_t given = std::min(rest / 4, cells);
  if (given > 0) {
    in.values.resize(cells);
    std::memcpy(in.values.data(), p, given * 4);
    for (size_t i = given; i < cells; ++i) in.values[i] = in.values[i % given];
  }
  const uint8_t* planeBytes = p + given * 4;
  const size_t planeGiven = std::min(size - static_cast<size_t>(planeBytes - data), cells);
  in.plane.resize(cells);
  for (size_t i = 0; i < cells; ++i)
    in.plane[i] = planeGiven > 0 ? planeBytes[i % planeGiven] : static_cast<uint8_t>(i * 37 + 11);
  return in;
}

// The unquantised grid hands back the values as written, nulls and NaNs included.
void CheckUnquantisedReads(OpenGrid* grid, const std::vector<float>& values) {
  std::vector<float> cells(values.size());
  QX_FUZZ_CHECK(GrxReadCells(grid, cells.data(), 0, 0, grid->columns, grid->rows, grid->columns) ==
                1);
  for (size_t i = 0; i < values.size(); ++i) QX_FUZZ_CHECK(SameBits(cells[i], values[i]));
}

void CheckFinishedFile(const std::string& path, const Input& in, uint32_t codeWidth) {
  const std::string file = fuzz::ReadWholeFile(path);
  const size_t cells = size_t{in.columns} * in.rows;
  const size_t planeAt = 1024 + codeWidth * cells;
  const size_t end = planeAt + ((in.options & kWithPlane) ? cells : 0);
  QX_FUZZ_CHECK(file.size() == end + 4);
  QX_FUZZ_CHECK(file.compare(end, 4, std::string(4, '\0')) == 0);
  if (in.options & kWithPlane)
    QX_FUZZ_CHECK(std::memcmp(file.data() + planeAt, in.plane.data(), cells) == 0);
}

void CheckDecoded(OpenGrid* grid, const std::vector<float>& written, double levels,
                  double divisor) {
  auto description = std::make_unique<GridDescription>();
  QX_FUZZ_CHECK(GrxGetGridInfo(grid, description.get()) == 1);

  // The new range is the range of the valid values, or 0 to 1 when there are none.
  float lowest = 0, highest = 1;
  bool any = false;
  for (float v : written) {
    if (IsNull(v)) continue;
    lowest = any ? std::min(lowest, v) : v;
    highest = any ? std::max(highest, v) : v;
    any = true;
  }
  const float zMin = description->zMin;
  const float zMax = description->zMax;
  if (!(zMin == lowest && zMax == highest)) {
    std::fprintf(stderr, "range %.9g to %.9g described, %.9g to %.9g written\n", double{zMin},
                 double{zMax}, double{lowest}, double{highest});
    fuzz::CheckFailed(__FILE__, __LINE__, "the described range is the range of the valid values");
  }

  std::vector<float> cells(written.size());
  QX_FUZZ_CHECK(GrxReadCells(grid, cells.data(), 0, 0, grid->columns, grid->rows, grid->columns) ==
                1);
  const double slack = Slack(zMin, zMax, divisor);
  const double level = (double{zMax} - double{zMin}) / levels;
  // The quantiser's scale is rounded to single precision as well, which moves a code by up
  // to levels x 2^-24 (some 256 levels of a 4-byte grid): up to range x 2^-24 in value.
  const double scaleError = (double{zMax} - double{zMin}) * 0x1p-24;
  std::vector<size_t> valid;
  for (size_t i = 0; i < written.size(); ++i) {
    const float v = written[i];
    const float d = cells[i];
    if (IsNull(v)) {
      QX_FUZZ_CHECK_CELL(SameBits(d, GRX_NULL_VALUE));
      continue;
    }
    valid.push_back(i);
    // Decoding follows the format's arithmetic exactly: at the very top of the single range
    // the decoded top codes may round past the largest single to infinity.
    if (std::isinf(d) && d > 0 && double{zMax} + slack > double{std::numeric_limits<float>::max()})
      continue;
    QX_FUZZ_CHECK_CELL(!IsNull(d));
    QX_FUZZ_CHECK_CELL(d >= zMin && double{d} <= double{zMax} + slack);
    QX_FUZZ_CHECK_CELL(d == v || std::fabs(double{d} - double{v}) <= level + slack + scaleError);
    if (v == zMin) QX_FUZZ_CHECK_CELL(d == zMin);
  }
  // Quantisation keeps the order of the values.
  std::stable_sort(valid.begin(), valid.end(),
                   [&](size_t a, size_t b) { return written[a] < written[b]; });
  for (size_t k = 1; k < valid.size(); ++k) QX_FUZZ_CHECK(cells[valid[k - 1]] <= cells[valid[k]]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("finish.grd");
  static const std::string tablePath = fuzz::TempPath("finish.tab");

  const Input in = Decode(data, size);
  const bool fourByte = (in.options & kFourByteCodes) != 0;
  const uint32_t codeWidth = fourByte ? 4 : 2;
  const size_t cells = size_t{in.columns} * in.rows;
  fuzz::RemoveFile(tablePath);

  const fuzz::Resources before;
  QxGridSpec spec{};
  spec.columns = in.columns;
  spec.rows = in.rows;
  spec.xMin = 0;
  spec.xMax = in.columns - 1;
  spec.yMin = 0;
  spec.yMax = in.rows - 1;
  spec.codeWidth = codeWidth;
  spec.withPlane = (in.options & kWithPlane) ? 1 : 0;
  spec.valueLabel = "fuzzed";
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  QX_FUZZ_CHECK(grid != nullptr);

  std::vector<float> written = in.values;
  if (written.empty()) {
    written.assign(cells, GRX_NULL_VALUE);
  } else if (std::all_of(written.begin(), written.end(), IsWritable)) {
    QX_FUZZ_CHECK(QxWriteGridValues(grid, 0, in.rows, written.data()) == 1);
  } else {
    // Refused whole; finishing must still cope with any value, which other grid-creating
    // code can leave in the file, so the values go straight into the file's value area.
    QX_FUZZ_CHECK(QxWriteGridValues(grid, 0, in.rows, written.data()) == 0);
    QX_FUZZ_CHECK(platform::GetLastError() == GRX_STATUS_DIRECT + GRX_ERR_CANNOT_SAVE);
    CheckUnquantisedReads(grid, std::vector<float>(cells, GRX_NULL_VALUE));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1024);
    file.write(reinterpret_cast<const char*>(written.data()),
               static_cast<std::streamsize>(cells * 4));
    file.close();
    QX_FUZZ_CHECK(!file.fail());
  }
  if (spec.withPlane) QX_FUZZ_CHECK(QxWriteGridPlane(grid, 0, in.rows, in.plane.data()) == 1);
  CheckUnquantisedReads(grid, written);

  // Either option bit asks for the 4294967294 levels that go with 4-byte codes.
  if (fourByte) {
    grid->createOptions &= ~kLevelsOptions;
    grid->createOptions |= (in.options & kLevelsBit31) ? 0x80000000u : 0x40000000u;
  }
  if (in.options & kRasterStyle) grid->createOptions |= kRasterStyleOption;
  QX_FUZZ_CHECK(QxCloseCreatedGrid(grid) == 1);
  fuzz::CheckReleased(before, "creating and finishing a grid");

  QX_FUZZ_CHECK(fuzz::ReadWholeFile(tablePath).compare(0, 8, "!table\r\n") == 0);
  CheckFinishedFile(path, in, codeWidth);

  OpenGrid* finished = GrxOpenGrid(path.c_str());
  QX_FUZZ_CHECK(finished != nullptr);
  CheckDecoded(finished, written, fourByte ? 4294967294.0 : 65534.0,
               fourByte ? 4294967296.0 : 65534.0);
  QX_FUZZ_CHECK(GrxCloseGrid(finished, 0) == 1);
  fuzz::CheckReleased(before, "reading the finished grid");
  fuzz::RemoveFile(path);
  fuzz::RemoveFile(tablePath);
  return 0;
}
