// qgrid import and export: ASCII grids survive the round trip within one code step.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "grid_fixture.h"
#include "qgrid_run.h"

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
  EXPECT_TRUE(Contains(info.out, "\"extents\": {\"xMin\": 10, \"yMin\": 20, \"xMax\": 12, \"yMax\": 21}"))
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

}  // namespace
