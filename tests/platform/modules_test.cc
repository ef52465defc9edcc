// Modules: loading with the load entry, look-ups by name, ordinal and file name, the
// version record. The test libraries are built beside this program.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grid_fixture.h"
#include "platform/platform.h"

#if defined(_WIN32)
// The libraries look this export up by name in the program's own module, so it needs C linkage and
// must be visible; if the look-up fails, a library skips its report and the expected entry calls
// are missing.
#define QX_TEST_EXPORT extern "C" __declspec(dllexport)
#else
#define QX_TEST_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
std::vector<std::string> entryCalls;
}

// The test libraries report each call of their load entry here.
QX_TEST_EXPORT void QxTestRecordEntry(const char* tag, uint32_t reason) {
  // An attach reported by the accepting library becomes "accept:1", its detach "accept:0".
  entryCalls.push_back(std::string(tag) + ":" + std::to_string(reason));
}

namespace {

using namespace platform;
using Calls = std::vector<std::string>;

// The folder keeps its trailing separator, so a library name can be appended directly. With no
// separator in the path, npos + 1 wraps to 0 and the result is empty.
std::string ProgramFolder() {
  char path[4096];
  EXPECT_TRUE(ModuleFileName(FindLoadedModule(nullptr), path, sizeof path));
  std::string text = path;
  return text.substr(0, text.find_last_of("/\\") + 1);
}

class Modules : public ::testing::Test {
 protected:
  // The list is global and outlives each fixture, so calls recorded by an earlier test must be
  // dropped first.
  void SetUp() override { entryCalls.clear(); }
  std::string accepting = ProgramFolder() + QX_TESTLIB_ACCEPT;
  std::string refusing = ProgramFolder() + QX_TESTLIB_REFUSE;
};

TEST_F(Modules, LoadRunsTheEntryOnceAndLooksUpExports) {
  Module m = LoadLibrary(accepting.c_str());
  ASSERT_NE(m, nullptr) << accepting;
  EXPECT_EQ(entryCalls, Calls{"accept:1"});

  using Add = int (*)(int, int);
  void* byName = ProcByName(m, "QxTestAdd");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(reinterpret_cast<Add>(byName)(2, 3), 5);
  // Ordinal 7 and the name lead to the same function, so the addresses must be equal; ordinal 8 is
  // not exported.
  EXPECT_EQ(ProcByOrdinal(m, 7), byName);
  EXPECT_EQ(ProcByOrdinal(m, 8), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);
  EXPECT_EQ(ProcByName(m, "QxNoSuchOperation"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);

  // The loaded module is found by its bare file name, although it was loaded by its full path.
  EXPECT_EQ(FindLoadedModule(QX_TESTLIB_ACCEPT), m);
  std::string upper = QX_TESTLIB_ACCEPT;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FindLoadedModule(upper.c_str()), m);  // names match regardless of case

  char name[4096];
  ASSERT_TRUE(ModuleFileName(m, name, sizeof name));
  EXPECT_EQ(std::string(name), accepting);
  char small[8];
  // Eight bytes cannot hold the full path, and the call must fail rather than return a shortened
  // one.
  EXPECT_FALSE(ModuleFileName(m, small, sizeof small));

  // A second load takes a reference and no second attach; the last unload detaches.
  EXPECT_EQ(LoadLibrary(accepting.c_str()), m);
  // Two loads hold two references, so this release leaves the library attached and records
  // nothing.
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(entryCalls, Calls{"accept:1"});
  EXPECT_TRUE(FreeLibrary(m));
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(entryCalls, (Calls{"accept:1", "accept:0"}));
  EXPECT_EQ(FindLoadedModule(QX_TESTLIB_ACCEPT), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
}

TEST_F(Modules, RefusedLoadIsDetachedAndUnloaded) {
  EXPECT_EQ(LoadLibrary(refusing.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), kErrorDllInitFailed);
  // The entry records the attach before it returns 0 to refuse it, and the loader then still sends
  // a detach.
  EXPECT_EQ(entryCalls, (Calls{"refuse:1", "refuse:0"}));
  EXPECT_EQ(FindLoadedModule(QX_TESTLIB_REFUSE), nullptr);

  EXPECT_EQ(LoadLibrary((ProgramFolder() + "no-such-library.bin").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
}

TEST_F(Modules, ProductVersionFromTheVersionRecord) {
  uint32_t size = FileVersionInfoSize(accepting.c_str());
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(FileVersionInfo(accepting.c_str(), size, block.data()));
  uint32_t ms = 0, ls = 0;
  ASSERT_TRUE(QueryProductVersion(block.data(), &ms, &ls));
  EXPECT_EQ(ms, 0x00020003u);
  EXPECT_EQ(ls, 0x00040005u);
  EXPECT_TRUE(entryCalls.empty());  // reading the record runs no load entry

  fixture::TempDir dir;
  std::string text = dir.Write("not-a-library.txt", fixture::Bytes(100, 'x'));
  EXPECT_EQ(FileVersionInfoSize(text.c_str()), 0u);
  EXPECT_EQ(FileVersionInfoSize(dir.PathOf("missing.dll").c_str()), 0u);
}

}  // namespace
