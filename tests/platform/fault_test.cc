// Fault injection and the handle and allocation counters.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grid_fixture.h"
#include "leak_check.h"
#include "platform/platform.h"

namespace {

using namespace platform;

constexpr uint32_t kRW = kAccessRead | kAccessWrite;

// Gives each test a 64-byte file of its own, open for reading and writing. Sharing both ways lets
// the tests open the same path a second time while this handle is held.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Write("f.bin", fixture::Bytes(64, 1));
    file = OpenFile(path.c_str(), kRW, kShareRead | kShareWrite, Disposition::kOpenExisting);
    ASSERT_TRUE(IsOpen(file));
  }
  // The fault is cleared first because one still armed could otherwise make this CloseFile fail.
  // GoogleTest runs TearDown even when SetUp stopped at its ASSERT, so the handle may still be
  // kInvalidHandle here.
  void TearDown() override {
    ClearFault();
    CloseFile(file);
  }
  // Makes one seek and, if that succeeds, one read. Going back to offset 0 each time keeps
  // repeated calls from running into the end of the file.
  bool Read() {
    char buffer[4];
    uint32_t n;
    return SeekFile(file, 0) && ReadFile(file, buffer, 4, &n) && n == 4;
  }

  fixture::TempDir dir;
  std::string path;
  Handle file = kInvalidHandle;
};

TEST_F(Faults, NthCallFailsOnceOrFromThenOn) {
  // Only calls of the given kind count towards the 2, so the seeks inside Read() don't: the first
  // read passes, the second fails, and the third and fourth pass again.
  InjectFault(Call::kRead, 2, false);
  EXPECT_TRUE(Read());
  // Cleared so that the error checked next can only come from the failing read.
  SetLastError(0);
  EXPECT_FALSE(Read());
  EXPECT_EQ(GetLastError(), kErrorReadFault);
  EXPECT_TRUE(Read());
  EXPECT_TRUE(Read());
  EXPECT_EQ(InjectedFaultCount(), 1u);

  // With true the fault persists: read 1 passes, reads 2, 3 and 4 fail, giving a count of 3.
  // Arming it also restarts the count at 0.
  InjectFault(Call::kRead, 2, true);  // replaces the previous injection
  EXPECT_EQ(InjectedFaultCount(), 0u);
  EXPECT_TRUE(Read());
  EXPECT_FALSE(Read());
  EXPECT_FALSE(Read());
  EXPECT_FALSE(Read());
  EXPECT_EQ(InjectedFaultCount(), 3u);

  // Clearing ends the failures but keeps the count, so a test can still ask afterwards how many
  // calls were refused.
  ClearFault();
  EXPECT_TRUE(Read());
  EXPECT_EQ(InjectedFaultCount(), 3u);
}

TEST_F(Faults, AnyKindCountsEveryCall) {
  InjectFault(Call::kAny, 3, false);
  uint64_t size;
  EXPECT_TRUE(GetFileSize(file, &size));  // 1
  EXPECT_TRUE(SeekFile(file, 0));         // 2
  char buffer[4];
  uint32_t n;
  EXPECT_FALSE(WriteFile(file, buffer, 4, &n));  // 3: fails with a write's error
  EXPECT_EQ(GetLastError(), kErrorDiskFull);
  EXPECT_TRUE(WriteFile(file, buffer, 4, &n));
  EXPECT_EQ(InjectedFaultCount(), 1u);
}

TEST_F(Faults, CallCountsByKind) {
  // The counters may already have moved before this test, for instance through the calls in SetUp,
  // so only differences are compared.
  uint64_t reads = CallCount(Call::kRead);
  uint64_t seeks = CallCount(Call::kSeek);
  uint64_t all = CallCount(Call::kAny);
  EXPECT_TRUE(Read());
  EXPECT_TRUE(Read());
  EXPECT_EQ(CallCount(Call::kRead), reads + 2);
  EXPECT_EQ(CallCount(Call::kSeek), seeks + 2);
  // Two Read() calls make two seeks and two reads, hence four calls in all.
  EXPECT_EQ(CallCount(Call::kAny), all + 4);
}

// An injected failure reports the error the operating system gives for that call and
// leaves nothing behind.
TEST_F(Faults, ErrorOfEachKind) {
  fixture::LeakCheck leaks;
  char buffer[4] = {};
  uint32_t n;
  uint64_t size;
  const struct {
    Call kind;
    uint32_t error;
    // Each callable runs twice, first with the fault armed and then without it, so it must release
    // whatever it obtained and be able to succeed on the second run.
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {Call::kOpen, kErrorAccessDenied,
       [&] {
         Handle h = OpenFile(path.c_str(), kAccessRead, kShareRead | kShareWrite,
                             Disposition::kOpenExisting);
         return IsOpen(h) && CloseFile(h);
       }},
      {Call::kRead, kErrorReadFault, [&] { return ReadFile(file, buffer, 4, &n); }},
      {Call::kRead, kErrorReadFault, [&] { return ReadFileAt(file, buffer, 4, 0, &n); }},
      {Call::kWrite, kErrorDiskFull, [&] { return WriteFile(file, buffer, 4, &n); }},
      {Call::kSeek, kErrorInvalidParameter, [&] { return SeekFile(file, 0); }},
      {Call::kSize, kErrorInvalidHandle, [&] { return GetFileSize(file, &size); }},
      {Call::kSetEnd, kErrorDiskFull, [&] { return SeekFile(file, 64) && SetEndOfFile(file); }},
      {Call::kFlush, kErrorWriteFault, [&] { return FlushFile(file); }},
      {Call::kCreateMapping, kErrorDiskFull,
       [&] {
         MappingHandle m = CreateMapping(file, 64);
         return m != nullptr && CloseMapping(m);
       }},
      {Call::kAlloc, kErrorNotEnoughMemory,
       [&] {
         void* block = AllocZeroed(16);
         // Also runs after the refused allocation, with a null block, and must not disturb the
         // last error, which is checked only after the callable returns.
         FreeMemory(block);
         return block != nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Arming for the first call replaces the previous case's fault and resets the count, so each
    // case expects exactly 1.
    InjectFault(c.kind, 1, false);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(InjectedFaultCount(), 1u);
    EXPECT_TRUE(c.call());
  }
  ClearFault();

  // Views are tested outside the table because the same mapping, and then the same view, has to
  // stay alive across the failing and the succeeding call.
  MappingHandle m = CreateMapping(file, 64);
  ASSERT_NE(m, nullptr);
  InjectFault(Call::kMapView, 1, false);
  EXPECT_EQ(MapView(m, 64), nullptr);
  EXPECT_EQ(GetLastError(), kErrorNotEnoughMemory);
  void* view = MapView(m, 64);
  ASSERT_NE(view, nullptr);
  InjectFault(Call::kFlushView, 1, false);
  EXPECT_FALSE(FlushView(view, 64));
  EXPECT_EQ(GetLastError(), kErrorWriteFault);
  EXPECT_TRUE(FlushView(view, 64));
  ClearFault();
  EXPECT_TRUE(UnmapView(view));
  EXPECT_TRUE(CloseMapping(m));
}

TEST_F(Faults, CountersFollowHandlesViewsAndBlocks) {
  int handles = OpenHandleCount();
  int blocks = LiveAllocationCount();

  Handle second =
      OpenFile(path.c_str(), kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(second));
  EXPECT_EQ(OpenHandleCount(), handles + 1);
  MappingHandle m = CreateMapping(file, 64);
  ASSERT_NE(m, nullptr);
  // Mappings and views share the counter with file handles: the second file makes +1, the mapping
  // +2 and the view +3.
  EXPECT_EQ(OpenHandleCount(), handles + 2);
  void* view = MapView(m, 64);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(OpenHandleCount(), handles + 3);
  UnmapView(view);
  CloseMapping(m);
  CloseFile(second);
  EXPECT_EQ(OpenHandleCount(), handles);

  void* a = AllocZeroed(100);
  // A request for 0 bytes still returns a real block, which counts as live and has to be freed
  // like any other.
  void* b = AllocZeroed(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(LiveAllocationCount(), blocks + 2);
  EXPECT_EQ(std::vector<char>(static_cast<char*>(a), static_cast<char*>(a) + 100),
            std::vector<char>(100, 0));
  FreeMemory(a);
  FreeMemory(b);
  // Freeing null is allowed and must not lower the count, or the comparison below would be one
  // short.
  FreeMemory(nullptr);
  EXPECT_EQ(LiveAllocationCount(), blocks);

  // A failed injected open takes nothing; a failing close still releases the handle.
  InjectFault(Call::kOpen, 1, false);
  EXPECT_FALSE(IsOpen(OpenFile(path.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting)));
  EXPECT_EQ(OpenHandleCount(), handles);
  second =
      OpenFile(path.c_str(), kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(second));
  InjectFault(Call::kClose, 1, false);
  // The close reports failure, yet the handle is gone and the count is back at its start, so the
  // caller must not close it again.
  EXPECT_FALSE(CloseFile(second));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
  EXPECT_EQ(OpenHandleCount(), handles);
}

}  // namespace
