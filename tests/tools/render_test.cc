// qgrid render: pixel colours of tiny grids, read back from the PNG.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_points.h"
#include "grid_fixture.h"
#include "platform/platform.h"
#include "png_read.h"
#include "qgrid_run.h"

namespace {

using fixture::Bytes;

// z range 0..65534, so code k decodes to k - 1 exactly.
fixture::Header StepOneHeader(uint16_t columns, uint16_t rows) {
  fixture::Header h = fixture::ContinuousHeader(columns, rows);
  h.CheckedZ(0, 65534).Z(0, 65534);
  return h;
}

using png_read::Image;

// The image file `path`, read back.
Image ReadPng(const std::string& path, bool* hasAlpha) {
  const Bytes bytes = fixture::ReadWholeFile(path);
  return png_read::Decode(std::string(bytes.begin(), bytes.end()), hasAlpha);
}

using png_read::Rgba;

TEST(RenderCommand, ColoursByTableLinearlyWithNullsWhiteOrTransparent) {
  fixture::TempDir dir;
  fixture::Header h = StepOneHeader(2, 2);
  // Unsorted on purpose: the colour scale orders its points by value.
  h.Inflections(2).Inflection(0, 100, 255, 0, 0).Inflection(1, 0, 0, 0, 255);
  // row 0: 0, 50; row 1: 100, null.
  std::string grd = dir.Write("t.grd", fixture::GridBytes(h, fixture::Codes16({1, 51, 101, 0})));

  std::string plain = dir.PathOf("plain.png");
  QgridResult r = RunQgrid({"render", grd, plain});
  ASSERT_EQ(r.rc, 0) << r.err;
  bool alpha = true;
  Image img = ReadPng(plain, &alpha);
  ASSERT_EQ(img.width, 2u);
  ASSERT_EQ(img.height, 2u);
  EXPECT_FALSE(alpha);
  EXPECT_EQ(img.At(0, 0), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(img.At(1, 0), (Rgba{128, 0, 128, 255}));
  EXPECT_EQ(img.At(0, 1), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(img.At(1, 1), (Rgba{255, 255, 255, 255}));

  std::string clear = dir.PathOf("clear.png");
  ASSERT_EQ(RunQgrid({"render", grd, clear, "--transparent-nulls", "--size", "4x4"}).rc, 0);
  img = ReadPng(clear, &alpha);
  ASSERT_EQ(img.width, 4u);
  EXPECT_TRUE(alpha);
  EXPECT_EQ(img.At(3, 3)[3], 0);  // the null cell, scaled up
  EXPECT_EQ(img.At(2, 2)[3], 0);
  EXPECT_EQ(img.At(0, 3), (Rgba{255, 0, 0, 255}));
}

// A 3 x 3 grid with a white table, so a pixel's value is 255 times the shade of its cell;
// the centre pixel of the rendered image.
uint8_t CentreShade(const fixture::TempDir& dir, const fixture::Header& header,
                    const std::vector<uint16_t>& codes, const std::string& name,
                    const std::vector<std::string>& options = {}) {
  fixture::Header h = header;
  h.Inflections(2).Inflection(0, 0, 255, 255, 255).Inflection(1, 10, 255, 255, 255);
  std::string grd = dir.Write(name + ".grd", fixture::GridBytes(h, fixture::Codes16(codes)));
  std::string png = dir.PathOf(name + ".png");
  std::vector<std::string> args = {"render", grd, png, "--hillshade"};
  args.insert(args.end(), options.begin(), options.end());
  QgridResult r = RunQgrid(args);
  EXPECT_EQ(r.rc, 0) << r.err;
  bool alpha = false;
  return ReadPng(png, &alpha).At(1, 1)[0];
}

// On a grid in degrees z is metres and a cell the ground distance of its degrees at its
// latitude: 10 m more per 0.001 degree towards the east is a slope of 5.1 degrees at the
// equator (111.3 m a cell) and of 10.2 degrees at latitude 60 (55.8 m), as at the equator
// with z doubled. Taken as 0.001 m a cell, the slope would be vertical (128).
TEST(RenderCommand, HillshadeOnAGridInDegreesUsesTheGroundDistance) {
  fixture::TempDir dir;
  const std::vector<uint16_t> east = {1, 11, 21, 1, 11, 21, 1, 11, 21};
  fixture::Header equator = StepOneHeader(3, 3);
  equator.Extents(10, 10.002, -0.001, 0.001);  // the header's system is earth, in degrees
  fixture::Header north = equator;
  north.Extents(10, 10.002, 59.999, 60.001);
  // Shade cos 45 cos s + sin 45 sin s cos 45 for the slope s facing west.
  EXPECT_EQ(CentreShade(dir, equator, east, "equator"), 191);
  EXPECT_EQ(CentreShade(dir, north, east, "north"), 200);
  EXPECT_EQ(CentreShade(dir, equator, east, "doubled", {"--z-factor", "2"}), 200);
  QgridResult alone =
      RunQgrid({"render", dir.PathOf("north.grd"), dir.PathOf("x.png"), "--z-factor", "2"});
  EXPECT_EQ(alone.rc, 2);
  EXPECT_TRUE(Contains(alone.err, "--z-factor goes with --hillshade")) << alone.err;
}

// A grid in degrees that reaches a pole: the ground width of a degree of longitude is 0
// there, yet a nearly flat surface (centimetres of noise over 0.5 degree cells) keeps the
// light of a flat cell, 71 %, in every row, the pole's own included.
TEST(RenderCommand, HillshadeAtThePolesKeepsFlatCellsLit) {
  fixture::TempDir dir;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 20 * 21; ++i) {
    const float v = 1000.0f + 0.01f * float((i / 20 * 7 + i % 20 * 3) % 5);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), b, b + 4);
  }
  const std::string raw = dir.Write("pole.f32", bytes);
  for (const char* extent : {"0,80,9.5,90", "0,-90,9.5,-80"}) {
    SCOPED_TRACE(extent);
    const std::string grd = dir.PathOf("pole.grd");
    ASSERT_EQ(RunQgrid({"import", raw, grd, "--raw", "20x21", "--extent", extent, "--coordsys",
                        "coordsys earth projection 1, 104", "--quiet"})
                  .rc,
              0);
    ASSERT_EQ(RunQgrid({"render", grd, dir.PathOf("plain.png")}).rc, 0);
    ASSERT_EQ(RunQgrid({"render", grd, dir.PathOf("shaded.png"), "--hillshade"}).rc, 0);
    bool alpha = false;
    const Image plain = ReadPng(dir.PathOf("plain.png"), &alpha);
    const Image shaded = ReadPng(dir.PathOf("shaded.png"), &alpha);
    ASSERT_EQ(shaded.height, 21u);
    for (uint32_t y = 0; y < shaded.height; ++y) {
      for (uint32_t x = 0; x < shaded.width; ++x) {
        const Rgba p = plain.At(x, y), s = shaded.At(x, y);
        const int brightest = std::max({p[0], p[1], p[2]});
        ASSERT_GT(brightest, 100);
        const double light = double(std::max({s[0], s[1], s[2]})) / brightest;
        ASSERT_NEAR(light, 0.707, 0.01) << "row " << y << ", column " << x;
      }
    }
  }
}

TEST(RenderCommand, HillshadeLightsSlopesFacingNorthWest) {
  fixture::TempDir dir;
  // A grid in metres.
  auto render = [&](const std::vector<uint16_t>& codes, const std::string& name) {
    fixture::Header h = StepOneHeader(3, 3);
    h.CoordSys("coordsys nonearth units \"m\" bounds ( -1, -1 ) ( 3, 3 )");
    h.Inflections(2).Inflection(0, 0, 255, 255, 255).Inflection(1, 10, 255, 255, 255);
    std::string grd = dir.Write(name + ".grd", fixture::GridBytes(h, fixture::Codes16(codes)));
    std::string png = dir.PathOf(name + ".png");
    QgridResult r = RunQgrid({"render", grd, png, "--hillshade"});
    EXPECT_EQ(r.rc, 0) << r.err;
    bool alpha = false;
    return ReadPng(png, &alpha).At(1, 1)[0];
  };
  // z = column + row: rising towards the south-east, so the slope faces the light.
  uint8_t facing = render({1, 2, 3, 2, 3, 4, 3, 4, 5}, "facing");
  uint8_t flat = render({3, 3, 3, 3, 3, 3, 3, 3, 3}, "flat");
  uint8_t away = render({5, 4, 3, 4, 3, 2, 3, 2, 1}, "away");
  EXPECT_EQ(flat, 180);    // cos 45 degrees
  EXPECT_EQ(facing, 251);  // slope atan(sqrt 2) straight towards the light: 0.985
  EXPECT_EQ(away, 0);      // turned from the light
}

// A class's colour follows its order number in the class table, whatever its code: two
// grids whose classes have other codes show the same two colours, apart from each other and
// from the white of null cells and of codes without a class.
TEST(RenderCommand, ClassifiedGridsByOrderNumber) {
  fixture::TempDir dir;
  auto render = [&](const std::string& name, const std::vector<fixture::ClassRecord>& classes,
                    const std::vector<uint8_t>& codes) {
    fixture::Header h = fixture::ClassifiedHeader(2, 2, 2);
    std::string grc = dir.Write(
        name + ".grc",
        fixture::GridBytes(h, fixture::Codes8(codes), fixture::ClassTableBytes(classes, false)));
    std::string png = dir.PathOf(name + ".png");
    QgridResult r = RunQgrid({"render", grc, png});
    EXPECT_EQ(r.rc, 0) << r.err;
    bool alpha = false;
    return ReadPng(png, &alpha);
  };
  // Orders 1, 2, then a null and a code without a class.
  Image first = render("first", {{5, "a"}, {9, "b"}}, {5, 9, 0, 7});
  // Orders 2, 1, then a code without a class and a null.
  Image second = render("second", {{2, "x"}, {40, "y"}}, {40, 2, 99, 0});
  ASSERT_EQ(first.width, 2u);
  ASSERT_EQ(second.width, 2u);
  const Rgba white = {255, 255, 255, 255};
  const Rgba order1 = first.At(0, 0), order2 = first.At(1, 0);
  EXPECT_NE(order1, order2);
  EXPECT_NE(order1, white);
  EXPECT_NE(order2, white);
  EXPECT_EQ(order1[3], 255);
  EXPECT_EQ(second.At(0, 0), order2);
  EXPECT_EQ(second.At(1, 0), order1);
  for (const Image* image : {&first, &second}) {
    EXPECT_EQ(image->At(0, 1), white);
    EXPECT_EQ(image->At(1, 1), white);
  }
}

TEST(RenderCommand, OutputThatCannotBeWrittenIsExitThree) {
  fixture::TempDir dir;
  std::string grd =
      dir.Write("t.grd", fixture::GridBytes(StepOneHeader(2, 2), fixture::Codes16({1, 2, 3, 4})));
  QgridResult r = RunQgrid({"render", grd, dir.PathOf("no/such/folder/x.png")});
  EXPECT_EQ(r.rc, 3);
  EXPECT_TRUE(Contains(r.err, "cannot write")) << r.err;
  EXPECT_EQ(RunQgrid({"render", grd, "x.png", "--size", "0x5"}).rc, 2);
}

// A fault at each of the render's system calls in turn (opening and reading the grid, making
// and filling the temporary, putting the image in place): a render that fails says so and
// leaves the image that was there, byte for byte, and nothing else behind.
TEST(RenderCommand, AFailedRenderLeavesTheImageThatWasThere) {
  fixture::TempDir dir;
  std::string grd = dir.Write(
      "t.grd", fixture::GridBytes(StepOneHeader(4, 3),
                                  fixture::Codes16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  const Bytes old(100, 0x5A);
  std::string png = dir.Write("t.png", old);
  auto names = [&] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      found.insert(entry.path().filename().string());
    return found;
  };
  const std::set<std::string> files = names();
  uint32_t failedRuns = 0;
  fixture::ForEachFailingCall(
      platform::Call::kAny,
      [&] {
        return RunQgrid({"render", grd, png, "--quiet"});
      },
      [&](const QgridResult& r, bool) {
        if (platform::FirstInjectedFaultKind() == platform::Call::kRemove) {
          // A temporary that cannot be removed stays, in its own folder, and is named.
          EXPECT_TRUE(Contains(r.err, "cannot remove")) << r.err;
          for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.is_directory()) std::filesystem::remove_all(entry.path());
        }
        EXPECT_EQ(names(), files);
        if (r.rc != 0) {
          ++failedRuns;
          EXPECT_TRUE(r.rc == 1 || r.rc == 3) << r.rc;
          EXPECT_TRUE(Contains(r.err, "qgrid render: ")) << r.err;
          EXPECT_EQ(fixture::ReadWholeFile(png), old);
          return;
        }
        bool alpha = false;
        EXPECT_EQ(ReadPng(png, &alpha).width, 4u);  // a fault that changes no outcome, or none
      },
      [&] { dir.Write("t.png", old); }, 100000);
  EXPECT_GT(failedRuns, 3u);  // the sweep reached the reads and the output's calls
}

}  // namespace
