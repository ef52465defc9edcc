// Loading the built plug-in beside companions of several versions. Nothing here opens a
// grid, so every plug-in and companion is unloaded again before the next load.
#include <gtest/gtest.h>

#include "host_test.h"

namespace {

using namespace handlertest;

TEST_F(HostTest, LoadsOnlyBesideACompanionOfProductVersion2OrMore) {
  const struct {
    const char* what;
    std::string folder;
    bool accepted;
  } cases[] = {
      {"product 1.9, file 9.9", kV19, false},
      {"product 2.0, file 1.0", kDefault, true},
      {"product 3.5, file 0.1", kV35, true},
      {"product 1.9 again, after 2.0 was loaded and freed", kV19, false},
  };
  for (const auto& c : cases) {
    uint32_t error = 0;
    auto handler = host::Handler::Load(PluginIn(c.folder), &error);
    EXPECT_EQ(c.accepted, handler != nullptr) << c.what << ": error " << error;
    if (handler == nullptr) {
      if (!c.accepted) {
        EXPECT_EQ(platform::kErrorDllInitFailed, error) << c.what;
      }
    } else {
      EXPECT_TRUE(CompanionIsFrom(c.folder)) << c.what << ": " << LoadedCompanionPath();
      EXPECT_NE(nullptr, handler->Companion()) << c.what;
      handler->Unload();
    }
    EXPECT_EQ(nullptr, platform::FindLoadedModule("sxgrid.rhl"))
        << c.what << ": the companion goes with the plug-in";
  }
}

}  // namespace
