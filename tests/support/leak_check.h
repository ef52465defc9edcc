// Checks that a test released every handle and memory block it took through the platform
// layer: construct one at the start of a test (or a scope); it compares the counts when it
// goes out of scope.
//
//   TEST(Open, BadMagicReleasesEverything) {
//     fixture::LeakCheck leaks;
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace fixture {

class LeakCheck {
 public:
  LeakCheck() : handles_(platform::OpenHandleCount()), blocks_(platform::LiveAllocationCount()) {}
  ~LeakCheck() { Verify(); }
  LeakCheck(const LeakCheck&) = delete;
  LeakCheck& operator=(const LeakCheck&) = delete;

  // Compares now (for a check in the middle of a test); the destructor checks again.
  void Verify() const {
    EXPECT_EQ(platform::OpenHandleCount(), handles_) << "handles opened and not closed";
    EXPECT_EQ(platform::LiveAllocationCount(), blocks_) << "blocks allocated and not freed";
  }

 private:
  int handles_;
  int blocks_;
};

}  // namespace fixture
