// The raster table file, byte for byte.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "fault_points.h"
#include "grid_fixture.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "raster_table/raster_table.h"

namespace {

using fixture::TempDir;

// Line ends arrive as stored in the file, so the comparisons also cover each "\r\n".
std::string ReadText(const std::string& path) {
  fixture::Bytes bytes = fixture::ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// A grid in UTM metres: 11 x 6 cells of size 10 over (0,0)-(100,50).
struct TableGrid {
  // The grid holds raw pointers into these members. The struct must outlive the call that writes
  // the table, and a copy would still point into the original.
  std::string path = "C:\\maps\\dem.grd";
  std::string table;
  char coordSys[256] = "CoordSys Earth Projection 8, 104, \"m\", 3, 0, 0.9996, 500000, 0";
  char unitName[32] = "m";
  // Zeroed, so a test that sets nothing more has no metadata, no state bits and no create options.
  OpenGrid grid{};

  explicit TableGrid(const std::string& tablePath) : table(tablePath) {
    grid.path = path.data();
    grid.tablePath = table.data();
    grid.coordSys = coordSys;
    grid.unitName = unitName;
    grid.xMin = 0;
    grid.xMax = 100;
    grid.yMin = 0;
    grid.yMax = 50;
    // The bounds run through cell centres, so each axis has one cell more than its steps: 100 / 10
    // + 1 = 11 columns and 50 / 10 + 1 = 6 rows.
    grid.columns = 11;
    grid.rows = 6;
    grid.cellSize = 10;
    grid.kind = GRX_KIND_CONTINUOUS;
  }
};

// The control points lie half a cell up and left of the cell centres: cell (0,0) gives x = 0 - 5 =
// -5 and y = 50 + 5 = 55, and cell (10,5) gives x = 100 - 5 = 95 and y = 0 + 5 = 5.
const char kUtmTableStart[] =
    "!table\r\n"
    "!Version 300\r\n"
    "!charset \r\n"
    "\r\n"
    "Definition Table\r\n"
    "  File \"dem.grd\"\r\n"
    "  Type \"RASTER\"\r\n"
    "  (-5.000000,55.000000) (0,0) Label \"Pt 1\",\r\n"
    "  (95.000000,5.000000) (10,5) Label \"Pt 2\",\r\n"
    "  (-5.000000,5.000000) (0,5) Label \"Pt 3\"\r\n"
    "CoordSys Earth Projection 8, 104, \"m\", 3, 0, 0.9996, 500000, 0\r\n"
    "UNITS \"m\"\r\n";

TEST(RasterTable, AContinuousGridsTableByteForByte) {
  TempDir dir;
  TableGrid t(dir.PathOf("dem.tab"));
  ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
  std::string expected = std::string(kUtmTableStart) +
                         "\r\n"
                         "ReadOnly\r\n"
                         "begin_metadata\r\n"
                         "\"\\Sx\\Grid\" = \"Numeric\"\r\n"
                         "\"\\IsReadOnly\" = \"FALSE\"\r\n"
                         "\r\n"
                         "end_metadata\r\n";
  EXPECT_EQ(ReadText(t.table), expected);
}

TEST(RasterTable, StylesKindWordAndMetadataPairs) {
  TempDir dir;
  TableGrid t(dir.PathOf("dem.tab"));
  t.grid.state = GRX_STATE_UNQUANTISED;
  t.grid.createOptions = 0x800000;
  // The kind decides the metadata word: "Character" here, "Numeric" for the continuous grid.
  t.grid.kind = GRX_KIND_CLASSIFIED;
  std::string path = "dem.grc";  // no backslash: the whole path is the name
  t.grid.path = path.data();
  // Names and values alternate, each ended by a zero byte. "Empty" is followed by an empty value,
  // and the literal's implicit terminator supplies the empty name that ends the list.
  static const char kList[] = "Author\0Quorvane\0Empty\0\0";
  std::string metadata(kList, sizeof kList);  // ends with the empty name
  t.grid.metadata = metadata.data();

  ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
  std::string expected = std::string(kUtmTableStart);
  expected.replace(expected.find("dem.grd"), 7, "dem.grc");
  expected +=
      "\r\n"
      "rasterstyle 4 1\r\n"
      "rasterstyle 5 215\r\n"
      "\r\n"
      "ReadOnly\r\n"
      "begin_metadata\r\n"
      "\"\\Sx\\Grid\" = \"Character\"\r\n"
      "\"\\IsReadOnly\" = \"FALSE\"\r\n"
      "\"Author\" = \"Quorvane\"\r\n"
      "\"Empty\" = \"\"\r\n"
      "\r\n"
      "end_metadata\r\n";
  EXPECT_EQ(ReadText(t.table), expected);
}

TEST(RasterTable, StylesNeedBothBits) {
  // The second row lacks only bit 0x800000 of the options, and the third has every option bit but
  // not the unquantised state, so each condition is shown to be needed by itself.
  struct Case {
    uint32_t state, options;
    bool styles;
  } cases[] = {{GRX_STATE_UNQUANTISED, 0x800000, true},
               {GRX_STATE_UNQUANTISED, 0x7FFFFF, false},
               {GRX_STATE_READABLE | GRX_STATE_WRITING, 0xFFFFFFFF, false},
               {0, 0, false}};
  TempDir dir;
  for (const Case& c : cases) {
    TableGrid t(dir.PathOf("x.tab"));
    t.grid.state = c.state;
    t.grid.createOptions = c.options;
    ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
    std::string text = ReadText(t.table);
    EXPECT_EQ(text.find("rasterstyle") != std::string::npos, c.styles)
        << std::hex << c.state << " " << c.options;
    if (!c.styles) {
      // Without styles a single blank line separates the units from ReadOnly; the style block must
      // not leave a second one behind.
      EXPECT_NE(text.find("UNITS \"m\"\r\n\r\nReadOnly\r\n"), std::string::npos);
    }
  }
}

// The name is what follows the last '/' or '\\', so a grid written as "out/dem.grd" on Linux
// is named by its file name alone.
TEST(RasterTable, FileEntryIsTheNameAfterEitherSeparator) {
  // Mixed separators check that the later of the two kinds wins, as in "/srv/a\\b/c.grd". A path
  // ending in a separator yields an empty name, not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\maps\\dem.grd", "dem.grd"}, {"out/dem.grd", "dem.grd"}, {"/srv/a\\b/c.grd", "c.grd"},
      {"C:/maps\\x.grd", "x.grd"},      {"dem.grd", "dem.grd"},     {"maps/", ""}};
  TempDir dir;
  for (const auto& [path, name] : cases) {
    TableGrid t(dir.PathOf("x.tab"));
    std::string p = path;
    t.grid.path = p.data();
    ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
    // The search includes the opening quote, so a folder left in front of the name would make it
    // fail.
    EXPECT_NE(ReadText(t.table).find("  File \"" + std::string(name) + "\"\r\n"), std::string::npos)
        << path;
  }
}

TEST(RasterTable, LongTextsAreNeverCut) {
  TempDir dir;
  TableGrid t(dir.PathOf("long.tab"));
  std::string path = "D:\\" + std::string(3000, 'd') + "\\" + std::string(5000, 'n') + ".grd";
  t.grid.path = path.data();
  std::string value(70000, 'v');
  // The first of the two final zero bytes ends the value, the second is the empty name that ends
  // the list.
  std::string metadata = "Long" + std::string(1, '\0') + value + std::string(2, '\0');
  t.grid.metadata = metadata.data();
  ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
  std::string text = ReadText(t.table);
  EXPECT_NE(text.find("  File \"" + std::string(5000, 'n') + ".grd\"\r\n"), std::string::npos);
  // Matching from the name through to end_metadata shows that the 70000 characters are complete
  // and that nothing follows them.
  EXPECT_NE(text.find("\"Long\" = \"" + value + "\"\r\n\r\nend_metadata\r\n"), std::string::npos);
}

TEST(RasterTable, ReplacesAnExistingFile) {
  TempDir dir;
  TableGrid fresh(dir.PathOf("fresh.tab"));
  ASSERT_EQ(GrxWriteRasterTable(&fresh.grid), 0u);
  TableGrid t(dir.PathOf("dem.tab"));
  // The old content is longer than the new table, so any of it left in place would show as
  // trailing '#' bytes.
  dir.Write("dem.tab", fixture::Bytes(20000, '#'));
  ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
  // Both tables describe the same grid path, and the table's own name does not appear in the text,
  // so the two must be equal.
  EXPECT_EQ(ReadText(t.table), ReadText(fresh.table));
}

TEST(RasterTable, FileThatCannotBeCreated) {
  TempDir dir;
  TableGrid missingFolder(dir.PathOf("no-such-folder/dem.tab"));
  TableGrid nullPath(dir.PathOf("unused.tab"));
  nullPath.grid.tablePath = nullptr;
  for (TableGrid* t : {&missingFolder, &nullPath}) {
    // Clearing the last error first proves that the value checked below was set by this call and
    // not by the previous round.
    platform::SetLastError(0);
    int handles = platform::OpenHandleCount();
    EXPECT_EQ(GrxWriteRasterTable(&t->grid), 0x20000102u);
    EXPECT_EQ(platform::GetLastError(), 0x20000102u);
    EXPECT_EQ(platform::OpenHandleCount(), handles);
  }
  // Neither attempt may leave a file or create the missing folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Every write of the file failing in turn (and a short write) is reported, not passed off
// as success, and the file is closed.
TEST(RasterTable, FailedWriteIsReportedAndTheFileClosed) {
  TempDir dir;
  TableGrid t(dir.PathOf("dem.tab"));
  static const char kList[] = "a\0b\0\0";
  std::string metadata(kList, sizeof kList);
  t.grid.metadata = metadata.data();
  // A run without faults counts the writes, which tells how many failure points the sweep below
  // has to hit.
  uint64_t before = platform::CallCount(platform::Call::kWrite);
  ASSERT_EQ(GrxWriteRasterTable(&t.grid), 0u);
  uint64_t writes = platform::CallCount(platform::Call::kWrite) - before;
  // A lower count would leave the sweep with too few failure points to mean much.
  ASSERT_GE(writes, 10u);
  const int handles = platform::OpenHandleCount();
  uint32_t failed = fixture::ForEachFailingCall(
      platform::Call::kWrite, [&] { return GrxWriteRasterTable(&t.grid); },
      [&](uint32_t result, bool faulted) {
        // The handle count must be back to its starting value after the fault-free run as well as
        // after each failed one.
        EXPECT_EQ(platform::OpenHandleCount(), handles);
        if (!faulted) {
          EXPECT_EQ(result, 0u);
          return;
        }
        EXPECT_EQ(result, 0x20000106u);
        EXPECT_EQ(platform::GetLastError(), 0x20000106u);
      });
  // Equal counts show that each write of the clean run has failed once and none was passed over.
  EXPECT_EQ(failed, writes);
}

// Six decimals are always written, never an exponent. A value that rounds to zero keeps its sign:
// -2.5e-7 is less than half of 0.000001 and becomes "-0.000000".
TEST(RasterTable, FixedNotation) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0, "0.000000"},
               {-0.0, "-0.000000"},
               {-5.0, "-5.000000"},
               {0.1, "0.100000"},
               {1.0000005, "1.000001"},
               {2.5e-7, "0.000000"},
               {-2.5e-7, "-0.000000"},
               {123456789.125, "123456789.125000"},
               {1e22, "10000000000000000000000.000000"}};
  for (const Case& c : cases) {
    // AppendFixed adds to the string it is given, so each case starts with an empty one.
    std::string out;
    raster_table::AppendFixed(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

#ifndef _WIN32
// glibc's "%f" is exact; the writer's formatting agrees with it on values of every size.
TEST(RasterTable, FixedNotationMatchesCLocalePrintf) {
  // The decimal point printf writes follows the locale; "C" fixes it as '.'.
  std::setlocale(LC_NUMERIC, "C");
  // The fixed seed makes a failing value come up again when the same build is rerun.
  std::mt19937_64 random(7);
  // The scaled values reach about 10 * 2^60, or 1.15e19, and go down to ones that round to zero at
  // six decimals.
  std::uniform_int_distribution<int> exponent(-30, 60);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  for (int i = 0; i < 20000; ++i) {
    double value = std::ldexp(mantissa(random), exponent(random));
    // The longest text is a sign, 20 digits, the point and 6 decimals, 28 characters, so snprintf
    // never cuts it.
    char expected[512];
    std::snprintf(expected, sizeof expected, "%f", value);
    std::string out;
    raster_table::AppendFixed(out, value);
    ASSERT_EQ(out, expected) << value;
  }
}
#endif

}  // namespace
