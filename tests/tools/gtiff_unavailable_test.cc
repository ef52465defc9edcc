// Builds without libtiff (the Windows build) still recognise GeoTIFF input and output and say
// plainly that the format is not available, with the usage exit code, writing nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "grid_fixture.h"
#include "qgrid_run.h"

namespace {

TEST(GeoTiffUnavailable, ImportAndExportSaySo) {
  fixture::TempDir dir;
  // A TIFF signature is enough: the file is recognised by its content, whatever its name.
  const std::string tif = dir.Write("elevation.dat", {'I', 'I', 42, 0, 8, 0, 0, 0});
  const std::string grd = dir.PathOf("out.grd");
  QgridResult import = RunQgrid({"import", tif, grd});
  EXPECT_EQ(import.rc, 2);
  EXPECT_TRUE(Contains(import.err, "GeoTIFF is not available in this build")) << import.err;
  EXPECT_FALSE(std::filesystem::exists(grd));

  const std::string out = dir.PathOf("out.tif");
  QgridResult exported = RunQgrid({"export", grd, out});
  EXPECT_EQ(exported.rc, 2);
  EXPECT_TRUE(Contains(exported.err, "GeoTIFF is not available in this build")) << exported.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
