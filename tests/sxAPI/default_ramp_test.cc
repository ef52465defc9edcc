// The default colour ramp placed by the distribution of a grid's codes.
#include <filesystem>
#include <random>
#include <vector>

#include "grx_test.h"
#include "sxAPI/vector_forms.h"

namespace {

using fixture::Bytes;

// Blue, cyan, yellow, orange and red.
struct Colour {
  uint8_t red, green, blue;
};
constexpr Colour kColours[5] = {
    {0, 0, 255}, {0, 255, 255}, {255, 255, 0}, {255, 128, 0}, {255, 0, 0}};

// The grids' z range unless a case says otherwise: 65534 code steps of one unit each, so
// that a stop placed at code c has the value c - 1.
constexpr float kZMin = 0, kZMax = 65534;

class DefaultRampTest : public grxtest::GridTest {
 protected:
  // Opens the grid and builds its ramp through a handle of the test's own.
  int32_t Ramp(const Bytes& file, OpenGrid** out) {
    std::string path = Write("r.grd", file);
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    EXPECT_NE(nullptr, grid);
    *out = grid;
    if (grid == nullptr) return -1;
    return RampOf(grid);
  }
  static int32_t RampOf(OpenGrid* grid) {
    platform::Handle file =
        platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                           platform::Disposition::kOpenExisting);
    EXPECT_TRUE(platform::IsOpen(file));
    int32_t result = GrxBuildDefaultRamp(grid, file);
    platform::CloseFile(file);
    return result;
  }
  // The stops at these codes of a grid whose z range is kZMin to kZMax.
  static void ExpectStops(const OpenGrid* grid, const std::vector<uint32_t>& codes) {
    const ContinuousInfo* info = grid->continuous;
    ASSERT_EQ(codes.size(), size_t{info->inflectionCount});
    for (size_t s = 0; s < codes.size(); ++s) {
      SCOPED_TRACE(s);
      ColorInflection point = info->inflections[s];
      EXPECT_EQ(float(codes[s] - 1), point.value) << "code " << codes[s];
      EXPECT_EQ(kColours[s].red, point.red);
      EXPECT_EQ(kColours[s].green, point.green);
      EXPECT_EQ(kColours[s].blue, point.blue);
    }
  }
};

Bytes Grid16(uint16_t columns, uint16_t rows, const std::vector<uint16_t>& codes,
             float zMin = kZMin, float zMax = kZMax) {
  return fixture::GridBytes(fixture::ContinuousHeader(columns, rows).Z(zMin, zMax),
                            fixture::Codes16(codes));
}

TEST_F(DefaultRampTest, StopPlacement) {
  struct Case {
    const char* name;
    uint16_t columns, rows;
    std::vector<uint16_t> codes;
    std::vector<uint32_t> stops;
  };
  std::vector<uint16_t> every(65536);
  for (uint32_t i = 0; i < every.size(); ++i)
    every[i] = static_cast<uint16_t>(65535 - i);  // ends with a null
  std::vector<uint16_t> hundred(100);
  for (uint16_t i = 0; i < 100; ++i) hundred[i] = i + 1;
  std::vector<uint16_t> two(12, 0);
  two[3] = 20;
  two[8] = 10;
  std::vector<uint16_t> three = {0, 7, 7, 9};
  const Case cases[] = {
      // Stops whose threshold is reached land on the very next codes.
      {"one code", 10, 10, std::vector<uint16_t>(100, 1000), {1, 1000, 1001, 1002, 1003}},
      // The 50 percent threshold of 65535 cells is 32767.
      {"every code once", 256, 256, every, {1, 16384, 32767, 49151, 65535}},
      {"a hundred codes", 10, 10, hundred, {1, 25, 50, 75, 100}},
      // Thresholds of 2 cells are 0, 1, 1, 2: 0.01 is held below one hundredth.
      {"two cells", 4, 3, two, {1, 2, 10, 11, 20}},
      // Thresholds of 3 cells are 1, 1, 2, 3.
      {"three cells", 2, 2, three, {1, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenGrid* grid = nullptr;
    ASSERT_EQ(1, Ramp(Grid16(c.columns, c.rows, c.codes), &grid));
    ExpectStops(grid, c.stops);
    EXPECT_EQ(0, +grid->headerDirty);
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(DefaultRampTest, FourByteCodesCountedOnTheTwoByteScale) {
  // Codes 65537 and 4294967295 count under 2 and 65535: 9 cells give thresholds 2, 4, 7, 9,
  // so the stops fall on 1, 2, 3 and 65535 and the last is never reached.
  std::vector<uint32_t> codes = {1,           65537,       65537,       65537,       65537,
                                 4294967295u, 4294967295u, 4294967295u, 4294967295u, 0};
  Bytes file = fixture::GridBytes(fixture::ContinuousHeader(5, 2, 1).Z(kZMin, kZMax),
                                  fixture::Codes32(codes));
  OpenGrid* grid = nullptr;
  ASSERT_EQ(1, Ramp(file, &grid));
  ExpectStops(grid, {1, 2, 3, 65535});
  GrxCloseGrid(grid, 0);
}

// The 4-byte rescaling runs in a vector loop while exceptions are masked (its SSE2 and
// AVX2 forms) and in the faithful loop otherwise; all three place the same stops.
TEST_F(DefaultRampTest, FourByteRescalingFormsAgree) {
  std::mt19937 random(5);
  std::vector<uint32_t> codes(301 * 17);
  for (uint32_t& k : codes)
    k = random() % 16 == 0 ? 0 : static_cast<uint32_t>(random() >> (random() % 24));
  Bytes file =
      fixture::GridBytes(fixture::ContinuousHeader(301, 17, 1).Z(-5, 5), fixture::Codes32(codes));
  auto stops = [&] {
    OpenGrid* grid = nullptr;
    EXPECT_EQ(1, Ramp(file, &grid));
    std::vector<uint8_t> bytes;
    if (grid == nullptr) return bytes;
    const ContinuousInfo* info = grid->continuous;
    const auto* first = reinterpret_cast<const uint8_t*>(info->inflections);
    bytes.assign(first, first + sizeof(ColorInflection) * info->inflectionCount);
    GrxCloseGrid(grid, 0);
    return bytes;
  };
  std::vector<uint8_t> fast = stops();
  bool limited = grx::vector_forms::LimitToBaseline(true);
  std::vector<uint8_t> baseline = stops();
  grx::vector_forms::LimitToBaseline(limited);
  uint32_t before = platform::UnmaskFloatExceptions(platform::kFloatDivideByZero);
  std::vector<uint8_t> faithful = stops();
  platform::RestoreFloatExceptions(before);
  EXPECT_EQ(5 * sizeof(ColorInflection), fast.size());
  EXPECT_EQ(fast, baseline);
  EXPECT_EQ(fast, faithful);
}

// A stop at code c has the value zMin + (zMax - zMin) (c - 1) / 65534: here -50 + 1000 (c - 1)
// / 65534 for the codes 1, 1000, 1001, 1002 and 1003.
TEST_F(DefaultRampTest, StopValuesSpreadTheCodesOverTheZRange) {
  OpenGrid* grid = nullptr;
  ASSERT_EQ(1, Ramp(Grid16(2, 2, {1000, 1000, 1000, 1000}, -50, 950), &grid));
  ASSERT_EQ(5, +grid->continuous->inflectionCount);
  const float values[5] = {-50.0f, -34.756004f, -34.740745f, -34.725486f, -34.710227f};
  for (int s = 0; s < 5; ++s)
    EXPECT_FLOAT_EQ(values[s], +grid->continuous->inflections[s].value) << "stop " << s;
  GrxCloseGrid(grid, 0);
}

TEST_F(DefaultRampTest, EqualZRangeGivesEqualStops) {
  OpenGrid* grid = nullptr;
  ASSERT_EQ(1, Ramp(Grid16(2, 2, {5, 600, 7000, 65535}, 12.5f, 12.5f), &grid));
  ASSERT_EQ(5, +grid->continuous->inflectionCount);
  for (int s = 0; s < 5; ++s) EXPECT_EQ(12.5f, +grid->continuous->inflections[s].value);
  GrxCloseGrid(grid, 0);
}

TEST_F(DefaultRampTest, NullsOnlyAndShortFiles) {
  OpenGrid* grid = nullptr;
  ASSERT_EQ(1, Ramp(Grid16(3, 2, std::vector<uint16_t>(6, 0)), &grid));
  EXPECT_EQ(0, +grid->continuous->inflectionCount);
  GrxCloseGrid(grid, 0);

  // The file cut inside its last row after the open.
  std::string path = Write("s.grd", Grid16(3, 2, {1, 2, 3, 4, 5, 6}));
  grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, grid);
  std::filesystem::resize_file(path, 1024 + 10);
  EXPECT_EQ(0, RampOf(grid));
  EXPECT_EQ(0, +grid->continuous->inflectionCount);
  GrxCloseGrid(grid, 0);
}

// Without a handle (0 or -1) the ramp reads the grid's file through one of its own, closed
// again; a file that is gone by then gives no ramp.
TEST_F(DefaultRampTest, WithoutAHandleOpensTheFileItself) {
  std::string path = Write("h.grd", Grid16(2, 2, {1000, 1000, 1000, 1000}));
  for (void* none : {static_cast<void*>(nullptr), static_cast<void*>(platform::kInvalidHandle)}) {
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    ASSERT_NE(nullptr, grid);
    EXPECT_EQ(1, GrxBuildDefaultRamp(grid, none));
    ExpectStops(grid, {1, 1000, 1001, 1002, 1003});
    EXPECT_FALSE(platform::IsOpen(platform::StoredHandle(grid->file)));
    GrxCloseGrid(grid, 0);
  }
  // The call's own handle is closed: on Windows an open one would keep the file.
  EXPECT_TRUE(std::filesystem::remove(path));
  std::string gone = Write("g.grd", Grid16(2, 2, {1, 2, 3, 4}));
  OpenGrid* grid = GrxOpenGrid(gone.c_str());
  ASSERT_NE(nullptr, grid);
  std::filesystem::remove(gone);
  // The path removed: where the open keeps the file, that is still read.
  const bool kept = platform::KeepsFilesOpen();
  EXPECT_EQ(kept ? 1 : 0, GrxBuildDefaultRamp(grid, nullptr));
  EXPECT_EQ(kept ? 5 : 0, +grid->continuous->inflectionCount);
  GrxCloseGrid(grid, 0);
}

TEST_F(DefaultRampTest, InjectedFaultsLeaveNoStopAndNoBlock) {
  std::string path = Write("f.grd", Grid16(3, 2, {1, 2, 3, 4, 5, 6}));
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, grid);
  platform::Handle file =
      platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(file));
  struct Case {
    platform::Call call;
    uint32_t nth;
  } const cases[] = {{platform::Call::kAlloc, 1},
                     {platform::Call::kSeek, 1},
                     {platform::Call::kRead, 1},
                     {platform::Call::kRead, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call) * 10 + c.nth);
    int blocks = platform::LiveAllocationCount();
    platform::InjectFault(c.call, c.nth, false);
    int32_t result = GrxBuildDefaultRamp(grid, file);
    platform::ClearFault();
    EXPECT_EQ(1u, platform::InjectedFaultCount());
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, +grid->continuous->inflectionCount);
    EXPECT_EQ(blocks, platform::LiveAllocationCount());
  }
  EXPECT_EQ(1, GrxBuildDefaultRamp(grid, file));
  EXPECT_EQ(5, +grid->continuous->inflectionCount);
  platform::CloseFile(file);
  GrxCloseGrid(grid, 0);
}

}  // namespace
