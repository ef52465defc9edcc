// The built plug-in beside a companion that offers no operation 120.
#include <gtest/gtest.h>

#include "host_test.h"

namespace {

using namespace handlertest;

TEST_F(HostTest, WithoutOperation120TheColourTableIsRefused) {
  std::string path = Grid("no120.grd", {1, 2, 3, 4}, fixture::ContinuousHeader(2, 2));
  auto handler = Load(kNo120);
  ASSERT_NE(nullptr, handler);
  host::GridSession grid(*handler);
  ASSERT_EQ(1, grid.Open(path));
  // Opening the grid may itself call the companion; clearing the record here leaves only the calls
  // below to be counted.
  handler->ResetCompanion();

  EXPECT_EQ(0, grid.SetInflections({{0, {1, 2, 3}}}));
  // An empty table is refused as well, so the answer does not depend on the entries.
  EXPECT_EQ(0, grid.SetInflections({}));
  EXPECT_EQ(1, grid.DisplayHillshade(1)) << "the companion's other operations still work";
  const standin::Record* companion = handler->Companion();
  ASSERT_NE(nullptr, companion);
  // Neither refused call reached the companion: the single record is the hillshade call.
  ASSERT_EQ(1u, companion->callCount);
  EXPECT_EQ(121u, companion->calls[0].ordinal);
  EXPECT_EQ(1, grid.Close());
}

}  // namespace
