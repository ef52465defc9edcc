// Shared pieces of the grid file store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "grid_fixture.h"
#include "status_values.h"
#include "store_test.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

namespace grxtest {

using fixture::Framed;

// A test that owns a temporary folder and checks, at its end, that every grid was closed
// and that no handle or allocation outlived it.
class GridTest : public fixture::StoreTest {
 protected:
  std::string Write(const std::string& name, const fixture::Bytes& bytes) {
    return dir_.Write(name, bytes);
  }

  // Opens a file that must fail; returns the last-error value it left.
  uint32_t OpenFailure(const std::string& path) {
    platform::SetLastError(0);
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    EXPECT_EQ(nullptr, grid);
    if (grid != nullptr) GrxCloseGrid(grid, 0);
    return platform::GetLastError();
  }

  fixture::TempDir dir_;
};

}  // namespace grxtest
