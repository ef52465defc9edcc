// Reading and decoding blocks of cells.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "fault_points.h"
#include "grx_test.h"
#include "sxAPI/vector_forms.h"
#include "sxAPI/decode.h"

namespace {

using fixture::Bytes;
using fixture::Header;
using grxtest::Framed;

constexpr uint32_t kNullBits = 0xFD70BDC2u;
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

class ReadCellsTest : public grxtest::GridTest {
 protected:
  OpenGrid* Open(const std::string& name, const Bytes& bytes) {
    OpenGrid* grid = GrxOpenGrid(Write(name, bytes).c_str());
    EXPECT_NE(nullptr, grid);
    return grid;
  }
  OpenGrid* Continuous16(uint16_t columns, uint16_t rows, const std::vector<uint16_t>& codes,
                         float zMin, float zMax) {
    return Open("c16.grd",
                fixture::GridBytes(fixture::ContinuousHeader(columns, rows).Z(zMin, zMax),
                                   fixture::Codes16(codes)));
  }
  OpenGrid* Continuous32(uint16_t columns, uint16_t rows, const std::vector<uint32_t>& codes,
                         float zMin, float zMax) {
    return Open("c32.grd",
                fixture::GridBytes(fixture::ContinuousHeader(columns, rows, 1).Z(zMin, zMax),
                                   fixture::Codes32(codes)));
  }
  // The whole grid as bit patterns of the decoded values.
  std::vector<uint32_t> ReadAll(OpenGrid* grid) {
    std::vector<uint32_t> out(size_t{grid->columns} * grid->rows, kSentinel);
    EXPECT_EQ(1, GrxReadCells(grid, out.data(), 0, 0, +grid->columns, grid->rows, grid->columns));
    return out;
  }
};

// The decoding formula, evaluated independently of the library's loops.
uint32_t Expected(uint32_t code, float zMin, float zMax, double divisor) {
  if (code == 0) return kNullBits;
  float step = static_cast<float>((double{zMax} - double{zMin}) / divisor);
  return Bits(static_cast<float>(double(code - 1) * double{step} + double{zMin}));
}

TEST_F(ReadCellsTest, TwoByteCodesAtKnownPointsOfTheRange) {
  OpenGrid* unit = Continuous16(2, 2, {1, 2, 65535, 0}, 0, 65534);
  ASSERT_NE(nullptr, unit);
  float values[4];
  ASSERT_EQ(1, GrxReadCells(unit, values, 0, 0, 2, 2, 2));
  EXPECT_EQ(0.0f, values[0]);
  EXPECT_EQ(1.0f, values[1]);
  EXPECT_EQ(65534.0f, values[2]);
  EXPECT_EQ(kNullBits, Bits(values[3]));
  EXPECT_EQ(kNullBits, Bits(GRX_NULL_VALUE));
  GrxCloseGrid(unit, 0);

  OpenGrid* symmetric = Continuous16(2, 2, {1, 65535, 32768, 0}, -100, 100);
  ASSERT_NE(nullptr, symmetric);
  ASSERT_EQ(1, GrxReadCells(symmetric, values, 0, 0, 2, 2, 2));
  float step = static_cast<float>(200.0 / 65534.0);
  EXPECT_EQ(-100.0f, values[0]);
  EXPECT_EQ(static_cast<float>(65534.0 * step - 100.0), values[1]);
  EXPECT_NEAR(100.0, values[1], 1e-4);
  EXPECT_EQ(static_cast<float>(32767.0 * step - 100.0), values[2]);
  GrxCloseGrid(symmetric, 0);
}

TEST_F(ReadCellsTest, FourByteCodesAtKnownPointsOfTheRange) {
  OpenGrid* grid = Continuous32(2, 2, {1, 4294967295u, 0, 2147483648u}, -3.25f, 1000.5f);
  ASSERT_NE(nullptr, grid);
  float values[4];
  ASSERT_EQ(1, GrxReadCells(grid, values, 0, 0, 2, 2, 2));
  EXPECT_EQ(-3.25f, values[0]);
  float step = static_cast<float>((1000.5 + 3.25) / 4294967296.0);
  EXPECT_EQ(static_cast<float>(4294967294.0 * step - 3.25), values[1]);
  EXPECT_LE(values[1], 1000.5f) << "just below the top of the range";
  EXPECT_GT(values[1], 1000.0f);
  EXPECT_EQ(kNullBits, Bits(values[2]));
  EXPECT_EQ(Expected(2147483648u, -3.25f, 1000.5f, 4294967296.0), Bits(values[3]));
  GrxCloseGrid(grid, 0);
}

// Every 2-byte code, and a spread of 4-byte codes, through both decoding paths: the fast
// loops (exceptions masked) and the faithful ones (an exception unmasked that decoding
// never raises), against the formula and against each other, bit for bit.
TEST_F(ReadCellsTest, FastAndFaithfulDecodingAgreeWithTheFormula) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<uint16_t>(i * 40503u);  // a permutation
  std::mt19937 random(7);
  std::vector<uint32_t> wide(250 * 203);
  for (uint32_t& k : wide) k = random() % 8 == 0 ? 0 : static_cast<uint32_t>(random());
  wide[0] = 1;
  wide[1] = 4294967295u;
  struct Range {
    float zMin, zMax;
  } const ranges[] = {{0, 65534}, {-100, 100}, {-1e-3f, 3.7e5f}, {1234.567f, 1234.568f}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.zMax);
    OpenGrid* narrow = Continuous16(256, 256, all, r.zMin, r.zMax);
    OpenGrid* broad = Continuous32(250, 203, wide, r.zMin, r.zMax);
    ASSERT_NE(nullptr, narrow);
    ASSERT_NE(nullptr, broad);
    std::vector<uint32_t> fast16 = ReadAll(narrow);
    std::vector<uint32_t> fast32 = ReadAll(broad);
    bool limited = grx::vector_forms::LimitToBaseline(true);
    std::vector<uint32_t> baseline16 = ReadAll(narrow);
    std::vector<uint32_t> baseline32 = ReadAll(broad);
    grx::vector_forms::LimitToBaseline(limited);
    uint32_t before = platform::UnmaskFloatExceptions(platform::kFloatDivideByZero);
    std::vector<uint32_t> faithful16 = ReadAll(narrow);
    std::vector<uint32_t> faithful32 = ReadAll(broad);
    platform::RestoreFloatExceptions(before);
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(Expected(all[i], r.zMin, r.zMax, 65534.0), fast16[i]) << "code " << all[i];
      ASSERT_EQ(fast16[i], faithful16[i]) << "code " << all[i];
      ASSERT_EQ(fast16[i], baseline16[i]) << "code " << all[i];
    }
    for (size_t i = 0; i < wide.size(); ++i) {
      ASSERT_EQ(Expected(wide[i], r.zMin, r.zMax, 4294967296.0), fast32[i]) << "code " << wide[i];
      ASSERT_EQ(fast32[i], faithful32[i]) << "code " << wide[i];
      ASSERT_EQ(fast32[i], baseline32[i]) << "code " << wide[i];
    }
    GrxCloseGrid(narrow, 0);
    GrxCloseGrid(broad, 0);
  }
}

// Nulls written as a value of the caller's in the decoding itself: on every path (the
// fastest vector form, the baseline, the faithful loops), for 2- and 4-byte codes, in blocks
// small and larger than any cache (streaming stores), the cells are those of the plain
// decoding with every null (code 0, and a value at or below the null limit, as a range
// reaching below it gives) replaced. A range starting at 0.25 steps takes the fused form.
TEST_F(ReadCellsTest, NullsAsTheCallersValueAreThePlainDecodingWithNullsReplaced) {
  const uint32_t nanBits = Bits(std::numeric_limits<float>::quiet_NaN());
  std::mt19937 random(11);
  struct Range {
    float zMin, zMax;
  } const ranges[] = {{-3, 16380.5f}, {-100, 100}, {-3e37f, 3e37f}};
  struct Shape {
    uint16_t columns, rows;
  } const shapes[] = {{257, 3}, {2051, 2050}};
  for (const Range& r : ranges) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << r.zMin << " " << shape.columns);
      std::vector<uint16_t> codes16(size_t{shape.columns} * shape.rows);
      std::vector<uint32_t> codes32(codes16.size());
      for (size_t i = 0; i < codes16.size(); ++i) {
        codes16[i] = static_cast<uint16_t>(i % 7 == 0 ? 0 : random());
        codes32[i] = i % 5 == 0 ? 0 : static_cast<uint32_t>(random());
      }
      for (bool wide : {false, true}) {
        OpenGrid* grid = wide ? Continuous32(shape.columns, shape.rows, codes32, r.zMin, r.zMax)
                              : Continuous16(shape.columns, shape.rows, codes16, r.zMin, r.zMax);
        ASSERT_NE(nullptr, grid);
        std::vector<uint32_t> expected = ReadAll(grid);
        size_t replaced = 0;
        for (uint32_t& bits : expected) {
          if (std::bit_cast<float>(bits) <= GRX_NULL_LIMIT) {
            bits = nanBits;
            ++replaced;
          }
        }
        ASSERT_GT(replaced, 0u);
        for (int path = 0; path < 3; ++path) {
          bool limited = grx::vector_forms::LimitToBaseline(path == 1);
          uint32_t before =
              path == 2 ? platform::UnmaskFloatExceptions(platform::kFloatDivideByZero) : 0;
          std::vector<uint32_t> got(expected.size(), kSentinel);
          EXPECT_EQ(1, QxReadCellsNullsAs(grid, got.data(), 0, 0, shape.columns, shape.rows,
                                          shape.columns, std::bit_cast<float>(nanBits)));
          if (path == 2) platform::RestoreFloatExceptions(before);
          grx::vector_forms::LimitToBaseline(limited);
          for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(expected[i], got[i]) << "path " << path << " wide " << wide << " cell " << i;
        }
        GrxCloseGrid(grid, 0);
      }
    }
  }
}

// 2-byte codes of one row through the fast loops, as bit patterns, against the formula: in
// place, or from codes `apart` (at an address no wider boundary than a code's, as in a view of
// the file). The row starts
// `offset` elements into its buffer; the elements around it stay untouched.
void ExpectRowDecodesByTheFormula(float step, float zMin, const std::vector<uint16_t>& codes,
                                  grx::decode::Stores stores = grx::decode::Stores::kCached,
                                  size_t offset = 0, bool apart = false) {
  std::vector<uint32_t> buffer(codes.size() + offset + 1, kSentinel);
  uint32_t* row = buffer.data() + offset;
  std::vector<uint32_t> elsewhere(codes.size() / 2 + 1);
  void* from = apart ? static_cast<void*>(reinterpret_cast<uint16_t*>(elsewhere.data()) + 1)
                     : static_cast<void*>(row);
  std::memcpy(from, codes.data(), 2 * codes.size());
  grx::decode::Codes16(grx::decode::Path::kVector, from, row, static_cast<uint32_t>(codes.size()),
                       step, zMin, stores);
  for (size_t j = 0; j < codes.size(); ++j) {
    uint32_t k = codes[j];
    uint32_t expected =
        k == 0 ? kNullBits : Bits(static_cast<float>(double(k - 1) * double{step} + double{zMin}));
    ASSERT_EQ(expected, row[j]) << "code " << k << " step " << step << " zMin " << zMin;
  }
  for (size_t j = 0; j < offset; ++j) ASSERT_EQ(kSentinel, buffer[j]) << "before the row";
  ASSERT_EQ(kSentinel, buffer.back()) << "after the row";
}

// Streaming stores (taken for very large blocks) need aligned blocks: rows of every length at
// every alignment of their start decode the same, in place and from codes apart, in every
// vector form: the baseline, AVX2,
// and the fused form (taken where every sum is exact, as with step 0.25 and zMin -3; the
// second step is one whose sums round).
TEST(DecodeCodes16, StreamingStoresAtEveryAlignmentAndLength) {
  const float roundingStep = std::bit_cast<float>(0x307C0FC1u);
  for (bool baseline : {false, true}) {
    bool before = grx::vector_forms::LimitToBaseline(baseline);
    for (float step : {0.25f, roundingStep}) {
      for (size_t offset = 0; offset < 8; ++offset) {
        for (uint32_t count : {1u, 15u, 16u, 17u, 23u, 24u, 31u, 40u, 67u, 1000u, 8001u}) {
          std::vector<uint16_t> codes(count);
          for (uint32_t j = 0; j < count; ++j)
            codes[j] = static_cast<uint16_t>(j % 11 == 0 ? 0 : j * 97);
          for (bool apart : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "baseline " << baseline << " step " << step << " offset " << offset
                         << " count " << count << " apart " << apart);
            ExpectRowDecodesByTheFormula(step, -3.0f, codes, grx::decode::Stores::kStreaming,
                                         offset, apart);
          }
        }
      }
    }
    grx::vector_forms::LimitToBaseline(before);
  }
}

// Where the double sum of a code rounds, the fast loops keep the double arithmetic. With this
// step and zMin 1, code 66's exact sum lies just above the midpoint between 1 and the next
// single, and its double sum lands on that midpoint: the double arithmetic gives 1, one
// rounding of the exact sum would give the single above.
TEST(DecodeCodes16, KeepsTheDoubleArithmeticWhereItsSumsRound) {
  const float step = std::bit_cast<float>(0x307C0FC1u);
  ASSERT_GT(65.0 * double{step}, 0x1p-24);              // exact: 16 by 24 bits
  ASSERT_EQ(65.0 * double{step} + 1.0, 1.0 + 0x1p-24);  // the double sum is the midpoint
  std::vector<uint16_t> codes(4096);
  for (size_t j = 0; j < codes.size(); ++j) codes[j] = static_cast<uint16_t>(j);
  ExpectRowDecodesByTheFormula(step, 1.0f, codes);
}

// Every code under ranges of many magnitudes, near zero and far from it, wide and narrow.
TEST(DecodeCodes16, EveryCodeUnderRangesOfManyMagnitudes) {
  std::vector<uint16_t> codes(65536);
  for (uint32_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i * 40503u);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-24, 24);
  std::uniform_int_distribution<int> below(0, 40);
  for (int n = 0; n < 48; ++n) {
    int e = exponent(random);
    float zMin = std::ldexp(mantissa(random), e) * (n % 2 == 0 ? 1.0f : -1.0f);
    float range = std::ldexp(mantissa(random), e + 8 - below(random));
    float zMax = zMin + range;
    float step = static_cast<float>((double{zMax} - double{zMin}) / 65534.0);
    ExpectRowDecodesByTheFormula(step, zMin, codes);
  }
}

// A block larger than any cache (decoded with streaming stores), with a stride.
TEST_F(ReadCellsTest, VeryLargeBlockDecodesByTheFormula) {
  const uint16_t columns = 2051, rows = 2050;
  std::vector<uint16_t> codes(size_t{columns} * rows);
  for (size_t i = 0; i < codes.size(); ++i)
    codes[i] = static_cast<uint16_t>(i % 13 == 0 ? 0 : i * 7);
  OpenGrid* grid = Continuous16(columns, rows, codes, -10, 2500);
  ASSERT_NE(nullptr, grid);
  const uint32_t stride = columns + 1;
  std::vector<uint32_t> out(size_t{stride} * rows, kSentinel);
  ASSERT_EQ(1, GrxReadCells(grid, out.data(), 0, 0, columns, rows, stride));
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < columns; ++c)
      ASSERT_EQ(Expected(codes[r * columns + c], -10, 2500, 65534.0), out[r * stride + c])
          << r << " " << c;
    ASSERT_EQ(kSentinel, out[r * stride + columns]) << "between rows";
  }
  GrxCloseGrid(grid, 0);
}

TEST_F(ReadCellsTest, PartialRowsDecodeInPlaceAtEveryWidth) {
  // Blocks of every width from 1 to 70 at an offset column, packed and with a stride.
  std::vector<uint16_t> codes(80 * 3);
  for (size_t i = 0; i < codes.size(); ++i)
    codes[i] = static_cast<uint16_t>(i % 7 == 0 ? 0 : 1 + i * 211);
  OpenGrid* grid = Continuous16(80, 3, codes, -5, 5);
  ASSERT_NE(nullptr, grid);
  for (uint16_t width = 1; width <= 70; ++width) {
    for (uint32_t stride : {uint32_t{width}, width + 3u}) {
      std::vector<uint32_t> out(2 * stride + width + 4, kSentinel);
      ASSERT_EQ(1, GrxReadCells(grid, out.data(), 1, 9, width, 2, stride));
      for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < stride; ++j) {
          uint32_t got = out[i * stride + j];
          if (j < width)
            ASSERT_EQ(Expected(codes[(1 + i) * 80 + 9 + j], -5, 5, 65534.0), got)
                << width << " " << j;
          else
            ASSERT_EQ(kSentinel, got) << "between rows";
        }
      }
      ASSERT_EQ(kSentinel, out[2 * stride]) << "after the block";
    }
  }
  GrxCloseGrid(grid, 0);
}

TEST_F(ReadCellsTest, ClassOrderNumbers) {
  // Classes 3, 7 and 12 in that order; codes 0, 3, 5, 7, 12 and 13 read as their order, in
  // two rows read as such and in four (from the view of the file, where there is one).
  std::vector<fixture::ClassRecord> records = {{3, "a"}, {7, "b"}, {12, "c"}};
  const std::vector<uint16_t> codes = {0, 3, 5, 7, 12, 13, 13, 12, 7, 5, 3, 0};
  const uint16_t expected[] = {0, 1, 0, 2, 3, 0, 0, 3, 2, 0, 1, 0};
  for (uint8_t dataType : {0, 2, 16, 18}) {
    SCOPED_TRACE(int{dataType});
    Bytes cells = fixture::BytesPerCell(dataType) == 1
                      ? fixture::Codes8(std::vector<uint8_t>(codes.begin(), codes.end()))
                      : fixture::Codes16(codes);
    OpenGrid* grid =
        Open("c.grc", fixture::GridBytes(fixture::ClassifiedHeader(3, 4, dataType), cells,
                                         fixture::ClassTableBytes(records, dataType & 0x10)));
    ASSERT_NE(nullptr, grid);
    uint16_t out[12];
    ASSERT_EQ(1, GrxReadCells(grid, out, 0, 0, 3, 2, 3));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], out[i]) << "code " << codes[i];
    ASSERT_EQ(1, GrxReadCells(grid, out, 0, 0, 3, 4, 3));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(expected[i], out[i]) << "code " << codes[i];
    // A wider stride and one column.
    uint16_t column[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(1, GrxReadCells(grid, column, 0, 2, 1, 2, 3));
    EXPECT_EQ(0, column[0]);
    EXPECT_EQ(9, column[1]);
    EXPECT_EQ(9, column[2]);
    EXPECT_EQ(0, column[3]);
    EXPECT_EQ(9, column[4]);
    GrxCloseGrid(grid, 0);
  }
}

// A large block of a grid with few classes maps its codes through a table of orders; a
// single row takes the per-code path. Both give the same orders, for 1-byte and 2-byte
// cells, codes without a class and codes above the last one included.
TEST_F(ReadCellsTest, LargeBlocksMapOrdersLikeSingleRows) {
  std::vector<fixture::ClassRecord> records;
  for (uint16_t code = 2; code <= 248; code += 3) records.push_back({code, "c"});
  const uint16_t side = 64;
  std::mt19937 random(3);
  for (uint8_t dataType : {0, 2}) {
    SCOPED_TRACE(int{dataType});
    std::vector<uint16_t> codes(size_t{side} * side);
    for (uint16_t& k : codes) k = static_cast<uint16_t>(random() % 256);
    Bytes cells = dataType == 2 ? fixture::Codes8(std::vector<uint8_t>(codes.begin(), codes.end()))
                                : fixture::Codes16(codes);
    OpenGrid* grid =
        Open("big.grc", fixture::GridBytes(fixture::ClassifiedHeader(side, side, dataType), cells,
                                           fixture::ClassTableBytes(records, false)));
    ASSERT_NE(nullptr, grid);
    std::vector<uint16_t> block(codes.size());
    ASSERT_EQ(1, GrxReadCells(grid, block.data(), 0, 0, side, side, side));
    std::vector<uint16_t> row(side);
    for (uint16_t r = 0; r < side; ++r) {
      ASSERT_EQ(1, GrxReadCells(grid, row.data(), r, 0, side, 1, side));
      for (uint16_t c = 0; c < side; ++c)
        ASSERT_EQ(row[c], block[size_t{r} * side + c]) << r << "," << c;
    }
    for (size_t i = 0; i < codes.size(); ++i) {
      uint16_t k = codes[i];
      uint16_t order =
          k >= 2 && k <= 248 && (k - 2) % 3 == 0 ? static_cast<uint16_t>((k - 2) / 3 + 1) : 0;
      ASSERT_EQ(order, block[i]) << "code " << k;
    }
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(ReadCellsTest, BlockBoundsAndStrides) {
  OpenGrid* grid = Continuous16(3, 2, {1, 2, 3, 4, 5, 6}, 0, 65534);
  ASSERT_NE(nullptr, grid);
  struct Block {
    const char* name;
    uint16_t firstRow, firstColumn, columnCount, rowCount;
    uint32_t stride;
    bool ok;
  } const blocks[] = {
      {"last cell", 1, 2, 1, 1, 1, true},
      {"empty at the far row", 2, 0, 3, 0, 3, true},
      {"empty at the far column", 0, 3, 0, 2, 0, true},
      {"whole grid packed", 0, 0, 3, 2, 3, true},
      {"one row too many", 1, 0, 3, 2, 3, false},
      {"start beyond the rows", 3, 0, 1, 0, 1, false},
      {"one column too many", 0, 1, 3, 1, 3, false},
      {"start beyond the columns", 0, 4, 0, 1, 0, false},
      {"stride below the width", 0, 0, 3, 2, 2, false},
      {"rows that wrap in 16 bits", 1, 0, 1, 65535, 1, false},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    std::vector<uint32_t> out(8, kSentinel);
    platform::SetLastError(0);
    int32_t result = GrxReadCells(grid, out.data(), b.firstRow, b.firstColumn, b.columnCount,
                                  b.rowCount, b.stride);
    EXPECT_EQ(b.ok ? 1 : 0, result);
    if (!b.ok) {
      EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
      for (uint32_t v : out) EXPECT_EQ(kSentinel, v) << "untouched";
    }
  }
  float last = 0;
  ASSERT_EQ(1, GrxReadCells(grid, &last, 1, 2, 1, 1, 1));
  EXPECT_EQ(5.0f, last);
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  GrxCloseGrid(grid, 0);

  OpenGrid stranger{};
  platform::SetLastError(0);
  EXPECT_EQ(0, GrxReadCells(&stranger, &last, 0, 0, 1, 1, 1));
  EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
  EXPECT_EQ(0, GrxReadCells(grid, &last, 0, 0, 1, 1, 1)) << "closed";
}

TEST_F(ReadCellsTest, HandleOwnership) {
  OpenGrid* grid = Continuous16(2, 2, {1, 2, 3, 4}, 0, 65534);
  ASSERT_NE(nullptr, grid);
  float values[4];
  const int withGrid = platform::OpenHandleCount();
  // No handle: the call reads through the file the open kept, or opens one, clears the
  // writing bit, and closes it again.
  grid->state = GRX_STATE_WRITING;
  ASSERT_EQ(1, GrxReadCells(grid, values, 0, 0, 2, 2, 2));
  const float first = values[0];
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  EXPECT_EQ(0u, +grid->state);
  EXPECT_EQ(withGrid, platform::OpenHandleCount());
  // A handle of the caller's is used and left open; a null handle counts as none.
  platform::Handle own = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                            platform::Disposition::kOpenExisting);
  grid->file = own;
  ASSERT_EQ(1, GrxReadCells(grid, values, 1, 0, 2, 1, 2));
  EXPECT_EQ(own, +grid->file);
  EXPECT_EQ(2.0f, values[0]);
  platform::CloseFile(own);
  grid->file = nullptr;
  ASSERT_EQ(1, GrxReadCells(grid, values, 0, 0, 2, 1, 2));
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  // The file deleted meanwhile: the kept file still reads it; without one, 258, nothing
  // written, still no handle.
  ASSERT_TRUE(platform::DeleteFile(grid->path));
  std::fill(values, values + 4, 7.0f);
  platform::SetLastError(0);
  if (platform::KeepsFilesOpen()) {
    EXPECT_EQ(1, GrxReadCells(grid, values, 0, 0, 2, 2, 2));
    EXPECT_EQ(first, values[0]);
  } else {
    EXPECT_EQ(0, GrxReadCells(grid, values, 0, 0, 2, 2, 2));
    EXPECT_EQ(Framed(GRX_ERR_OPEN_FILE), platform::GetLastError());
    for (float v : values) EXPECT_EQ(7.0f, v);
  }
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  GrxCloseGrid(grid, 0);
}

// A file that shrank after it was opened: a row the read gets only part of, or nothing of,
// fails with the read status whether the call reads through the file the open kept or the
// grid's handle; rows still wholly in the file read as before. A call that opens the path
// again finds the file changed and reads nothing.
TEST_F(ReadCellsTest, ReadAfterTheFileShrankFails) {
  std::vector<uint16_t> codes(4 * 3);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(1 + i);
  OpenGrid* grid = Continuous16(4, 3, codes, 0, 65534);
  ASSERT_NE(nullptr, grid);
  // Cut in the middle of the last row: row 2 keeps one of its four cells.
  ASSERT_TRUE(fixture::ShrinkFile(grid->path, 1024 + 2 * (4 * 2) + 2));
  platform::Handle own = platform::OpenFile(grid->path, platform::kAccessRead,
                                            platform::kShareRead | platform::kShareWrite,
                                            platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(own));
  for (platform::Handle file : {platform::kInvalidHandle, own}) {
    SCOPED_TRACE(file == own ? "the grid's handle" : "without a handle of the grid's");
    grid->file = file;
    if (file != own && !platform::KeepsFilesOpen()) {
      float cell = 7.0f;
      EXPECT_EQ(0, GrxReadCells(grid, &cell, 0, 0, 1, 1, 1));
      EXPECT_EQ(Framed(GRX_ERR_FILE_CHANGED), platform::GetLastError());
      EXPECT_EQ(7.0f, cell);
      continue;
    }
    struct Case {
      uint16_t firstRow, firstColumn, columnCount, rowCount;
    } const failing[] = {{0, 0, 4, 3}, {2, 0, 4, 1}, {2, 1, 1, 1}, {1, 2, 2, 2}};
    for (const Case& c : failing) {
      std::vector<float> out(12, 7.0f);
      platform::SetLastError(0);
      EXPECT_EQ(0, GrxReadCells(grid, out.data(), c.firstRow, c.firstColumn, c.columnCount,
                                c.rowCount, 4))
          << c.firstRow << "," << c.firstColumn;
      EXPECT_EQ(Framed(GRX_ERR_READ), platform::GetLastError());
      EXPECT_EQ(file, +grid->file);
    }
    float cells[8];
    ASSERT_EQ(1, GrxReadCells(grid, cells, 0, 0, 4, 2, 4));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<float>(i), cells[i]) << i;
    ASSERT_EQ(1, GrxReadCells(grid, cells, 2, 0, 1, 1, 1)) << "the cell that is left";
    EXPECT_EQ(8.0f, cells[0]);
  }
  // Cut to the header: nothing of any row is there.
  ASSERT_TRUE(fixture::ShrinkFile(grid->path, 1024));
  float cell = 7.0f;
  EXPECT_EQ(0, GrxReadCells(grid, &cell, 0, 0, 1, 1, 1));
  EXPECT_EQ(Framed(GRX_ERR_READ), platform::GetLastError());
  grid->file = platform::kInvalidHandle;
  platform::CloseFile(own);
  GrxCloseGrid(grid, 0);
}

// Blocks of parts of four or more rows are copied out of views of the file. Every such block,
// also one whose rows need more than one view (a row of 65535 two-byte codes is 128 KiB), gives
// the cells the whole-grid read gives (whole rows are read, not mapped), and leaves the rest of
// each output row alone; a view that cannot be had leaves the rows to their reads.
TEST_F(ReadCellsTest, PartialRowsFromViewsMatchTheWholeRead) {
  constexpr uint16_t kColumns = 65535, kRows = 40;
  std::vector<uint16_t> codes(size_t{kColumns} * kRows);
  std::mt19937 random(7);
  for (uint16_t& code : codes) code = static_cast<uint16_t>(random());
  OpenGrid* grid = Continuous16(kColumns, kRows, codes, -100, 900);
  ASSERT_NE(nullptr, grid);
  const std::vector<uint32_t> whole = ReadAll(grid);
  struct Case {
    uint16_t firstRow, firstColumn, columnCount, rowCount;
  } const cases[] = {{0, 0, 1, 4}, {3, 100, 512, 37}, {0, 65534, 1, 40}, {1, 1, 65534, 39}};
  auto read = [&](const Case& c) {
    const uint32_t stride = c.columnCount + 2u;
    std::vector<uint32_t> out(size_t{stride} * c.rowCount, kSentinel);
    EXPECT_EQ(1, GrxReadCells(grid, out.data(), c.firstRow, c.firstColumn, c.columnCount,
                              c.rowCount, stride));
    return out;
  };
  auto matches = [&](const Case& c, const std::vector<uint32_t>& out) {
    const uint32_t stride = c.columnCount + 2u;
    for (uint32_t i = 0; i < c.rowCount; ++i) {
      const uint32_t* row = out.data() + size_t{i} * stride;
      const uint32_t* expected = whole.data() + size_t{c.firstRow + i} * kColumns + c.firstColumn;
      if (std::memcmp(row, expected, size_t{c.columnCount} * 4) != 0) return false;
      if (row[c.columnCount] != kSentinel || row[c.columnCount + 1] != kSentinel) return false;
    }
    return true;
  };
  for (const Case& c : cases)
    EXPECT_TRUE(matches(c, read(c))) << c.firstRow << "," << c.firstColumn << " " << c.rowCount;
  fixture::ForEachFailingCall(
      platform::Call::kMapRead, [&] { return read(cases[1]); },
      [&](const std::vector<uint32_t>& out, bool) { EXPECT_TRUE(matches(cases[1], out)); });
  GrxCloseGrid(grid, 0);
  // From a grid's first read on, where the grid keeps a view of its file: every map failed in
  // turn, the one of the kept view among them.
  const std::string path =
      Write("views.grd", fixture::GridBytes(fixture::ContinuousHeader(kColumns, kRows).Z(-100, 900),
                                            fixture::Codes16(codes)));
  fixture::ForEachFailingCall(
      platform::Call::kMapRead,
      [&] {
        grid = GrxOpenGrid(path.c_str());
        std::vector<uint32_t> out = grid != nullptr ? read(cases[1]) : std::vector<uint32_t>{};
        GrxCloseGrid(grid, 0);
        return out;
      },
      [&](const std::vector<uint32_t>& out, bool) { EXPECT_TRUE(matches(cases[1], out)); });
}

// A grid reads blocks out of a view of the file its open checked only through handles of that
// file: a handle the host opened on the path after another file was put there reads that
// file's cells, in parts of rows and in whole rows.
TEST_F(ReadCellsTest, ViewOfTheCheckedFileOnlyForHandlesOfIt) {
  constexpr uint16_t kColumns = 300, kRows = 20;
  std::vector<uint16_t> first(size_t{kColumns} * kRows), second(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<uint16_t>(1 + i % 1000);
    second[i] = static_cast<uint16_t>(2000 + i % 777);
  }
  OpenGrid* grid = Continuous16(kColumns, kRows, first, 0, 65534);
  ASSERT_NE(nullptr, grid);
  const std::vector<uint32_t> whole = ReadAll(grid);  // through the kept file
  for (size_t i = 0; i < whole.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(static_cast<float>(first[i] - 1)), whole[i]) << i;
  const std::string other =
      Write("other.grd", fixture::GridBytes(fixture::ContinuousHeader(kColumns, kRows).Z(0, 65534),
                                            fixture::Codes16(second)));
  ASSERT_TRUE(platform::MoveFileReplacing(other.c_str(), grid->path));
  platform::Handle host =
      platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(host));
  grid->file = host;
  for (uint16_t columnCount : {uint16_t{40}, kColumns}) {
    const uint16_t firstColumn = columnCount == kColumns ? 0 : 7;
    std::vector<float> out(size_t{columnCount} * 12);
    ASSERT_EQ(1, GrxReadCells(grid, out.data(), 5, firstColumn, columnCount, 12, columnCount));
    for (uint32_t i = 0; i < 12; ++i)
      for (uint32_t j = 0; j < columnCount; ++j)
        ASSERT_EQ(static_cast<float>(second[(5 + i) * size_t{kColumns} + firstColumn + j] - 1),
                  out[i * size_t{columnCount} + j])
            << columnCount << ": " << i << "," << j;
  }
  grid->file = platform::kInvalidHandle;
  platform::CloseFile(host);
  GrxCloseGrid(grid, 0);
}

// A file cut short under blocks read from views. Between reads: a block reaching past the new
// end (a cut inside a row, not at a page boundary) fails with the read status, a block before
// it reads as before. During reads (another thread cuts it, where the system lets a mapped
// file shrink): every read gives the right cells or fails with the read status, never a crash
// or invented cells, and every read after the cut fails.
TEST_F(ReadCellsTest, FileCutShortUnderViews) {
  constexpr uint16_t kColumns = 2000, kRows = 2000;
  std::vector<uint16_t> codes(size_t{kColumns} * kRows);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(1 + i % 65000);
  OpenGrid* grid = Continuous16(kColumns, kRows, codes, 0, 65534);
  ASSERT_NE(nullptr, grid);
  // Read through a handle of the grid's: a call that opens the path itself would find the file
  // changed, not cut short.
  platform::Handle own = platform::OpenFile(grid->path, platform::kAccessRead,
                                            platform::kShareRead | platform::kShareWrite,
                                            platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(own));
  grid->file = own;
  const uint64_t rowBytes = kColumns * 2;
  std::vector<float> cells(512 * 300);
  auto readBlock = [&](uint16_t firstRow) {
    return GrxReadCells(grid, cells.data(), firstRow, 100, 512, 300, 512);
  };
  auto right = [&](uint16_t firstRow) {
    for (uint32_t i = 0; i < 300; ++i)
      for (uint32_t j = 0; j < 512; ++j)
        if (cells[i * 512 + j] !=
            static_cast<float>(codes[(firstRow + i) * size_t{kColumns} + 100 + j] - 1))
          return false;
    return true;
  };
  ASSERT_TRUE(fixture::ShrinkFile(grid->path, 1024 + 1900 * rowBytes + 301));
  EXPECT_EQ(0, readBlock(1650));
  EXPECT_EQ(Framed(GRX_ERR_READ), platform::GetLastError());
  ASSERT_EQ(1, readBlock(1600));
  EXPECT_TRUE(right(1600));

  std::atomic<bool> cutting{false}, cut{false};
  std::atomic<int> reads{0};
  int wrongCells = 0, otherFailures = 0, failedBefore = 0, readAfterCut = 0, readsAfterCut = 0;
  std::thread reader([&] {
    while (readsAfterCut < 20) {
      const bool afterCut = cut.load();
      platform::SetLastError(0);
      if (readBlock(1400) == 1) {
        if (!right(1400)) ++wrongCells;
        if (afterCut) ++readAfterCut;
      } else if (platform::GetLastError() != Framed(GRX_ERR_READ)) {
        ++otherFailures;
      } else if (!cutting.load()) {
        ++failedBefore;
      }
      if (afterCut) ++readsAfterCut;
      reads.fetch_add(1);
    }
  });
  while (reads.load() < 10) std::this_thread::yield();
  cutting.store(true);
  bool shrank = false;
  for (int attempt = 0; attempt < 100000 && !shrank; ++attempt)
    shrank = fixture::ShrinkFile(grid->path, 1024 + 1500 * rowBytes + 7);
  cut.store(true);
  reader.join();
  EXPECT_TRUE(shrank);
  EXPECT_EQ(0, wrongCells);
  EXPECT_EQ(0, otherFailures);
  EXPECT_EQ(0, failedBefore);
  EXPECT_EQ(0, readAfterCut);
  grid->file = platform::kInvalidHandle;
  platform::CloseFile(own);
  GrxCloseGrid(grid, 0);
}

TEST_F(ReadCellsTest, BlankBlockWhileValuesAreBeingWritten) {
  OpenGrid* continuous = Continuous16(3, 2, {1, 2, 3, 4, 5, 6}, 0, 65534);
  OpenGrid* classified =
      Open("c.grc",
           fixture::GridBytes(fixture::ClassifiedHeader(3, 2), fixture::Codes16({3, 3, 3, 3, 3, 3}),
                              fixture::ClassTableBytes({{3, "x"}}, false)));
  ASSERT_NE(nullptr, continuous);
  ASSERT_NE(nullptr, classified);
  for (OpenGrid* grid : {continuous, classified}) {
    ASSERT_TRUE(platform::DeleteFile(grid->path));
    grid->state = GRX_STATE_UNQUANTISED;
  }
  std::vector<uint32_t> out(6, kSentinel);
  ASSERT_EQ(1, GrxReadCells(continuous, out.data(), 0, 1, 2, 2, 3));
  const uint32_t nulls[] = {kNullBits, kNullBits, kSentinel, kNullBits, kNullBits, kSentinel};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nulls[i], out[i]) << i;

  std::vector<uint16_t> classes(6, 0xBEEF);
  ASSERT_EQ(1, GrxReadCells(classified, classes.data(), 0, 0, 2, 2, 3));
  const uint16_t zeros[] = {0, 0, 0xBEEF, 0, 0, 0xBEEF};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(zeros[i], classes[i]) << i;

  EXPECT_EQ(0, GrxReadCells(continuous, out.data(), 0, 0, 4, 1, 4)) << "outside the grid";
  EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
  // Both state bits set: the file is read again, and its path is gone: the kept file
  // still reads it, a reopen by path fails.
  continuous->state = GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
  if (platform::KeepsFilesOpen()) {
    EXPECT_EQ(1, GrxReadCells(continuous, out.data(), 0, 0, 1, 1, 1));
  } else {
    EXPECT_EQ(0, GrxReadCells(continuous, out.data(), 0, 0, 1, 1, 1));
    EXPECT_EQ(Framed(GRX_ERR_OPEN_FILE), platform::GetLastError());
  }
  GrxCloseGrid(continuous, 0);
  GrxCloseGrid(classified, 0);
}

TEST_F(ReadCellsTest, UnquantisedValuesAsStored) {
  // A 2-byte grid whose cells are being written as f32 values: four bytes per cell, as stored.
  const std::vector<float> stored = {1.5f, -2e37f, -7.0e30f, 3.0f};
  Bytes file = fixture::GridBytes(fixture::ContinuousHeader(2, 2), fixture::Floats(stored));
  OpenGrid* grid = Open("u.grd", file);
  ASSERT_NE(nullptr, grid);
  grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
  grid->state = GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
  float values[4];
  ASSERT_EQ(1, GrxReadCells(grid, values, 0, 0, 2, 2, 2));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Bits(stored[i]), Bits(values[i]));
  grid->state = 0;  // nothing left to finish
  GrxCloseGrid(grid, 0);
}

TEST_F(ReadCellsTest, ReadsAllocateNothing) {
  OpenGrid* grid = Continuous16(4, 4, std::vector<uint16_t>(16, 9), 0, 1);
  ASSERT_NE(nullptr, grid);
  float values[16];
  uint64_t allocations = platform::CallCount(platform::Call::kAlloc);
  ASSERT_EQ(1, GrxReadCells(grid, values, 0, 0, 4, 4, 4));
  EXPECT_EQ(allocations, platform::CallCount(platform::Call::kAlloc));
  GrxCloseGrid(grid, 0);
}

// Failures of the platform calls: the call's own handle is always closed again, earlier
// rows hold the raw codes, later rows are untouched. A block of part of each row reads each
// row with a positional read of its own; a block of whole rows (here 3 of them) reads them
// all with one. The read never positions a handle: a failing seek cannot touch it.
TEST_F(ReadCellsTest, InjectedFaults) {
  constexpr uint16_t kColumns = 5;
  std::vector<uint16_t> codes(kColumns * 3);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(100 + i);
  OpenGrid* grid = Continuous16(kColumns, 3, codes, 0, 65534);
  ASSERT_NE(nullptr, grid);
  const int withGrid = platform::OpenHandleCount();
  struct Case {
    platform::Call call;
    uint32_t nth;
    uint16_t columns;     // of the block, from column 0
    uint32_t status;      // 0: the call succeeds, the fault does not fire
    uint32_t failingRow;  // rows before it hold raw codes
  } const cases[] = {
      {platform::Call::kOpen, 1, 4, GRX_ERR_OPEN_FILE, 0},
      {platform::Call::kRead, 1, 4, GRX_ERR_READ, 0},
      {platform::Call::kRead, 2, 4, GRX_ERR_READ, 1},
      {platform::Call::kRead, 3, 4, GRX_ERR_READ, 2},
      {platform::Call::kOpen, 1, kColumns, GRX_ERR_OPEN_FILE, 0},
      {platform::Call::kRead, 1, kColumns, GRX_ERR_READ, 0},
      {platform::Call::kRead, 2, kColumns, 0, 3},
  };
  const uint32_t stride = 6;
  for (const Case& c : cases) {
    // Where the open keeps the file, a read opens nothing.
    if (c.call == platform::Call::kOpen && platform::KeepsFilesOpen()) continue;
    SCOPED_TRACE(testing::Message()
                 << platform::CallName(c.call) << " " << c.nth << ", " << c.columns << " columns");
    std::vector<uint32_t> out(3 * stride, kSentinel);
    platform::InjectFault(c.call, c.nth, false);
    platform::SetLastError(0);
    int32_t result = GrxReadCells(grid, out.data(), 0, 0, c.columns, 3, stride);
    uint32_t value = platform::GetLastError();
    platform::ClearFault();
    EXPECT_EQ(c.status != 0 ? 1u : 0u, platform::InjectedFaultCount());
    EXPECT_EQ(c.status != 0 ? 0 : 1, result);
    if (c.status != 0) {
      EXPECT_EQ(Framed(c.status), value);
    }
    EXPECT_EQ(platform::kInvalidHandle, +grid->file);
    EXPECT_EQ(withGrid, platform::OpenHandleCount());
    const uint32_t touched = (c.columns * 2u + 3) / 4;  // elements the raw codes reach
    for (uint32_t row = 0; row < c.failingRow && c.status != 0; ++row) {
      const uint16_t* raw = reinterpret_cast<const uint16_t*>(&out[row * stride]);
      for (uint32_t j = 0; j < c.columns; ++j)
        EXPECT_EQ(codes[row * kColumns + j], raw[j]) << "raw code, row " << row;
      for (uint32_t j = touched; j < stride; ++j) EXPECT_EQ(kSentinel, out[row * stride + j]);
    }
    for (uint32_t row = c.failingRow; row < 3 && c.status != 0; ++row) {
      if (row == c.failingRow && c.call == platform::Call::kRead) continue;  // undefined
      for (uint32_t j = 0; j < stride; ++j)
        EXPECT_EQ(kSentinel, out[row * stride + j]) << "untouched, row " << row;
    }
  }
  uint64_t seeks = platform::CallCount(platform::Call::kSeek);
  std::vector<uint32_t> out(3 * stride, kSentinel);
  platform::InjectFault(platform::Call::kSeek, 1, true);
  EXPECT_EQ(1, GrxReadCells(grid, out.data(), 0, 0, 4, 3, stride));
  EXPECT_EQ(1, GrxReadCells(grid, out.data(), 0, 0, kColumns, 3, stride));
  platform::ClearFault();
  EXPECT_EQ(seeks, platform::CallCount(platform::Call::kSeek));
  GrxCloseGrid(grid, 0);
}

// What the report hook saw.
std::string g_reportText;
uint32_t g_reportStyle = 0;
const char* g_reportCaption = "unset";
int g_reports = 0;
int CaptureReport(platform::Window, const char* text, const char* caption, uint32_t style) {
  g_reportText = text;
  g_reportCaption = caption;
  g_reportStyle = style;
  ++g_reports;
  return platform::kIdOk;
}

// A fault inside the read (here a write beyond a buffer one element too small): the
// completion closes the call's handle and stores the status reached, the report is shown,
// and the same code is raised again as non-continuable for the caller's guard.
TEST_F(ReadCellsTest, ExceptionReport) {
  OpenGrid* grid = Continuous16(8, 2, std::vector<uint16_t>(16, 5), 0, 65534);
  ASSERT_NE(nullptr, grid);
  const int withGrid = platform::OpenHandleCount();
  const size_t usable = 7 * sizeof(float);
  struct Call {
    OpenGrid* grid;
    void* buffer;
    int32_t result;
  } call{grid, platform::AllocFaultingBuffer(usable), -1};
  ASSERT_NE(nullptr, call.buffer);
  platform::MessageBoxHook previous = platform::SetMessageBoxHook(CaptureReport);
  g_reports = 0;
  uint32_t code = 0;
  bool returned = platform::Guarded(
      [&call] { call.result = GrxReadCells(call.grid, call.buffer, 0, 0, 8, 1, 8); },
      [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
  uint32_t value = platform::GetLastError();
  platform::SetMessageBoxHook(previous);
  platform::FreeFaultingBuffer(call.buffer, usable);
  EXPECT_FALSE(returned);
  EXPECT_EQ(-1, call.result);
  EXPECT_EQ(platform::kExceptionAccessViolation, code);
  EXPECT_EQ(1, g_reports);
  EXPECT_EQ("exception code c0000005, line 858, file src\\sxAPI\\ExGrx", g_reportText);
  EXPECT_EQ(nullptr, g_reportCaption);
  EXPECT_EQ(0x10u, g_reportStyle);
  EXPECT_EQ(Framed(GRX_ERR_READ), value);
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  EXPECT_EQ(withGrid, platform::OpenHandleCount());
  // The grid is still usable.
  float cell = 0;
  EXPECT_EQ(1, GrxReadCells(grid, &cell, 1, 7, 1, 1, 1));
  EXPECT_EQ(4.0f, cell);
  GrxCloseGrid(grid, 0);
}

}  // namespace

// Another file put at an open grid's path (as an import puts its output in place): every
// way the library reads the grid again reads the file the open validated, or fails with
// GRX_ERR_FILE_CHANGED; never the new file's codes decoded with the old header.
TEST_F(ReadCellsTest, AnotherFileRenamedOntoTheGridsPath) {
  OpenGrid* grid = Continuous16(2, 2, {1, 2, 3, 4}, 0, 65534);
  ASSERT_NE(nullptr, grid);
  const std::vector<uint32_t> before = ReadAll(grid);
  const Bytes replacement = fixture::GridBytes(fixture::ContinuousHeader(2, 2).Z(0, 65534),
                                               fixture::Codes16({1, 11, 22, 33}));
  ASSERT_TRUE(platform::MoveFileReplacing(Write("new.grd", replacement).c_str(), grid->path));

  std::vector<uint32_t> out(4, kSentinel);
  platform::SetLastError(0);
  if (platform::KeepsFilesOpen()) {
    EXPECT_EQ(1, GrxReadCells(grid, out.data(), 0, 0, 2, 2, 2));
    EXPECT_EQ(before, out);
  } else {
    EXPECT_EQ(0, GrxReadCells(grid, out.data(), 0, 0, 2, 2, 2));
    EXPECT_EQ(Framed(GRX_ERR_FILE_CHANGED), platform::GetLastError());
  }
  // A handle for the grid's reads (the host's open, qgrid's commands), the default ramp and
  // a second grid of the file: of the kept file, or refused.
  uint32_t status = 0;
  platform::Handle h = grx::OpenValidatedFile(grid, platform::kShareRead, &status);
  OpenGrid* again = QxReopenGrid(grid);
  if (platform::KeepsFilesOpen()) {
    ASSERT_TRUE(platform::IsOpen(h));
    uint8_t code[2] = {};
    uint32_t got = 0;
    EXPECT_TRUE(platform::ReadFileAt(h, code, 2, 1024 + 2, &got));
    EXPECT_EQ(2, code[0]) << "the second code of the validated file";
    platform::CloseFile(h);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(before, ReadAll(again));
    GrxCloseGrid(again, 0);
    EXPECT_EQ(1, GrxBuildDefaultRamp(grid, nullptr));
  } else {
    EXPECT_FALSE(platform::IsOpen(h));
    EXPECT_EQ(uint32_t{GRX_ERR_FILE_CHANGED}, status);
    EXPECT_EQ(nullptr, again);
    EXPECT_EQ(Framed(GRX_ERR_FILE_CHANGED), platform::GetLastError());
    EXPECT_EQ(0, GrxBuildDefaultRamp(grid, nullptr));
  }
  // A header save writes nothing into the new file.
  EXPECT_EQ(fixture::Direct(GRX_ERR_FILE_CHANGED), GrxSaveHeader(grid));
  EXPECT_EQ(replacement, fixture::ReadWholeFile(grid->path));
  GrxCloseGrid(grid, 0);
}

// The library's own header save changes the file's stamp; the grid stays readable, and
// handles for its reads can still be opened.
TEST_F(ReadCellsTest, AGridStaysReadableAfterItsHeaderIsSaved) {
  const std::string path = Write("saved.grd", fixture::GridBytes(fixture::ContinuousHeader(2, 2),
                                                                 fixture::Codes16({1, 2, 3, 4})));
  // Written long ago, so that the save surely gives it another time.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type{});
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, grid);
  const std::vector<uint32_t> before = ReadAll(grid);
  ASSERT_EQ(0u, GrxSaveHeader(grid));
  EXPECT_EQ(before, ReadAll(grid));
  uint32_t status = 0;
  platform::Handle h = grx::OpenValidatedFile(grid, platform::kShareRead, &status);
  EXPECT_TRUE(platform::IsOpen(h)) << status;
  if (platform::IsOpen(h)) platform::CloseFile(h);
  GrxCloseGrid(grid, 0);
}
