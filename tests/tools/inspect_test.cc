// qgrid info, cells, check and coordsys on small fixtures.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "common.h"
#include "grid_fixture.h"
#include "platform/platform.h"
#include "qgrid_run.h"
#include "qorlex3.h"

namespace {

using fixture::Bytes;

// A 3 x 2 continuous grid whose codes decode to code - 1 (z 0..65534, step 1); the cell of
// row 1, column 2 is null. It carries a two-point colour table.
Bytes SmallContinuous(bool withTable) {
  // Stored codes are 16-bit and z runs over 0..65534, so code 1 stands for 0 and code 65535 for
  // 65534; code 0 is left over for null.
  fixture::Header h = fixture::ContinuousHeader(3, 2);
  h.CheckedZ(0, 65534).Z(0, 65534).HeaderLabel("hills").ValueLabel("height");
  // The arguments are the point's index, its value, then red, green and blue: point 0 is blue at 0
  // and point 1 red at 100, which info prints as #0000FF and #FF0000. Without them the tests get
  // the default ramp.
  if (withTable) h.Inflections(2).Inflection(0, 0, 0, 0, 255).Inflection(1, 100, 255, 0, 0);
  // Codes go row by row from row 0: 1, 2, 3 read as 0, 1, 2, and 11, 21, 0 read as 10, 20, null.
  // The expected outputs in the tests below depend on these numbers.
  return fixture::GridBytes(h, fixture::Codes16({1, 2, 3, 11, 21, 0}), {0, 0, 0, 0});
}

// A 2 x 2 classified grid, classes with codes 3, 7, 12; cells 3, 0, 12, 5 (5 has no class).
Bytes SmallClassified(bool withValues) {
  // withValues steers both this header argument and the layout ClassTableBytes writes; header and
  // class table must be built from the same flag to agree.
  fixture::Header h = fixture::ClassifiedHeader(2, 2, withValues ? 18 : 2);
  std::vector<fixture::ClassRecord> classes = {{3, "water"}, {7, "forest"}, {12, "rock"}};
  // The third class, code 12, gets the bytes 1 to 8, all different, so a swapped or dropped byte
  // would show in the printed value.
  for (int i = 0; i < 8; ++i) classes[2].value[i] = static_cast<uint8_t>(i + 1);
  Bytes tail = fixture::ClassTableBytes(classes, withValues);
  tail.insert(tail.end(), {0, 0, 0, 0});
  // Code 0 and the classless code 5 both read as null, which is why check is expected to report 2
  // null cells here.
  return fixture::GridBytes(h, fixture::Codes8({3, 0, 12, 5}), tail);
}

class InspectTest : public ::testing::Test {
 protected:
  fixture::TempDir dir;
};

// Checks the text form of info by fragments, so their order is free. The extents run between cell
// centres: 3 columns over x 0 .. 2 give a cell size of (2 - 0) / (3 - 1) = 1.
TEST_F(InspectTest, InfoTextShowsGeometryUnitsAndTheFilesTable) {
  std::string path = dir.Write("small.grd", SmallContinuous(true));
  QgridResult r = RunQgrid({"info", path});
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* line :
       {"continuous, 2-byte codes (data type 0)", "3 columns x 2 rows (6 cells)",
        "x 0 .. 2, y 0 .. 1", "cell size:         1", "coordsys earth projection 1, 104",
        "degree (code 64)", "z range:           0 .. 65534", "value label:       height",
        "header label:      hills", "2 points\n", "#0000FF  at 0", "#FF0000  at 100"}) {
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  }
}

TEST_F(InspectTest, InfoJsonOfContinuousGridWithDefaultRamp) {
  std::string path = dir.Write("noramp.grd", SmallContinuous(false));
  QgridResult r = RunQgrid({"info", path, "--json"});
  ASSERT_EQ(r.rc, 0) << r.err;
  // Every key of the documented schema, in order.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key printed too early is not found
  // and fails the test. A new key in the schema belongs at its printed position in this list.
  for (const char* key : {"\"file\"", "\"kind\": \"continuous\"", "\"dataType\": 0",
                          "\"bytesPerCell\": 2", "\"columns\": 3", "\"rows\": 2",
                          "\"extents\": {\"xMin\": 0, \"yMin\": 0, \"xMax\": 2, \"yMax\": 1}",
                          "\"cellSize\": 1", "\"coordSys\": \"coordsys earth projection 1, 104\"",
                          "\"unit\": {\"name\": \"degree\", \"code\": 64}",
                          "\"zRange\": {\"min\": 0, \"max\": 65534}", "\"valueLabel\": \"height\"",
                          "\"valueAttribute\": 0", "\"headerLabel\": \"hills\"",
                          "\"colorTable\": {\"source\": \"default\"",
                          // five non-null cells: stop 0 at code 1 (zMin), blue
                          "{\"value\": 0, \"red\": 0, \"green\": 0, \"blue\": 255}",
                          "\"red\": 255, \"green\": 0, \"blue\": 0}", "\"classes\": null"}) {
    size_t found = r.out.find(key, at);
    // This must be an ASSERT: once a key is missing, at would take npos and the searches after it
    // would mean nothing.
    ASSERT_NE(found, std::string::npos) << key << "\n" << r.out;
    at = found;
  }
  EXPECT_EQ(r.out.back(), '\n');
  // Together with the line above this pins the end to a closing brace and one newline. The keys
  // found earlier show that the output is longer than two characters, so size() - 2 cannot wrap.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

TEST_F(InspectTest, InfoOfClassifiedGridsListsClasses) {
  QgridResult labels =
      RunQgrid({"info", dir.Write("labels.grc", SmallClassified(false)), "--json"});
  ASSERT_EQ(labels.rc, 0) << labels.err;
  EXPECT_TRUE(Contains(labels.out, "\"zRange\": null"));
  EXPECT_TRUE(Contains(labels.out, "\"colorTable\": null"));
  // The order is the class's place in the table counted from 1, apart from its code: code 3 is
  // order 1 and code 12 is order 3. Without stored values, value is null and not left out.
  EXPECT_TRUE(
      Contains(labels.out, "{\"code\": 3, \"order\": 1, \"label\": \"water\", \"value\": null}"));
  EXPECT_TRUE(
      Contains(labels.out, "{\"code\": 12, \"order\": 3, \"label\": \"rock\", \"value\": null}"));

  QgridResult values = RunQgrid({"info", dir.Write("values.grc", SmallClassified(true))});
  ASSERT_EQ(values.rc, 0) << values.err;
  EXPECT_TRUE(Contains(values.out, "classes:           3 (with 8-byte values)")) << values.out;
  // The columns are code, order and the eight value bytes in hex, in the order they were stored.
  EXPECT_TRUE(Contains(values.out, "    12      3  0102030405060708")) << values.out;
}

TEST_F(InspectTest, FailuresNameTheFileAndTheStatus) {
  Bytes bad = SmallContinuous(true);
  // Changing the first byte alone is enough to have the file refused as no grid, while its size
  // and the rest of its header stay valid.
  bad[0] = 'X';
  std::string badPath = dir.Write("bad.grd", bad);
  QgridResult r = RunQgrid({"info", badPath});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Contains(r.err, badPath));
  EXPECT_TRUE(Contains(r.err, "status 260 GRX_ERR_NOT_GRID: the file is not a valid grid file"))
      << r.err;
  // A failed command writes its message to err and leaves out empty, so a script reading the
  // output gets no partial result.
  EXPECT_TRUE(r.out.empty());

  // PathOf gives a path inside the temporary folder without creating the file, so this open has to
  // fail.
  QgridResult missing = RunQgrid({"cells", dir.PathOf("none.grd"), "0", "0"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_TRUE(Contains(missing.err, "GRX_ERR_OPEN_FILE")) << missing.err;
}

TEST_F(InspectTest, CellsPrintsValuesNullsAndOrderNumbers) {
  std::string grd = dir.Write("small.grd", SmallContinuous(true));
  std::string grc = dir.Write("small.grc", SmallClassified(false));
  // The arguments after the path are row, column, then optionally a row count and a column count,
  // 1 x 1 when left out. Thus 1 1 1 2 reads row 1, columns 1 and 2: 20 and the null. A null prints
  // as NaN in text and as an empty field in CSV unless --null gives another word.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"cells", grd, "1", "1"}, "1: 20\n"},
      {{"cells", grd, "0", "0", "2", "3"}, "0: 0 1 2\n1: 10 20 NaN\n"},
      {{"cells", grd, "1", "1", "1", "2", "--csv"}, "row,1,2\n1,20,\n"},
      {{"cells", grd, "1", "2", "--null=-", "--csv"}, "row,2\n1,-\n"},
      // stored codes 3 0 / 12 5 read as order numbers 1, null, 3, null
      {{"cells", grc, "0", "0", "2", "2", "--null=."}, "0: 1 .\n1: 3 .\n"},
  };
  for (const Case& c : cases) {
    QgridResult r = RunQgrid(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    // args[2] and args[3] are the starting row and column, enough to tell which case failed.
    EXPECT_EQ(r.out, c.out) << c.args[2] << " " << c.args[3];
  }
}

TEST_F(InspectTest, CellsRefusesBlocksOutsideTheGridAndBadArguments) {
  std::string grd = dir.Write("small.grd", SmallContinuous(true));
  // Two rows from row 1 would need row 2, but the grid has rows 0 and 1. The arguments are well
  // formed, so the exit code is 1, not the 2 of a usage error.
  QgridResult outside = RunQgrid({"cells", grd, "1", "0", "2", "1"});
  EXPECT_EQ(outside.rc, 1);
  EXPECT_TRUE(Contains(outside.err, "outside the grid")) << outside.err;
  EXPECT_TRUE(outside.out.empty());
  // The cases are a missing column, a row count without a column count, a row that is no number, a
  // row count of zero and an unknown option. The first element spells out its type because the
  // element type of the list cannot be deduced from bare braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"cells", grd, "0"},
                                        {"cells", grd, "0", "0", "1"},
                                        {"cells", grd, "x", "0"},
                                        {"cells", grd, "0", "0", "0", "1"},
                                        {"cells", grd, "0", "0", "--bogus"}}) {
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, 2) << args.back();
    EXPECT_TRUE(Contains(r.err, "usage: qgrid cells")) << r.err;
  }
}

TEST_F(InspectTest, CheckReportsEachFileAndFailsWhenOneFails) {
  std::string good = dir.Write("good.grd", SmallContinuous(true));
  std::string grc = dir.Write("good.grc", SmallClassified(false));
  Bytes cut = SmallContinuous(true);
  // Six two-byte codes need 12 bytes, so the 6 bytes kept after the first 1024 hold half of them.
  cut.resize(1024 + 6);  // shorter than its cells
  std::string shortFile = dir.Write("short.grd", cut);

  QgridResult ok = RunQgrid({"check", good, grc});
  EXPECT_EQ(ok.rc, 0) << ok.out << ok.err;
  EXPECT_TRUE(Contains(ok.out, good + ": ok, continuous 3 x 2, 2-byte codes, null cells: 1\n"))
      << ok.out;
  EXPECT_TRUE(Contains(ok.out, grc + ": ok, classified 2 x 2, 1-byte codes, null cells: 2\n"))
      << ok.out;

  QgridResult r = RunQgrid({"check", good, shortFile});
  EXPECT_EQ(r.rc, 1);
  // The short file is refused when it is opened, before its cells are checked, and the line goes
  // to out with the other verdicts, not to err.
  EXPECT_TRUE(Contains(r.out, shortFile + ": FAILED, cannot open (status 261 GRX_ERR_NO_MEMORY"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "1 ok, 1 failed\n"));
}

// A grid whose writer stopped before finishing it (as in the temporary folder of a killed
// command) is refused; a finished grid of one value, whose range is as empty, is not.
TEST_F(InspectTest, CheckRefusesAGridLeftUnfinished) {
  // The braces zero the fields not set below, so both extents start at 0; 4 columns over 0 .. 3
  // and 3 rows over 0 .. 2 make cells of size 1.
  QxGridSpec spec{};
  spec.columns = 4;
  spec.rows = 3;
  spec.xMax = 3;
  spec.yMax = 2;
  spec.codeWidth = 4;
  const std::string unfinished = dir.PathOf("unfinished.grd");
  OpenGrid* grid = QxCreateGrid(unfinished.c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  grid->state &= ~GRX_STATE_UNQUANTISED;  // closed as a killed writer leaves it: not finished
  QxCloseCreatedGrid(grid);
  const std::string finished = dir.PathOf("zero.grd");
  grid = QxCreateGrid(finished.c_str(), &spec);
  ASSERT_NE(grid, nullptr);
  // 4 columns x 3 rows make 12 values. All being zero, the smallest and largest are equal, so
  // check cannot tell an unfinished grid by its range alone.
  std::vector<float> zeros(12, 0.0f);
  ASSERT_EQ(QxWriteGridValues(grid, 0, 3, zeros.data()), 1);
  ASSERT_EQ(QxCloseCreatedGrid(grid), 1);

  QgridResult r = RunQgrid({"check", unfinished, finished});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Contains(r.out, unfinished + ": FAILED, unfinished")) << r.out;
  // The bad file comes first, so this also shows that check goes on to the next file after a
  // failure.
  EXPECT_TRUE(Contains(r.out, finished + ": ok, continuous 4 x 3, 4-byte codes")) << r.out;
}

TEST_F(InspectTest, ProgressBarOnlyWhenAllowedAndNotQuiet) {
  std::string good = dir.Write("good.grd", SmallContinuous(true));
  // RunQgrid builds its Io without the progress setting, so this helper makes its own. It returns
  // err because the bar is drawn there, apart from the command's results.
  auto run = [](std::vector<std::string> args, bool progress) {
    std::ostringstream out, err;
    qgrid::Io io{out, err, progress};
    EXPECT_EQ(qgrid::Run(args, io), 0);
    return err.str();
  };
  std::string bar = run({"check", good}, true);
  EXPECT_TRUE(Contains(bar, "] 100%")) << bar;
  EXPECT_EQ(bar.back(), '\r');  // erased again when done
  // This run and the next each switch off one condition, --quiet or the progress setting, and
  // either alone must leave err empty.
  EXPECT_EQ(run({"check", good, "--quiet"}, true), "");
  EXPECT_EQ(run({"check", good}, false), "");
}

TEST(CoordSysCommand, VerdictFieldsMessagesAndUnit) {
  // The mixed case of the keywords must not matter. Indexes of projParams start at 0, so the last
  // of the five parameters 1 to 5 is projParams[4].
  QgridResult earth =
      RunQgrid({"coordsys", "CoordSys Earth Projection 8, 33, \"m\", 1, 2, 3, 4, 5"});
  EXPECT_EQ(earth.rc, 0) << earth.err;
  for (const char* line : {"accepted\n", "  projection        8\n", "  datumNumber       74\n",
                           "  projUnitCode      7\n", "  projParams[4]     5\n",
                           "unit when a grid is opened: m (code 7)\n", "EPSG code: none\n"}) {
    EXPECT_TRUE(Contains(earth.out, line)) << line << "\n" << earth.out;
  }
  // The code an export names, from the EPSG table.
  QgridResult utm = RunQgrid(
      {"coordsys", "coordsys earth projection 8, 104, \"m\", -69, 0, 0.9996, 500000, 10000000"});
  // EPSG 32719 is WGS 84 / UTM zone 19 south: the zone's central meridian is 19 * 6 - 183 = -69,
  // and the false northing of 10000000 marks the southern half.
  EXPECT_TRUE(Contains(utm.out, "EPSG code: 32719\n")) << utm.out;
  QgridResult geographic = RunQgrid({"coordsys", "coordsys earth projection 1, 104", "--json"});
  // The comma is part of the match, so a longer number beginning with 4326 would not pass.
  EXPECT_TRUE(Contains(geographic.out, "\"epsg\": 4326,")) << geographic.out;

  QgridResult nonEarth =
      RunQgrid({"coordsys", "coordsys nonearth units \"ft\" bounds ( 0, 1) ( 10, 20)", "--json"});
  EXPECT_EQ(nonEarth.rc, 0) << nonEarth.out;
  EXPECT_TRUE(Contains(nonEarth.out, "\"accepted\": true"));
  EXPECT_TRUE(Contains(nonEarth.out, "\"nonEarthUnitCode\": 3"));
  EXPECT_TRUE(Contains(nonEarth.out, "\"boundsY2\": 20"));
  EXPECT_TRUE(Contains(nonEarth.out, "\"unit\": {\"name\": \"ft\", \"code\": 3}"));
  EXPECT_TRUE(Contains(nonEarth.out, "\"epsg\": null,"));

  // This string has no bounds clause, unlike the accepted one above. A rejection is a verdict
  // printed to out, but the exit code is still 1.
  QgridResult rejected = RunQgrid({"coordsys", "coordsys nonearth units \"m\""});
  EXPECT_EQ(rejected.rc, 1);
  EXPECT_TRUE(Contains(rejected.out, "rejected\n"));

  // A message from the parser is passed on as a note and does not by itself make the command fail.
  QgridResult unhandled = RunQgrid({"coordsys", "coordsys earth projection 26, 104"});
  EXPECT_EQ(unhandled.rc, 0);
  EXPECT_TRUE(Contains(unhandled.out,
                       "note: the parser showed a message: Soltrame: Unhandled coordsys string in "
                       "CoordString2CoordStruct\n"))
      << unhandled.out;
}

TEST(QgridCommand, HelpUnknownCommandsAndMissingArguments) {
  QgridResult help = RunQgrid({"--help"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_TRUE(Contains(help.out, "exit codes:"));
  // For each command --help succeeds with 0, while the bare name lacks its required arguments and
  // gives 2, the code for usage errors.
  for (const char* command : {"info", "cells", "check", "coordsys", "render", "import", "export"}) {
    QgridResult r = RunQgrid({command, "--help"});
    EXPECT_EQ(r.rc, 0) << command;
    EXPECT_TRUE(Contains(r.out, std::string("usage: qgrid ") + command)) << command;
    EXPECT_TRUE(Contains(r.out, "Exit codes:")) << command;
    EXPECT_EQ(RunQgrid({command}).rc, 2) << command;
  }
  EXPECT_EQ(RunQgrid({}).rc, 2);
  EXPECT_EQ(RunQgrid({"frobnicate"}).rc, 2);
}

// Every option the README's command table gives a command is in that command's --help, and
// the top-level help names the formats import and export handle.
TEST(QgridCommand, HelpListsEveryOptionTheReadmeLists) {
  std::ifstream readme(QGRID_README);
  ASSERT_TRUE(readme.good()) << QGRID_README;
  std::map<std::string, std::set<std::string>> options;  // command -> options
  // Group 1 is the command and group 2 the rest of the usage between the backquotes. The table's
  // heading and its separator line do not match, so the loop skips them.
  const std::regex row("^\\| `([a-z]+) ([^`]*)` \\|");
  // The match stops at the first character that is no lowercase letter or hyphen, so --null=TEXT
  // counts as --null.
  const std::regex option("--[a-z][a-z-]*");
  std::string line;
  bool inTable = false;
  while (std::getline(readme, line)) {
    if (line == "| command | what it does |") inTable = true;
    // A blank line ends a Markdown table, so similar rows further down the README are not taken
    // in.
    if (inTable && line.empty()) break;
    std::smatch m;
    if (!inTable || !std::regex_search(line, m, row)) continue;
    // The copy is needed: sregex_iterator keeps iterators into the string it searches, and a
    // temporary made from m[2] would be gone by the second step.
    const std::string usage = m[2];
    // Indexing the map adds the command even when its usage names no option, so the size counted
    // below is the number of commands.
    std::set<std::string>& listed = options[m[1]];
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
      listed.insert(it->str());
  }
  // Guards against a README whose heading or row format changed: with nothing parsed, the loop
  // below would check nothing and pass. It must stay ahead of the next line, where options[...]
  // would add a missing command and alter the size. A new command in the table means raising this
  // count.
  ASSERT_EQ(options.size(), 9u);  // info cells check coordsys render import export serve demo
  ASSERT_TRUE(options["import"].count("--band") && options["export"].count("--format"));
  for (const auto& [command, listed] : options) {
    QgridResult help = RunQgrid({command, "--help"});
    ASSERT_EQ(help.rc, 0) << command;
    for (const std::string& name : listed)
      EXPECT_TRUE(Contains(help.out, name)) << command << " --help lacks " << name;
  }
  QgridResult top = RunQgrid({"--help"});
  for (const char* summary : {"import    ESRI ASCII grid, GeoTIFF or raw f32",
                              "export    a grid to an ESRI ASCII grid (continuous) or a GeoTIFF"})
    EXPECT_TRUE(Contains(top.out, summary)) << top.out;
  QgridResult exportHelp = RunQgrid({"export", "--help"});
  for (const char* part : {"GeoTIFF", "classified grid", "--format F     ascii or gtiff"})
    EXPECT_TRUE(Contains(exportHelp.out, part)) << part;
}

}  // namespace

// qgrid's commands validate a grid and then open it again (a handle for the cell reads, the
// file for the default ramp): after another file was renamed onto the path in between, they
// read the grid they validated or nothing, never the new file.
TEST_F(InspectTest, CommandsReadTheGridTheyValidated) {
  std::string path = dir.Write("g.grd", SmallContinuous(false));
  // Opened while the path still holds the first grid; what it validated here is the grid the later
  // reads are held to.
  qgrid::Grid grid;
  uint32_t status = 0;
  ASSERT_TRUE(grid.Open(path, &status)) << status;
  fixture::Header other = fixture::ContinuousHeader(3, 2);
  other.CheckedZ(0, 65534).Z(0, 65534);
  // Same shape and range as the first grid, so size and header cannot give the change away, but
  // all its codes are 9 and would read as 8.
  const Bytes replacement =
      fixture::GridBytes(other, fixture::Codes16({9, 9, 9, 9, 9, 9}), {0, 0, 0, 0});
  ASSERT_TRUE(platform::MoveFileReplacing(dir.Write("new.grd", replacement).c_str(), path.c_str()));
  // The path now leads to another file, so attaching must fail and not quietly bind the old header
  // to new cells.
  EXPECT_FALSE(grid.AttachReadHandle());
  EXPECT_TRUE(qgrid::ColourTableOf(grid.get()).points.empty()) << "a ramp of the new file";
  float cells[6] = {};
  if (GrxReadCells(grid.get(), cells, 0, 0, 3, 2, 3) == 1) {
    EXPECT_EQ(0.0f, cells[0]);
    // cells[3] is the first cell of row 1, code 11 in the validated grid, hence 10; the
    // replacement would give 8. The buffer starts zeroed, so this value, unlike cells[0], also
    // proves that cells were really read.
    EXPECT_EQ(10.0f, cells[3]);
  } else {
    // When the read is refused, it must be for the changed file and not for some other error.
    EXPECT_EQ(uint32_t{GRX_ERR_FILE_CHANGED}, GRX_STATUS_NUMBER(QxGetLastError()));
  }
}

#ifndef _WIN32
// A FIFO without a writer and a device given as grids are refused at once and said to be
// what they are.
TEST_F(InspectTest, FifosAndDevicesAreRefusedWithoutWaiting) {
  const std::string fifo = dir.PathOf("fifo.grd");
  // Opening a FIFO for reading normally blocks until a writer opens it, so a command that simply
  // opened this path would hang the test, not fail it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.PathOf("zero.grd");
  // The link gives the device a grid's file name and shows that the check looks at the link's
  // target. /dev/zero has no end, so reading it through would not finish.
  ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
  for (const std::string& path : {fifo, device}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", path}, {"cells", path, "0", "0"}}) {
      QgridResult r = RunQgrid(args);
      EXPECT_EQ(r.rc, 1) << args[0] << " " << path;
      EXPECT_TRUE(Contains(r.err, "GRX_ERR_OPEN_FILE")) << r.err;
      EXPECT_TRUE(Contains(r.err, "not a regular file")) << r.err;
    }
  }
}
#endif
