// Codes chosen from a created grid's values: whole numbers come back exactly wherever the
// format can hold them so, and finishing keeps a chosen range only when it holds the values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "status_values.h"
#include "store_test.h"
#include "qorlex3.h"

namespace {

using fixture::TempDir;

constexpr float kNull = GRX_NULL_VALUE;

class CodeChoice : public fixture::StoreTest {
 protected:
  // A 3 x 2 grid of `values` created with 2-byte codes, then given `choice` and finished.
  std::string Make(const std::vector<float>& values, const QxCodeChoice& choice) {
    QxGridSpec spec{};
    spec.columns = 3;
    spec.rows = 2;
    spec.xMin = 0;
    spec.xMax = 2;
    spec.yMin = 0;
    spec.yMax = 1;
    spec.codeWidth = 2;
    std::string path = dir_.PathOf("chosen.grd");
    OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
    EXPECT_NE(grid, nullptr);
    EXPECT_EQ(QxWriteGridValues(grid, 0, 2, values.data()), 1);
    EXPECT_EQ(QxApplyCodeChoice(grid, &choice), 1);
    EXPECT_EQ(QxCloseCreatedGrid(grid), 1);
    return path;
  }

  // The cells as read back, and the grid's bytes per cell.
  std::vector<float> ReadBack(const std::string& path, uint32_t* bytesPerCell) {
    std::vector<float> cells(6);
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    EXPECT_NE(grid, nullptr);
    if (grid == nullptr) return cells;
    *bytesPerCell = grid->bytesPerCell;
    EXPECT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 3, 2, 3), 1);
    GrxCloseGrid(grid, 0);
    return cells;
  }

  TempDir dir_;
};

TEST_F(CodeChoice, WholeNumbersComeBackExactlyWhereTheFormatHoldsThem) {
  struct Case {
    const char* name;
    std::vector<float> values;
    uint32_t width;
    uint32_t reason;
  };
  const std::vector<Case> cases = {
      {"a DEM's heights", {-500, 0, 1, 2, 3000, kNull}, 2, QX_CODES_WHOLE_EXACT},
      {"a span of exactly 65534", {0, 65534, 1, 65533, 32767, 2}, 2, QX_CODES_WHOLE_EXACT},
      {"one value", {7, 7, kNull, 7, 7, 7}, 2, QX_CODES_WHOLE_EXACT},
      {"even numbers beyond 2^24",
       {16777216, 16777218, 16842750, 16800000, kNull, 16777300},
       2,
       QX_CODES_WHOLE_EXACT},
      {"a span of 65535", {0, 65535, 1, 65534, 32768, 3}, 4, QX_CODES_WHOLE_EXACT},
      {"all of int16", {-32768, 32767, -1, 0, 1, 12345}, 4, QX_CODES_WHOLE_EXACT},
      {"millions", {-2000000, 0, 1, 7, 3000000, 2999999}, 4, QX_CODES_WHOLE_EXACT},
      {"steps of 1024 near 1e10",
       {1e10f, 1e10f + 1024, 1e10f, 1e10f + 1024, kNull, 1e10f},
       4,
       QX_CODES_WHOLE_EXACT},
      {"one value too large for steps",
       {5e36f, 5e36f, 5e36f, kNull, 5e36f, 5e36f},
       2,
       QX_CODES_WHOLE_EXACT},
      {"whole numbers too far apart", {-3e9f, 0, 1, 3e9f, 5, 6}, 4, QX_CODES_WHOLE_WIDE},
      {"fractions", {0.5f, 1.25f, 3, 4, 5, 6}, 2, QX_CODES_FRACTIONS},
      {"only nulls", {kNull, kNull, kNull, kNull, kNull, kNull}, 2, QX_CODES_NO_VALUES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QxValueSummary summary{};
    QxSummariseValues(&summary, c.values.data(), 3);  // in two pieces, as rows arrive
    QxSummariseValues(&summary, c.values.data() + 3, 3);
    QxCodeChoice choice;
    QxChooseCodes(&summary, &choice);
    EXPECT_EQ(choice.codeWidth, c.width);
    EXPECT_EQ(choice.reason, c.reason);
    uint32_t bytesPerCell = 0;
    std::vector<float> cells = ReadBack(Make(c.values, choice), &bytesPerCell);
    EXPECT_EQ(bytesPerCell, c.width);
    if (c.reason != QX_CODES_WHOLE_EXACT) continue;
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i], c.values[i]) << "cell " << i;
    // 2-byte ranges are 65534 steps of a power of two, the narrowest that holds the values, so
    // the range stays within twice the values' span (a DEM's ramp is not stretched over 65534).
    if (choice.codeWidth == 2 && choice.rangeGiven != 0) {
      const double range = static_cast<double>(choice.zMax) - choice.zMin;
      int exponent = 0;
      EXPECT_EQ(std::frexp(range / 65534.0, &exponent), 0.5);
      float largest = choice.zMin;
      for (float v : c.values) largest = v != kNull && v > largest ? v : largest;
      const double span = static_cast<double>(largest) - choice.zMin;
      EXPECT_GE(range, span);
      if (range > 65534.0 / 65536.0) {
        EXPECT_LT(range / 2, span);
      }
    }
  }
}

// Nulls and NaN are no values; an empty summary is "no values".
TEST_F(CodeChoice, SummaryCountsOnlyValues) {
  const float values[] = {kNull, NAN, -INFINITY, -1e37f, 4, -2};
  QxValueSummary summary{};
  QxSummariseValues(&summary, values, 6);
  EXPECT_EQ(summary.count, 2u);
  EXPECT_EQ(summary.minimum, -2.0f);
  EXPECT_EQ(summary.maximum, 4.0f);
  EXPECT_EQ(summary.fractional, 0);
  QxValueSummary empty{};
  QxCodeChoice choice;
  QxChooseCodes(&empty, &choice);
  EXPECT_EQ(choice.reason, QX_CODES_NO_VALUES);
  EXPECT_EQ(choice.rangeGiven, 0);
}

// A given range that misses a value is not used: the value would become a null cell.
TEST_F(CodeChoice, FinishingScansWhenTheGivenRangeMissesAValue) {
  const std::vector<float> values = {0, 1, 2, 3, 4, 100000};
  const QxCodeChoice narrow{2, QX_CODES_WHOLE_EXACT, 1, 0.0f, 65534.0f};
  uint32_t bytesPerCell = 0;
  std::vector<float> cells = ReadBack(Make(values, narrow), &bytesPerCell);
  EXPECT_EQ(cells[5], 100000.0f);  // the top of the scanned range: its last code
  EXPECT_EQ(cells[0], 0.0f);
}

TEST_F(CodeChoice, ApplyingRefusesWhatCannotMakeTheGrid) {
  QxCodeChoice choice{2, QX_CODES_WHOLE_EXACT, 1, 0.0f, 65534.0f};
  EXPECT_EQ(QxApplyCodeChoice(nullptr, &choice), 0);
  EXPECT_EQ(QxGetLastError(), GRX_DIRECT_VALUE(GRX_ERR_BAD_HANDLE));

  QxGridSpec spec{};
  spec.columns = 2;
  spec.rows = 2;
  spec.xMax = 1;
  spec.yMax = 1;
  spec.codeWidth = 2;
  OpenGrid* grid = QxCreateGrid(dir_.PathOf("refused.grd").c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  const QxCodeChoice refused[] = {{3, QX_CODES_WHOLE_EXACT, 0, 0.0f, 0.0f},
                                  {2, QX_CODES_WHOLE_EXACT, 1, 5.0f, 5.0f},
                                  {4, QX_CODES_WHOLE_EXACT, 1, 0.0f, INFINITY}};
  for (const QxCodeChoice& c : refused) {
    EXPECT_EQ(QxApplyCodeChoice(grid, &c), 0);
    EXPECT_EQ(QxGetLastError(), GRX_DIRECT_VALUE(GRX_ERR_CANNOT_SAVE));
  }
  EXPECT_EQ(QxApplyCodeChoice(grid, nullptr), 0);
  EXPECT_EQ(QxCloseCreatedGrid(grid), 1);
}

}  // namespace
