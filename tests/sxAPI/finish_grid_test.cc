// Finishing grids whose values were written unquantised.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "status_values.h"
#include "fault_points.h"
#include "grid_fixture.h"
#include "store_test.h"
#include "sxAPI/vector_forms.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

using fixture::Bytes;
using fixture::Get;
using fixture::TempDir;

// Takes grids whose cells are still raw floats through GrxFinishGrid, plus one classified grid,
// and checks the bytes left on disk, the flags in memory and the last-error status. Unquantised
// writes such a file, opens it and marks the open grid as unfinished; a test then finishes it,
// releases it and reads the file back through Codes16Of, Codes32Of or ReadBack. Discard clears the
// unfinished mark before it closes, or the close would finish the grid again. Other cases compare
// the loop forms, exceed size limits and fail platform calls one at a time.
constexpr float kNull = GRX_NULL_VALUE;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// An unquantised continuous grid on disk, opened and marked the way grid-creating code
// marks it.
struct Unquantised {
  std::string path;
  // The open grid holds a bare pointer into this string, so the struct must stay where it was
  // built, neither copied nor moved, until the grid is released.
  std::string table;
  // Null when the open failed. The struct has no destructor to close it: a grid neither closed nor
  // discarded trips the check in TearDown.
  OpenGrid* grid = nullptr;

  // Writes four bytes of float per cell under a header that describes codes, then corrects the
  // opened grid's marks by hand. The header's z range of 0 to 100 is a placeholder that the finish
  // replaces with the range of the values.
  Unquantised(const TempDir& dir, const std::string& name, uint16_t columns, uint16_t rows,
              const std::vector<float>& values, uint8_t dataType = 0, const Bytes& plane = {},
              uint32_t createOptions = 0) {
    fixture::Header h = fixture::ContinuousHeader(columns, rows, dataType);
    if (!plane.empty()) h.HeaderFlags(GRX_HEADER_FLAG_PLANE);
    path = dir.Write(name + ".grd", fixture::GridBytes(h, fixture::Floats(values), plane));
    table = dir.PathOf(name + ".tab");
    grid = GrxOpenGrid(path.c_str());
    // A constructor cannot use gtest's fatal ASSERT macros, so a failed open is recorded here and
    // the marking below is skipped.
    EXPECT_NE(grid, nullptr);
    if (grid == nullptr) return;
    grid->tablePath = table.data();
    grid->state = GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
    grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
    if (!plane.empty()) grid->continuous->flags |= GRX_INFO_FLAG_PLANE;
    grid->createOptions = createOptions;
  }

  Bytes File() const { return fixture::ReadWholeFile(path); }
  // Releases the grid without finishing it again.
  void Discard() {
    // Lets a test discard a grid it has already closed: a pointer the registry no longer knows is
    // not dereferenced here.
    if (GrxFindGrid(grid) == nullptr) return;
    grid->state &= ~GRX_STATE_UNQUANTISED;
    GrxCloseGrid(grid, 0);
  }
};

// Cells start right behind the 1024-byte header. The caller must know that the file holds at least
// 1024 + 2 * count bytes.
std::vector<uint16_t> Codes16Of(const Bytes& file, size_t count) {
  std::vector<uint16_t> codes(count);
  std::memcpy(codes.data(), file.data() + 1024, 2 * count);
  return codes;
}

std::vector<uint32_t> Codes32Of(const Bytes& file, size_t count) {
  std::vector<uint32_t> codes(count);
  std::memcpy(codes.data(), file.data() + 1024, 4 * count);
  return codes;
}

// Opens the file afresh, so the values are decoded from what is on disk and not from what the
// finished grid has in memory. The 123 fill makes cells that the read leaves unwritten stand out.
std::vector<float> ReadBack(const std::string& path, uint16_t columns, uint16_t rows) {
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  EXPECT_NE(grid, nullptr);
  std::vector<float> values(size_t{columns} * rows, 123.0f);
  if (grid == nullptr) return values;
  EXPECT_EQ(GrxReadCells(grid, values.data(), 0, 0, columns, rows, columns), 1);
  GrxCloseGrid(grid, 0);
  return values;
}

class FinishGrid : public fixture::StoreTest {
 protected:
  // Destroyed after TearDown has closed any remaining grids, so the folder is removed once their
  // files are released.
  TempDir dir_;
};

// The range 0 to 10 gives a scale of 65534 / 10 = 6553.4, and a value becomes (value - zMin) *
// scale + 1.5, cut to an integer: 0 gives 1, 5 gives 32768.5 and so 32768, 10 gives 65535. Code 0
// is kept for nulls.
TEST_F(FinishGrid, ZeroFiveTenAndANullFinishedThroughClose) {
  Unquantised u(dir_, "dem", 2, 2, {0.0f, 5.0f, 10.0f, kNull});
  OpenGrid* grid = u.grid;
  ASSERT_EQ(GrxFinishGrid(grid), 1);
  EXPECT_EQ(double{grid->continuous->zMin}, 0.0);
  EXPECT_EQ(double{grid->continuous->zMax}, 10.0);
  EXPECT_NE(grid->continuous->flags & GRX_INFO_FLAG_QUANTISED, 0u);
  EXPECT_EQ(grid->state & (GRX_STATE_UNQUANTISED | GRX_STATE_READABLE), 0u);
  EXPECT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)));  // the close releases it
  ASSERT_EQ(GrxCloseGrid(grid, 1), 1);

  Bytes file = u.File();
  // Header, four two-byte codes and the trailer make 1036 bytes, fewer than the 1040 the floats
  // took, so the finish also has to cut the file.
  ASSERT_EQ(file.size(), 1024u + 8 + 4);
  EXPECT_EQ(Codes16Of(file, 4), (std::vector<uint16_t>{1, 32768, 65535, 0}));
  EXPECT_EQ(Get<uint32_t>(file, 1032), 0u);  // trailer
  // Both z pairs of the header receive the new range, the checked one (45, 49) and the decoding
  // one (53, 57).
  EXPECT_EQ(Get<float>(file, 45), 0.0f);
  EXPECT_EQ(Get<float>(file, 49), 10.0f);
  EXPECT_EQ(Get<float>(file, 53), 0.0f);
  EXPECT_EQ(Get<float>(file, 57), 10.0f);
  EXPECT_TRUE(std::filesystem::exists(u.table));

  std::vector<float> values = ReadBack(u.path, 2, 2);
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_EQ(values[1], 5.0f);
  EXPECT_EQ(values[2], 10.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(values[3]), 0xFD70BDC2u);
}

// Without a valid value the range falls back to 0 to 1; with equal values every valid cell gets
// code 1. In the null-limit case the range is about 9.9e36, against which 0, 1 and 2 are lost in
// rounding, so all three get 65535. In the narrow case 65534 / 1e-38 is about 6.5e42, which would
// be infinite as a float.
TEST_F(FinishGrid, RangesAndNulls) {
  struct Case {
    const char* what;
    std::vector<float> values;
    std::vector<uint16_t> codes;
    float zMin, zMax;
  } cases[] = {
      {"all valid values equal", {7, 7, kNull, 7, 7, 7}, {1, 1, 0, 1, 1, 1}, 7, 7},
      {"nulls only", {kNull, -1e37f, -3e38f, kNaN, kNull, kNull}, {0, 0, 0, 0, 0, 0}, 0, 1},
      {"null limit, just above it, not a number",
       {-1e37f, -9.9e36f, 0, 1, kNaN, 2},
       {0, 1, 65535, 65535, 0, 65535},
       -9.9e36f,
       2},
      {"infinities are held as nulls",
       {1, kInf, 3, kNull, 2, -kInf},
       {1, 0, 65535, 0, 32768, 0},
       1,
       3},
      {"range too narrow for a single-precision scale",
       {0, 1e-38f, kNull, 1e-38f, 0, 0},
       {1, 65535, 0, 65535, 1, 1},
       0,
       1e-38f},
      {"negative range", {-100, -50, 0, kNull, -75, -100}, {1, 32768, 65535, 0, 16385, 1}, -100, 0},
  };
  for (const Case& c : cases) {
    Unquantised u(dir_, "case", 3, 2, c.values);
    ASSERT_EQ(GrxFinishGrid(u.grid), 1) << c.what;
    EXPECT_EQ(double{u.grid->continuous->zMin}, c.zMin) << c.what;
    EXPECT_EQ(double{u.grid->continuous->zMax}, c.zMax) << c.what;
    // The next case writes the same file name again, so this grid is released first.
    u.Discard();
    Bytes file = u.File();
    ASSERT_EQ(file.size(), 1040u) << c.what;
    EXPECT_EQ(Codes16Of(file, 6), c.codes) << c.what;
    if (std::string(c.what) == "all valid values equal") {
      std::vector<float> values = ReadBack(u.path, 3, 2);
      EXPECT_EQ(values[0], 7.0f);
      EXPECT_EQ(values[2], kNull);
    }
  }
}

// Floats near 1.43e9 lie 128 apart, so 4294967294 / 3 = 1431655764.67 becomes 1431655808. Three
// times that is 4294967424, past the largest 32-bit value; 1.5 times it, plus 1.5, gives code
// 2147483713.
TEST_F(FinishGrid, FourByteLevelsKeepTheTopCode) {
  // The scale 4294967294 / 3 rounds up in single precision, which carries the top value's
  // code past 4294967295; it stays there instead of wrapping round to the bottom.
  Unquantised u(dir_, "wide", 3, 2, {0, 3, kNull, 1.5f, 0, 3}, 1, {}, 0x40000000);
  ASSERT_EQ(GrxFinishGrid(u.grid), 1);
  u.Discard();
  Bytes file = u.File();
  // The codes are as wide as the floats they replace, so the file grows only by the trailer.
  ASSERT_EQ(file.size(), 1024u + 24 + 4);
  std::vector<uint32_t> codes = Codes32Of(file, 6);
  EXPECT_EQ(codes[0], 1u);
  EXPECT_EQ(codes[1], 4294967295u);
  EXPECT_EQ(codes[2], 0u);
  EXPECT_EQ(codes[3], static_cast<uint32_t>(1.5 * double(float(4294967294.0 / 3)) + 1.5));
  std::vector<float> values = ReadBack(u.path, 3, 2);
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_NEAR(values[1], 3.0f, 1e-6);
  EXPECT_NEAR(values[3], 1.5f, 1e-6);
}

// The plane, one byte per cell, first stands behind the floats at 1024 + 24 = 1048. Two-byte codes
// end at 1036, so it has to move down to there; four-byte codes end at 1048 and it keeps its
// place. The trailer comes last in each case.
TEST_F(FinishGrid, PlaneFollowsTheCodes) {
  const Bytes plane = {11, 12, 13, 14, 15, 16};
  struct Case {
    uint8_t dataType;
    bool withPlane;
    size_t size;
  } cases[] = {{0, false, 1040}, {0, true, 1046}, {1, true, 1024 + 24 + 6 + 4}};
  for (const Case& c : cases) {
    Unquantised u(dir_, "plane", 3, 2, {1, 2, 3, 4, 5, 6}, c.dataType,
                  c.withPlane ? plane : Bytes{}, c.dataType == 1 ? 0x40000000 : 0);
    ASSERT_EQ(GrxFinishGrid(u.grid), 1);
    u.Discard();
    Bytes file = u.File();
    ASSERT_EQ(file.size(), c.size);
    size_t codesEnd = 1024 + 6 * (c.dataType == 1 ? 4 : 2);
    if (c.withPlane) {
      EXPECT_EQ(Bytes(file.begin() + codesEnd, file.begin() + codesEnd + 6), plane);
    }
    EXPECT_EQ(Get<uint32_t>(file, file.size() - 4), 0u);
    std::vector<float> values = ReadBack(u.path, 3, 2);
    EXPECT_NEAR(values[5], 6.0f, 1e-3);
  }
}

// The vectorised loops (taken while exceptions are masked) and the faithful ones (taken
// when any is unmasked) give the same file, bit for bit, including the sign of a zero
// minimum, which the file-order scan takes from the first zero. The larger grid is
// quantised in several pieces.
class FinishLoops : public FinishGrid,
                    public ::testing::WithParamInterface<std::pair<uint16_t, uint16_t>> {};

// The random values lie between -500 and 0, which leaves zero as the largest valid value, so the
// sign kept by the scan shows in zMax. Nulls, NaNs and infinities are scattered among them, so
// that skipped cells stand next to valid ones.
TEST_P(FinishLoops, VectorisedAndFaithfulLoopsAgree) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-500.0f, 0.0f);
  std::uniform_int_distribution<int> pick(0, 19);
  const auto [columns, rows] = GetParam();
  std::vector<float> values(size_t{columns} * rows);
  for (float& v : values) {
    int p = pick(random);
    v = p == 0 ? kNull : p == 1 ? kNaN : p == 2 ? 0.0f : p == 3 ? kInf : value(random);
  }
  // The first zero in file order is -0.0; +0.0 follows it many times.
  values[1000] = -0.0f;
  // Earlier zeros become -1, so that index 1000 really holds the first zero. Even the smaller grid
  // has 257 * 131 = 33667 cells, well past that index.
  for (size_t i = 0; i < 1000; ++i)
    if (values[i] == 0.0f) values[i] = -1.0f;

  for (uint8_t dataType : {0, 1}) {
    uint32_t options = dataType == 1 ? 0x40000000u : 0u;
    // Three files with the same bytes, one for each loop form, so a difference after the finish
    // comes from the loops.
    Unquantised fast(dir_, "fast", columns, rows, values, dataType, {}, options);
    Unquantised faithful(dir_, "faithful", columns, rows, values, dataType, {}, options);
    Unquantised baseline(dir_, "baseline", columns, rows, values, dataType, {}, options);
    ASSERT_EQ(GrxFinishGrid(fast.grid), 1);
    bool limited = grx::vector_forms::LimitToBaseline(true);
    ASSERT_EQ(GrxFinishGrid(baseline.grid), 1);
    grx::vector_forms::LimitToBaseline(limited);
    // Unmasking one exception is enough to select the faithful loops. The finish must still
    // succeed with divide-by-zero unmasked.
    uint32_t previous = platform::UnmaskFloatExceptions(platform::kFloatDivideByZero);
    // The result is checked only after the masks are restored, because a failing ASSERT returns at
    // once and would leave the exception unmasked.
    int32_t done = GrxFinishGrid(faithful.grid);
    platform::RestoreFloatExceptions(previous);
    ASSERT_EQ(done, 1);
    // An ordinary comparison treats -0.0 and 0.0 as equal, so the bits are compared.
    EXPECT_EQ(std::bit_cast<uint64_t>(fast.grid->continuous->zMax), std::bit_cast<uint64_t>(-0.0));
    EXPECT_EQ(std::bit_cast<uint64_t>(faithful.grid->continuous->zMax),
              std::bit_cast<uint64_t>(-0.0));
    fast.Discard();
    faithful.Discard();
    baseline.Discard();
    EXPECT_EQ(fast.File(), faithful.File()) << int{dataType};
    EXPECT_EQ(fast.File(), baseline.File()) << int{dataType};
  }
}
// Both cell counts, 33667 and 2246203, are odd, so a loop that takes several cells at a time is
// left with a remainder.
INSTANTIATE_TEST_SUITE_P(Sizes, FinishLoops,
                         ::testing::Values(std::pair<uint16_t, uint16_t>{257, 131},
                                           std::pair<uint16_t, uint16_t>{1601, 1403}));

// A 32-bit process cannot map a view of about 2 GB: finishing a 20000 x 20000 grid there
// stops with 268 after the raster table file, and the grid file keeps its header (it may
// have grown to the mapping's size). The file is sparse, so the test costs no disk space.
TEST_F(FinishGrid, ViewTooLargeForTheProcessIs268) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "a 64-bit process can map the view";
  const uint16_t side = 20000;
  // 400 million cells take 1.6 GB as floats and 2.0 GB at the five bytes a cell of the mapping.
  const uint64_t cells = uint64_t{side} * side;
  fixture::Header h = fixture::ContinuousHeader(side, side);
  std::string path = dir_.Write("huge.grd", h.bytes);
  std::filesystem::resize_file(path, 1024 + 4 * cells);
  std::string table = dir_.PathOf("huge.tab");
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(grid, nullptr);
  // Marked by hand, because Unquantised would need all the cells in memory to write the file.
  grid->tablePath = table.data();
  grid->state = GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
  grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;

  // Cleared so that the status read below cannot be left over from an earlier call.
  platform::SetLastError(0);
  EXPECT_EQ(GrxFinishGrid(grid), 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(GRX_ERR_MAP_FILE));
  EXPECT_TRUE(std::filesystem::exists(table));
  grid->state &= ~GRX_STATE_UNQUANTISED;
  GrxCloseGrid(grid, 0);

  Bytes header(1024);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(header.data()), 1024);
  in.close();
  EXPECT_EQ(header, h.bytes);
  uint64_t size = std::filesystem::file_size(path);
  EXPECT_TRUE(size == 1024 + 4 * cells || size == 1024 + 5 * cells) << size;
  std::filesystem::remove(path);
}

// The fault comes back as an ordinary failure, and the grid stays marked unquantised. 0x7FA00000
// has every exponent bit set, a nonzero fraction and a clear quiet bit, which makes it signalling.
TEST_F(FinishGrid, FloatingPointFaultEndsWith479) {
  // A signalling not-a-number raises the invalid-operation fault once it is unmasked.
  float signalling = std::bit_cast<float>(0x7FA00000u);
  Unquantised u(dir_, "fault", 3, 2, {1, 2, signalling, 4, 5, 6});
  int handles = platform::OpenHandleCount();
  uint32_t previous = platform::UnmaskFloatExceptions(platform::kFloatInvalid);
  int32_t done = GrxFinishGrid(u.grid);
  platform::RestoreFloatExceptions(previous);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(479));
  EXPECT_EQ(u.grid->continuous->flags & GRX_INFO_FLAG_QUANTISED, 0u);
  EXPECT_NE(u.grid->state & GRX_STATE_UNQUANTISED, 0u);
  EXPECT_EQ(platform::OpenHandleCount(), handles + 1);  // the grid's file; no mapping left
  u.Discard();
}

// Class 2 with its 300-character label is taken out of the open grid, so the new table is shorter
// than the one on disk. Nothing of the old tail may remain behind the trailer. The cells are
// unchanged: code 2 stays although its class is gone.
TEST_F(FinishGrid, ClassifiedGridLosesItsLongerOldTable) {
  fixture::Header h = fixture::ClassifiedHeader(2, 2);
  Bytes cells = fixture::Codes16({1, 2, 0, 3});
  Bytes tail =
      fixture::ClassTableBytes({{1, "one"}, {2, std::string(300, 'x')}, {3, "three"}}, false);
  tail.insert(tail.end(), 50, 0xEE);  // whatever followed the old table
  std::string path = dir_.Write("classes.grc", fixture::GridBytes(h, cells, tail));
  std::string table = dir_.PathOf("classes.tab");
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(grid, nullptr);
  // Entries are indexed by class code. The label is freed first because it is reached through the
  // entry, and both go back through the platform layer, whose live blocks TearDown counts.
  ClassEntry* two = grid->classes->entries[2];
  platform::FreeMemory(two->label);
  platform::FreeMemory(two);
  grid->classes->entries[2] = nullptr;
  grid->classes->count = 2;
  grid->tablePath = table.data();
  grid->state = GRX_STATE_UNQUANTISED;

  ASSERT_EQ(GrxFinishGrid(grid), 1);
  EXPECT_NE(grid->state & GRX_STATE_WRITING, 0u);
  grid->state &= ~GRX_STATE_UNQUANTISED;  // a classified grid keeps it: do not finish twice
  GrxCloseGrid(grid, 0);
  Bytes expected =
      fixture::GridBytes(h, cells, fixture::ClassTableBytes({{1, "one"}, {3, "three"}}, false));
  expected.insert(expected.end(), {0, 0, 0, 0});
  EXPECT_EQ(fixture::ReadWholeFile(path), expected);
  EXPECT_NE(fixture::ReadWholeFile(table).size(), 0u);
}

// The raster table is written first: when its file cannot be created, the grid file has not been
// opened yet.
TEST_F(FinishGrid, RasterTableFailureLeavesTheGridUntouched) {
  Unquantised u(dir_, "dem", 2, 2, {1, 2, 3, 4});
  std::string missing = dir_.PathOf("no-such-folder/dem.tab");
  u.grid->tablePath = missing.data();
  Bytes before = u.File();
  EXPECT_EQ(GrxFinishGrid(u.grid), 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(258));
  EXPECT_FALSE(platform::IsOpen(platform::StoredHandle(u.grid->file)));
  EXPECT_EQ(u.File(), before);
  u.Discard();
}

// The info flag says that the codes are in place while the state still asks for a finish. The
// table is written, then the finish ends with 262, the status that failed writes also give.
TEST_F(FinishGrid, QuantisedGridWithoutAFileFailsAfterTheTable) {
  Unquantised u(dir_, "done", 2, 2, {1, 2, 3, 4});
  u.grid->continuous->flags |= GRX_INFO_FLAG_QUANTISED;
  EXPECT_EQ(GrxFinishGrid(u.grid), 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(262));
  EXPECT_TRUE(std::filesystem::exists(u.table));
  u.Discard();
}

// A zeroed structure that was never opened is not in the registry and is refused; for null only
// the result is checked.
TEST_F(FinishGrid, UnregisteredHandle) {
  OpenGrid stranger{};
  EXPECT_EQ(GrxFinishGrid(&stranger), 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(267));
  EXPECT_EQ(GrxFinishGrid(nullptr), 0);
}

TEST_F(FinishGrid, MappingThatWouldReachFourGiB) {
  // 30000 x 30000 two-byte cells open (1.8 GB, sparse), but the unquantised mapping of five
  // bytes a cell would pass 4 GiB.
  fixture::Header h = fixture::ContinuousHeader(30000, 30000);
  std::string path = dir_.Write("huge.grd", h.bytes);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Writing the last byte alone gives the file its full length; the cells before it read as
    // zero.
    file.seekp(1024 + 2ll * 30000 * 30000 - 1);
    file.put('\0');
  }
  std::string table = dir_.PathOf("huge.tab");
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(grid, nullptr);
  grid->tablePath = table.data();
  grid->state = GRX_STATE_UNQUANTISED;
  grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
  // 30000 * 30000 * 5 = 4500000000 is above 4294967296. The unchanged file size checked below
  // shows that the refusal comes before the file is grown.
  EXPECT_EQ(GrxFinishGrid(grid), 0);
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(268));
  EXPECT_EQ(std::filesystem::file_size(path), 1024 + 2ull * 30000 * 30000);
  grid->state = 0;
  GrxCloseGrid(grid, 0);
}

// Every failing call of the finisher ends it with the status of its step, releases the
// mapping, and leaves the file as far as it got.
TEST_F(FinishGrid, InjectedFaultsAtEveryCall) {
  const std::vector<float> values = {1, 2, 3, kNull, 5, 6};
  const Bytes plane = {1, 2, 3, 4, 5, 6};
  // The range 1 to 6 gives a scale of 65534 / 5 = 13106.8: 2 gives 13108.3 and so 13108, 5 gives
  // 52428.7 and so 52428.
  const std::vector<uint16_t> codes = {1, 13108, 26215, 0, 52428, 65535};

  // How many writes the raster table takes: failures among them leave the grid untouched.
  uint64_t tableWrites;
  {
    Unquantised probe(dir_, "probe", 3, 2, values, 0, plane);
    uint64_t before = platform::CallCount(platform::Call::kWrite);
    ASSERT_EQ(GrxWriteRasterTable(probe.grid), 0u);
    tableWrites = platform::CallCount(platform::Call::kWrite) - before;
    probe.Discard();
  }

  struct Kind {
    platform::Call call;
    uint32_t status;
  } kinds[] = {{platform::Call::kOpen, 258},    {platform::Call::kWrite, 262},
               {platform::Call::kSeek, 262},    {platform::Call::kSetEnd, 262},
               {platform::Call::kFlush, 262},   {platform::Call::kCreateMapping, 268},
               {platform::Call::kMapView, 268}, {platform::Call::kFlushView, 262},
               {platform::Call::kUnmap, 262},   {platform::Call::kCloseMapping, 262}};
  for (const Kind& kind : kinds) {
    uint64_t calls;
    {
      // A run without faults counts the calls of this kind. The count is taken right after the
      // finish, so that reading the file and closing the grid add nothing to it.
      Unquantised clean(dir_, "clean", 3, 2, values, 0, plane);
      uint64_t before = platform::CallCount(kind.call);
      ASSERT_EQ(GrxFinishGrid(clean.grid), 1);
      calls = platform::CallCount(kind.call) - before;
      ASSERT_EQ(Codes16Of(clean.File(), 6), codes);
      clean.Discard();
    }
    ASSERT_GE(calls, 1u) << platform::CallName(kind.call);
    // Shared by the three lambdas: the last one builds it, the first finishes it and the second
    // releases it. Building with emplace constructs it in place, which keeps the grid's pointer
    // into the table string valid.
    std::optional<Unquantised> u;
    Bytes before;
    int handles = 0;
    uint32_t nth = 0;
    // The last error is captured together with the result, before clearing the fault or running
    // the checks could change it.
    struct Finished {
      int32_t result;
      uint32_t value;
    };
    uint32_t failed = fixture::ForEachFailingCall(
        kind.call,
        [&] {
          int32_t result = GrxFinishGrid(u->grid);
          return Finished{result, platform::GetLastError()};
        },
        [&](const Finished& finished, bool faulted) {
          if (!faulted) {
            EXPECT_EQ(finished.result, 1);
            u->Discard();
            EXPECT_EQ(Codes16Of(u->File(), 6), codes);
            return;
          }
          EXPECT_EQ(finished.result, 0);
          EXPECT_EQ(finished.value, fixture::Framed(kind.status));
          // Only the grid's own file may still be open: the mapping is gone.
          EXPECT_LE(platform::OpenHandleCount(), handles + 1);

          // Opens, mapping calls and the raster table's writes fail before the codes are made; the
          // other kinds, and writes numbered above tableWrites, fail after that.
          bool beforeQuantising = kind.status == 258 || kind.status == 268 ||
                                  (kind.call == platform::Call::kWrite && nth <= tableWrites);
          bool quantised = (u->grid->continuous->flags & GRX_INFO_FLAG_QUANTISED) != 0;
          EXPECT_EQ(quantised, !beforeQuantising);
          u->Discard();
          Bytes after = u->File();
          // Failures with 268 are left out of both branches, because the grid file may already
          // have grown to the mapping's size.
          if (kind.status == 258 || (kind.call == platform::Call::kWrite && nth <= tableWrites)) {
            EXPECT_EQ(after, before);  // nothing touched before the grid file is opened
          } else if (!beforeQuantising) {
            ASSERT_GE(after.size(), 1024u + 12);
            EXPECT_EQ(Codes16Of(after, 6), codes);  // codes in place
          }
        },
        [&] {
          // Runs before each fault is armed, so nth equals the number of the call about to fail,
          // and the platform calls that build the fixture are neither counted nor failed.
          ++nth;
          u.emplace(dir_, "faulty", 3, 2, values, 0, plane);
          before = u->File();
          handles = platform::OpenHandleCount();
        });
    // Equality shows that each call a clean finish makes has been the failing one once.
    EXPECT_EQ(failed, calls);
  }
}

}  // namespace
