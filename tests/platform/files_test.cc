// Files and mappings through the platform layer: the Windows behaviour the library relies
// on, the same on both backends.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "grid_fixture.h"
#include "leak_check.h"
#include "platform/platform.h"

namespace {

using namespace platform;
using fixture::Bytes;

constexpr uint32_t kRW = kAccessRead | kAccessWrite;
constexpr uint32_t kShareRW = kShareRead | kShareWrite;

Bytes Sequence(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

Bytes ReadAt(Handle h, uint64_t offset, uint32_t size, bool* ok = nullptr) {
  Bytes out(size);
  uint32_t got = 0;
  bool result = SeekFile(h, offset) && ReadFile(h, out.data(), size, &got);
  if (ok != nullptr) *ok = result;
  out.resize(got);
  return out;
}

class Files : public ::testing::Test {
 protected:
  fixture::TempDir dir;
  fixture::LeakCheck leaks;
};

struct ShareCase {
  uint32_t firstAccess, firstShare, secondAccess, secondShare;
  bool allowed;
};

TEST_F(Files, ShareModesAmongOurHandles) {
  const ShareCase cases[] = {
      {kAccessRead, kShareRead, kAccessRead, kShareRead, true},
      {kAccessRead, kShareRead, kAccessRead, kShareRW, true},
      {kAccessRead, kShareRead, kAccessRead, kShareNone, false},  // new one forbids reading
      {kAccessRead, kShareRead, kAccessWrite, kShareRW, false},   // old one forbids writing
      {kAccessRead, kShareRead, kRW, kShareRW, false},
      {kAccessWrite, kShareNone, kAccessRead, kShareRW, false},
      {kRW, kShareRW, kRW, kShareRW, true},
      {kRW, kShareRW, kAccessRead, kShareRead, false},  // new one forbids the old writer
      {kAccessWrite, kShareRead, kAccessRead, kShareWrite, true},
      {kAccessRead, kShareRW, kAccessWrite, kShareRead, true},
  };
  std::string path = dir.Write("shared.bin", Sequence(16));
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                    << c.secondAccess << "/" << c.secondShare);
    Handle first = OpenFile(path.c_str(), c.firstAccess, c.firstShare, Disposition::kOpenExisting);
    ASSERT_TRUE(IsOpen(first));
    Handle second =
        OpenFile(path.c_str(), c.secondAccess, c.secondShare, Disposition::kOpenExisting);
    EXPECT_EQ(IsOpen(second), c.allowed);
    if (IsOpen(second)) {
      EXPECT_TRUE(CloseFile(second));
    } else {
      EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    }
    EXPECT_TRUE(CloseFile(first));
    // Once the first handle is gone, nothing stands in the way.
    second = OpenFile(path.c_str(), c.secondAccess, c.secondShare, Disposition::kOpenExisting);
    EXPECT_TRUE(IsOpen(second));
    CloseFile(second);
  }
}

TEST_F(Files, CreateAlwaysIsSubjectToSharingAndTruncates) {
  std::string path = dir.Write("c.bin", Sequence(32));
  Handle reader = OpenFile(path.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(reader));
  EXPECT_FALSE(IsOpen(OpenFile(path.c_str(), kRW, kShareRW, Disposition::kCreateAlways)));
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  CloseFile(reader);

  Handle h = OpenFile(path.c_str(), kRW, kShareNone, Disposition::kCreateAlways);
  ASSERT_TRUE(IsOpen(h));
  uint64_t size = 99;
  EXPECT_TRUE(GetFileSize(h, &size));
  EXPECT_EQ(size, 0u);
  CloseFile(h);
}

TEST_F(Files, ReadsWritesPositionAndSize) {
  std::string path = dir.PathOf("rw.bin");
  Handle h = OpenFile(path.c_str(), kRW, kShareNone, Disposition::kCreateAlways);
  ASSERT_TRUE(IsOpen(h));
  Bytes data = Sequence(10);
  uint32_t n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), 10, &n));
  EXPECT_EQ(n, 10u);

  EXPECT_EQ(ReadAt(h, 2, 4), Bytes(data.begin() + 2, data.begin() + 6));
  EXPECT_EQ(ReadAt(h, 8, 4), Bytes(data.begin() + 8, data.end()));  // short read at the end
  bool ok = false;
  EXPECT_TRUE(ReadAt(h, 10, 4, &ok).empty());  // at the end: success with 0 bytes
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ReadAt(h, 1000, 4, &ok).empty());  // beyond the end, too
  EXPECT_TRUE(ok);
  // A positional read delivers the same bytes without a positioning of its own.
  for (uint64_t offset : {0, 2, 8, 10, 1000}) {
    SCOPED_TRACE(offset);
    Bytes got(4, 0xEE);
    n = 99;
    ASSERT_TRUE(ReadFileAt(h, got.data(), 4, offset, &n));
    got.resize(n);
    EXPECT_EQ(got, ReadAt(h, offset, 4));
  }

  // A write beyond the end extends the file, the gap reads as zeros.
  ASSERT_TRUE(SeekFile(h, 20));
  ASSERT_TRUE(WriteFile(h, "Z", 1, &n));
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(h, &size));
  EXPECT_EQ(size, 21u);
  EXPECT_EQ(ReadAt(h, 10, 11), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Z'}));

  // Set the end at the position: shorter, then longer again.
  ASSERT_TRUE(SeekFile(h, 5));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSize(h, &size));
  EXPECT_EQ(size, 5u);
  ASSERT_TRUE(SeekFile(h, 8));
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(ReadAt(h, 0, 100), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_TRUE(FlushFile(h));
  EXPECT_TRUE(CloseFile(h));
  EXPECT_EQ(fixture::ReadWholeFile(path), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

// Threads reading one handle at offsets at once see the one file, with what was written and
// cut through the handle since; the closed handle is refused.
TEST_F(Files, PositionalReadsFromManyThreadsThroughOneHandle) {
  std::string path = dir.Write("many.bin", Sequence(4096));
  Handle h = OpenFile(path.c_str(), kRW, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  // Each thread reads 64 bytes at 64 offsets and says which one came out wrong (-1: none).
  auto readFromThreads = [&](const Bytes& expected) {
    std::vector<int> wrong(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < 64; ++i) {
          uint64_t offset = (i * 4 + t) * 16;
          uint8_t buffer[64];
          uint32_t got = 0;
          size_t left = expected.size() > offset ? expected.size() - offset : 0;
          if (!ReadFileAt(h, buffer, 64, offset, &got) || got != std::min<size_t>(64, left) ||
              !std::equal(buffer, buffer + got, expected.begin() + offset)) {
            wrong[t] = static_cast<int>(offset);
            return;
          }
        }
      });
    for (std::thread& thread : threads) thread.join();
    return wrong;
  };
  const std::vector<int> none(4, -1);
  Bytes bytes = Sequence(4096);
  EXPECT_EQ(none, readFromThreads(bytes));
  const uint8_t changed[3] = {0xEE, 0xEF, 0xF0};
  uint32_t n = 0;
  ASSERT_TRUE(SeekFile(h, 100));
  ASSERT_TRUE(WriteFile(h, changed, 3, &n));
  std::copy(changed, changed + 3, bytes.begin() + 100);
  ASSERT_TRUE(SeekFile(h, 3000));
  ASSERT_TRUE(SetEndOfFile(h));
  bytes.resize(3000);
  EXPECT_EQ(none, readFromThreads(bytes)) << "written and cut through the handle";
  ASSERT_TRUE(CloseFile(h));
  uint8_t buffer[4];
  EXPECT_FALSE(ReadFileAt(h, buffer, 4, 0, &n));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);

  Handle other = OpenFile(path.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(other));
  EXPECT_TRUE(ReadFileAt(other, buffer, 4, 100, &n));
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xEE, 0xEF, 0xF0, 104}));
  EXPECT_TRUE(CloseFile(other));
}

// A scattered read fills its pieces as one read of their total would fill one buffer, also
// with more pieces than the system takes at once, empty pieces, and the end of the file.
TEST_F(Files, ScatteredReadFillsPiecesInTurn) {
  std::string path = dir.Write("pieces.bin", Sequence(1000));
  Handle h = OpenFile(path.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  Bytes buffer(600, 0);
  std::vector<BufferPiece> pieces;
  uint32_t total = 0;
  for (uint32_t i = 0, at = 0; i < 150; ++i) {  // sizes 0 to 4, a byte left between pieces
    uint32_t size = i % 5;
    pieces.push_back(BufferPiece{buffer.data() + at, size});
    at += size + 1;
    total += size;
  }
  // What the pieces hold, one after the other.
  auto joined = [&] {
    Bytes out;
    for (const BufferPiece& p : pieces) {
      auto* data = static_cast<const uint8_t*>(p.data);
      out.insert(out.end(), data, data + p.size);
    }
    return out;
  };
  const Bytes file = Sequence(1000);
  for (uint64_t offset : {uint64_t{10}, uint64_t{1000} - total / 2, uint64_t{1000}}) {
    SCOPED_TRACE(offset);
    std::fill(buffer.begin(), buffer.end(), 0);
    uint64_t got = 12345;
    ASSERT_TRUE(
        ReadFileAtScattered(h, pieces.data(), static_cast<uint32_t>(pieces.size()), offset, &got));
    uint64_t expected = std::min<uint64_t>(total, 1000 - offset);
    EXPECT_EQ(expected, got);
    Bytes read = joined();
    EXPECT_EQ(Bytes(read.begin(), read.begin() + expected),
              Bytes(file.begin() + offset, file.begin() + offset + expected));
    EXPECT_EQ(Bytes(read.size() - expected, 0), Bytes(read.begin() + expected, read.end()));
  }
  uint64_t reads = CallCount(Call::kRead);
  InjectFault(Call::kRead, 1, false);
  uint64_t got = 1;
  EXPECT_FALSE(ReadFileAtScattered(h, pieces.data(), 150, 0, &got));
  EXPECT_EQ(GetLastError(), kErrorReadFault);
  EXPECT_EQ(0u, got);
  ClearFault();
  EXPECT_EQ(reads + 1, CallCount(Call::kRead)) << "one call of kind read";
  CloseFile(h);
  EXPECT_FALSE(ReadFileAtScattered(h, pieces.data(), 150, 0, &got));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

TEST_F(Files, LastErrorOfCommonFailures) {
  std::string path = dir.Write("e.bin", Sequence(4));
  std::string missing = dir.PathOf("missing.bin");
  std::string missingFolder = dir.PathOf("no-such-folder") + "/x.bin";

  EXPECT_FALSE(
      IsOpen(OpenFile(missing.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting)));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(
      IsOpen(OpenFile(missingFolder.c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting)));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_FALSE(
      IsOpen(OpenFile(missingFolder.c_str(), kRW, kShareNone, Disposition::kCreateAlways)));
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
  EXPECT_FALSE(IsOpen(
      OpenFile(dir.path().string().c_str(), kAccessRead, kShareRW, Disposition::kOpenExisting)));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(DeleteFile(missing.c_str()));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);

  char buffer[4];
  uint32_t n = 7;
  Handle reader = OpenFile(path.c_str(), kAccessRead, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(reader));
  EXPECT_FALSE(WriteFile(reader, "x", 1, &n));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(CreateMapping(reader, 4), nullptr);  // a read-write mapping needs both rights
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(DeleteFile(path.c_str()));  // open without delete sharing
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  Handle writer = OpenFile(path.c_str(), kAccessWrite, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(writer));
  EXPECT_FALSE(ReadFile(writer, buffer, 4, &n));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_FALSE(ReadFileAt(writer, buffer, 4, 0, &n));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CloseFile(writer);
  CloseFile(reader);

  for (Handle bad : {kInvalidHandle, Handle(nullptr)}) {
    EXPECT_FALSE(ReadFile(bad, buffer, 4, &n));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(ReadFileAt(bad, buffer, 4, 0, &n));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    EXPECT_FALSE(CloseFile(bad));
  }
  EXPECT_TRUE(DeleteFile(path.c_str()));
}

// A failure described in the system's own words and number: the errno it came from on POSIX
// (not merely one that fits the Win32 number), the system's message on Windows.
TEST_F(Files, SystemWordsForAFailure) {
  std::string file = dir.Write("f.bin", Sequence(4));
  struct Case {
    const char* what;
    std::function<uint32_t()> fail;  // the last-error value it leaves
    const char* posix;               // "" when the system has no words for it
    const char* windows;             // how the message ends
  };
  const Case cases[] = {
      {"a missing file",
       [&] {
         OpenFile(dir.PathOf("missing").c_str(), kAccessRead, kShareRead,
                  Disposition::kOpenExisting);
         return GetLastError();
       },
       "No such file or directory, errno 2", ", error 2"},
      {"a file taken for a folder",  // ENOTDIR, which stands for a missing path
       [&] {
         OpenFile((file + "/x").c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting);
         return GetLastError();
       },
       "Not a directory, errno 20", ", error 3"},
      {"a missing path set by number",
       [] {
         SetLastError(kErrorPathNotFound);
         return GetLastError();
       },
       "No such file or directory, errno 2", ", error 3"},
      {"a full disk set by number",
       [] {
         SetLastError(kErrorDiskFull);
         return GetLastError();
       },
       "No space left on device, errno 28", ", error 112"},
      {"a share mode", [] { return kErrorSharingViolation; }, "", ", error 32"},
  };
  for (const Case& c : cases) {
    const std::string described = DescribeSystemError(c.fail());
#ifdef _WIN32
    // The system's message (its wording varies), then the number.
    const std::string number = c.windows;
    EXPECT_GT(described.size(), number.size()) << c.what;
    EXPECT_EQ(described.substr(described.size() - number.size()), number) << c.what;
#else
    EXPECT_EQ(described, c.posix) << c.what;
#endif
  }
}

// A value of the application's own (bit 29) that replaces a system error keeps that error,
// with the system's words of the failure itself (ENOTDIR, not the ENOENT that fits its
// number); values of the application replacing each other keep it as it was.
TEST_F(Files, AnApplicationValueKeepsTheSystemErrorItReplaced) {
  std::string file = dir.Write("f.bin", Sequence(4));
  OpenFile((file + "/x").c_str(), kAccessRead, kShareRead, Disposition::kOpenExisting);
  const uint32_t error = GetLastError();
  SetLastError(0x20000102u);
  SetLastError(0x28000102u);
  EXPECT_EQ(GetLastError(), 0x28000102u);
  const ReplacedSystemError replaced = LastReplacedSystemError();
  EXPECT_EQ(replaced.error, error);
  EXPECT_EQ(replaced.replacedBy, 0x20000102u);
#ifndef _WIN32
  EXPECT_EQ(DescribeSystemError(replaced.error), "Not a directory, errno 20");
#endif
  SetLastError(0);
  SetLastError(0x20000104u);  // nothing of the system's replaced
  EXPECT_EQ(LastReplacedSystemError().replacedBy, 0x20000102u);
}

TEST_F(Files, MappingGrowsTheFileAndIsCoherentWithReadAndWrite) {
  std::string path = dir.Write("m.bin", Sequence(10));
  Handle h = OpenFile(path.c_str(), kRW, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  MappingHandle mapping = CreateMapping(h, 5000);
  ASSERT_NE(mapping, nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(h, &size));
  EXPECT_EQ(size, 5000u);
  auto* view = static_cast<uint8_t*>(MapView(mapping, 5000));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Bytes(view, view + 10), Sequence(10));
  EXPECT_EQ(Bytes(view + 10, view + 5000), Bytes(4990, 0));

  view[4999] = 0xAB;
  view[3] = 0xCD;
  EXPECT_TRUE(FlushView(view, 5000));
  EXPECT_EQ(ReadAt(h, 4999, 1), Bytes{0xAB});
  EXPECT_EQ(ReadAt(h, 3, 1), Bytes{0xCD});
  uint32_t n;
  ASSERT_TRUE(SeekFile(h, 100));
  ASSERT_TRUE(WriteFile(h, "\x42", 1, &n));
  EXPECT_EQ(view[100], 0x42);

  EXPECT_TRUE(UnmapView(view));
  EXPECT_TRUE(CloseMapping(mapping));
  EXPECT_TRUE(CloseFile(h));
  Bytes file = fixture::ReadWholeFile(path);
  ASSERT_EQ(file.size(), 5000u);
  EXPECT_EQ(file[3], 0xCD);
  EXPECT_EQ(file[4999], 0xAB);
}

// The write-back hint keeps every byte, and ignores ranges that leave the view or addresses
// that are not a view's start.
TEST_F(Files, WriteBackHintChangesNoByte) {
  std::string path = dir.Write("hints.bin", Sequence(9000));
  Handle h = OpenFile(path.c_str(), kRW, kShareRead, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  MappingHandle mapping = CreateMapping(h, 12000);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<uint8_t*>(MapView(mapping, 12000));
  ASSERT_NE(view, nullptr);

  for (size_t i = 1000; i < 5000; ++i) view[i] = static_cast<uint8_t>(~view[i]);
  StartViewWriteBack(view, 1000, 4000);
  StartViewWriteBack(view, 11000, 5000);  // leaves the view
  StartViewWriteBack(view + 1, 0, 10);    // not a view's start
  StartViewWriteBack(view, 12000, 0);
  EXPECT_TRUE(FlushView(view, 12000));
  EXPECT_TRUE(UnmapView(view));
  EXPECT_TRUE(CloseMapping(mapping));
  EXPECT_TRUE(CloseFile(h));

  Bytes expected = Sequence(9000);
  for (size_t i = 1000; i < 5000; ++i) expected[i] = static_cast<uint8_t>(~expected[i]);
  expected.resize(12000, 0);
  EXPECT_EQ(fixture::ReadWholeFile(path), expected);
}

TEST_F(Files, SetEndRefusedWhileAMappingExists) {
  std::string path = dir.Write("t.bin", Sequence(64));
  Handle h = OpenFile(path.c_str(), kRW, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  MappingHandle mapping = CreateMapping(h, 4096);
  ASSERT_NE(mapping, nullptr);
  void* view = MapView(mapping, 4096);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(SeekFile(h, 64));

  EXPECT_FALSE(SetEndOfFile(h));  // view and mapping handle
  EXPECT_EQ(GetLastError(), kErrorUserMappedFile);
  EXPECT_TRUE(UnmapView(view));
  EXPECT_FALSE(SetEndOfFile(h));  // the mapping handle alone
  EXPECT_EQ(GetLastError(), kErrorUserMappedFile);
  EXPECT_TRUE(CloseMapping(mapping));
  EXPECT_TRUE(SetEndOfFile(h));
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSize(h, &size));
  EXPECT_EQ(size, 64u);

  // A view outlives the mapping handle and keeps the file mapped.
  mapping = CreateMapping(h, 4096);
  ASSERT_NE(mapping, nullptr);
  view = MapView(mapping, 0);  // 0: the whole mapping
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(CloseMapping(mapping));
  static_cast<uint8_t*>(view)[4095] = 7;
  EXPECT_FALSE(SetEndOfFile(h));
  EXPECT_EQ(GetLastError(), kErrorUserMappedFile);
  EXPECT_TRUE(UnmapView(view));
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_TRUE(CloseFile(h));
}

// A mapping uses the file with the access of its file handle, also after that handle is
// closed: a new open must share that access.
TEST_F(Files, MappingHoldsTheFileAfterItsHandleCloses) {
  std::string path = dir.Write("h.bin", Sequence(64));
  Handle h = OpenFile(path.c_str(), kRW, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  MappingHandle mapping = CreateMapping(h, 64);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<uint8_t*>(MapView(mapping, 64));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(CloseFile(h));
  view[0] = 0xEE;  // the view stays usable

  for (uint32_t share : {kShareNone, kShareRead}) {
    Handle other = OpenFile(path.c_str(), kAccessRead, share, Disposition::kOpenExisting);
    EXPECT_FALSE(IsOpen(other)) << share;
    EXPECT_EQ(GetLastError(), kErrorSharingViolation);
    if (IsOpen(other)) CloseFile(other);
  }
  h = OpenFile(path.c_str(), kAccessRead, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  EXPECT_EQ(ReadAt(h, 0, 2), (Bytes{0xEE, 2}));
  EXPECT_TRUE(CloseFile(h));
  EXPECT_TRUE(UnmapView(view));
  EXPECT_TRUE(CloseMapping(mapping));

  h = OpenFile(path.c_str(), kAccessRead, kShareNone, Disposition::kOpenExisting);
  EXPECT_TRUE(IsOpen(h));
  CloseFile(h);
}

TEST_F(Files, ViewAndMappingErrors) {
  std::string path = dir.Write("v.bin", Sequence(64));
  Handle h = OpenFile(path.c_str(), kRW, kShareNone, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  MappingHandle mapping = CreateMapping(h, 64);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(MapView(mapping, 65), nullptr);  // beyond the mapping object
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  auto* view = static_cast<uint8_t*>(MapView(mapping, 64));
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(FlushView(view + 10, 4));  // any address inside the view
  EXPECT_TRUE(UnmapView(view));
  EXPECT_FALSE(UnmapView(view));
  EXPECT_TRUE(CloseMapping(mapping));
  CloseFile(h);
}

// A read view of any range within the file, from an offset that lies on no page or allocation
// boundary, holds the file's bytes; a range beyond the end is refused; a file cut short under a
// view (where the system allows it) makes the release say the bytes cannot be trusted.
TEST_F(Files, ReadViewsOfRangesWithinTheFile) {
  const Bytes bytes = Sequence(200000);
  std::string path = dir.Write("r.bin", bytes);
  Handle h = OpenFile(path.c_str(), kAccessRead, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  struct Range {
    uint64_t offset, size;
  } const ranges[] = {{0, 1}, {1, 4095}, {4097, 70000}, {65537, 1}, {199999, 1}, {0, 200000}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.offset);
    ReadView view;
    ASSERT_TRUE(MapReadView(h, r.offset, r.size, &view));
    EXPECT_EQ(0, std::memcmp(view.data, bytes.data() + r.offset, r.size));
    EXPECT_TRUE(UnmapReadView(&view));
    EXPECT_EQ(view.base, nullptr);
  }
  ReadView view;
  EXPECT_FALSE(MapReadView(h, 199999, 2, &view));
  EXPECT_EQ(GetLastError(), kErrorHandleEof);
  EXPECT_FALSE(MapReadView(h, 300000, 1, &view));
  EXPECT_EQ(GetLastError(), kErrorHandleEof);
  EXPECT_FALSE(UnmapReadView(&view));

  ASSERT_TRUE(MapReadView(h, 100000, 1000, &view));
  std::error_code error;
  std::filesystem::resize_file(path, 100500, error);
  if (!error) {
    EXPECT_FALSE(UnmapReadView(&view));
    EXPECT_EQ(GetLastError(), kErrorHandleEof);
  } else {
    EXPECT_TRUE(UnmapReadView(&view));  // the system keeps a mapped file at its length
  }
  CloseFile(h);
}

}  // namespace

namespace {

// Putting files in place behaves as Windows does on both backends: a rename replaces, an open
// file is neither renamed nor replaced, a folder is never replaced.
TEST_F(Files, MoveReplacesAndFoldersComeAndGo) {
  std::string a = dir.Write("a.bin", Sequence(3));
  std::string b = dir.Write("b.bin", Sequence(5));
  EXPECT_EQ(QueryPath(a.c_str()), PathKind::kFile);
  EXPECT_EQ(QueryPath(dir.PathOf("none").c_str()), PathKind::kMissing);
  EXPECT_EQ(QueryPath(dir.PathOf("none/deeper").c_str()), PathKind::kMissing);
  EXPECT_EQ(QueryPath(dir.path().string().c_str()), PathKind::kFolder);

  Handle h = OpenFile(a.c_str(), kAccessRead, kShareRW, Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(h));
  EXPECT_FALSE(MoveFileReplacing(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  EXPECT_FALSE(MoveFileReplacing(b.c_str(), a.c_str()));
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  CloseFile(h);
  EXPECT_TRUE(MoveFileReplacing(a.c_str(), b.c_str()));
  EXPECT_EQ(fixture::ReadWholeFile(b), Sequence(3));
  EXPECT_EQ(QueryPath(a.c_str()), PathKind::kMissing);
  EXPECT_FALSE(MoveFileReplacing(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);

  HeldFolder* root = HoldFolder(dir.path().string().c_str());
  ASSERT_NE(root, nullptr);
  char made[64];
  HeldFolder* t = MakeUniqueFolder(root, "t-", made, sizeof made);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::strlen(made), 8u);
  EXPECT_EQ(std::string(made, 2), "t-");
  char second[64];
  HeldFolder* t2 = MakeUniqueFolder(root, "t-", second, sizeof second);
  ASSERT_NE(t2, nullptr);
  EXPECT_STRNE(made, second);
  EXPECT_FALSE(MoveEntry(root, "b.bin", root, made));  // a folder is not replaced
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
  EXPECT_TRUE(MoveEntry(root, "b.bin", t, "x.bin"));
  EXPECT_EQ(QueryEntry(t, "x.bin", nullptr), PathKind::kFile);
  EXPECT_EQ(QueryEntry(root, "b.bin", nullptr), PathKind::kMissing);
  ReleaseFolder(t);
  ReleaseFolder(t2);
  EXPECT_FALSE(RemoveSubfolder(root, made));
  EXPECT_EQ(GetLastError(), kErrorDirNotEmpty);
  t = HoldOwnFolder(root, made);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(RemoveEntry(t, "x.bin"));
  EXPECT_FALSE(RemoveEntry(t, "x.bin"));
  ReleaseFolder(t);
  EXPECT_TRUE(RemoveSubfolder(root, made));
  EXPECT_TRUE(RemoveSubfolder(root, second));
  EXPECT_TRUE(SyncFolder(root));

  // Small files of our own: written new, never over another; read back whole.
  EXPECT_TRUE(WriteNewFile(root, "own.txt", "abc", 3, true));
  EXPECT_FALSE(WriteNewFile(root, "own.txt", "xyz", 3, false));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  char text[8];
  size_t size = 0;
  ASSERT_TRUE(ReadOwnFile(root, "own.txt", text, sizeof text, &size));
  EXPECT_EQ(std::string(text, size), "abc");
  EXPECT_FALSE(ReadOwnFile(root, "own.txt", text, 2, &size));
  EXPECT_EQ(GetLastError(), kErrorInsufficientBuffer);
  ReleaseFolder(root);

  EXPECT_EQ(HoldFolder(dir.PathOf("none").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), kErrorPathNotFound);
}

// A folder's lock has one holder at a time, also within one process, and a wait for it is
// bounded; entries are listed by prefix; two names of one file have one identity; a path that
// is no link resolves to itself.
TEST_F(Files, FolderLocksListingsAndIdentities) {
  const std::string folder = dir.path().string();
  HeldFolder* mine = HoldFolder(folder.c_str());
  HeldFolder* other = HoldFolder(folder.c_str());
  ASSERT_TRUE(mine != nullptr && other != nullptr);
  ASSERT_TRUE(LockHeldFolder(mine, 0));
  EXPECT_FALSE(LockHeldFolder(other, 0));
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  EXPECT_FALSE(LockHeldFolder(other, 30));  // waits, then gives up
  EXPECT_EQ(GetLastError(), kErrorSharingViolation);
  UnlockHeldFolder(mine);
  EXPECT_TRUE(LockHeldFolder(other, kWaitForever));
  ReleaseFolder(other);  // and its lock
  EXPECT_TRUE(LockHeldFolder(mine, 0));
  UnlockHeldFolder(mine);

  std::string a = dir.Write("pre-a.bin", Sequence(1));
  dir.Write("pre-b.bin", Sequence(1));
  dir.Write("other.bin", Sequence(1));
  std::vector<std::string> names;
  auto collect = [](const char* name, void* list) {
    static_cast<std::vector<std::string>*>(list)->push_back(name);
  };
  ASSERT_TRUE(ListEntries(mine, "pre-", collect, &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pre-a.bin", "pre-b.bin"}));
  ReleaseFolder(mine);

  FileIdentity first, second, third;
  ASSERT_TRUE(IdentifyFile(a.c_str(), &first));
  ASSERT_TRUE(IdentifyFile(dir.PathOf("./pre-a.bin").c_str(), &second));
  ASSERT_TRUE(IdentifyFile(dir.PathOf("other.bin").c_str(), &third));
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first == third);
  EXPECT_FALSE(IdentifyFile(dir.PathOf("none").c_str(), &third));

  char resolved[512];
  ASSERT_TRUE(ResolveLinks(a.c_str(), resolved, sizeof resolved));
  EXPECT_EQ(std::string(resolved), a);
  ASSERT_TRUE(ResolveLinks(dir.PathOf("new.bin").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(std::string(resolved), dir.PathOf("new.bin"));
  EXPECT_FALSE(ResolveLinks(a.c_str(), resolved, 4));
}

}  // namespace

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
namespace {

// Runs `body` in a child process (whose exit code says what it saw); returns its wait status.
template <class Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_DFL);  // as a shell starts a command, whatever this test inherited
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

bool Touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  return f != nullptr && std::fclose(f) == 0;
}

// An interrupt removes the listed paths, the latest first, and ends the process by its signal;
// while held it waits. A process with its own handler keeps it, and its files.
TEST_F(Files, InterruptRemovesListedPathsAfterAHold) {
  const std::string folder = dir.PathOf("t");
  const std::string file = folder + "/f.bin";
  const std::string unlisted = dir.PathOf("unlisted.bin");
  const std::string held = dir.PathOf("held.bin");  // made after the signal, while held
  int status = InChild([&] {
    std::filesystem::create_directory(folder);
    // The file takes the slot freed before it: the order of listing, not of slots, counts.
    const int placeholder = ListForInterruptRemoval(unlisted.c_str());
    if (ListForInterruptRemoval(folder.c_str()) < 0) _exit(2);
    UnlistForInterruptRemoval(placeholder);
    if (!Touch(file) || ListForInterruptRemoval(file.c_str()) < 0 || !Touch(unlisted)) _exit(2);
    UnlistForInterruptRemoval(ListForInterruptRemoval(unlisted.c_str()));
    HoldInterrupts();
    raise(SIGTERM);  // pending while held
    if (QueryPath(file.c_str()) != PathKind::kFile || !Touch(held)) _exit(3);
    ReleaseInterrupts();
    _exit(4);  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(QueryPath(folder.c_str()), PathKind::kMissing);
  EXPECT_EQ(QueryPath(unlisted.c_str()), PathKind::kFile);
  EXPECT_EQ(QueryPath(held.c_str()), PathKind::kFile);

  // A hold before anything is listed holds too: the interrupt waits for its release.
  const std::string before = dir.PathOf("before.bin");
  status = InChild([&] {
    HoldInterrupts();
    raise(SIGTERM);
    if (!Touch(before)) _exit(3);
    ReleaseInterrupts();
    _exit(4);  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(QueryPath(before.c_str()), PathKind::kFile);

  const std::string own = dir.PathOf("own.bin");
  status = InChild([&] {
    static volatile sig_atomic_t seen = 0;
    signal(SIGTERM, [](int) { seen = 1; });
    if (!Touch(own) || ListForInterruptRemoval(own.c_str()) < 0) _exit(2);
    raise(SIGTERM);
    _exit(seen == 1 && QueryPath(own.c_str()) == PathKind::kFile ? 0 : 3);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A held folder's names are never followed through a link, and only the user's own real
// folders and files are taken as ours.
TEST_F(Files, HeldFoldersNeverFollowLinks) {
  std::filesystem::create_directory(dir.PathOf("real"));
  dir.Write("real/f.bin", Sequence(1));
  ASSERT_EQ(symlink("real", dir.PathOf("link").c_str()), 0);
  ASSERT_EQ(symlink("real/f.bin", dir.PathOf("file-link").c_str()), 0);
  dir.Write("file", Sequence(1));
  std::filesystem::create_directory(dir.PathOf("foreign"));
  const bool asRoot = chown(dir.PathOf("foreign").c_str(), 65534, 65534) == 0;
  HeldFolder* root = HoldFolder(dir.path().string().c_str());
  ASSERT_NE(root, nullptr);
  struct Case {
    const char* name;
    bool held;
    uint32_t error;
  } cases[] = {
      {"real", true, 0},
      {"link", false, kErrorAccessDenied},
      {"file", false, kErrorAccessDenied},
      {"none", false, kErrorFileNotFound},
      {"foreign", !asRoot, kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldFolder* held = HoldOwnFolder(root, c.name);
    EXPECT_EQ(held != nullptr, c.held);
    if (held == nullptr) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    ReleaseFolder(held);
  }
  EXPECT_EQ(QueryEntry(root, "link", nullptr), PathKind::kSpecial);
  char text[8];
  size_t size = 0;
  EXPECT_FALSE(ReadOwnFile(root, "file-link", text, sizeof text, &size));
  EXPECT_FALSE(WriteNewFile(root, "file-link", "x", 1, false));
  EXPECT_TRUE(RemoveEntry(root, "link"));  // the link itself
  EXPECT_FALSE(RemoveSubfolder(root, "file-link"));
  EXPECT_EQ(QueryPath(dir.PathOf("real/f.bin").c_str()), PathKind::kFile);
  ReleaseFolder(root);
}

// Links of the last component are followed, relative ones from the link's folder; a link to
// nothing and a loop say so.
TEST_F(Files, ResolveLinksFollowsChainsAndNamesLoops) {
  std::filesystem::create_directory(dir.PathOf("sub"));
  std::string target = dir.Write("sub/t.bin", Sequence(1));
  ASSERT_EQ(symlink("t.bin", dir.PathOf("sub/one").c_str()), 0);
  ASSERT_EQ(symlink("sub/one", dir.PathOf("two").c_str()), 0);
  ASSERT_EQ(symlink("none", dir.PathOf("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir.PathOf("loop").c_str()), 0);
  char resolved[512];
  ASSERT_TRUE(ResolveLinks(dir.PathOf("two").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(std::string(resolved), dir.PathOf("sub/t.bin"));
  EXPECT_FALSE(ResolveLinks(dir.PathOf("dangling").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_FALSE(ResolveLinks(dir.PathOf("loop").c_str(), resolved, sizeof resolved));
  EXPECT_EQ(GetLastError(), kErrorCantResolveFilename);
  ASSERT_EQ(mkfifo(dir.PathOf("fifo").c_str(), 0600), 0);
  EXPECT_EQ(QueryPath(dir.PathOf("fifo").c_str()), PathKind::kSpecial);
  EXPECT_EQ(QueryPath(dir.PathOf("two").c_str()), PathKind::kFile);
}

// Only regular files open for a reader that checks what it opens, and at once: a FIFO with
// no writer and devices would otherwise hold the open or feed it without end.
TEST_F(Files, RegularFilesOnlyAndNothingWaits) {
  ASSERT_EQ(mkfifo(dir.PathOf("fifo").c_str(), 0600), 0);
  for (const std::string& path :
       {dir.PathOf("fifo"), std::string("/dev/null"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    for (bool keep : {false, true}) {
      SetLastError(0);
      EXPECT_EQ(OpenRegularFile(path.c_str(), kShareRead, keep), kInvalidHandle);
      EXPECT_EQ(GetLastError(), kErrorBadFileType);
    }
  }
  Handle h = OpenRegularFile(dir.Write("f.bin", Sequence(4)).c_str(), kShareRead, false);
  ASSERT_TRUE(IsOpen(h));
  CloseFile(h);
}

// A kept handle stands in nobody's way and goes on reading the file it opened; a plain one
// keeps the share rules.
TEST_F(Files, AKeptHandleReadsItsFileWhateverHappensToThePath) {
  const std::string path = dir.Write("kept.bin", Sequence(8));
  Handle kept = OpenRegularFile(path.c_str(), kShareRead, true);
  ASSERT_TRUE(IsOpen(kept));
  FileStamp before;
  ASSERT_TRUE(StampFile(kept, &before));
  EXPECT_EQ(before.size, 8u);
  Handle exclusive = OpenFile(path.c_str(), kAccessWrite, kShareNone, Disposition::kOpenExisting);
  EXPECT_TRUE(IsOpen(exclusive)) << "a share-none open beside the kept handle";
  if (IsOpen(exclusive)) CloseFile(exclusive);
  ASSERT_TRUE(MoveFileReplacing(dir.Write("new.bin", Bytes(3, 0xEE)).c_str(), path.c_str()));
  uint8_t got[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(ReadFileAt(kept, got, 8, 0, &n));
  EXPECT_EQ(Bytes(got, got + n), Sequence(8));
  Handle now = OpenRegularFile(path.c_str(), kShareRead, false);
  FileStamp after;
  ASSERT_TRUE(StampFile(now, &after));
  EXPECT_NE(before, after);
  EXPECT_FALSE(MoveFileReplacing(dir.Write("third.bin", Sequence(2)).c_str(), path.c_str()))
      << "a plain handle still stops a rename onto its file";
  CloseFile(now);
  EXPECT_TRUE(DeleteFile(path.c_str()));
  CloseFile(kept);
}

}  // namespace
#endif
