// The soak: long runs of the everyday cycles, with nothing allowed to accumulate.
//
// - Open, read, describe and close, over grids of several kinds, in the grid store linked
//   into this program: the platform layer's handle and allocation counts must be where they
//   started.
// - GH_Open and GH_Close through the plug-in loaded as the host loads it. The plug-in keeps
//   its own platform layer, so its counts cannot be read from here; what is checked is what
//   the host can see: every open and query answers as the first did, the companion's
//   per-grid states all end, and no handle of the plug-in's still holds a grid file (the
//   file opens with sharing refused on Windows; on Linux the process's open descriptors are
//   counted). Its memory is left to the leak checker of the sanitizer build.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "host.h"
#include "platform/platform.h"
#include "qorlex3.h"

#ifndef QX_SOAK_GRID_CYCLES
#define QX_SOAK_GRID_CYCLES 100000
#endif
#ifndef QX_SOAK_HOST_CYCLES
#define QX_SOAK_HOST_CYCLES 10000
#endif

namespace {

using fixture::Bytes;

constexpr uint32_t kGridCycles = QX_SOAK_GRID_CYCLES;
constexpr uint32_t kHostCycles = QX_SOAK_HOST_CYCLES;

struct SoakGrid {
  std::string name;
  Bytes bytes;
};

const std::vector<uint16_t> kCodes = {1, 2, 0, 4, 500, 600, 0, 800, 9, 65535, 11, 12};

std::vector<SoakGrid> Grids() {
  using fixture::ClassRecord;
  fixture::Header two = fixture::ContinuousHeader(4, 3).ValueLabel("m").HeaderLabel("soak");
  fixture::Header four = fixture::ContinuousHeader(4, 3, 1).HeaderFlags(GRX_HEADER_FLAG_PLANE);
  four.Inflections(1).Inflection(0, 50, 1, 2, 3);
  const Bytes fourCodes = fixture::Codes32({1, 0, 3, 4000000000u, 5, 6, 7, 8, 9, 10, 11, 12});
  const Bytes labelCodes = fixture::Codes16({3, 7, 0, 12, 3, 5, 7, 7, 12, 0, 3, 3});
  const Bytes valueCodes = fixture::Codes8({2, 40, 0, 2, 2, 40, 1, 2, 40, 40, 0, 2});
  ClassRecord a{2, ""}, b{40, ""};
  a.value[0] = 7;
  b.value[7] = 9;
  return {
      {"two.grd", fixture::GridBytes(two, fixture::Codes16(kCodes))},
      {"four.grd", fixture::GridBytes(four, fourCodes, Bytes(12, 0x5A))},  // with the plane
      {"labels.grc",
       fixture::GridBytes(fixture::ClassifiedHeader(4, 3), labelCodes,
                          fixture::ClassTableBytes({{3, "ab"}, {7, ""}, {12, "xyz"}}, false))},
      {"values.grc", fixture::GridBytes(fixture::ClassifiedHeader(4, 3, 18), valueCodes,
                                        fixture::ClassTableBytes({a, b}, true))},
  };
}

// Every cell as the cell reader gives it, and the description's digest.
struct Snapshot {
  Bytes cells;
  GridDescription description;
};

bool TakeSnapshot(OpenGrid* grid, Snapshot* out) {
  size_t element = grid->kind == GRX_KIND_CONTINUOUS ? 4 : 2;
  out->cells.assign(size_t{grid->columns} * grid->rows * element, 0);
  if (GrxReadCells(grid, out->cells.data(), 0, 0, grid->columns, grid->rows, grid->columns) != 1)
    return false;
  return GrxGetGridInfo(grid, &out->description) == 1;
}

bool SameSnapshot(const Snapshot& a, const Snapshot& b) {
  return a.cells == b.cells &&
         std::memcmp(&a.description, &b.description, sizeof a.description) == 0;
}

TEST(Soak, GridStoreOpenReadDescribeClose) {
  fixture::TempDir dir;
  std::vector<std::string> paths;
  std::vector<Snapshot> expected;
  for (const SoakGrid& g : Grids()) {
    paths.push_back(dir.Write(g.name, g.bytes));
    OpenGrid* grid = GrxOpenGrid(paths.back().c_str());
    ASSERT_NE(nullptr, grid) << g.name;
    Snapshot s;
    std::memset(&s.description, 0, sizeof s.description);
    ASSERT_TRUE(TakeSnapshot(grid, &s)) << g.name;
    expected.push_back(s);
    GrxCloseGrid(grid, 0);
  }

  const int handles = platform::OpenHandleCount();
  const int blocks = platform::LiveAllocationCount();
  Snapshot now;
  for (uint32_t cycle = 0; cycle < kGridCycles; ++cycle) {
    size_t which = cycle % paths.size();
    OpenGrid* grid = GrxOpenGrid(paths[which].c_str());
    if (grid == nullptr) {
      FAIL() << "cycle " << cycle << ": the open failed, 0x" << std::hex
             << platform::GetLastError();
    }
    std::memset(&now.description, 0, sizeof now.description);
    bool read = TakeSnapshot(grid, &now);
    bool closed = GrxCloseGrid(grid, 0) == 1;
    if (!read || !closed || !SameSnapshot(now, expected[which])) {
      FAIL() << "cycle " << cycle << " (" << paths[which] << "): read " << read << ", closed "
             << closed << ", same cells and description " << SameSnapshot(now, expected[which]);
    }
  }
  EXPECT_EQ(handles, platform::OpenHandleCount()) << "handles accumulated";
  EXPECT_EQ(blocks, platform::LiveAllocationCount()) << "blocks accumulated";
  EXPECT_EQ(nullptr, GrxFindGrid(nullptr));
  std::cout << "soak: " << kGridCycles << " open, read, describe and close cycles\n";
  testing::Test::RecordProperty("grid_cycles", std::to_string(kGridCycles));
}

// The process's open file descriptors where the system lists them (Linux); -1 elsewhere.
int OpenDescriptors() {
#if defined(_WIN32)
  return -1;  // Wine would list its own descriptors, which it opens and caches as it likes
#endif
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/self/fd", error);
  if (error) return -1;
  int count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) ++count;
  return count;
}

// True when nothing holds the file open: an open that refuses all sharing succeeds.
bool NobodyHolds(const std::string& path) {
  platform::Handle h =
      platform::OpenFile(path.c_str(), platform::kAccessRead | platform::kAccessWrite,
                         platform::kShareNone, platform::Disposition::kOpenExisting);
  if (!platform::IsOpen(h)) return false;
  platform::CloseFile(h);
  return true;
}

TEST(Soak, PluginOpenAndCloseThroughTheHost) {
  uint32_t error = 0;
  auto handler = host::Handler::Load(QX_PLUGIN_PATH, &error);
  ASSERT_NE(nullptr, handler) << "the plug-in did not load: " << error;
  standin::Record* companion = handler->Companion();
  ASSERT_NE(nullptr, companion) << "the plug-in is not beside the stand-in companion";

  fixture::TempDir dir;
  // Without a colour table, so that every open builds the default ramp.
  std::string path = dir.Write(
      "host.grd", fixture::GridBytes(fixture::ContinuousHeader(4, 3), fixture::Codes16(kCodes)));
  host::CellAnswer first{};
  int16_t colours = 0;
  {
    host::GridSession session(*handler);
    ASSERT_EQ(1, session.Open(path));
    first = session.Cell(1, 2);
    colours = session.colorCount();
    ASSERT_EQ(1, first.result);
    ASSERT_EQ(1, session.Close());
  }
  const int descriptors = OpenDescriptors();

  for (uint32_t cycle = 0; cycle < kHostCycles; ++cycle) {
    host::GridSession session(*handler);
    if (session.Open(path) != 1) FAIL() << "cycle " << cycle << ": GH_Open failed";
    if (session.colorCount() != colours || session.columns() != 4 || session.rows() != 3)
      FAIL() << "cycle " << cycle << ": the host's record differs from the first open's";
    host::CellAnswer cell = session.Cell(1, 2);
    if (cell.result != 1 || cell.value != first.value || cell.nullFlag != first.nullFlag)
      FAIL() << "cycle " << cycle << ": the cell query answers differently";
    if (session.Close() != 1) FAIL() << "cycle " << cycle << ": GH_Close failed";
  }

  EXPECT_EQ(0, companion->liveLinks) << "companion states accumulated";
  EXPECT_EQ(descriptors, OpenDescriptors()) << "file descriptors accumulated";
  EXPECT_TRUE(NobodyHolds(path)) << "a handle of the plug-in still holds the grid file";
  std::cout << "soak: " << kHostCycles << " GH_Open and GH_Close cycles through the plug-in\n";
  testing::Test::RecordProperty("host_cycles", std::to_string(kHostCycles));
}

}  // namespace
