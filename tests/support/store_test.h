// Base of tests that use the grid file store: each test ends with no fault armed, the
// registry empty and every handle and block it took through the platform layer released.
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

namespace fixture {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handles_ = platform::OpenHandleCount();
    blocks_ = platform::LiveAllocationCount();
  }
  void TearDown() override {
    platform::ClearFault();
    if (!gridsMayStayOpen_) {
      EXPECT_EQ(nullptr, grx::RegistryHead()) << "a grid was left open";
    }
    GrxCloseAllGrids();
    EXPECT_EQ(handles_, platform::OpenHandleCount()) << "handles leaked";
    EXPECT_EQ(blocks_, platform::LiveAllocationCount()) << "blocks leaked";
  }

  // Tests that leave their grids for the end of the test to close set this.
  bool gridsMayStayOpen_ = false;
  // The counts at the start of the test, for checks in the middle of one.
  int handles_ = 0;
  int blocks_ = 0;
};

}  // namespace fixture
