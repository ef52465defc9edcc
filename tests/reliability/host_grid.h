// The host's side of one grid for tests that call the handler's entry points in-process: the
// host's record and the companion's per-grid state, and a view of the stand-in companion the
// test is linked with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "handler/entry_points.h"
#include "platform/platform.h"
#include "sxgrid_standin.h"

namespace reliability {

// What the host hands over for one grid: its record, filled with a byte of the host's, and
// the companion's state, zeroed, whose address the record carries.
struct HostGrid {
  HostGrid() {
    std::memset(&record, 0xA5, sizeof record);
    std::memset(state, 0, sizeof state);
    record.companionState = reinterpret_cast<handler::CompanionGridState*>(state);
  }
  handler::CompanionGridLink* link() { return record.companionState->link; }
  OpenGrid* grid() { return link() != nullptr ? link()->grid : nullptr; }

  handler::HostGridRecord record;
  alignas(8) uint8_t state[standin::kStateSize];
};

// The stand-in companion's record of calls; null when the loaded companion is not the
// stand-in. Looks the accessor up through the platform layer: call it with no fault armed.
inline standin::Record* StandIn() {
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  if (companion == nullptr) return nullptr;
  auto accessor =
      reinterpret_cast<standin::Accessor>(platform::ProcByName(companion, standin::kAccessorName));
  return accessor != nullptr ? accessor() : nullptr;
}

// Companion states that operation 103 opened and 107 has not ended yet.
inline int LiveCompanionLinks() {
  standin::Record* record = StandIn();
  EXPECT_NE(nullptr, record) << "the stand-in companion is not loaded";
  return record != nullptr ? record->liveLinks : 0;
}

}  // namespace reliability
