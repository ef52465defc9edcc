// The built plug-in beside the default companion, driven by the host harness.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host_contract.h"
#include "host_test.h"
#include "identification.h"

namespace {

using handlertest::HostTest;
using handlertest::kDefault;

// Read from the built plug-in's export table through the platform's look-ups (on Linux
// the ordinal names it exports beside the entry points).
TEST_F(HostTest, ExportsExactlyTheHostsEntryPointsAtTheHostsOrdinals) {
  auto handler = Load(kDefault);
  ASSERT_NE(nullptr, handler);
  std::set<uint16_t> contract;
  // A non-null pointer by ordinal isn't enough: two functions with swapped ordinals would both
  // pass. Comparing each address with the one found by name ties the ordinal to the right
  // function.
  for (const auto& e : hostcontract::kEntryPoints) {
    const std::string name(e.name);
    contract.insert(e.ordinal);
    void* byOrdinal = handler->Entry(e.ordinal);
    EXPECT_NE(nullptr, byOrdinal) << name << " at ordinal " << e.ordinal;
    EXPECT_EQ(byOrdinal, platform::ProcByName(handler->module(), name.c_str())) << name;
  }
  // A set drops duplicates, so an ordinal listed twice in the contract table would leave fewer
  // than 20 entries and stop the test before the scan below relies on the set.
  ASSERT_EQ(20u, contract.size());
  // The counter needs 32 bits: a uint16_t would wrap from 0xFFFF to 0 and the loop would not end.
  // ASSERT ends the scan at the first stray ordinal instead of reporting up to 65,515 of them.
  for (uint32_t ordinal = 1; ordinal <= 0xFFFF; ++ordinal) {
    if (contract.count(uint16_t(ordinal)) != 0) continue;
    ASSERT_EQ(nullptr, handler->Entry(uint16_t(ordinal)))
        << "ordinal " << ordinal << " is not the host's";
  }
}

#if defined(_WIN32)
// Under stdcall on 32-bit x86 the called function removes its arguments from the stack, so the
// casts below need both this convention and the exact argument count.
#define QX_HOST_CALL __attribute__((stdcall))
#else
#define QX_HOST_CALL
#endif

// Called at the host's ordinals with the host's arguments, whatever the export list says.
TEST_F(HostTest, InertEntryPointsGiveTheHostsFixedAnswers) {
  auto handler = Load(kDefault);
  ASSERT_NE(nullptr, handler);
  // Clears the companion's record, so that the call count read at the end covers only the calls
  // made in this test.
  handler->ResetCompanion();
  using Arg = uintptr_t;
  for (const auto& e : hostcontract::kInert) {
    SCOPED_TRACE(e.ordinal);
    void* entry = handler->Entry(e.ordinal);
    ASSERT_NE(nullptr, entry);
    int32_t result = -1;
    // The argument count picks the function type to call through. The values 1 to 4 are not usable
    // addresses, so an entry point that followed one as a pointer would crash rather than answer.
    switch (e.arguments) {
      case 1: result = reinterpret_cast<int32_t(QX_HOST_CALL*)(Arg)>(entry)(1); break;
      case 3:
        result = reinterpret_cast<int32_t(QX_HOST_CALL*)(Arg, Arg, Arg)>(entry)(1, 2, 3);
        break;
      case 4:
        result = reinterpret_cast<int32_t(QX_HOST_CALL*)(Arg, Arg, Arg, Arg)>(entry)(1, 2, 3, 4);
        break;
      // FAIL returns from the test, so a contract row with another argument count needs its own
      // case here before it can be checked.
      default: FAIL() << e.arguments << " arguments";
    }
    EXPECT_EQ(e.result, result);
  }
  // GH_ContainHillshade: 1, and no hillshade contained.
  void* contain = handler->Entry(107);
  ASSERT_NE(nullptr, contain);
  // Preset to all ones, so the 0 expected below must have been written by the entry point.
  uint32_t answer = 0xFFFFFFFFu;
  EXPECT_EQ(1, reinterpret_cast<int32_t(QX_HOST_CALL*)(Arg, uint32_t*)>(contain)(1, &answer));
  EXPECT_EQ(0u, answer);
  const standin::Record* companion = handler->Companion();
  ASSERT_NE(nullptr, companion);
  EXPECT_EQ(0u, companion->callCount) << "none of them calls the companion";
}

TEST_F(HostTest, AGridSessionThroughThePlugin) {
  fixture::Header header = fixture::ContinuousHeader(3, 2);
  header.Extents(100, 102, 50, 51)
      .CoordSys("CoordSys Earth Projection 1, 0")
      .Inflections(2)
      .Inflection(0, 0, 255, 0, 0)
      .Inflection(1, 50, 0, 255, 0);
  // Three columns by two rows, the first row first. Code 0 is a null cell, 1 is the lowest value
  // (0.0) and 65535 the highest (100.0), so the top row reads 0, 100, null and the second 100,
  // null, 0.
  std::string path = Grid("session.grd", {1, 65535, 0, 65535, 0, 1}, header);
  auto handler = Load(kDefault);
  ASSERT_NE(nullptr, handler);
  host::GridSession grid(*handler);

  ASSERT_EQ(1, grid.Open(path, 7));
  EXPECT_EQ(1, grid.gridType());
  EXPECT_EQ(3u, grid.columns());
  EXPECT_EQ(2u, grid.rows());
  EXPECT_EQ(path, grid.path());
  EXPECT_EQ("CoordSys Earth Projection 1, 0", grid.coordSys());
  EXPECT_EQ(100.0, grid.xMin());
  EXPECT_EQ(102.0, grid.xMax());
  EXPECT_EQ(50.0, grid.yMin());
  EXPECT_EQ(51.0, grid.yMax());
  ASSERT_EQ(2, grid.colorCount());
  EXPECT_EQ(50.0, grid.color(1).value);
  EXPECT_EQ((host::Color{0, 255, 0}), grid.color(1).color);
  ASSERT_TRUE(grid.zRange().has_value());
  EXPECT_EQ(0.0, grid.zRange()->zMin);
  EXPECT_EQ(100.0, grid.zRange()->zMax);
  EXPECT_EQ((host::Color{255, 255, 255}), grid.nullColor());

  host::CellAnswer cell = grid.Cell(0, 0);
  EXPECT_EQ(1, cell.result);
  EXPECT_EQ(0.0, cell.value);
  EXPECT_EQ(0, cell.nullFlag);
  // Column 2 of row 0 holds code 0: the lookup itself succeeds with result 1, and only the flag
  // tells that the cell is null.
  cell = grid.Cell(2, 0);
  EXPECT_EQ(1, cell.result);
  EXPECT_EQ(1, cell.nullFlag);
  // Columns run from 0 to 2, so 3 is outside. A refused lookup must leave both outputs at the
  // harness's untouched markers, not just return 0.
  cell = grid.Cell(3, 0);
  EXPECT_EQ(0, cell.result);
  EXPECT_EQ(host::kUntouchedValue, cell.value);
  EXPECT_EQ(host::kUntouchedFlag, cell.nullFlag);

  // Drawn by the companion from the grid the plug-in handed it: the file's colours, then
  // the table and null colour the host set.
  const uint32_t red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;
  // The new null colour differs from the white read from the file and from both inflection
  // colours, so null cells stand out in the rendered pixels. Value 100 lies above the last
  // inflection at 50 and takes that one's green.
  EXPECT_EQ(1, grid.SetNullColor(0x123456));
  EXPECT_EQ((std::vector<uint32_t>{red, green, 0x123456, green, 0x123456, red}), grid.Render(3, 2));
  // The new table ends at 10, so cells of value 100 now come out white and cells of value 0 blue,
  // while the null colour set before stays in force.
  EXPECT_EQ(1, grid.SetInflections({{0, {0, 0, 255}}, {10, {255, 255, 255}}}));
  EXPECT_EQ((std::vector<uint32_t>{blue, white, 0x123456, white, 0x123456, blue}),
            grid.Render(3, 2));

  EXPECT_EQ(1, grid.Close());
  EXPECT_FALSE(grid.hasCoordSys());
  EXPECT_FALSE(grid.zRange().has_value());
}

TEST_F(HostTest, RasterCallsAndIdentificationThroughThePlugin) {
  auto handler = Load(kDefault);
  ASSERT_NE(nullptr, handler);
  int32_t result = 0;
  std::vector<uint8_t> identification = handler->Identify(&result);
  EXPECT_EQ(1, result);
  EXPECT_EQ(handlertest::ExpectedIdentification(), identification);
  // 65537 is 0x10001, which differs from 1 only above the low 16 bits; it must still give the
  // extension of a continuous grid.
  EXPECT_EQ("GRD", handler->DefaultExtension(65537));
  EXPECT_EQ("GRC", handler->DefaultExtension(2));

  // Identification and extension queries came first; the reset keeps them out of the record, so
  // exactly one call is expected after StartDraw.
  handler->ResetCompanion();
  host::GridSession unopened(*handler);
  uintptr_t state = unopened.companionStateArg();
  // Every argument has a value of its own, so one that is swapped, dropped or repeated on the way
  // to the companion shows up in the recorded call.
  EXPECT_EQ(
      0, handler->StartDraw(state, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u, 0x66666666u))
      << "the stand-in draws only an open grid";
  const standin::Record* companion = handler->Companion();
  ASSERT_NE(nullptr, companion);
  // Must hold before calls[0] is read, since without a recorded call that slot says nothing about
  // StartDraw.
  ASSERT_EQ(1u, companion->callCount);
  const standin::Call& call = companion->calls[0];
  EXPECT_EQ(104u, call.ordinal);
  const uintptr_t expected[6] = {state,       0x22222222u, 0x33333333u,
                                 0x44444444u, 0x55555555u, 0x66666666u};
  ASSERT_EQ(6u, call.argCount);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], call.args[i]) << "argument " << i;

  std::string path = dir_.Write("magic.grd", fixture::GridBytes(fixture::ContinuousHeader(2, 2),
                                                                fixture::Codes16({1, 2, 3, 4})));
  // The path travels as an integer holding its address, so the string has to stay alive until the
  // call returns.
  EXPECT_EQ(1, handler->IsFormat(reinterpret_cast<uintptr_t>(path.c_str())));
}

TEST_F(HostTest, UnloadingClosesTheGridsTheHostLeftOpen) {
  std::string paths[2] = {
      Grid("left1.grd", {1, 2, 3, 4}, fixture::ContinuousHeader(2, 2)),
      Grid("left2.grd", {4, 3, 2, 1}, fixture::ContinuousHeader(2, 2)),
  };
  auto handler = Load(kDefault);
  ASSERT_NE(nullptr, handler);
  host::GridSession first(*handler);
  host::GridSession second(*handler);
  // Neither session is closed before the unload: releasing the grids is left to the plug-in.
  ASSERT_EQ(1, first.Open(paths[0]));
  ASSERT_EQ(1, second.Open(paths[1]));

  handler->Unload();

  // The plug-in's read handles are closed with the grids, so the files can go.
  for (const std::string& path : paths)
    EXPECT_TRUE(platform::DeleteFile(path.c_str()))
        << path << ": error " << platform::GetLastError();
  EXPECT_FALSE(handler->loaded());

  // The two blocks the plug-in hung into each record stay behind, as when the host quits.
  for (host::GridSession* session : {&first, &second}) {
    // Each field is a byte offset into the host's record where a pointer is stored; memcpy reads
    // it without assuming a type or alignment. The records belong to the sessions, so they can
    // still be read after the plug-in is gone.
    for (size_t field : {host::record_at::kCoordSys, host::record_at::kZRange}) {
      void* block;
      std::memcpy(&block, session->record() + field, sizeof block);
      platform::FreeMemory(block);
    }
  }
}

}  // namespace
