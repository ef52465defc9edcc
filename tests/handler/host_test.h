// Shared pieces of the tests of the built plug-in, which the host harness loads the way the
// host does: by file name, every entry point by its ordinal, beside one companion build.
//
// Each companion build gets a test program of its own. On Linux a plug-in that has run a
// guarded entry point stays mapped after it is freed (its guard's thread-local signal stack
// is released only when the thread ends), and with it the companion it loaded; a second
// plug-in in the same process would be bound to that companion.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "host.h"
#include "platform/platform.h"

namespace handlertest {

namespace fs = std::filesystem;

// The folders the build put the plug-in in, each beside one companion build.
inline std::string Folder(const char* where) { return fs::absolute(fs::path(where)).string(); }
inline std::string PluginIn(const std::string& folder) {
  return (fs::path(folder) / "qorlex3.ghl").string();
}

inline const std::string kDefault = Folder(QX_PLUGIN_DIR);          // product 2.0, file 1.0
inline const std::string kV19 = Folder(QX_STANDIN_DIR "/v1_9");     // product 1.9, file 9.9
inline const std::string kV35 = Folder(QX_STANDIN_DIR "/v3_5");     // product 3.5, file 0.1
inline const std::string kNo120 = Folder(QX_STANDIN_DIR "/no120");  // product 2.0, no 120

// The module file the loaded companion came from, or "".
inline std::string LoadedCompanionPath() {
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  return companion != nullptr ? host::ModulePath(companion) : std::string();
}

inline bool CompanionIsFrom(const std::string& folder) {
  std::error_code error;
  return fs::equivalent(fs::path(folder) / "sxgrid.rhl", LoadedCompanionPath(), error);
}

class HostTest : public ::testing::Test {
 protected:
  std::unique_ptr<host::Handler> Load(const std::string& folder) {
    uint32_t error = 0;
    auto handler = host::Handler::Load(PluginIn(folder), &error);
    EXPECT_NE(nullptr, handler) << "loading " << PluginIn(folder) << ": error " << error;
    if (handler != nullptr) {
      EXPECT_TRUE(CompanionIsFrom(folder)) << "companion loaded: " << LoadedCompanionPath();
    }
    return handler;
  }

  std::string Grid(const std::string& name, const std::vector<uint16_t>& codes,
                   const fixture::Header& header) {
    return dir_.Write(name, fixture::GridBytes(header, fixture::Codes16(codes)));
  }

  fixture::TempDir dir_;
};

}  // namespace handlertest
