// The description of an open grid.
#include <cstring>

#include "grx_test.h"

namespace {

using fixture::Bytes;
using grxtest::Framed;

// Checks what GrxGetGridInfo writes into a GridDescription. The tests open a small grid file built
// in memory, change fields of the open grid directly, ask for the description and compare it with
// both the header and those changes. In most calls the record is first filled with a nonzero
// pattern, so a zero found afterwards must have been written by the call. Each test closes the
// grid it opened, the last one before its queries.
class GridInfoTest : public grxtest::GridTest {
 protected:
  // A null grid is only recorded as a failure here, because ASSERT cannot be used in a function
  // that returns a value. Callers therefore assert on the result before they use it.
  OpenGrid* Open(const std::string& name, const Bytes& bytes) {
    OpenGrid* grid = GrxOpenGrid(Write(name, bytes).c_str());
    EXPECT_NE(nullptr, grid);
    return grid;
  }
};

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST_F(GridInfoTest, ContinuousGrid) {
  fixture::Header h = fixture::ContinuousHeader(3, 2);
  // The header builder takes xMin, xMax, yMin, yMax, another order than the description's. On 3
  // columns and 2 rows, 10 / 2 and 5 / 1 both give the cell size 5 expected below.
  h.Extents(0, 10, 100, 105)
      .Z(10, 20)
      .ValueLabel("depth")
      .ValueAttribute(0x7E)
      .Inflections(5)
      .CoordSys("CoordSys Earth Projection 1, 104");
  // Each channel grows at its own rate, so swapped channels show: point 2 is value 12 with red 2,
  // green 4, blue 7.
  for (int i = 0; i < 5; ++i)
    h.Inflection(i, 10.0f + i, uint8_t(i), uint8_t(2 * i), uint8_t(3 * i + 1));
  h.Inflection(5, 99, 9, 9, 9);  // beyond the count
  OpenGrid* grid = Open("c.grd", fixture::GridBytes(h, Bytes(12, 0)));
  ASSERT_NE(nullptr, grid);
  grid->createOptions = 0xFFFFFFFF;  // not described for continuous grids
  grid->coordSys[200] = 'z';         // bytes after the text's zero are copied too

  GridDescription d;
  std::memset(&d, 0xCD, sizeof d);
  ASSERT_EQ(1, GrxGetGridInfo(grid, &d));
  EXPECT_EQ(GRX_KIND_CONTINUOUS, d.kind);
  EXPECT_EQ(3, d.columns);
  EXPECT_EQ(2, d.rows);
  EXPECT_EQ(0.0, d.xMin);
  EXPECT_EQ(100.0, d.yMin) << "extents come xMin, yMin, xMax, yMax";
  EXPECT_EQ(10.0, d.xMax);
  EXPECT_EQ(105.0, d.yMax);
  EXPECT_EQ(5.0, d.cellSize);
  EXPECT_EQ(0, std::memcmp(grid->coordSys, d.coordSys, 256));
  EXPECT_STREQ("depth", d.valueLabel);
  // The label and its zero take 6 of the 32 bytes; the other 26 must be cleared as well.
  EXPECT_TRUE(AllZero(d.valueLabel + 6, 26));
  EXPECT_EQ(0, d.modified);
  EXPECT_EQ(0, d.classCount);
  EXPECT_EQ(0u, d.optionBits);
  EXPECT_EQ(10.0f, d.zMin);
  EXPECT_EQ(20.0f, d.zMax);
  EXPECT_EQ(0x7E, d.valueAttribute);
  ASSERT_EQ(5, d.inflectionCount);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(10.0f + i, d.inflections[i].value);
    EXPECT_EQ(i, d.inflections[i].red);
    EXPECT_EQ(2 * i, d.inflections[i].green);
    EXPECT_EQ(3 * i + 1, d.inflections[i].blue);
  }
  EXPECT_TRUE(AllZero(&d.inflections[5], 60 * sizeof(GridPoint))) << "points 5 to 64";

  // Any nonzero headerDirty is "modified"; values held unquantised have no z range.
  grid->headerDirty = 0x80;
  // With this flag cleared, both z limits become GRX_NULL_VALUE although zMin and zMax are still
  // set.
  grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
  ASSERT_EQ(1, GrxGetGridInfo(grid, &d));
  EXPECT_EQ(1, d.modified);
  EXPECT_EQ(GRX_NULL_VALUE, d.zMin);
  EXPECT_EQ(GRX_NULL_VALUE, d.zMax);
  grid->headerDirty = 0;
  GrxCloseGrid(grid, 0);
}

TEST_F(GridInfoTest, ClassifiedGrid) {
  fixture::Header h = fixture::ClassifiedHeader(2, 2).Extents(0, 4, 0, 4);
  Bytes table = fixture::ClassTableBytes({{1, "a"}, {2, "b"}, {9, "c"}}, false);
  OpenGrid* grid = Open("c.grc", fixture::GridBytes(h, Bytes(8, 0), table));
  ASSERT_NE(nullptr, grid);

  struct Case {
    // Only some bits are described: all bits set come back as 0xCC000000, which is bits 31, 30, 27
    // and 26.
    uint32_t options, bits;
  } const cases[] = {{0xFFFFFFFF, 0xCC000000}, {0x40000000, 0x40000000}, {0x00800000, 0}};
  for (const Case& c : cases) {
    grid->createOptions = c.options;
    GridDescription d;
    std::memset(&d, 0xCD, sizeof d);
    ASSERT_EQ(1, GrxGetGridInfo(grid, &d));
    EXPECT_EQ(c.bits, d.optionBits);
    EXPECT_EQ(GRX_KIND_CLASSIFIED, d.kind);
    // The count is of records, not of codes: the highest code is 9.
    EXPECT_EQ(3, d.classCount);
    EXPECT_EQ(4.0, d.cellSize);
    EXPECT_STREQ("", d.valueLabel) << "empty after opening";
    EXPECT_EQ(0.0f, d.zMin);
    EXPECT_EQ(0.0f, d.zMax);
    EXPECT_EQ(0, d.valueAttribute);
    EXPECT_EQ(0, d.inflectionCount);
    EXPECT_TRUE(AllZero(d.inflections, sizeof d.inflections));
  }
  // A label of the class values filled by other code is cut at 31 characters.
  std::memset(grid->classes->valueLabel, 'q', 32);
  // The 32 letters left no zero in the source label, so the copy has to end it itself.
  GridDescription d;
  ASSERT_EQ(1, GrxGetGridInfo(grid, &d));
  EXPECT_EQ(std::string(31, 'q'), d.valueLabel);
  GrxCloseGrid(grid, 0);
}

TEST_F(GridInfoTest, UnregisteredHandleLeavesTheRecord) {
  OpenGrid* grid = Open("c.grd", fixture::GridBytes(fixture::ContinuousHeader(2, 2), Bytes(8, 0)));
  ASSERT_NE(nullptr, grid);
  // Closing releases the grid, so the pointer below is not null but is no longer registered.
  GrxCloseGrid(grid, 0);
  GridDescription d;
  std::memset(&d, 0x5A, sizeof d);
  GridDescription before = d;
  platform::SetLastError(0);
  EXPECT_EQ(0, GrxGetGridInfo(grid, &d));
  EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
  EXPECT_EQ(0, std::memcmp(&before, &d, sizeof d));
  EXPECT_EQ(0, GrxGetGridInfo(nullptr, &d));
}

}  // namespace
