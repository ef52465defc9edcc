// qgrid demo end to end: the plug-in opens the finished terrain the way the host does.
#include <gtest/gtest.h>

#include <filesystem>

#include "grid_fixture.h"
#include "qgrid_run.h"

namespace {

TEST(DemoCommand, MakesFinishesOpensThroughThePluginAndListsItsFiles) {
  fixture::TempDir dir;
  std::string folder = dir.PathOf("demo");
  // The plug-in is named: in-process, the program beside which demo looks for it is this test.
  QgridResult r = RunQgrid({"demo", folder, "--plugin", QX_PLUGIN_PATH});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;

  std::string grd = (std::filesystem::path(folder) / "terrain.grd").string();
  std::string tab = (std::filesystem::path(folder) / "terrain.tab").string();
  for (const std::string& line :
       {std::string("GH_Open:  1\n"), std::string("  grid type:          1 (continuous)\n"),
        std::string("  size:               240 columns x 180 rows\n"),
        std::string("  extents:            x 500000 .. 511950, y 4200000 .. 4208950\n"),
        std::string("  unit:               m (code 7, of the open grid)\n"),
        std::string("  null colour:        #FFFFFF\n"),
        std::string("  colour table:       5 points"), std::string("    #0000FF  at "),
        std::string("null flag 1  (in the lake)\n"),
        std::string("null flag 0  (top of the highest hill)\n"),
        std::string("result 0, nothing read  (past the last column)\n"),
        std::string("GH_Close: 1\n"), "files written:\n  " + grd + "\n  " + tab + "\n"}) {
    EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
  }
  EXPECT_TRUE(std::filesystem::exists(tab));

  // The finished grid is a sound grid file with the lake as its null cells.
  QgridResult check = RunQgrid({"check", grd});
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_TRUE(Contains(check.out, ": ok, continuous 240 x 180, 2-byte codes, null cells: "));
  EXPECT_FALSE(Contains(check.out, "null cells: 0\n"));

  std::string png = (std::filesystem::path(folder) / "terrain.png").string();
  EXPECT_TRUE(Contains(r.out, "  " + png + "\n"));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);

  // A second run over the same folder replaces the files.
  EXPECT_EQ(RunQgrid({"demo", folder, "--plugin", QX_PLUGIN_PATH}).rc, 0);
}

TEST(DemoCommand, PluginThatCannotBeLoaded) {
  fixture::TempDir dir;
  QgridResult r = RunQgrid({"demo", dir.PathOf("demo"), "--plugin", dir.PathOf("none.ghl")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(Contains(r.err, "cannot load the plug-in")) << r.err;
}

}  // namespace
