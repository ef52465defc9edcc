// Saving and writing a grid's header and class table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fault_points.h"
#include "grid_fixture.h"
#include "store_test.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

using fixture::Bytes;
using fixture::Get;
using fixture::TempDir;

// Builds small grid files in a temporary folder, opens them with GrxOpenGrid, changes the grid in
// memory, then saves and compares the bytes on disk with what the change should give.
// GrxSaveHeader opens the file by its path, while GrxWriteHeader needs a handle already stored in
// the grid. Both open helpers leave the file's name in path_, which File() reads back, so a test
// works with one file at a time. Refusals are checked through the returned value, the last error,
// the dirty flag and the untouched bytes.
class HeaderSave : public fixture::StoreTest {
 protected:
  // Several tests end without GrxCloseGrid, so the flag must be set before their bodies run.
  HeaderSave() { gridsMayStayOpen_ = true; }

  // A continuous 3 x 2 grid whose header also carries bytes that opening does not load.
  OpenGrid* OpenContinuous(const std::string& name = "dem.grd") {
    fixture::Header h = fixture::ContinuousHeader(3, 2);
    h.HeaderLabel("heights").ValueLabel("metres").ValueAttribute(9).HeaderFlags(0x41);
    h.Inflections(2).Inflection(0, 1.5f, 1, 2, 3).Inflection(1, 99.0f, 4, 5, 6).Words(7, 8);
    // These offsets fall in 125 to 255, 514 to 515 and 974 to 1022, edges included. A value other
    // than zero there lets a test tell bytes the save wrote as zeros from bytes it left alone.
    for (size_t at : {125, 144, 200, 255, 514, 974, 1000, 1022}) h.bytes[at] = 0xAB;
    // Six 16-bit codes take 12 bytes after the 1024-byte header, so the file is 1036 bytes long.
    path_ = dir_.Write(name, fixture::GridBytes(h, fixture::Codes16({1, 2, 3, 4, 5, 6})));
    OpenGrid* grid = GrxOpenGrid(path_.c_str());
    EXPECT_NE(grid, nullptr);
    return grid;
  }

  // A classified 2 x 2 grid with the class records given.
  OpenGrid* OpenClassified(const std::vector<fixture::ClassRecord>& records, uint8_t dataType = 0,
                           const Bytes& extra = {}) {
    fixture::Header h = fixture::ClassifiedHeader(2, 2, dataType);
    // The cells do not have to name a class of the table: opening accepts codes that no record
    // defines.
    Bytes cells(4 * fixture::BytesPerCell(dataType), 1);
    // Bit 0x10 of the data type selects records that carry an 8-byte value, so the same bit must
    // shape the table built here.
    Bytes tail = fixture::ClassTableBytes(records, (dataType & 0x10) != 0);
    tail.insert(tail.end(), extra.begin(), extra.end());
    path_ = dir_.Write("classes.grc", fixture::GridBytes(h, cells, tail));
    OpenGrid* grid = GrxOpenGrid(path_.c_str());
    EXPECT_NE(grid, nullptr);
    return grid;
  }

  // Reads through path_ and not grid->path, because some tests spoil the latter and still need the
  // file's bytes.
  Bytes File() const { return fixture::ReadWholeFile(path_); }

  TempDir dir_;
  std::string path_;
};

// Fills just path, version and kind of a zeroed grid. The accepted rows therefore also show that
// the name check ignores extents, data type and tables.
TEST(GridName, AcceptsVersionKindAndExactExtension) {
  struct Case {
    const char* path;
    // 1.9999999f is stored as about 1.99999988, the nearest float below 2, so that row pins the
    // lower limit at 2 itself. NaN is refused as well.
    float version;
    int32_t kind;
    int32_t accepted;
  } cases[] = {
      {"C:\\maps\\dem.grd", 2.0f, 1, 1},
      {"/tmp/maps/dem.grd", 2.5f, 1, 1},  // a newer version passes the name check
      {"dem.grc", 2.0f, 2, 1},
      {"C:dem.grd", 2.0f, 1, 1},  // drive without a directory
      {"dem.GRD", 2.0f, 1, 0},    // compared byte for byte
      {"C:\\maps\\dem.GRC", 2.0f, 2, 0},
      {"dem.grd", 2.0f, 2, 0},  // extension of the other kind
      {"dem.grc", 2.0f, 1, 0},
      {"dem.grd.bak", 2.0f, 1, 0},    // the extension runs from the last dot
      {"maps.grd\\dem", 2.0f, 1, 0},  // a dot in the directory is no extension
      {"maps.grd/dem", 2.0f, 1, 0},
      {"dem", 2.0f, 1, 0},
      {"dem.grd", 1.9999999f, 1, 0},
      {"dem.grd", std::numeric_limits<float>::quiet_NaN(), 1, 0},
      {"dem.grd", 2.0f, 3, 0},
      {"dem.grd", 2.0f, 0, 0},
  };
  for (const Case& c : cases) {
    OpenGrid grid{};
    std::string path = c.path;
    // The field is a writable pointer, so it borrows the local copy, which must outlive the call.
    // The grid is never registered, and nothing here may free it.
    grid.path = path.data();
    grid.version = c.version;
    grid.kind = c.kind;
    EXPECT_EQ(GrxCheckGridName(&grid), c.accepted) << c.path << " " << c.version << " " << c.kind;
  }
  EXPECT_EQ(GrxCheckGridName(nullptr), 0);
}

// Fields are packed without padding: five bytes of magic and kind, a float at 5, 16-bit sizes at 9
// and 11, then the extents as doubles. A shifted field would upset the ones behind it.
TEST_F(HeaderSave, ContinuousHeaderImageFieldByField) {
  OpenGrid* grid = OpenContinuous();
  // Memory holds z as double and the file as float. 12.5 is exact in both, so the comparison below
  // needs no tolerance.
  grid->continuous->zMin = 12.5;
  grid->continuous->zMax = 12.5;  // equal values save
  grid->headerDirty = 1;
  Bytes before = File();
  ASSERT_EQ(GrxSaveHeader(grid), 0u);
  EXPECT_EQ(grid->headerDirty, 0);

  Bytes after = File();
  ASSERT_EQ(after.size(), before.size());  // no trailer, nothing cut for a continuous grid
  EXPECT_EQ(std::memcmp(after.data(), "HGPC1", 5), 0);
  EXPECT_EQ(Get<float>(after, 5), 2.0f);
  EXPECT_EQ(Get<uint16_t>(after, 9), 3);
  EXPECT_EQ(Get<uint16_t>(after, 11), 2);
  EXPECT_EQ(Get<double>(after, 21), 2.0);
  EXPECT_EQ(Get<double>(after, 37), 1.0);
  // The header has two z pairs, at 45 and at 53, and the save fills both from zMin and zMax.
  for (size_t at : {45, 49, 53, 57}) EXPECT_EQ(Get<float>(after, at), 12.5f) << at;
  EXPECT_STREQ(reinterpret_cast<const char*>(&after[61]), "heights");
  EXPECT_STREQ(reinterpret_cast<const char*>(&after[93]), "metres");
  EXPECT_STREQ(reinterpret_cast<const char*>(&after[256]), "coordsys earth projection 1, 104");
  EXPECT_EQ(after[512], 9);
  EXPECT_EQ(after[513], 0x41);
  EXPECT_EQ(Get<uint16_t>(after, 516), 2);
  // 448 bytes are 64 entries of 7, a float and three colour bytes. Comparing all of them shows
  // that entries beyond the count of 2 survive a save too.
  EXPECT_EQ(std::memcmp(&after[518], &before[518], 448), 0);  // the colour table
  EXPECT_EQ(Get<uint32_t>(after, 966), 7u);
  EXPECT_EQ(Get<uint32_t>(after, 970), 8u);
  EXPECT_EQ(after[1023], 0);
  // What opening does not load is written back as zeros, and the cells are untouched.
  for (size_t at = 125; at < 256; ++at) ASSERT_EQ(after[at], 0) << at;
  for (size_t at = 514; at < 516; ++at) ASSERT_EQ(after[at], 0) << at;
  for (size_t at = 974; at < 1023; ++at) ASSERT_EQ(after[at], 0) << at;
  EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), before.begin() + 1024));
}

TEST_F(HeaderSave, CarriedBytesAndExtFields) {
  for (uint32_t extFlags : {0u, 1u}) {
    OpenGrid* grid = OpenContinuous();
    // Image A covers offsets 125 to 255 (131 bytes) and image B 974 to 1022 (49 bytes). Offset n
    // of image A gets n - 125 + 1, so a misplaced copy shows at once.
    for (int i = 0; i < 131; ++i) grid->headerImageA[i] = static_cast<uint8_t>(i + 1);
    for (int i = 0; i < 49; ++i) grid->headerImageB[i] = static_cast<uint8_t>(200 + i);
    ContinuousInfo* info = grid->continuous;
    // The three words and extFlags overlay image bytes 128 to 143 in both rounds, whatever bit 0
    // says.
    info->extWord1 = 0x11111111;
    info->extWord2 = 0x22222222;
    info->extWord3 = 0x33333333;
    // The extra bit 0x100 keeps the word nonzero in the first round, which proves that bit 0 alone
    // is tested.
    info->extFlags = extFlags | 0x100;
    info->extByte1 = 0xE1;
    info->extByte2 = 0xE2;
    ASSERT_EQ(GrxSaveHeader(grid), 0u);
    Bytes after = File();
    EXPECT_EQ(after[125], 1);
    EXPECT_EQ(after[127], 3);
    EXPECT_EQ(Get<uint32_t>(after, 128), 0x11111111u);
    EXPECT_EQ(Get<uint32_t>(after, 132), 0x22222222u);
    EXPECT_EQ(Get<uint32_t>(after, 136), 0x33333333u);
    EXPECT_EQ(Get<uint32_t>(after, 140), extFlags | 0x100);
    // Bit 0 of extFlags decides whether 144 and 145 come from the ext bytes or the image.
    EXPECT_EQ(after[144], extFlags ? 0xE1 : 144 - 125 + 1);
    EXPECT_EQ(after[145], extFlags ? 0xE2 : 145 - 125 + 1);
    // The override ends after two bytes: 146 is from the image again, with the value 22.
    EXPECT_EQ(after[146], 146 - 125 + 1);
    EXPECT_EQ(after[255], 131);
    EXPECT_EQ(after[974], 200);
    EXPECT_EQ(after[1022], 248);
    GrxCloseGrid(grid, 0);
  }
}

// Each case spoils a freshly opened grid. The last two break two rules at once, and the code
// returned tells which check runs first.
TEST_F(HeaderSave, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so a case can reach nothing
    // but the grid it is given.
    void (*spoil)(OpenGrid*);
    uint32_t value;
  } cases[] = {
      {"z minimum above z maximum", [](OpenGrid* g) { g->continuous->zMin = 101; }, 0x20000172},
      {"extension in another case", [](OpenGrid* g) { g->path[std::strlen(g->path) - 1] = 'D'; },
       0x2000016E},
      {"x extents", [](OpenGrid* g) { g->xMax = g->xMin; }, 0x2000016E},
      {"y extents", [](OpenGrid* g) { g->yMin = std::nan(""); }, 0x2000016E},
      {"coordinate system", [](OpenGrid* g) { std::strcpy(g->coordSys, "nonsense"); }, 0x20000179},
      {"non-earth without bounds",
       [](OpenGrid* g) { std::strcpy(g->coordSys, "coordsys nonearth units \"m\""); }, 0x20000179},
      {"data type", [](OpenGrid* g) { g->dataType = 2; }, 0x2000016E},
      {"extents before z",
       [](OpenGrid* g) {
         // Alone, the extents give 0x2000016E and the z pair 0x20000172. Getting the first shows
         // that z is looked at later.
         g->xMax = -1;
         g->continuous->zMin = 101;
       },
       0x2000016E},
      {"coordinate system before z",
       [](OpenGrid* g) {
         g->coordSys[0] = 0;
         g->continuous->zMin = 101;
       },
       0x20000179},
  };
  for (const Case& c : cases) {
    OpenGrid* grid = OpenContinuous();
    grid->headerDirty = 1;
    c.spoil(grid);
    Bytes before = File();
    // Taken after one File() and compared before the next, so the test's own reads cannot enter
    // the count.
    uint64_t opens = platform::CallCount(platform::Call::kOpen);
    EXPECT_EQ(GrxSaveHeader(grid), c.value) << c.what;
    EXPECT_EQ(platform::GetLastError(), c.value) << c.what;
    EXPECT_EQ(platform::CallCount(platform::Call::kOpen), opens) << c.what;  // before any open
    // The flag must survive a refusal, or the unsaved change would be taken as written.
    EXPECT_EQ(grid->headerDirty, 1) << c.what;
    EXPECT_EQ(File(), before) << c.what;
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(HeaderSave, RefusedWhileAnotherHandleHoldsTheFile) {
  OpenGrid* grid = OpenContinuous();
  grid->headerDirty = 1;
  // The reader shares the file for reading only, so the save cannot get write access. The grid
  // itself keeps no handle after opening and is not in the way.
  platform::Handle reader =
      platform::OpenFile(path_.c_str(), platform::kAccessRead, platform::kShareRead,
                         platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(reader));
  EXPECT_EQ(GrxSaveHeader(grid), 0x20000102u);
  EXPECT_EQ(platform::GetLastError(), 0x20000102u);
  EXPECT_EQ(grid->headerDirty, 1);
  platform::CloseFile(reader);
  // A refused save leaves the grid usable: the same call succeeds once the reader is gone.
  EXPECT_EQ(GrxSaveHeader(grid), 0u);
}

TEST_F(HeaderSave, ClassRecordsInCodeOrderWithTrailer) {
  // The file holds three records; the table in memory keeps codes 2 and 5 (slots 1, 3 and
  // 4 empty) with the count it says, and the old longer table's bytes stay behind.
  OpenGrid* grid = OpenClassified({{2, "two"}, {4, "four-long-label"}, {5, ""}});
  ClassTable* table = grid->classes;
  ASSERT_EQ(table->maxCode, 5);
  ClassEntry* four = table->entries[4];
  // Label and entry are separate blocks, so the label goes first, while the entry can still be
  // read. The slot must then be null, or the save and the release would follow a dangling pointer.
  platform::FreeMemory(four->label);
  platform::FreeMemory(four);
  table->entries[4] = nullptr;
  table->count = 2;
  table->entries[2]->attributes[0] = 0x77;
  grid->headerDirty = 1;
  Bytes before = File();

  ASSERT_EQ(GrxSaveHeader(grid), 0u);
  Bytes after = File();
  // The old table took 2 + 12 + 24 + 9 = 47 bytes. The new one takes 2 + 12 + 9 = 23 plus a
  // trailer of 4, which leaves 20 old bytes behind it.
  ASSERT_EQ(after.size(), before.size());  // the file is not truncated
  EXPECT_EQ(after[4], '8');
  for (size_t at : {45, 49, 53, 57}) EXPECT_EQ(Get<float>(after, at), 0.0f);
  const size_t d = 1024 + 4 * 2;
  Bytes expected = fixture::ClassTableBytes({{2, "two"}, {5, ""}}, false);
  // Offset 4 follows the 16-bit count and the first record's 16-bit code, which makes it that
  // record's first attribute.
  expected[4] = 0x77;
  expected.insert(expected.end(), {0, 0, 0, 0});
  ASSERT_GE(after.size(), d + expected.size());
  EXPECT_EQ(Bytes(after.begin() + d, after.begin() + d + expected.size()), expected);
  // The stale end of the old table follows.
  EXPECT_EQ(Bytes(after.begin() + d + expected.size(), after.end()),
            Bytes(before.begin() + d + expected.size(), before.end()));
}

TEST_F(HeaderSave, ClassValuesOfEightBytes) {
  // Cells take 2 bytes for type 16 and 1 byte for type 18, so the class table starts at 1032 and
  // 1028.
  for (uint8_t dataType : {16, 18}) {
    fixture::ClassRecord a{3, ""}, b{9, ""};
    for (int i = 0; i < 8; ++i) a.value[i] = static_cast<uint8_t>(0x30 + i);
    for (int i = 0; i < 8; ++i) b.value[i] = static_cast<uint8_t>(0x90 + i);
    OpenGrid* grid = OpenClassified({a, b}, dataType);
    ASSERT_EQ(GrxSaveHeader(grid), 0u) << int{dataType};
    Bytes after = File();
    const size_t d = 1024 + 4 * fixture::BytesPerCell(dataType);
    Bytes expected = fixture::ClassTableBytes({a, b}, true);
    expected.insert(expected.end(), {0, 0, 0, 0});
    EXPECT_EQ(Bytes(after.begin() + d, after.end()), expected) << int{dataType};
    EXPECT_EQ(after[1023], dataType);
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(HeaderSave, ClassifiedRefusals) {
  OpenGrid* grid = OpenClassified({{1, "one"}});
  // ".GRC" in capitals is refused before any file is opened.
  size_t length = std::strlen(grid->path);
  // The replacement has the same length, so it fits the path's buffer and can be undone below.
  std::memcpy(grid->path + length - 4, ".GRC", 4);
  uint64_t opens = platform::CallCount(platform::Call::kOpen);
  EXPECT_EQ(GrxSaveHeader(grid), 0x2000016Eu);
  EXPECT_EQ(platform::CallCount(platform::Call::kOpen), opens);
  std::memcpy(grid->path + length - 4, ".grc", 4);
  ClassTable* table = grid->classes;
  // Detached only for one call. The grid owns the table and must have it back to release it.
  grid->classes = nullptr;
  EXPECT_EQ(GrxSaveHeader(grid), 0x2000016Eu);
  grid->classes = table;
  grid->dataType = 1;  // not a classified type
  EXPECT_EQ(GrxSaveHeader(grid), 0x2000016Eu);
  grid->dataType = 0;
  // A label whose length does not fit the record's 16-bit field.
  char* label = table->entries[1]->label;
  // 65536 is one more than 16 bits can count; 65535, tried next, is the longest label a record can
  // hold.
  std::string huge(65536, 'L');
  table->entries[1]->label = huge.data();
  EXPECT_EQ(GrxSaveHeader(grid), 0x2000016Eu);
  // The entry keeps the pointer set above, which relies on shrinking not moving the string's
  // buffer.
  huge.resize(65535);
  uint64_t size = File().size();
  EXPECT_EQ(GrxSaveHeader(grid), 0u);
  EXPECT_EQ(File().size(), size - 14 + 2 + 9 + 65535 + 4);  // old table 14 bytes, then trailer
  // The borrowed text belongs to the local string, so the entry's own label must return before the
  // grid is released.
  table->entries[1]->label = label;
}

TEST_F(HeaderSave, FailedWritesReport262AndCloseTheFile) {
  OpenGrid* grid = OpenClassified({{1, "a"}, {2, "b"}});
  // A clean save is measured first; its number of writes is how many rounds the injection below
  // must find.
  uint64_t before = platform::CallCount(platform::Call::kWrite);
  ASSERT_EQ(GrxSaveHeader(grid), 0u);
  uint64_t writes = platform::CallCount(platform::Call::kWrite) - before;
  ASSERT_GE(writes, 3u);  // header, class records, trailer
  for (platform::Call kind : {platform::Call::kWrite, platform::Call::kSeek}) {
    uint32_t count = kind == platform::Call::kWrite ? static_cast<uint32_t>(writes) : 1;
    int handles = 0;
    uint32_t failed = fixture::ForEachFailingCall(
        kind, [&] { return GrxSaveHeader(grid); },
        [&](uint32_t result, bool faulted) {
          EXPECT_EQ(platform::OpenHandleCount(), handles);
          // The round in which no fault struck must succeed, although earlier failures left the
          // file partly written.
          if (!faulted) {
            EXPECT_EQ(result, 0u);
            return;
          }
          EXPECT_EQ(result, 0x20000106u);
          EXPECT_EQ(grid->headerDirty, 1);
        },
        [&] {
          // Runs ahead of each attempt: a successful save clears the flag, and the check needs the
          // handle count from before the call.
          grid->headerDirty = 1;
          handles = platform::OpenHandleCount();
        });
    EXPECT_EQ(failed, count);
  }
  platform::InjectFault(platform::Call::kOpen, 1, false);
  EXPECT_EQ(GrxSaveHeader(grid), 0x20000102u);
}

TEST_F(HeaderSave, WriteHeaderThroughTheOpenHandle) {
  OpenGrid* grid = OpenClassified({{1, "one"}, {3, "three"}});
  // Opening a grid leaves its file field invalid, so the test supplies the handle that
  // GrxWriteHeader works through.
  grid->file = platform::OpenFile(path_.c_str(), platform::kAccessRead | platform::kAccessWrite,
                                  platform::kShareRead, platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)));
  Bytes before = File();
  std::string label = "ONE";
  // Four bytes are three letters and the zero. The new label is as long as the old one, so it fits
  // the block and no record moves.
  std::memcpy(grid->classes->entries[1]->label, label.c_str(), 4);
  grid->headerDirty = 1;
  ASSERT_EQ(GrxWriteHeader(grid), 0u);
  EXPECT_EQ(grid->headerDirty, 1);  // only the save clears it
  Bytes after = File();
  // The records are rewritten in place, without a trailer of their own.
  Bytes table = fixture::ClassTableBytes({{1, "ONE"}, {3, "three"}}, false);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(Bytes(after.begin() + 1032, after.end()), table);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 1024),
            Bytes(before.begin(), before.begin() + 1024));

  ClassTable* classes = grid->classes;
  grid->classes = nullptr;
  EXPECT_EQ(GrxWriteHeader(grid), 0x2000016Eu);  // after the header was written
  grid->classes = classes;
  platform::InjectFault(platform::Call::kWrite, 2, false);
  EXPECT_EQ(GrxWriteHeader(grid), 0x20000106u);
  platform::InjectFault(platform::Call::kSeek, 1, false);
  EXPECT_EQ(GrxWriteHeader(grid), 0x20000106u);
  // Without this a fault still pending could fail the next call and hide the refusal of the name.
  platform::ClearFault();
  grid->path[std::strlen(grid->path) - 1] = 'C';
  EXPECT_EQ(GrxWriteHeader(grid), 0x2000016Eu);
  EXPECT_EQ(platform::GetLastError(), 0x2000016Eu);
}

TEST_F(HeaderSave, WriteHeaderWithoutAnOpenFile) {
  OpenGrid* grid = OpenContinuous();
  // GrxWriteHeader does not open the file itself. An invalid handle ends in the same status as a
  // failed write.
  EXPECT_EQ(GrxWriteHeader(grid), 0x20000106u);
}

}  // namespace
