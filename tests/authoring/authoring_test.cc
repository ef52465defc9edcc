// Creating grids, and the ASCII grid and raw f32 importers and exporter.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "status_values.h"
#include "authoring/authoring.h"
#include "formats/ascii_raw.h"
#include "grid_fixture.h"
#include "store_test.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

using fixture::Bytes;
using fixture::Get;
using fixture::TempDir;

// Drives grid creation through the C calls and the importers and exporter on top of it, then
// checks the results by reading the files' bytes or by opening the finished grid again. Spec
// supplies a valid specification that a test adjusts or spoils, and files go to the fixture's
// temporary directory. A created grid holds plain floats until QxCloseCreatedGrid turns them into
// codes, so file contents are examined only after that call. Expected values lean on the code
// layout: 0 is null, 1 the minimum and the top code the maximum, which makes the two extremes
// exact while other cells may be off by a step.
class Authoring : public fixture::StoreTest {
 protected:
  // The extents are cell centres, so n columns span n - 1 spacings: 4 columns run from 100 to 130.
  // Both axes use a spacing of 10 because unequal spacings are refused. Fields not set here stay
  // zero, which means no labels, no metadata and no plane.
  static QxGridSpec Spec(uint16_t columns, uint16_t rows) {
    QxGridSpec spec{};
    spec.columns = columns;
    spec.rows = rows;
    spec.xMin = 100;
    spec.xMax = 100 + 10.0 * (columns - 1);
    spec.yMin = 500;
    spec.yMax = 500 + 10.0 * (rows - 1);
    spec.codeWidth = 2;
    return spec;
  }

  std::string Text(const std::string& path) {
    Bytes bytes = fixture::ReadWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // GoogleTest builds a new fixture object for each test, so files of one test do not meet those
  // of another; cases looping inside one test do share the directory.
  TempDir dir_;
};

TEST_F(Authoring, CreateWriteAndFinish) {
  QxGridSpec spec = Spec(4, 3);
  spec.headerLabel = "survey";
  spec.valueLabel = "metres";
  // Name and value are separate zero-terminated strings, and a further zero byte ends the list.
  // The pair comes out in the table file as "Source" = "test".
  static const char kList[] = "Source\0test\0\0";
  spec.metadata = kList;
  std::string path = dir_.PathOf("made.grd");
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->state & (GRX_STATE_UNQUANTISED | GRX_STATE_READABLE),
            GRX_STATE_UNQUANTISED | GRX_STATE_READABLE);
  EXPECT_EQ(grid->continuous->flags & (GRX_INFO_FLAG_QUANTISED | GRX_INFO_FLAG_PLANE), 0u);
  EXPECT_STREQ(grid->tablePath, dir_.PathOf("made.tab").c_str());

  // Before any write the cells read as nulls; values written read back unchanged.
  std::vector<float> cells(12, 1.0f);
  ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 4, 3, 4), 1);
  for (float v : cells) EXPECT_EQ(v, GRX_NULL_VALUE);
  const std::vector<float> rows12 = {0, 1, 2, 3, 4, 5, 6, 7};
  // Rows 1 and 2 go in before row 0, so this also covers rows arriving out of order.
  ASSERT_EQ(QxWriteGridValues(grid, 1, 2, rows12.data()), 1);
  const std::vector<float> row0 = {-1, GRX_NULL_VALUE, 8, 9};
  ASSERT_EQ(QxWriteGridValues(grid, 0, 1, row0.data()), 1);
  ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 4, 3, 4), 1);
  EXPECT_EQ(cells[2], 8.0f);
  EXPECT_EQ(cells[11], 7.0f);

  EXPECT_EQ(QxWriteGridValues(grid, 2, 2, rows12.data()), 0);  // beyond the last row
  EXPECT_EQ(platform::GetLastError(), fixture::Direct(GRX_ERR_BAD_HANDLE));
  // The specification did not ask for a plane, so there is none to write to, although the row
  // number and the four bytes would fit.
  EXPECT_EQ(QxWriteGridPlane(grid, 0, 1, reinterpret_cast<const uint8_t*>("abcd")), 0);

  ASSERT_EQ(QxCloseCreatedGrid(grid), 1);
  EXPECT_EQ(GrxFindGrid(grid), nullptr);

  Bytes file = fixture::ReadWholeFile(path);
  // A header of 1024 bytes, 12 cells at 2 bytes and 4 bytes after them. Floats left unconverted
  // would take 48 bytes instead of 24.
  EXPECT_EQ(file.size(), 1024u + 24 + 4);
  // The range in the header comes from the written values, with the null cell left out of it.
  EXPECT_EQ(Get<float>(file, 53), -1.0f);
  EXPECT_EQ(Get<float>(file, 57), 9.0f);
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[61]), "survey");
  EXPECT_STREQ(reinterpret_cast<const char*>(&file[93]), "metres");
  EXPECT_EQ(Get<uint16_t>(file, 1024), 1);          // the minimum
  EXPECT_EQ(Get<uint16_t>(file, 1026), 0);          // the null
  EXPECT_EQ(Get<uint16_t>(file, 1024 + 6), 65535);  // the maximum
  std::string table = Text(dir_.PathOf("made.tab"));
  EXPECT_NE(table.find("  File \""), std::string::npos);
  EXPECT_NE(table.find("\"Source\" = \"test\"\r\n"), std::string::npos);
  // The bounds are cell edges, half a spacing outside the outer centres: 100 - 5 = 95 and 130 + 5
  // = 135 across, 500 - 5 = 495 and 520 + 5 = 525 upwards.
  EXPECT_NE(table.find("coordsys nonearth units \"m\" bounds ( 95, 495 ) ( 135, 525 )"),
            std::string::npos);

  OpenGrid* finished = GrxOpenGrid(path.c_str());
  ASSERT_NE(finished, nullptr);
  ASSERT_EQ(GrxReadCells(finished, cells.data(), 0, 0, 4, 3, 4), 1);
  // The values span -1 to 9 over codes 1 to 65535, which is 65534 steps of about 0.00015.
  const float step = static_cast<float>(10.0 / 65534);
  EXPECT_EQ(cells[0], -1.0f);
  EXPECT_EQ(cells[1], GRX_NULL_VALUE);
  for (size_t i = 4; i < 12; ++i) EXPECT_NEAR(cells[i], rows12[i - 4], step) << i;
  EXPECT_TRUE(
      CoordString2CoordStruct(finished->coordSys, nullptr, QX_COORDSYS_REQUIRE_BOUNDS, nullptr));
  GrxCloseGrid(finished, 0);
}

TEST_F(Authoring, FourByteCodesAndThePlane) {
  QxGridSpec spec = Spec(3, 2);
  spec.codeWidth = 4;
  spec.withPlane = 1;
  std::string path = dir_.PathOf("plane.grd");
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->createOptions, 0x40000000u);
  EXPECT_EQ(grid->headerFlags & GRX_HEADER_FLAG_PLANE, GRX_HEADER_FLAG_PLANE);
  const std::vector<float> values = {10, 20, 30, 40, 50, 60};
  const uint8_t plane[6] = {6, 5, 4, 3, 2, 1};
  ASSERT_EQ(QxWriteGridValues(grid, 0, 2, values.data()), 1);
  ASSERT_EQ(QxWriteGridPlane(grid, 0, 2, plane), 1);
  ASSERT_EQ(QxCloseCreatedGrid(grid), 1);

  Bytes file = fixture::ReadWholeFile(path);
  // Six codes of 4 bytes, then the plane with one byte per cell, then the 4 closing bytes. The
  // plane therefore starts at 1024 + 24 = 1048.
  ASSERT_EQ(file.size(), 1024u + 24 + 6 + 4);
  EXPECT_EQ(Get<uint32_t>(file, 1024), 1u);
  EXPECT_EQ(file[1023], 1);
  EXPECT_EQ(Bytes(file.begin() + 1048, file.begin() + 1054), Bytes(plane, plane + 6));
  OpenGrid* finished = GrxOpenGrid(path.c_str());
  ASSERT_NE(finished, nullptr);
  std::vector<float> cells(6);
  ASSERT_EQ(GrxReadCells(finished, cells.data(), 0, 0, 3, 2, 3), 1);
  // Tight enough to tell the code widths apart: with 2-byte codes a step would be 50 / 65534, and
  // 20 would miss the nearest code by about 0.00015.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(cells[i], values[i], 1e-4) << i;
  GrxCloseGrid(finished, 0);
}

TEST_F(Authoring, AValueTheGridCannotStoreWritesNoneOfTheRows) {
  QxGridSpec spec = Spec(3, 2);
  OpenGrid* grid = QxCreateGrid(dir_.PathOf("refused.grd").c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  const std::vector<float> first = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(QxWriteGridValues(grid, 0, 2, first.data()), 1);
  // The limit itself is in the list, so the storable range excludes its end.
  for (float bad : {NAN, INFINITY, QX_VALUE_LIMIT}) {
    // The bad value sits in row 1, behind a good row 0. A writer that checked row by row would
    // already have replaced 1, 2, 3 with 7, 8, 9 when it failed, and the comparison with the first
    // values would show it.
    const std::vector<float> second = {7, 8, 9, 10, bad, 12};  // the last row holds it
    EXPECT_EQ(QxWriteGridValues(grid, 0, 2, second.data()), 0) << bad;
    EXPECT_EQ(platform::GetLastError(), fixture::Direct(GRX_ERR_CANNOT_SAVE)) << bad;
    std::vector<float> cells(6);
    ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 3, 2, 3), 1);
    EXPECT_EQ(cells, first) << bad;
  }
  // A refused write must leave the grid usable: it can still be finished.
  ASSERT_EQ(QxCloseCreatedGrid(grid), 1);
}

TEST_F(Authoring, SpecsThatCannotMakeAGrid) {
  // Each case starts from a good 3 by 3 specification and breaks one thing. The 30000 by 30000
  // case keeps extents of 20 on both axes, so the spacings still agree and the size is what gets
  // refused; doubling yMax gives a spacing of 270 against 10.
  struct Case {
    const char* what;
    const char* name;
    void (*spoil)(QxGridSpec&);
    uint32_t status;
  } cases[] = {
      {"one column", "a.grd", [](QxGridSpec& s) { s.columns = 1; }, GRX_ERR_CANNOT_SAVE},
      {"code width 3", "a.grd", [](QxGridSpec& s) { s.codeWidth = 3; }, GRX_ERR_CANNOT_SAVE},
      {"extension in capitals", "a.GRD", [](QxGridSpec&) {}, GRX_ERR_CANNOT_SAVE},
      {"classified extension", "a.grc", [](QxGridSpec&) {}, GRX_ERR_CANNOT_SAVE},
      {"long label", "a.grd",
       [](QxGridSpec& s) { s.headerLabel = "0123456789012345678901234567890123"; },
       GRX_ERR_CANNOT_SAVE},
      {"mapping of 4 GiB", "a.grd", [](QxGridSpec& s) { s.columns = s.rows = 30000; },
       GRX_ERR_TOO_LARGE},
      {"spacings differ", "a.grd", [](QxGridSpec& s) { s.yMax *= 2; }, GRX_ERR_CELL_SIZE},
  };
  for (const Case& c : cases) {
    QxGridSpec spec = Spec(3, 3);
    c.spoil(spec);
    std::string path = dir_.PathOf(c.name);
    EXPECT_EQ(QxCreateGrid(path.c_str(), &spec), nullptr) << c.what;
    // Compares the bare status number, so these cases do not pin down whether the value was stored
    // in the framed or the direct form.
    EXPECT_EQ(GRX_STATUS_NUMBER(platform::GetLastError()), c.status) << c.what;
    // Neither a partial grid nor a table may stay behind. Later cases rely on this as well, since
    // they use the same directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << c.what;
  }
  EXPECT_EQ(QxCreateGrid(dir_.PathOf("b.grd").c_str(), nullptr), nullptr);
  EXPECT_EQ(QxCloseCreatedGrid(nullptr), 0);
  EXPECT_EQ(QxWriteGridValues(nullptr, 0, 1, nullptr), 0);
}

TEST_F(Authoring, FinishingFailureIsReported) {
  QxGridSpec spec = Spec(3, 2);
  std::string path = dir_.PathOf("fails.grd");
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  // Set after the creation, so that the fault strikes the finishing and not a call made while the
  // grid was being created.
  platform::InjectFault(platform::Call::kSetEnd, 1, false);
  EXPECT_EQ(QxCloseCreatedGrid(grid), 0);
  platform::ClearFault();
  // Finishing reports in the framed form, unlike a refused write, which uses the direct one.
  // ClearFault runs before this line and so must leave the last-error value alone.
  EXPECT_EQ(platform::GetLastError(), fixture::Framed(GRX_ERR_WRITE));
  // A failed finish still ends the grid's life, so a caller must not use the pointer again or
  // retry the close.
  EXPECT_EQ(GrxFindGrid(grid), nullptr);  // released all the same
}

// An ASCII grid with corners, keys in mixed case, a no-data value and rows wrapped freely.
const char kAscii[] =
    "NCOLS 4\n"
    "nrows 3\n"
    "XllCorner 1000.0\n"
    "yllcorner 2000\n"
    "cellsize 25\n"
    "NODATA_value -9999\n"
    "1.5 2.25 -9999 4\n"
    "5 6\n"
    "7 8\r\n"
    "-9999 10.125 +11 12e0\n";

TEST_F(Authoring, AsciiImportMovesCornersToCellCentres) {
  // The size leaves out the literal's terminating zero, which would otherwise become part of the
  // file.
  std::string in = dir_.Write("in.asc", Bytes(kAscii, kAscii + sizeof kAscii - 1));
  std::string grd = dir_.PathOf("in.grd");
  std::vector<uint32_t> progress;
  authoring::Outcome outcome =
      formats::ImportAsciiGrid(in, grd, {}, [&](uint32_t done, uint32_t total) {
        EXPECT_EQ(total, 3u);
        progress.push_back(done);
        return true;
      });
  ASSERT_TRUE(outcome.ok) << outcome.message;
  // Progress counts grid rows, not text lines: the values are spread over four lines but make
  // three rows.
  EXPECT_EQ(progress, (std::vector<uint32_t>{1, 2, 3}));
  OpenGrid* grid = GrxOpenGrid(grd.c_str());
  ASSERT_NE(grid, nullptr);
  // The file gives the outer corner of the corner cell, and its centre lies half a cell of 25
  // further in. The last column's centre is three spacings on, at 1087.5.
  EXPECT_EQ(double{grid->xMin}, 1000 + 12.5);
  EXPECT_EQ(double{grid->xMax}, 1000 + 12.5 + 3 * 25);
  EXPECT_EQ(double{grid->yMin}, 2000 + 12.5);
  EXPECT_EQ(double{grid->yMax}, 2000 + 2.5 * 25);
  EXPECT_EQ(double{grid->cellSize}, 25.0);
  // The no-data cells stay out of the range; otherwise the minimum would be -9999.
  EXPECT_EQ(double{grid->continuous->zMin}, 1.5);
  EXPECT_EQ(double{grid->continuous->zMax}, 12.0);
  GrxCloseGrid(grid, 0);

  // With centres the values are the centres themselves.
  std::string centred = kAscii;
  // The new key has the same nine letters' length as the old one, so the replacement touches
  // nothing else.
  centred.replace(centred.find("XllCorner"), 9, "xllcenter");
  centred.replace(centred.find("yllcorner"), 9, "YLLCENTER");
  in = dir_.Write("centre.asc", Bytes(centred.begin(), centred.end()));
  grd = dir_.PathOf("centre.grd");
  ASSERT_TRUE(formats::ImportAsciiGrid(in, grd, {}).ok);
  grid = GrxOpenGrid(grd.c_str());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(double{grid->xMin}, 1000.0);
  EXPECT_EQ(double{grid->yMin}, 2000.0);
  EXPECT_EQ(double{grid->yMax}, 2050.0);
  GrxCloseGrid(grid, 0);
}

// Splitting at any white space makes line breaks and carriage returns irrelevant, so a source with
// wrapped rows can be compared token by token with an export.
std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

TEST_F(Authoring, AsciiRoundTripWithinOneCodeStep) {
  std::string in = dir_.Write("in.asc", Bytes(kAscii, kAscii + sizeof kAscii - 1));
  // The second pass meets the files of the first under the same names, so import and export must
  // both cope with existing targets.
  for (uint32_t width : {2u, 4u}) {
    std::string grd = dir_.PathOf("round.grd");
    std::string out = dir_.PathOf("round.asc");
    formats::ImportOptions options;
    options.codeWidth = width;
    ASSERT_TRUE(formats::ImportAsciiGrid(in, grd, options).ok);
    authoring::Outcome exported = formats::ExportAsciiGrid(grd, out);
    ASSERT_TRUE(exported.ok) << exported.message;

    std::vector<std::string> source = Tokens(kAscii);
    std::vector<std::string> result = Tokens(Text(out));
    ASSERT_EQ(result.size(), source.size());
    // Six pairs of key and value come first, so header values have odd indices and the cells start
    // at index 12. The keys are not compared, since their case may differ.
    EXPECT_EQ(result[1], "4");
    EXPECT_EQ(result[3], "3");
    EXPECT_EQ(std::stod(result[5]), 1000.0);  // the corners come back
    EXPECT_EQ(std::stod(result[7]), 2000.0);
    EXPECT_EQ(std::stod(result[9]), 25.0);
    // Taken from the export, because the exporter chooses its own marker.
    const std::string nodata = result[11];
    // About 0.00016 for 2-byte codes. For 4-byte codes the step is near 2e-9, and the 1e-6 added
    // below covers the rounding of floats around 12.
    const double step = (12.0 - 1.5) / (width == 2 ? 65534 : 4294967296.0);
    for (size_t i = 12; i < source.size(); ++i) {
      if (source[i] == "-9999") {
        EXPECT_EQ(result[i], nodata) << i;
      } else {
        EXPECT_NE(result[i], nodata) << i;
        EXPECT_NEAR(std::stod(result[i]), std::stod(source[i]), step + 1e-6) << i;
      }
    }
  }
}

// The export's null marker is -9999 unless a cell holds -9999; then it is a value below every
// cell, and the note says why. A grid's lowest and highest values are its first and last
// codes, so they come back exactly.
TEST_F(Authoring, AsciiExportMovesTheNullMarkerOffACellHoldingMinus9999) {
  const std::string head = "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  struct Case {
    const char* what;
    std::string cells;  // the null in the middle of row 1
    std::string lowest, nodata;
    bool noted;
  } cases[] = {
      {"a cell holds -9999", "-9999 5 6\n7 -1 9\n", "-9999", "-99999", true},
      {"-9999 within the range, in no cell", "-20000 0 100\n7 -1 9\n", "-20000", "-9999", false},
      // -9999 the highest value, the top code, exact as well.
      {"cells below -99999 and at -9999", "-9999 -150000 -9999\n-9999 -1 -9999\n", "-150000",
       "-999999", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declaring -1 as the input's no-data value turns the middle cell of row 1 into the null and
    // leaves -9999 free to be an ordinary value.
    const std::string text = head + "NODATA_value -1\n" + c.cells;
    std::string in = dir_.Write("m.asc", Bytes(text.begin(), text.end()));
    std::string grd = dir_.PathOf("m.grd"), out = dir_.PathOf("m-out.asc");
    formats::ImportOptions options;
    options.codeWidth = 4;
    ASSERT_TRUE(formats::ImportAsciiGrid(in, grd, options).ok);
    authoring::Outcome exported = formats::ExportAsciiGrid(grd, out);
    ASSERT_TRUE(exported.ok) << exported.message;
    std::vector<std::string> tokens = Tokens(Text(out));
    ASSERT_EQ(tokens.size(), 12u + 6u);
    EXPECT_EQ(tokens[10], "NODATA_value");
    EXPECT_EQ(tokens[11], c.nodata);
    EXPECT_EQ(tokens[12 + 4], c.nodata) << "the null cell";
    std::vector<std::string> source = Tokens(c.cells);
    for (size_t i = 0; i < 6; ++i) {
      if (i == 4) continue;
      EXPECT_NE(tokens[12 + i], c.nodata) << "cell " << i;
      // Other cells may come back a fraction of a step off, so their text is not compared.
      if (source[i] == c.lowest || source[i] == "-9999") {
        EXPECT_EQ(tokens[12 + i], source[i]) << "cell " << i;
      }
    }
    EXPECT_EQ(c.noted, exported.note.find("-9999 is a value of the grid") != std::string::npos)
        << exported.note;
  }
}

// The importer reads its file in blocks of 64 KiB: a number cut by a block's end is read
// whole, wherever the cut falls in it.
TEST_F(Authoring, AsciiImportReadsANumberCutByItsReadBlock) {
  const std::string head = "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n0 ";
  const std::string number = "-1234.5e0";  // the lowest value: code 1, exact
  for (size_t before : {size_t{1}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(before);
    // The spaces place the number so that the given count of its characters falls before byte
    // 65536: the cut comes after "-", after "-123" or after "-1234.5e".
    std::string text = head + std::string(65536 - before - head.size(), ' ') + number;
    // Checks the test's own arithmetic: if the padding were wrong, the cut would miss the number
    // and the rest would prove nothing.
    ASSERT_EQ(text.substr(65536 - before, before), number.substr(0, before));
    text += " 100\n7\n";
    std::string in = dir_.Write("cut.asc", Bytes(text.begin(), text.end()));
    std::string grd = dir_.PathOf("cut.grd");
    authoring::Outcome imported = formats::ImportAsciiGrid(in, grd, {});
    ASSERT_TRUE(imported.ok) << imported.message;
    OpenGrid* grid = GrxOpenGrid(grd.c_str());
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(double{grid->continuous->zMin}, -1234.5);
    EXPECT_EQ(double{grid->continuous->zMax}, 100.0);
    float cells[4] = {};
    EXPECT_EQ(1, GrxReadCells(grid, cells, 0, 0, 2, 2, 2));
    EXPECT_EQ(cells[1], -1234.5f);
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(Authoring, AsciiImportErrorsLeaveNoGrid) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"too few values", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3\n"},
      {"too many values", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3 4 5\n"},
      {"not a number", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 x 4\n"},
      {"no cell size", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\n1 2 3 4\n"},
      {"one column", "ncols 1\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2\n"},
      {"no corner", "ncols 2\nnrows 2\nyllcorner 0\ncellsize 1\n1 2 3 4\n"},
  };
  // The surplus fifth value comes after enough values for a whole grid, and even then no grid or
  // table file may remain.
  for (const Case& c : cases) {
    std::string in = dir_.Write("bad.asc", Bytes(c.text.begin(), c.text.end()));
    authoring::Outcome outcome = formats::ImportAsciiGrid(in, dir_.PathOf("bad.grd"), {});
    EXPECT_FALSE(outcome.ok) << c.what;
    EXPECT_FALSE(outcome.message.empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.PathOf("bad.grd"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir_.PathOf("bad.tab"))) << c.what;
  }
  EXPECT_FALSE(formats::ImportAsciiGrid(dir_.PathOf("missing.asc"), dir_.PathOf("m.grd"), {}).ok);
}

TEST_F(Authoring, RawFloatImport) {
  std::vector<float> values = {1, 2, -9999, 4, 5, 6};
  std::string in = dir_.Write("raw.f32", fixture::Floats(values));
  formats::RawLayout layout;
  layout.columns = 3;
  layout.rows = 2;
  layout.xMin = 0;
  layout.xMax = 2;
  layout.yMin = 0;
  layout.yMax = 1;
  layout.hasNodata = true;
  layout.nodata = -9999;
  std::string grd = dir_.PathOf("raw.grd");
  authoring::Outcome outcome = formats::ImportRawFloat32(in, grd, layout, {});
  ASSERT_TRUE(outcome.ok) << outcome.message;
  OpenGrid* grid = GrxOpenGrid(grd.c_str());
  ASSERT_NE(grid, nullptr);
  std::vector<float> cells(6);
  ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 3, 2, 3), 1);
  // 1 and 6 are the extremes and therefore exact; the cells between them are not compared.
  EXPECT_EQ(cells[0], 1.0f);
  EXPECT_EQ(cells[2], GRX_NULL_VALUE);
  EXPECT_EQ(cells[5], 6.0f);
  GrxCloseGrid(grid, 0);

  // Three rows need 36 bytes and the file has 24. The row spacing becomes 0.5 against 1 across,
  // which could fail too, so the message is checked for the file's size.
  layout.rows = 3;  // the file is too short for it
  outcome = formats::ImportRawFloat32(in, dir_.PathOf("short.grd"), layout, {});
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.message.find("24 bytes"), std::string::npos) << outcome.message;
}

}  // namespace
