// The load and unload entry, called directly beside the stand-in companion (product 2.0).
// Which companion versions are accepted is tested on the built plug-in (host_test.cc).
#include <gtest/gtest.h>

#include "fault_points.h"
#include "handler_test.h"
#include "leak_check.h"

namespace {

using handlertest::CallsOf;
using handlertest::HandlerTest;
using handlertest::HostGrid;

TEST_F(HandlerTest, AttachRefusesWhenAnyStepOfTheCompanionCheckFails) {
  for (platform::Call kind :
       {platform::Call::kModule, platform::Call::kVersion, platform::Call::kAlloc}) {
    const uint32_t refusals = fixture::ForEachFailingCall(
        kind,
        [] {
          fixture::LeakCheck leaks;  // the version block is released on every path
          return handler::LibraryEntry(platform::kProcessAttach);
        },
        [](int32_t accepted, bool faulted) { EXPECT_EQ(faulted ? 0 : 1, accepted); }, {}, 50);
    EXPECT_GE(refusals, 1u);
  }
  ASSERT_EQ(1, handler::LibraryEntry(platform::kProcessAttach));
}

TEST_F(HandlerTest, ThreadReasonsDoNothing) {
  std::string path = ContinuousGrid("t.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  EXPECT_EQ(1, handler::LibraryEntry(2));
  EXPECT_EQ(1, handler::LibraryEntry(3));
  EXPECT_EQ(host->grid(), GrxFindGrid(host->grid()));
  EXPECT_EQ(1, GH_Close(&host->record));
}

TEST_F(HandlerTest, DetachClosesTheGridsLeftOpenWithoutSaving) {
  std::string paths[2] = {ContinuousGrid("one.grd", 2, 2, {1, 2, 3, 4}),
                          ContinuousGrid("two.grd", 2, 2, {4, 3, 2, 1})};
  std::unique_ptr<HostGrid> hosts[2];
  fixture::Bytes before[2];
  for (int i = 0; i < 2; ++i) {
    before[i] = fixture::ReadWholeFile(paths[i]);
    hosts[i] = std::make_unique<HostGrid>();
    ASSERT_EQ(1, GH_Open(&hosts[i]->record, paths[i].c_str(), 0));
    // A changed header that a close with saving would write (see CloseSavesAChangedHeader).
    OpenGrid* grid = hosts[i]->grid();
    platform::CloseFile(platform::StoredHandle(grid->file));
    grid->file = platform::kInvalidHandle;
    grid->continuous->valueAttribute = 77;
    grid->headerDirty = 1;
  }

  EXPECT_EQ(1, handler::LibraryEntry(platform::kProcessDetach));

  EXPECT_EQ(nullptr, grx::RegistryHead()) << "both grids are closed";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(before[i], fixture::ReadWholeFile(paths[i]));
  EXPECT_TRUE(CallsOf(107).empty()) << "the host's records are not touched at unload";

  // What the host's own end would release.
  for (auto& host : hosts) {
    platform::FreeMemory(host->record.coordSys);
    platform::FreeMemory(host->record.zRange);
    handler::Companion().closeState(host->companion());
  }
  ASSERT_EQ(1, handler::LibraryEntry(platform::kProcessAttach));
}

}  // namespace
