// Shared pieces of the entry-point tests: the handler's code linked into the test beside the
// stand-in companion, so that faults can be injected into every step and the grid store's
// registry seen.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "grid_fixture.h"
#include "store_test.h"
#include "handler/companion.h"
#include "handler/entry_points.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxgrid_standin.h"

namespace handlertest {

inline constexpr uint8_t kHostFill = 0xA5;

// A copy of a field of a packed record, for the assertion macros, which bind references.
template <class T>
T Value(T field) {
  return field;
}

// What the host hands over for one grid: its record, filled with kHostFill, and the
// companion's per-grid state, zeroed, whose address the record carries.
struct HostGrid {
  HostGrid() {
    std::memset(&record, kHostFill, sizeof record);
    std::memset(state, 0, sizeof state);
    record.companionState = companion();
  }
  handler::CompanionGridState* companion() {
    return reinterpret_cast<handler::CompanionGridState*>(state);
  }
  handler::CompanionGridLink* link() { return companion()->link; }
  OpenGrid* grid() { return link() != nullptr ? link()->grid : nullptr; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(&record); }

  handler::HostGridRecord record;
  alignas(8) uint8_t state[standin::kStateSize];
};

// The stand-in companion the test is linked with.
inline standin::Record& StandIn() {
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  auto accessor = companion != nullptr ? reinterpret_cast<standin::Accessor>(platform::ProcByName(
                                             companion, standin::kAccessorName))
                                       : nullptr;
  if (accessor == nullptr) {
    ADD_FAILURE() << "the stand-in companion is not loaded";
    static standin::Record none;
    return none;
  }
  return *accessor();
}

// Clears the stand-in's record of calls and its steering.
inline void ResetStandIn() {
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  auto reset =
      companion != nullptr
          ? reinterpret_cast<standin::Reset>(platform::ProcByName(companion, standin::kResetName))
          : nullptr;
  ASSERT_NE(nullptr, reset) << "the stand-in companion is not loaded";
  reset();
}

// The calls the companion received of one operation, in order.
inline std::vector<standin::Call> CallsOf(uint32_t ordinal) {
  std::vector<standin::Call> calls;
  const standin::Record& r = StandIn();
  for (uint32_t i = 0; i < r.callCount && i < standin::kMaxCalls; ++i)
    if (r.calls[i].ordinal == ordinal) calls.push_back(r.calls[i]);
  return calls;
}

// A test that starts with the library loaded beside the companion and a clean stand-in, and
// checks at its end that no grid, companion state, handle or block outlived it.
class HandlerTest : public fixture::StoreTest {
 protected:
  void SetUp() override {
    static const bool attached = handler::LibraryEntry(platform::kProcessAttach) == 1;
    ASSERT_TRUE(attached) << "the load entry refused the stand-in companion";
    ResetStandIn();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    EXPECT_EQ(0, StandIn().liveLinks) << "a companion state was left open";
  }

  // A continuous grid of 2-byte codes, `columns` x `rows`, extents 0..columns-1 by
  // 0..rows-1, z 0..100; `edit` may change the header first.
  template <class Edit>
  std::string ContinuousGrid(const std::string& name, uint16_t columns, uint16_t rows,
                             const std::vector<uint16_t>& codes, Edit edit) {
    fixture::Header header = fixture::ContinuousHeader(columns, rows);
    edit(header);
    return dir_.Write(name, fixture::GridBytes(header, fixture::Codes16(codes)));
  }
  std::string ContinuousGrid(const std::string& name, uint16_t columns, uint16_t rows,
                             const std::vector<uint16_t>& codes) {
    return ContinuousGrid(name, columns, rows, codes, [](fixture::Header&) {});
  }

  fixture::TempDir dir_;
};

}  // namespace handlertest
