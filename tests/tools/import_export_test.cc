// qgrid import and export: ASCII grids survive the round trip within one code step; a
// failed import or export leaves every file that was there as it was.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "fault_points.h"
#include "extent_shapes.h"
#include "grid_fixture.h"
#include "leak_check.h"
#include "platform/platform.h"
#include "safe_output/safe_output.h"
#include "qgrid_run.h"
#include "qorlex3.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace {

struct AsciiGrid {
  std::map<std::string, double> header;
  std::vector<std::string> cells;  // as written, row by row
};

AsciiGrid ReadAscii(const std::string& path) {
  AsciiGrid g;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    bool isKey = std::isalpha(static_cast<unsigned char>(word[0])) && word != "nan";
    if (isKey) {
      double v = 0;
      in >> v;
      std::string key;
      for (char c : word) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      g.header[key] = v;
    } else {
      g.cells.push_back(word);
    }
  }
  return g;
}

// 9 x 6 values over 0.5 .. 1234.5 with three nulls.
std::string WriteAsciiGrid(const fixture::TempDir& dir, std::vector<std::string>* cells) {
  std::ostringstream text;
  text << "NCOLS 9\nNROWS 6\nXLLCORNER 1000\nYLLCORNER 2000\nCELLSIZE 25\nNODATA_value -9999\n";
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 9; ++c) {
      bool isNull = (r == 1 && c == 2) || (r == 4 && (c == 7 || c == 8));
      std::ostringstream v;
      if (isNull) {
        v << "-9999";
      } else {
        v << 0.5 + 1234.0 * (0.5 + 0.5 * std::sin(r * 0.9 + c * 0.4));
      }
      cells->push_back(v.str());
      text << (c ? " " : "") << v.str();
    }
    text << "\n";
  }
  std::string s = text.str();
  return dir.Write("in.asc", fixture::Bytes(s.begin(), s.end()));
}

TEST(ImportExport, RoundTripKeepsValuesWithinOneCodeStepAndNullsExactly) {
  fixture::TempDir dir;
  std::vector<std::string> original;
  std::string asc = WriteAsciiGrid(dir, &original);
  double lo = 1e300, hi = -1e300;
  for (const std::string& v : original) {
    if (v != "-9999") {
      lo = std::min(lo, std::stod(v));
      hi = std::max(hi, std::stod(v));
    }
  }
  for (const char* codes : {"2", "4"}) {
    SCOPED_TRACE(codes);
    std::string grd = dir.PathOf(std::string("out") + codes + ".grd");
    std::string back = dir.PathOf(std::string("back") + codes + ".asc");
    QgridResult imported = RunQgrid({"import", asc, grd, "--codes", codes});
    ASSERT_EQ(imported.rc, 0) << imported.err;
    EXPECT_TRUE(Contains(imported.out, "wrote " + grd));
    QgridResult exported = RunQgrid({"export", grd, back});
    ASSERT_EQ(exported.rc, 0) << exported.err;

    AsciiGrid g = ReadAscii(back);
    EXPECT_EQ(g.header["ncols"], 9);
    EXPECT_EQ(g.header["nrows"], 6);
    EXPECT_DOUBLE_EQ(g.header["cellsize"], 25);
    EXPECT_DOUBLE_EQ(g.header["xllcorner"], 1000);
    EXPECT_DOUBLE_EQ(g.header["yllcorner"], 2000);
    ASSERT_EQ(g.cells.size(), original.size());
    const double nodata = g.header["nodata_value"];
    // One code step of the quantisation, plus the single-precision rounding of the values.
    const double step = (hi - lo) / (std::string(codes) == "2" ? 65534.0 : 4294967294.0);
    const double tolerance = step + 4 * hi * 1.2e-7;
    for (size_t i = 0; i < original.size(); ++i) {
      bool wasNull = original[i] == "-9999";
      double v = std::stod(g.cells[i]);
      ASSERT_EQ(v == nodata, wasNull) << "cell " << i << ": " << g.cells[i];
      if (!wasNull) {
        EXPECT_NEAR(v, std::stod(original[i]), tolerance) << "cell " << i;
      }
    }
  }
}

TEST(ImportExport, RawFloatsWithExtentAndNodata) {
  fixture::TempDir dir;
  std::string raw = dir.Write("in.f32", fixture::Floats({1, 2, -1, 4, 5, 6}));
  std::string grd = dir.PathOf("raw.grd");
  QgridResult r = RunQgrid({"import", raw, grd, "--raw", "3x2", "--extent", "10,20,12,21",
                            "--nodata", "-1", "--coordsys", "coordsys earth projection 1, 104"});
  ASSERT_EQ(r.rc, 0) << r.err;
  QgridResult info = RunQgrid({"info", grd, "--json"});
  EXPECT_TRUE(
      Contains(info.out, "\"extents\": {\"xMin\": 10, \"yMin\": 20, \"xMax\": 12, \"yMax\": 21}"))
      << info.out;
  EXPECT_TRUE(Contains(info.out, "\"unit\": {\"name\": \"degree\", \"code\": 64}"));
  QgridResult cells = RunQgrid({"cells", grd, "0", "0", "2", "3", "--csv"});
  ASSERT_EQ(cells.rc, 0) << cells.err;
  // Within a code step of (6 - 1) / 65534 of the values written; the -1 is null.
  std::istringstream lines(cells.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "row,0,1,2");
  std::vector<std::string> fields;
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    std::string f;
    std::getline(row, f, ',');
    while (std::getline(row, f, ',')) fields.push_back(f);
    if (!line.empty() && line.back() == ',') fields.push_back("");
  }
  ASSERT_EQ(fields.size(), 6u) << cells.out;
  const double expected[] = {1, 2, NAN, 4, 5, 6};
  for (int i = 0; i < 6; ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_EQ(fields[i], "") << i;
    } else {
      EXPECT_NEAR(std::stod(fields[i]), expected[i], 5.0 / 65534 + 1e-6) << i;
    }
  }
}

// --codes auto, the default: whole numbers come back exactly, and those too far apart for any
// codes to do so are said to be, with the option that makes the smaller file.
TEST(ImportExport, CodesChosenForWholeNumbers) {
  fixture::TempDir dir;
  struct Case {
    std::vector<float> values;
    std::vector<std::string> codes;  // the option given, if any
    const char* cells;               // as qgrid cells prints them
    const char* kind;                // as qgrid info prints it
    bool noted;
  };
  const Case cases[] = {
      {{-500, 0, 1, 2, 3000, 7}, {}, "0: -500 0 1\n1: 2 3000 7\n", "2-byte codes", false},
      {{-500, 0, 1, 2, 3000, 7},
       {"--codes", "auto"},
       "0: -500 0 1\n1: 2 3000 7\n",
       "2-byte codes",
       false},
      {{-70000, 0, 1, 2, 3000, 7}, {}, "0: -70000 0 1\n1: 2 3000 7\n", "4-byte codes", false},
      {{-3e9f, 0, 1, 2, 3e9f, 7}, {}, nullptr, "4-byte codes", true},
  };
  for (const Case& c : cases) {
    const std::string raw = dir.Write("whole.f32", fixture::Floats(c.values));
    const std::string grd = dir.PathOf("whole.grd");
    std::vector<std::string> args = {"import", raw, grd, "--raw", "3x2", "--extent", "0,0,2,1"};
    args.insert(args.end(), c.codes.begin(), c.codes.end());
    const QgridResult r = RunQgrid(args);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(Contains(r.err, "too far apart") && Contains(r.err, "--codes 2 makes a file half"),
              c.noted)
        << r.err;
    EXPECT_TRUE(Contains(RunQgrid({"info", grd}).out, c.kind));
    if (c.cells != nullptr) {
      EXPECT_EQ(RunQgrid({"cells", grd, "0", "0", "2", "3"}).out, c.cells);
    }
  }
  EXPECT_EQ(RunQgrid({"import", "a.f32", "b.grd", "--codes", "3"}).rc, 2);
}

// The import decides the spacings as opening the grid does. Over 20 x 10 cells, x spacing 3
// and y max 27.0000000027 differ by just under 1e-10 as the open reckons it (from products);
// dividing out each spacing first puts them at 1e-10, which an earlier check refused.
TEST(ImportExport, RawExtentSpacingsAgreeAsTheOpenDecides) {
  fixture::TempDir dir;
  const std::string raw = dir.Write("in.f32", fixture::Floats(std::vector<float>(200, 1.5f)));
  const std::string grd = dir.PathOf("raw.grd");
  QgridResult r =
      RunQgrid({"import", raw, grd, "--raw", "20x10", "--extent", "0,0,57,27.0000000027"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(RunQgrid({"info", grd}).rc, 0);
  r = RunQgrid({"import", raw, grd, "--raw", "20x10", "--extent", "0,0,57,27.000000003"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_TRUE(Contains(r.err, "along y over 20x10 cells; they must agree")) << r.err;
}

TEST(ImportExport, FailuresAndUsageErrors) {
  fixture::TempDir dir;
  QgridResult missing = RunQgrid({"import", dir.PathOf("none.asc"), dir.PathOf("x.grd")});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_TRUE(Contains(missing.err, "none.asc")) << missing.err;
  EXPECT_FALSE(std::ifstream(dir.PathOf("x.grd")).good());

  fixture::Header h = fixture::ClassifiedHeader(2, 2, 2);
  fixture::Bytes tail = fixture::ClassTableBytes({{1, "a"}}, false);
  std::string grc = dir.Write("c.grc", fixture::GridBytes(h, fixture::Codes8({1, 1, 0, 1}), tail));
  QgridResult classified = RunQgrid({"export", grc, dir.PathOf("c.asc")});
  EXPECT_EQ(classified.rc, 1);
  EXPECT_TRUE(Contains(classified.err, "classified")) << classified.err;

  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", "a.asc", "b.grd", "--codes", "3"},
        {"import", "a.raw", "b.grd", "--raw", "3x2"},
        {"import", "a.raw", "b.grd", "--raw", "3x2", "--extent", "1,2,3"},
        {"import", "a.asc", "b.grd", "--extent", "0,0,1,1"},
        {"export", "a.grd"}}) {
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, 2) << args.back();
  }
}

// ---------------------------------------------------------------------------------------
// Keeping the user's files.

using Snapshot = std::map<std::string, fixture::Bytes>;

// Every file under the folder, by its path relative to it.
Snapshot TakeSnapshot(const fixture::TempDir& dir) {
  Snapshot files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::string name = std::filesystem::relative(entry.path(), dir.path()).generic_string();
    files[name] = fixture::ReadWholeFile(entry.path().string());
  }
  return files;
}

std::string Names(const Snapshot& files) {
  std::string text;
  for (const auto& [name, bytes] : files) text += name + " ";
  return text;
}

std::string WriteText(const fixture::TempDir& dir, const std::string& name,
                      const std::string& text) {
  return dir.Write(name, fixture::Bytes(text.begin(), text.end()));
}

const char kSmallGrid[] =
    "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 10\nNODATA_value -9999\n"
    "1 2 3 4\n5 -9999 7 8\n9 10 11 12\n";
const char kOtherGrid[] =
    "ncols 3\nnrows 2\nxllcorner 100\nyllcorner 50\ncellsize 5\n"
    "-1.5 0 2.25\n3 4 5\n";

// Grids that open as the library opens them but hold what no file of numbers can: a z range
// to infinity decodes codes to NaN and infinity; extents 2e308 apart give an infinite cell
// size. Export refuses them, naming what, and leaves no file; check opens them and warns.
TEST(ImportExport, GridsWhoseCellsOrExtentsAreNoNumbers) {
  fixture::TempDir dir;
  struct Case {
    const char* name;
    fixture::Header header;
    std::string exportSays;
    std::string checkSays;
  };
  const float inf = INFINITY;
  const Case cases[] = {
      {"infinite-z.grd", fixture::ContinuousHeader(3, 2).CheckedZ(0, inf).Z(0, inf),
       "row 1, column 1: the cell decodes to NaN, which cannot be written as a number (the "
       "header's z range is 0 .. inf)",
       "null cells: 1; warning: 5 cells cannot be decoded to numbers (they decode to NaN or "
       "infinity: the z range is 0 .. inf)\n"},
      {"far-extents.grd",
       fixture::ContinuousHeader(3, 2).CheckedZ(0, 10).Z(0, 10).Extents(-1e308, 1e308, -1e308,
                                                                        1e308),
       "the extents x -1e+308 .. 1e+308, y -1e+308 .. 1e+308 give a cell size of inf",
       "null cells: 1; warning: the extents give a cell size of inf, which cannot be written as "
       "a number\n"},
  };
  for (const Case& c : cases) {
    const std::string grd =
        dir.Write(c.name, fixture::GridBytes(c.header, fixture::Codes16({1, 2, 3, 0, 5, 6})));
    const Snapshot before = TakeSnapshot(dir);
    std::vector<std::string> outputs = {dir.PathOf("out.asc")};
#if QGRID_HAVE_GTIFF
    outputs.push_back(dir.PathOf("out.tif"));
#endif
    for (const std::string& out : outputs) {
      QgridResult r = RunQgrid({"export", grd, out});
      EXPECT_EQ(r.rc, 1) << c.name << " " << out << "\n" << r.err;
      EXPECT_TRUE(Contains(r.err, grd + (c.exportSays[0] == 'r' ? ", " : ": ") + c.exportSays))
          << r.err;
      EXPECT_EQ(TakeSnapshot(dir), before) << c.name << " " << out;
    }
    QgridResult check = RunQgrid({"check", grd});
    EXPECT_EQ(check.rc, 0) << check.out;
    EXPECT_EQ(check.out, grd + ": ok, continuous 3 x 2, 2-byte codes, " + c.checkSays);
  }
}

// An import over an existing pair, with call N of the platform layer failing (any kind), for
// N = 1, 2, ... until a run injects nothing; once with only call N failing and once with every
// call from N on failing. A run that fails must exit 1 or 3 with a message, release what it
// took, and leave the old pair byte for byte; one that succeeds must leave the new pair.
TEST(ImportSafety, OldPairSurvivesEveryFailurePoint) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  const std::string in = WriteText(dir, "new.asc", kOtherGrid);
  const Snapshot before = TakeSnapshot(dir);

  fixture::TempDir reference;  // the pair a fault-free import gives
  ASSERT_EQ(RunQgrid({"import", in, reference.PathOf("dem.grd"), "--quiet"}).rc, 0);
  Snapshot after = before;
  after["dem.grd"] = fixture::ReadWholeFile(reference.PathOf("dem.grd"));
  after["dem.tab"] = fixture::ReadWholeFile(reference.PathOf("dem.tab"));
  ASSERT_NE(after, before);
  // The raster table names the grid by its file name, never by the temporary folder.
  const fixture::Bytes& table = after["dem.tab"];
  EXPECT_TRUE(Contains(std::string(table.begin(), table.end()), "  File \"dem.grd\"\r\n"));

  // Puts the folder back as it was before the sweep's runs.
  auto restore = [&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.is_directory()) std::filesystem::remove_all(entry.path(), ignored);
    for (const auto& [name, bytes] : before) dir.Write(name, bytes);
  };
  auto isTemporary = [](const std::string& name) { return name.rfind(".qorlex3-", 0) == 0; };

  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent faults" : "one fault");
    uint32_t failedRuns = 0;
    fixture::ForEachFailingCall(
        platform::Call::kAny,
        [&] {
          fixture::LeakCheck leaks;
          return RunQgrid({"import", in, grd, "--quiet"});
        },
        [&](const QgridResult& r, bool faulted) {
          const platform::Call kind = platform::FirstInjectedFaultKind();
          Snapshot now = TakeSnapshot(dir);
          if (kind == platform::Call::kRemove || persistent) {
            // A temporary that cannot be removed stays, in its own folder, and is named.
            size_t files = now.size();
            for (auto it = now.begin(); it != now.end();)
              it = isTemporary(it->first) ? now.erase(it) : std::next(it);
            if (r.rc == 0 && now.size() != files) {
              EXPECT_TRUE(Contains(r.err, "cannot remove")) << r.err;
            }
          }
          if (!faulted) {
            EXPECT_EQ(r.rc, 0) << r.err;
            EXPECT_EQ(now, after) << Names(now);
            EXPECT_GT(failedRuns, 10u);  // the sweep reached the import's file operations
            return;
          }
          if (r.rc == 0) {  // a fault that changes no outcome (a close, the folder sync)
            EXPECT_EQ(now, after) << Names(now);
            return;
          }
          ++failedRuns;
          EXPECT_TRUE(r.rc == 1 || r.rc == 3) << r.rc;
          EXPECT_TRUE(Contains(r.err, "qgrid import: ")) << r.err;
          if (kind == platform::Call::kWrite || kind == platform::Call::kMakeFolder ||
              kind == platform::Call::kMove) {
            EXPECT_EQ(r.rc, 3) << r.err;
          }
          if (!persistent) {
            EXPECT_EQ(now, before) << r.err << "\n" << Names(now);
            return;
          }
          // Every later call failing includes the removals of the temporary files and the
          // renames that put back a replaced file: what was there must still exist, and a
          // file not in its place must be named.
          Snapshot all = TakeSnapshot(dir);
          for (const char* name : {"dem.grd", "dem.tab"}) {
            if (now[name] == before.at(name)) continue;
            bool kept = false;
            for (const auto& [path, bytes] : all) kept = kept || bytes == before.at(name);
            EXPECT_TRUE(kept) << name << ": " << Names(all);
            EXPECT_TRUE(Contains(r.err, "kept as")) << r.err;
          }
        },
        restore,  // nothing left behind by one run decides the next
        100000, persistent);
  }
}

// Outputs that cannot be written exit 3 and leave the folder as it was.
TEST(ImportSafety, UnwritableOutputExitsThree) {
  fixture::TempDir dir;
  const std::string in = WriteText(dir, "in.asc", kSmallGrid);
  QgridResult missing = RunQgrid({"import", in, dir.PathOf("none/dem.grd")});
  EXPECT_EQ(missing.rc, 3) << missing.err;
  EXPECT_TRUE(Contains(missing.err, "the folder does not exist")) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(dir.PathOf("none")));

  std::filesystem::create_directory(dir.PathOf("dem.grd"));
  QgridResult folder = RunQgrid({"import", in, dir.PathOf("dem.grd")});
  EXPECT_EQ(folder.rc, 3) << folder.err;
  EXPECT_TRUE(Contains(folder.err, "is a folder")) << folder.err;

  platform::InjectFault(platform::Call::kWrite, 2, true);  // the disk fills after the header
  QgridResult full = RunQgrid({"import", in, dir.PathOf("full.grd")});
  platform::ClearFault();
  EXPECT_EQ(full.rc, 3) << full.err;
  EXPECT_TRUE(Contains(full.err, "the disk is full")) << full.err;
  Snapshot left = TakeSnapshot(dir);
  EXPECT_EQ(left.size(), 1u) << Names(left);  // in.asc

  // A grid held open elsewhere (the host drawing it) cannot be replaced on Windows; the
  // table, replaced first, is put back.
  const std::string grd = dir.PathOf("held.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "other.asc", kOtherGrid), grd}).rc, 0);
  const Snapshot before = TakeSnapshot(dir);
  platform::Handle held =
      platform::OpenFile(grd.c_str(), platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(held));
  QgridResult busy = RunQgrid({"import", in, grd});
  platform::CloseFile(held);
  EXPECT_EQ(busy.rc, 3) << busy.err;
  EXPECT_TRUE(Contains(busy.err, "cannot replace \"" + grd + "\": the file is in use")) << busy.err;
  EXPECT_EQ(TakeSnapshot(dir), before);
}

// A disk that fills while an export writes: the message names the file and the system's
// reason, and nothing is left behind.
TEST(ImportSafety, FullDiskDuringExportSaysWhy) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("g.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "g.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  const Snapshot before = TakeSnapshot(dir);
  const std::string asc = dir.PathOf("full.asc");
  platform::InjectFault(platform::Call::kWrite, 1, true);
  QgridResult r = RunQgrid({"export", grd, asc});
  platform::ClearFault();
  EXPECT_EQ(r.rc, 3);
  EXPECT_TRUE(Contains(r.err, "qgrid export: cannot write " + asc + ": the disk is full ("))
      << r.err;
#ifndef _WIN32
  EXPECT_TRUE(Contains(r.err, "(No space left on device, errno 28)")) << r.err;
#endif
  EXPECT_EQ(TakeSnapshot(dir), before);
}

// ---------------------------------------------------------------------------------------
// Input checks.

// Each refused command exits with its code and a message that names what is wrong, and
// leaves every file in the folder (the existing pair among them) as it was.
TEST(ImportChecks, RefusedInputsSayWhyAndChangeNothing) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd}).rc, 0);
  ASSERT_EQ(RunQgrid({"export", grd, dir.PathOf("dem.asc")}).rc, 0);
  const std::string head = "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  struct Case {
    const char* file;  // written before the runs, "" for none
    std::string contents;
    std::vector<std::string> options;
    int rc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dxdy.asc",
       "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ndx 10\ndy 20\n1 2 3\n4 5 6\n",
       {},
       1,
       "dxdy.asc: dx 10 and dy 20 differ"},
      {"twice.asc", "ncols 3\nNCOLS 3\nnrows 2\n", {}, 1, "twice.asc: line 2: NCOLS appears twice"},
      {"both.asc",
       "ncols 3\nnrows 2\nxllcorner 0\nxllcenter 0\n",
       {},
       1,
       "xllcenter appears twice"},
      {"unknown.asc",
       "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA -1\n1 2 3\n",
       {},
       1,
       "unknown.asc: line 6: unknown header key \"NODATA\""},
      // Bytes of a damaged file are quoted with every control byte escaped, and cut short.
      {"controls.asc",
       std::string("ncols 3\nnr\033[2J\x01ows") + std::string(1, '\0') + std::string(60, 'w') +
           " 2\n",
       {},
       1,
       "line 2: unknown header key \"nr\\x1B[2J\\x01ows\\x00" + std::string(29, 'w') +
           "...\" (the header holds"},
      {"word.asc",
       head + "1 2 x\n4 5 6\n",
       {},
       1,
       "word.asc line 6: \"x\" in row 1, column 3 is not a number"},
      {"inf.asc",
       head + "1 2 3\ninf 5 6\n",
       {},
       1,
       "inf.asc line 7, row 2, column 1: an infinite value cannot be stored"},
      {"nan.asc", head + "1 nan 3\n4 5 6\n", {}, 1, "row 1, column 2: NaN is not a value"},
      {"huge.asc",
       head + "1 2 3\n4 5 1e38\n",
       {},
       1,
       "row 2, column 3: 1e+38 is beyond what a grid stores"},
      {"short.asc", head + "1 2 3\n4\n", {}, 1, "the values end in row 2 of 2 (column 2 of 3)"},
      {"long.asc", head + "1 2 3\n4 5 6\n7\n", {}, 1, "line 8: more values than ncols x nrows"},
      {"nocell.asc",
       "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\n1 2 3\n4 5 6\n",
       {},
       1,
       "cellsize is missing"},
      {"",
       "",
       {"--coordsys", "EPSG:4326"},
       1,
       "--coordsys \"EPSG:4326\" is rejected: it does not begin with CoordSys"},
      {"",
       "",
       {"--header-label", std::string(40, 'h')},
       2,
       "--header-label is 40 characters; the header holds 31"},
      {"raw.f32",
       std::string(24, '\0'),
       {"--raw", "3x2", "--extent", "10,0,0,1"},
       2,
       "XMIN 10 is above XMAX 0 (the extent is reversed)"},
      {"raw.f32",
       "",
       {"--raw", "3x2", "--extent", "0,0,2,5"},
       2,
       "a spacing of 1 along x and 5 along y"},
      {"raw.f32",
       "",
       {"--raw", "3x2", "--extent", "0,0,2,1", "--byte-order", "middle"},
       2,
       "--byte-order is little or big"},
      {"raw.f32",
       "",
       {"--raw", "4x2", "--extent", "0,0,3,1"},
       1,
       "raw.f32 holds 24 bytes, 4 x 2 values need 32"},
      {"nanraw.f32",
       "",
       {"--raw", "3x2", "--extent", "0,0,2,1"},
       1,
       "nanraw.f32, row 1, column 2: NaN is not a value"},
  };
  const fixture::Bytes nanRaw = fixture::Floats({1, NAN, 3, 4, 5, 6});
  for (const Case& c : cases) {
    if (std::string(c.file) == "nanraw.f32") {
      dir.Write(c.file, nanRaw);
    } else if (*c.file != '\0' && !c.contents.empty()) {
      WriteText(dir, c.file, c.contents);
    }
  }
  const Snapshot before = TakeSnapshot(dir);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"import", dir.PathOf(*c.file ? c.file : "small.asc"), grd};
    if (*c.file == '\0') args[1] = dir.PathOf("old.asc");
    args.insert(args.end(), c.options.begin(), c.options.end());
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, c.rc) << c.message << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(TakeSnapshot(dir), before) << c.message;
  }

  // Refusals that are not about the input's contents.
  struct Other {
    std::vector<std::string> args;
    int rc;
    std::string message;
  };
  const std::vector<Other> others = {
      {{"import", dir.PathOf("none.asc"), grd}, 1, "none.asc: the file does not exist"},
      {{"import", dir.PathOf("old.asc"), dir.PathOf("dem.tif")}, 2, "OUT must be a .grd file"},
      {{"export", grd, dir.PathOf("dem.asc"), "--nodata", "1"},
       1,
       "row 1, column 1: the cell holds 1, the --nodata marker"},
      {{"export", grd, dir.PathOf("dem.asc"), "--nodata", "low"}, 2, "--nodata wants a number"},
      // Beyond a float: it would be written as inf.
      {{"export", grd, dir.PathOf("dem.asc"), "--nodata", "1e39"}, 2, "a float holds"},
      {{"export", grd, dir.PathOf("dem.asc"), "--nodata", "-3.5e38"}, 2, "a float holds"},
#ifdef QGRID_HAVE_GTIFF
      {{"export", grd, dir.PathOf("dem.tif"), "--nodata", "1e39"}, 2, "a float holds"},
#endif
      {{"export", dir.PathOf("none.grd"), dir.PathOf("dem.asc")},
       1,
       "none.grd (status 258 GRX_ERR_OPEN_FILE: the grid file or the raster table file cannot be "
       "opened or created): the file does not exist"},
  };
  for (const Other& o : others) {
    QgridResult r = RunQgrid(o.args);
    EXPECT_EQ(r.rc, o.rc) << o.message << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, o.message)) << r.err;
    EXPECT_EQ(TakeSnapshot(dir), before) << o.message;
  }
}

// Text of many blocks (the values are parsed in blocks of 1 MiB on a pool of threads): 700 x
// 700 values, each row on two lines of 350. Cell (r, c), counted from 0, holds the value
// below; `change` may replace the text of cells.
constexpr int kWideSide = 700;
float WideValue(int r, int c) { return static_cast<float>((r * 131 + c * 71) % 100000) / 8.0f; }
uint64_t WideLine(int r, int c) { return 6 + 2 * uint64_t(r) + (c < 350 ? 1 : 2); }

std::string WideGridText(const std::function<std::string(int, int)>& change = {}) {
  std::string text =
      "ncols 700\nnrows 700\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
      "NODATA_value -9999\n";
  char number[32];
  for (int r = 0; r < kWideSide; ++r) {
    for (int c = 0; c < kWideSide; ++c) {
      std::string changed = change ? change(r, c) : std::string();
      if (changed.empty()) {
        const auto end = std::to_chars(number, number + sizeof number, WideValue(r, c)).ptr;
        changed.assign(number, end);
      }
      text += changed;
      text += c == 349 || c == kWideSide - 1 ? '\n' : ' ';
    }
  }
  return text;
}

// The grid is the same for every number of threads and holds the values written (within a
// code step); refusals deep in the text, in a token longer than a block and past the
// values name the line, row and column as for a small file.
TEST(ImportChecks, ValuesParsedInBlocksOnThreadsGiveTheSameGridAndRefusals) {
  fixture::TempDir dir;
  const std::string in = WriteText(dir, "wide.asc", WideGridText());
  ASSERT_GT(std::filesystem::file_size(in), 3u << 20);
  fixture::Bytes first;
  for (const char* threads : {"1", "2", "5"}) {
    const std::string grd = dir.PathOf(std::string("wide-") + threads + ".grd");
    const QgridResult result = RunQgrid({"import", in, grd, "--threads", threads, "--quiet"});
    ASSERT_EQ(result.rc, 0) << result.err;
    const fixture::Bytes bytes = fixture::ReadWholeFile(grd);
    if (first.empty()) {
      first = bytes;
      OpenGrid* grid = GrxOpenGrid(grd.c_str());
      ASSERT_NE(grid, nullptr);
      std::vector<float> cells(size_t{kWideSide} * kWideSide);
      ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, kWideSide, kWideSide, kWideSide), 1);
      GrxCloseGrid(grid, 0);
      const float step = 100000 / 8.0f / 65534;
      for (int r = 0; r < kWideSide; ++r)
        for (int c = 0; c < kWideSide; ++c)
          ASSERT_NEAR(cells[size_t(r) * kWideSide + c], WideValue(r, c), step) << r << " " << c;
    } else {
      EXPECT_TRUE(bytes == first) << threads << " threads";
    }
  }

  const std::string huge(3u << 19, '7');  // 1.5 MiB of digits: a number beyond storing
  struct Case {
    const char* name;
    std::function<std::string(int, int)> change;
    std::string said;
  };
  const Case cases[] = {
      {"word", [](int r, int c) { return r == 599 && c == 399 ? std::string("x") : std::string(); },
       "line " + std::to_string(WideLine(599, 399)) +
           ": \"x\" in row 600, column 400 is not a number"},
      {"beyond",
       [](int r, int c) { return r == 650 && c == 10 ? std::string("1e38") : std::string(); },
       "line " + std::to_string(WideLine(650, 10)) +
           ", row 651, column 11: 1e+38 is beyond what a grid stores"},
      {"long token", [&](int r, int c) { return r == 620 && c == 0 ? huge + "x" : std::string(); },
       "line " + std::to_string(WideLine(620, 0)) + ": \"" + huge.substr(0, 40) +
           "...\" in row 621, column 1 is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteText(dir, "bad.asc", WideGridText(c.change));
    const QgridResult result = RunQgrid({"import", path, dir.PathOf("bad.grd"), "--threads", "3"});
    EXPECT_EQ(result.rc, 1);
    EXPECT_TRUE(Contains(result.err, c.said)) << result.err.substr(0, 300);
    EXPECT_FALSE(std::filesystem::exists(dir.PathOf("bad.grd")));
  }
  std::string text = WideGridText();
  const std::string longer = WriteText(dir, "longer.asc", text + "\n\n5\n");
  QgridResult result = RunQgrid({"import", longer, dir.PathOf("bad.grd"), "--threads", "3"});
  EXPECT_EQ(result.rc, 1);
  EXPECT_TRUE(Contains(result.err, "line 1409: more values than ncols x nrows")) << result.err;
  text.resize(text.rfind(' ', text.size() - 1));  // without the last value
  text.resize(text.rfind(' ') + 1);               // and the one before it
  const std::string shorter = WriteText(dir, "shorter.asc", text);
  result = RunQgrid({"import", shorter, dir.PathOf("bad.grd"), "--threads", "3"});
  EXPECT_EQ(result.rc, 1);
  EXPECT_TRUE(Contains(result.err, "the values end in row 700 of 700 (column 699 of 700)"))
      << result.err;
  result = RunQgrid({"import", in, dir.PathOf("bad.grd"), "--threads", "0"});
  EXPECT_EQ(result.rc, 2);
  EXPECT_TRUE(Contains(result.err, "--threads wants a number of threads")) << result.err;
}

// What real files carry is read: a byte-order mark, CR LF line ends, keys in any case, equal
// dx and dy, no NODATA_value (-9999 marks the nulls then); raw values in big-endian order
// with NaN as their null marker.
TEST(ImportChecks, AcceptsWhatRealFilesCarry) {
  fixture::TempDir dir;
  std::string text =
      "\xEF\xBB\xBFNCols 3\r\nNROWS 2\r\nXllCenter 5\r\nyllcenter 7\r\nDX 2\r\ndy 2\r\n"
      "1 -9999 3\r\n4 5 6\r\n";
  std::string grd = dir.PathOf("a.grd");
  QgridResult r = RunQgrid({"import", WriteText(dir, "a.asc", text), grd, "--codes", "4"});
  ASSERT_EQ(r.rc, 0) << r.err;
  QgridResult info = RunQgrid({"info", grd, "--json"});
  EXPECT_TRUE(
      Contains(info.out, "\"extents\": {\"xMin\": 5, \"yMin\": 7, \"xMax\": 9, \"yMax\": 9}"))
      << info.out;
  QgridResult cells = RunQgrid({"cells", grd, "0", "0", "2", "3", "--csv"});
  EXPECT_TRUE(Contains(cells.out, "0,1,,3\n")) << cells.out;

  std::vector<uint8_t> big;
  for (float v : {1.5f, NAN, -2.0f, 4.0f, 8.0f, 16.0f}) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);
    big.insert(big.end(), {b[3], b[2], b[1], b[0]});
  }
  std::string raw = dir.Write("big.f32", big);
  std::string out = dir.PathOf("big.grd");
  r = RunQgrid({"import", raw, out, "--raw", "3x2", "--extent", "0,0,2,1", "--byte-order", "big",
                "--nodata", "nan", "--codes", "4"});
  ASSERT_EQ(r.rc, 0) << r.err;
  cells = RunQgrid({"cells", out, "0", "0", "2", "3", "--csv"});
  EXPECT_TRUE(Contains(cells.out, "0,1.5,,-2\n1,4,8,16\n")) << cells.out;
}

// Export writes the shortest numbers that rebuild the grid: a cell size of 0.05 (not
// 0.05000000000000001) and corners that give back the same extents; integral values in
// plain digits; "-" writes to standard output.
TEST(ImportChecks, ExportWritesShortestNumbersAndToStandardOutput) {
  fixture::TempDir dir;
  std::string text =
      "ncols 4\nnrows 3\nxllcorner -180\nyllcorner -90\ncellsize 0.05\n"
      "1000000 1000001 1000002 -9999\n1000004 1000005 1000006 1000007\n"
      "1000008 1000009 1000010 1000011\n";
  std::string grd = dir.PathOf("g.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "g.asc", text), grd}).rc, 0);
  QgridResult r = RunQgrid({"export", grd, "-"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ncols 4\nnrows 3\nxllcorner -180\nyllcorner -90\ncellsize 0.05\n"
                        "NODATA_value -9999\n1000000 ",
                        0),
            0u)
      << r.out;
  EXPECT_FALSE(Contains(r.out, "wrote"));

  // The text read back builds the same extents, bit for bit.
  std::string again = dir.PathOf("again.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "back.asc", r.out), again}).rc, 0);
  auto extents = [](const std::string& path) {
    fixture::Bytes b = fixture::ReadWholeFile(path);
    return fixture::Bytes(b.begin() + 13, b.begin() + 45);  // x and y bounds
  };
  EXPECT_EQ(extents(again), extents(grd));
}

// An output that is one of the command's inputs, under any name, is refused before anything
// is written: the raster table beside an output grid as much as the output itself.
TEST(ImportSafety, AnInputIsNeverAnOutput) {
  fixture::TempDir dir;
  const std::string asTable = WriteText(dir, "dem.tab", kSmallGrid);  // an ASCII grid
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "g.asc", kSmallGrid), dir.PathOf("g.grd")}).rc, 0);
  std::filesystem::create_hard_link(dir.PathOf("g.asc"), dir.PathOf("h.grd"));  // one file
  const Snapshot before = TakeSnapshot(dir);
  const std::vector<std::vector<std::string>> commands = {
      {"import", asTable, dir.PathOf("dem.grd")},
      {"import", dir.PathOf("g.asc"), dir.PathOf("h.grd")},
      {"export", dir.PathOf("g.grd"), dir.PathOf("g.grd"), "--format", "ascii"},
      {"render", dir.PathOf("g.grd"), dir.PathOf("g.grd")},
      // The raster table beside an input grid is read too.
      {"export", dir.PathOf("g.grd"), dir.PathOf("g.tab"), "--format", "ascii"},
      {"render", dir.PathOf("g.grd"), dir.PathOf("g.tab")},
#ifdef QGRID_HAVE_GTIFF
      {"export", dir.PathOf("g.grd"), dir.PathOf("g.grd"), "--format", "gtiff", "--cog"},
      {"export", dir.PathOf("g.grd"), dir.PathOf("g.tab"), "--format", "gtiff"},
      {"export", dir.PathOf("g.grd"), dir.PathOf("g.tab"), "--format", "gtiff", "--cog"},
#endif
  };
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    SCOPED_TRACE(command[0] + " " + command[1] + " " + command[2] +
                 (command.size() > 5 ? " --cog" : ""));
    args.push_back("--quiet");
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, 3) << r.err;
    EXPECT_TRUE(Contains(r.err, "is an input of this command")) << r.err;
    EXPECT_EQ(TakeSnapshot(dir), before);
  }
}

#ifndef _WIN32
// A file-size limit (ulimit -f) is an output that cannot be written: exit 3, not the end of
// the process by SIGXFSZ, and the old files stay. Each writer meets it: the grid's, the
// image's, the ASCII grid's and libtiff's (its tiles, and the cloud-optimised layout).
TEST(ImportSafety, AFileSizeLimitIsAnOutputThatCannotBeWritten) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd}).rc, 0);
  std::string text = "ncols 200\nnrows 200\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
  for (int i = 0; i < 200 * 200; ++i) text += std::to_string(i % 977) + ".5 ";
  const std::string in = WriteText(dir, "big.asc", text);
  const std::string big = dir.PathOf("big.grd");
  ASSERT_EQ(RunQgrid({"import", in, big, "--quiet"}).rc, 0);
  const std::string oldAsc = WriteText(dir, "old.asc", "the file that was there\n");
  const std::string oldTif = WriteText(dir, "old.tif", "the file that was there\n");
  const Snapshot before = TakeSnapshot(dir);
  // Each command's message names the limit as its reason.
  std::vector<std::vector<std::string>> commands = {
      {"import", in, grd},
      {"render", grd, dir.PathOf("dem.png"), "--size", "2000x1500"},
      {"export", big, oldAsc},
  };
#if QGRID_HAVE_GTIFF
  commands.push_back({"export", big, oldTif});
  commands.push_back({"export", big, oldTif, "--cog"});
#endif
  fixture::TempDir logs;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = commands[i];
    args.insert(args.begin(), "qgrid");
    args.push_back("--quiet");
    std::string all;
    for (const std::string& a : args) all += a + " ";
    SCOPED_TRACE(all);
    const std::string log = logs.PathOf(std::to_string(i));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_DFL);  // as a shell starts it: the default ends the process
      rlimit limit{2048, 2048};
      setrlimit(RLIMIT_FSIZE, &limit);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(QGRID_EXE, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    const fixture::Bytes said = fixture::ReadWholeFile(log);
    const std::string message(said.begin(), said.end());
    EXPECT_TRUE(Contains(message, "cannot write") || Contains(message, "cannot create")) << message;
    EXPECT_TRUE(Contains(message, "size limit") || Contains(message, "File too large")) << message;
    EXPECT_EQ(TakeSnapshot(dir), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}
#endif

// An export and an import give back the grid's extents bit for bit, or say that no cell size
// and corner of the format can and how far off the closest are.
TEST(ImportExport, AsciiRoundTripKeepsExtentsExactly) {
  fixture::TempDir dir;
  for (const ExtentShape& shape : ExtentShapes()) {
    SCOPED_TRACE(shape.name);
    const std::string grd = MakeShapeGrid(dir, shape, "shape");
    const std::string extents = ExtentsOf(grd);
    ASSERT_TRUE(Contains(extents, "\"extents\"")) << grd;
    const std::string asc = dir.PathOf("shape.asc"), back = dir.PathOf("back.grd");
    QgridResult exported = RunQgrid({"export", grd, asc});
    ASSERT_EQ(exported.rc, 0) << exported.err;
    ASSERT_EQ(RunQgrid({"import", asc, back, "--quiet"}).rc, 0);
    if (shape.squareExact) {
      EXPECT_EQ(ExtentsOf(back), extents);
      EXPECT_EQ(exported.err, "");
    } else {
      EXPECT_NE(ExtentsOf(back), extents);
      EXPECT_TRUE(Contains(exported.err, "an import gives y max ")) << exported.err;
    }
  }
}

// The format is the one asked for: --format, or OUT's name; a name that says neither is a
// usage error that writes nothing, and a GeoTIFF never goes to "-".
TEST(ExportFormat, ChosenByNameOrOptionAndNeverGuessed) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("g.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "g.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  struct Case {
    std::vector<std::string> tail;  // after "export g.grd"
    int rc;
    const char* message;  // in the error for a refusal; "" for success
    const char* out;      // the file made, or refused, in the folder ("" for none)
  };
  const Case cases[] = {
      {{"out.png"}, 2, "cannot tell the format of", "out.png"},
      {{"out"}, 2, "give --format ascii or gtiff", "out"},
      {{"out.asc", "--format", "png"}, 2, "--format is ascii or gtiff", "out.asc"},
      {{"-", "--format", "gtiff"}, 2, "cannot go to standard output", ""},
      {{"out.png", "--format", "ascii"}, 0, "", "out.png"},
      {{"OUT.ASC"}, 0, "", "OUT.ASC"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"export", grd};
    std::string shown;
    for (std::string arg : c.tail) {
      shown += arg + " ";
      args.push_back(arg == c.out ? dir.PathOf(arg) : arg);
    }
    SCOPED_TRACE(shown);
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    const std::string made = dir.PathOf(c.out);
    if (c.rc != 0) {
      EXPECT_TRUE(*c.out == '\0' || !std::filesystem::exists(made)) << made;
    } else {
      std::ifstream in(made);
      std::string first;
      EXPECT_TRUE(in >> first && first == "ncols") << made;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("-"));
}

// A marker chosen far below -9999 is said as the number the file holds. Over 4-byte codes of
// step 1 from -2^29, one cell decodes to -9999 exactly, so the marker goes below -536870912:
// -999999999 is no single-precision number, and the one written is -1e9.
TEST(ExportNullMarker, TheNoteNamesTheMarkerWritten) {
  fixture::TempDir dir;
  const float zMin = -536870912.0f, zMax = 3758096384.0f;
  const std::string grd = dir.Write(
      "deep.grd",
      fixture::GridBytes(fixture::ContinuousHeader(3, 2, 1).CheckedZ(zMin, zMax).Z(zMin, zMax),
                         fixture::Codes32({1, 536860914, 536870913, 0, 2, 3})));
  const std::string asc = dir.PathOf("deep.asc");
  QgridResult r = RunQgrid({"export", grd, asc});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "NODATA_value is -1e+09: -9999 is a value of the grid")) << r.err;
  const AsciiGrid written = ReadAscii(asc);
  EXPECT_EQ(written.header.at("nodata_value"), -1e9);
  EXPECT_EQ(written.cells.at(1), "-9999");
  EXPECT_EQ(written.cells.at(3), "-1000000000");
}

// --quiet: a command that succeeds prints nothing, not even a note it would give; one that
// fails still says why.
TEST(QuietOption, NothingPrintedUnlessTheCommandFails) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("g.grd");
  // A cell holding -9999 gives export a note about the null marker it chose.
  const std::string text =
      "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -1\n"
      "-9999 0 1\n2 3 -1\n";
  const std::string asc = WriteText(dir, "g.asc", text);
  QgridResult loud = RunQgrid({"import", asc, grd});
  ASSERT_EQ(loud.rc, 0) << loud.err;
  EXPECT_TRUE(Contains(loud.out, "wrote")) << loud.out;
  QgridResult noted = RunQgrid({"export", grd, dir.PathOf("noted.asc")});
  ASSERT_EQ(noted.rc, 0) << noted.err;
  EXPECT_TRUE(Contains(noted.err, "NODATA_value is -99999")) << noted.err;

  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", asc, dir.PathOf("q.grd")},
        {"export", grd, dir.PathOf("q.asc")},
        {"check", grd, dir.PathOf("q.grd")},
        {"render", grd, dir.PathOf("q.png")}}) {
    args.push_back("--quiet");
    SCOPED_TRACE(args[0]);
    QgridResult r = RunQgrid(args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  QgridResult refused =
      RunQgrid({"export", grd, dir.PathOf("r.asc"), "--nodata", "-9999", "--quiet"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_TRUE(Contains(refused.err, "the cell holds -9999")) << refused.err;
  QgridResult failedCheck = RunQgrid({"check", grd, asc, "--quiet"});
  EXPECT_EQ(failedCheck.rc, 1);
  EXPECT_FALSE(Contains(failedCheck.out, grd + ": ok")) << failedCheck.out;
  EXPECT_TRUE(Contains(failedCheck.out, asc + ": FAILED")) << failedCheck.out;
}

#ifndef _WIN32
// The qgrid program writing to a standard output that is a full device: every command that
// writes there exits 3 with the system's reason, not 0 with its text lost.
TEST(ImportSafety, FullStandardOutputSaysWhy) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("g.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "g.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"export", grd, "-"},
      {"info", grd},
      {"info", grd, "--json"},
      {"check", grd},
      {"cells", grd, "0", "0", "2", "2", "--csv"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    const std::string err = dir.PathOf("err.txt");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int full = open("/dev/full", O_WRONLY);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (full < 0 || errors < 0 || dup2(full, 1) < 0 || dup2(errors, 2) < 0) _exit(126);
      std::vector<std::string> args = command;
      args.insert(args.begin(), "qgrid");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(QGRID_EXE, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    const fixture::Bytes said = fixture::ReadWholeFile(err);
    EXPECT_EQ(std::string(said.begin(), said.end()),
              "qgrid " + command[0] +
                  ": cannot write to standard output: the disk is full (No space left on "
                  "device, errno 28)\n");
  }
}

// An import killed between putting its raster table and its grid in place: qgrid check of
// the grid puts the old pair back, says so, and finds it whole.
TEST(ImportSafety, CheckRecoversAnImportCutShort) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  const Snapshot before = TakeSnapshot(dir);
  const std::string in = WriteText(dir, "new.asc", kOtherGrid);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    authoring::SafeOutput::SetStepHookForTests([](int step) {
      if (step == 3) raise(SIGKILL);  // the new table in place, the old grid set aside
    });
    RunQgrid({"import", in, grd, "--quiet"});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_FALSE(std::filesystem::exists(grd));
  std::filesystem::remove(in);
  QgridResult r = RunQgrid({"check", grd});
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "qgrid check: put back the files")) << r.err;
  EXPECT_EQ(TakeSnapshot(dir), before);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// An interrupt that arrives once an import's pair is in place, while the program finishes,
// is too late: the program says so and exits 0 with the new pair, never ended by the signal.
TEST(ImportSafety, AnInterruptAfterTheCommitIsTooLate) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  const std::string in = WriteText(dir, "new.asc", kOtherGrid);
  const std::string err = dir.PathOf("err.txt");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors < 0 || dup2(errors, 2) < 0) _exit(126);
    std::ostringstream out;
    qgrid::Io io{out, std::cerr};
    int rc = qgrid::Run({"import", in, grd, "--quiet"}, io);
    raise(SIGINT);  // as the program returns from the command
    authoring::SafeOutput::TellOfALateInterrupt();
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const fixture::Bytes said = fixture::ReadWholeFile(err);
  EXPECT_TRUE(Contains(std::string(said.begin(), said.end()), "too late"));
  EXPECT_EQ(RunQgrid({"check", grd, "--quiet"}).rc, 0);
}

// Another program holds the output folder's lock: the writer says which folder it waits for
// and, after --wait, gives up with exit 3 and nothing changed.
TEST(ImportSafety, AForeignLockEndsAfterTheWait) {
  fixture::TempDir dir;
  const std::string grd = dir.PathOf("dem.grd");
  ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd, "--quiet"}).rc, 0);
  const Snapshot before = TakeSnapshot(dir);
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // a descriptor of its own, as another program's
  QgridResult r = RunQgrid({"import", dir.PathOf("old.asc"), grd, "--wait", "0"});
  close(fd);
  EXPECT_EQ(r.rc, 3);
  EXPECT_TRUE(Contains(r.err, "qgrid import: waiting for the folder \"" + dir.path().string()))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "another program held its lock")) << r.err;
  EXPECT_EQ(TakeSnapshot(dir), before);
}

// The qgrid program interrupted while it writes: it reads its input from a pipe that the test
// feeds, so the test knows the temporary grid exists before it sends the signal.
TEST(ImportSafety, InterruptRemovesTemporariesAndKeepsTheOldPair) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fixture::TempDir dir;
    const std::string grd = dir.PathOf("dem.grd");
    ASSERT_EQ(RunQgrid({"import", WriteText(dir, "old.asc", kSmallGrid), grd}).rc, 0);
    const Snapshot before = TakeSnapshot(dir);
    const std::string pipe = dir.PathOf("in.asc");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGINT, SIG_DFL);  // as a user's shell starts it, whatever ours inherited
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGHUP, SIG_DFL);
      execl(QGRID_EXE, "qgrid", "import", pipe.c_str(), grd.c_str(), "--quiet", nullptr);
      _exit(127);
    }
    int feed = open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    std::string text = "ncols 1000\nnrows 1000\nxllcorner 0\nyllcorner 0\ncellsize 1\n";
    while (text.size() < 512 * 1024) text += "1234.5 ";  // a third of the values
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));

    bool writing = false;  // the temporary grid exists
    for (int i = 0; i < 1000 && !writing; ++i) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        writing = writing || (entry.path().filename() == "dem.grd" &&
                              entry.path().parent_path() != dir.path());
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(writing);
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(TakeSnapshot(dir), before);  // the pipe is no regular file
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}
#endif

}  // namespace
