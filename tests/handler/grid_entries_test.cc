// The grid and raster entry points, called directly, beside the stand-in companion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "fault_points.h"
#include "handler_test.h"
#include "identification.h"
#include "leak_check.h"
#include "status_values.h"

namespace {

using handler::HostGridRecord;
using handler::HostInflectionSet;
using handlertest::CallsOf;
using handlertest::HandlerTest;
using handlertest::HostGrid;
using handlertest::kHostFill;
using handlertest::StandIn;
using handlertest::Value;

// The bytes of the host record the handler may write once a grid with `count` colour
// entries is open; every other byte must keep what the host put there.
std::vector<bool> HandlerBytes(int count) {
  // One flag per byte of the record, true where a write is allowed. Offsets come from offsetof, so
  // the map follows the record's layout, while the sizes are written out by hand and must change
  // with the fields.
  std::vector<bool> mine(sizeof(HostGridRecord), false);
  auto mark = [&](size_t offset, size_t size) {
    for (size_t i = 0; i < size; ++i) mine[offset + i] = true;
  };
  mark(offsetof(HostGridRecord, gridType), 2);
  mark(offsetof(HostGridRecord, columns), 4);
  mark(offsetof(HostGridRecord, rows), 4);
  mark(offsetof(HostGridRecord, path), 260);
  mark(offsetof(HostGridRecord, coordSys), sizeof(char*));
  // One run of 32 bytes covers the four extent doubles that start at xMin.
  mark(offsetof(HostGridRecord, xMin), 32);
  size_t table = offsetof(HostGridRecord, colorTable);
  // Inside the table the count takes bytes 0 and 1, the values start at byte 8 with 8 bytes each,
  // and the colours start at byte 2048 with 4 bytes each. With a count of 3 the marked bytes are 8
  // to 31 for the values and 2048-2050, 2052-2054 and 2056-2058 for the colours.
  mark(table, 2);
  for (int i = 0; i < count; ++i) {
    mark(table + 8 + 8 * size_t(i), 8);
    mark(table + 2048 + 4 * size_t(i), 3);  // byte 3 of a colour is the host's
  }
  mark(offsetof(HostGridRecord, nullColor), 3);
  // Only the pointer lies in the record; the two doubles it points to are a block of their own.
  mark(offsetof(HostGridRecord, zRange), sizeof(double*));
  return mine;
}

// Pass the number of colour entries the handler should have written: entries from `count` on must
// still hold the fill, so a smaller number reports good entries as stray writes and a larger one
// lets stray writes through.
void ExpectHostBytesKept(const HostGrid& host, int count) {
  std::vector<bool> mine = HandlerBytes(count);
  for (size_t i = 0; i < mine.size(); ++i) {
    // The companionState field is skipped because HostGrid's constructor stores an address there
    // after the fill, so it never holds kHostFill.
    if (mine[i] || (i >= offsetof(HostGridRecord, companionState) &&
                    i < offsetof(HostGridRecord, companionState) + sizeof(void*)))
      continue;
    // ASSERT leaves this helper at the first wrong byte, which gives one message for a stray block
    // instead of one for each byte. The calling test goes on.
    ASSERT_EQ(kHostFill, host.bytes()[i]) << "the handler wrote host byte " << i;
  }
}

// A host colour table, filled with kHostFill around the entries.
struct HostSet {
  // The count is stored as given, also 0 or a negative number, so a test can hand over a table
  // that claims no usable entries.
  explicit HostSet(int16_t count) {
    std::memset(&set, kHostFill, sizeof set);
    set.count = count;
  }
  // Takes the colour as red, green, blue but stores it the host's way, blue in byte 0 and red in
  // byte 2. Byte 3 keeps the fill. Returns the set so that calls can be chained; `i` is not
  // checked against the arrays.
  HostSet& Entry(int i, double value, uint8_t red, uint8_t green, uint8_t blue) {
    set.values[i] = value;
    set.colors[i][0] = blue;
    set.colors[i][1] = green;
    set.colors[i][2] = red;
    return *this;
  }
  HostInflectionSet set;
};

TEST_F(HandlerTest, OpenFillsTheHostRecordAndCloseReleasesIt) {
  // The z limits, extents and inflection values are all exact in single precision (0.25, 50.5,
  // 99.25), so the doubles in the record can be compared with EXPECT_EQ although the header takes
  // floats.
  std::string path = ContinuousGrid("dem.grd", 4, 3, std::vector<uint16_t>(12, 7), [](auto& h) {
    h.Extents(10.5, 13.5, -101.25, -99.25)
        .CheckedZ(-5.5f, 99.25f)
        .Z(-5.5f, 99.25f)
        .CoordSys("CoordSys Earth Projection 1, 104")
        .Inflections(3)
        .Inflection(0, 0.25f, 1, 2, 3)
        .Inflection(1, 50.5f, 40, 50, 60)
        .Inflection(2, 99.25f, 200, 210, 220);
  });
  auto host = std::make_unique<HostGrid>();
  HostGridRecord& r = host->record;

  // The third argument is an arbitrary pattern that must reach the companion's operation 103
  // unaltered, as the call record shows further down.
  ASSERT_EQ(1, GH_Open(&r, path.c_str(), 0x1234ABCDu));

  OpenGrid* grid = host->grid();
  ASSERT_NE(nullptr, grid);
  // The lookup gives back the same pointer only while the grid is in the registry, so this shows
  // the open has registered it.
  EXPECT_EQ(grid, GrxFindGrid(grid));
  EXPECT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)))
      << "the handler keeps a read handle in the grid";
  EXPECT_EQ(1, Value(r.gridType));
  EXPECT_EQ(4u, Value(r.columns));
  EXPECT_EQ(3u, Value(r.rows));
  EXPECT_EQ(path, std::string(r.path));
  // Compares the bytes of the extent with the open grid's own, so the record must hold the same
  // bit pattern and not just an equal number.
  EXPECT_EQ(0, std::memcmp(&r.xMin, &grid->xMin, 8));
  EXPECT_EQ(10.5, Value(r.xMin));
  EXPECT_EQ(13.5, Value(r.xMax));
  EXPECT_EQ(-101.25, Value(r.yMin));
  EXPECT_EQ(-99.25, Value(r.yMax));
  ASSERT_NE(nullptr, Value(r.coordSys));
  EXPECT_NE(grid->coordSys, Value(r.coordSys)) << "the record gets a copy of its own";
  EXPECT_STREQ("CoordSys Earth Projection 1, 104", Value(r.coordSys));
  ASSERT_EQ(3, Value(r.colorTable.count));
  const double values[] = {0.25, 50.5, 99.25};
  const uint8_t colours[][3] = {{1, 2, 3}, {40, 50, 60}, {200, 210, 220}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(values[i], Value(r.colorTable.values[i]));
    EXPECT_EQ(colours[i][2], r.colorTable.colors[i][0]) << "byte 0 is blue";
    EXPECT_EQ(colours[i][1], r.colorTable.colors[i][1]);
    EXPECT_EQ(colours[i][0], r.colorTable.colors[i][2]) << "byte 2 is red";
  }
  EXPECT_EQ(255, r.nullColor[0]);
  EXPECT_EQ(255, r.nullColor[1]);
  EXPECT_EQ(255, r.nullColor[2]);
  ASSERT_NE(nullptr, Value(r.zRange));
  EXPECT_EQ(-5.5, r.zRange[0]);
  EXPECT_EQ(99.25, r.zRange[1]);
  EXPECT_EQ(host->companion(), Value(r.companionState));
  // Must run while the grid is open and with the 3 entries just checked; the fourth table entry
  // and byte 3 of each colour count as the host's.
  ExpectHostBytesKept(*host, 3);

  std::vector<standin::Call> opens = CallsOf(103);
  ASSERT_EQ(1u, opens.size());
  EXPECT_EQ(3u, opens[0].argCount);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host->companion()), opens[0].args[0]);
  // The address is compared, not the text: the companion gets the caller's own path pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(path.c_str()), opens[0].args[1]);
  EXPECT_EQ(0x1234ABCDu, opens[0].args[2]);

  EXPECT_EQ(1, GH_Close(&r));
  EXPECT_EQ(nullptr, grx::RegistryHead());
  // Close also clears the two block pointers in the host's record, so the host is not left with
  // addresses of released memory.
  EXPECT_EQ(nullptr, Value(r.coordSys));
  EXPECT_EQ(nullptr, Value(r.zRange));
  std::vector<standin::Call> closes = CallsOf(107);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(host->companion()), closes[0].args[0]);
  // By now the grid is closed, so `grid` serves only as a number to compare and must not be
  // dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(grid), closes[0].grid);
}

TEST_F(HandlerTest, ClassifiedGridIsRefusedWithoutTheCompanion) {
  fixture::Bytes bytes =
      fixture::GridBytes(fixture::ClassifiedHeader(2, 2), fixture::Codes16({1, 1, 1, 1}),
                         fixture::ClassTableBytes({{1, "one"}}, false));
  std::string path = dir_.Write("classes.grc", bytes);
  auto host = std::make_unique<HostGrid>();

  // Cleared first, so that the value read after the call can only have been set during GH_Open.
  platform::SetLastError(0);
  const int32_t opened = GH_Open(&host->record, path.c_str(), 0);
  const uint32_t value = platform::GetLastError();  // before the test framework's calls
  EXPECT_EQ(0, opened);
  EXPECT_EQ(fixture::Framed(GRX_ERR_NOT_GRID), value) << "a status, not 0";

  EXPECT_EQ(0u, StandIn().callCount);
  EXPECT_EQ(nullptr, grx::RegistryHead());
  EXPECT_EQ(nullptr, Value(host->record.coordSys));
  EXPECT_EQ(nullptr, Value(host->record.zRange));
  // With a count of 0 the two count bytes may still have been written, but no value or colour
  // entry may be touched.
  ExpectHostBytesKept(*host, 0);
}

// Seven cells of code 1000: the ramp's stops fall on the codes 1, 1000, 1001, 1002 and 1003,
// which with 65534 code steps of one unit are the values 0, 999, 1000, 1001 and 1002.
TEST_F(HandlerTest, GridWithoutColourTableGetsTheDefaultRamp) {
  std::vector<uint16_t> codes(8, 1000);
  // Code 0 is the null code, so this cell has no value and seven of the eight cells remain for the
  // ramp.
  codes[5] = 0;
  std::string path =
      ContinuousGrid("ramp.grd", 4, 2, codes, [](auto& h) { h.CheckedZ(0, 65534).Z(0, 65534); });
  auto host = std::make_unique<HostGrid>();
  HostGridRecord& r = host->record;
  ASSERT_EQ(1, GH_Open(&r, path.c_str(), 0));

  ASSERT_EQ(5, Value(r.colorTable.count));
  const double values[5] = {0, 999, 1000, 1001, 1002};
  // Listed as red, green, blue, running from blue through cyan, yellow and orange to red. The loop
  // below turns the order round, because the record stores blue first.
  const uint8_t rgb[5][3] = {{0, 0, 255}, {0, 255, 255}, {255, 255, 0}, {255, 128, 0}, {255, 0, 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(values[i], Value(r.colorTable.values[i])) << "stop " << i;
    EXPECT_EQ(rgb[i][0], r.colorTable.colors[i][2]) << "stop " << i;
    EXPECT_EQ(rgb[i][1], r.colorTable.colors[i][1]) << "stop " << i;
    EXPECT_EQ(rgb[i][2], r.colorTable.colors[i][0]) << "stop " << i;
  }
  EXPECT_EQ(5, Value(host->grid()->continuous->inflectionCount)) << "the open grid keeps it";
  EXPECT_EQ(1, GH_Close(&r));
}

TEST_F(HandlerTest, SixtyFourInflectionsAreCopiedInOrder) {
  // Entry i has the value 1.5 * i - 7.25, a multiple of 0.25 that a float holds exactly: entry 0
  // is -7.25 and entry 63 is 87.25. The three channels follow different formulas, so swapped
  // channels or shifted entries show up, and none leaves the range of a byte (2 * 63 = 126, 255 -
  // 63 = 192).
  std::string path = ContinuousGrid("table.grd", 2, 2, {1, 2, 3, 4}, [](auto& h) {
    h.Inflections(64);
    for (int i = 0; i < 64; ++i)
      h.Inflection(i, 1.5f * float(i) - 7.25f, uint8_t(i), uint8_t(2 * i), uint8_t(255 - i));
  });
  auto host = std::make_unique<HostGrid>();
  HostGridRecord& r = host->record;
  ASSERT_EQ(1, GH_Open(&r, path.c_str(), 0));

  ASSERT_EQ(64, Value(r.colorTable.count));
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(1.5 * i - 7.25, Value(r.colorTable.values[i])) << "entry " << i;
    EXPECT_EQ(255 - i, r.colorTable.colors[i][0]) << "entry " << i;
    EXPECT_EQ(2 * i, r.colorTable.colors[i][1]) << "entry " << i;
    EXPECT_EQ(i, r.colorTable.colors[i][2]) << "entry " << i;
    EXPECT_EQ(kHostFill, r.colorTable.colors[i][3]) << "entry " << i;
  }
  ExpectHostBytesKept(*host, 64);
  EXPECT_EQ(1, GH_Close(&r));
}

TEST_F(HandlerTest, EveryOpenHandsOverWhiteAsTheNullColour) {
  std::string path = ContinuousGrid("a.grd", 2, 2, {1, 2, 3, 4});
  auto first = std::make_unique<HostGrid>();
  auto second = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&first->record, path.c_str(), 0));

  EXPECT_EQ(1, GH_SetNullColor(&first->record, 0x00102030u));
  EXPECT_EQ(0x00102030u, first->link()->nullColor) << "the colour goes to the companion";
  const uint8_t white[3] = {255, 255, 255};
  EXPECT_EQ(0, std::memcmp(white, first->record.nullColor, 3)) << "the record keeps white";

  // The same file is opened again while the first grid still has its changed null colour, so a
  // colour kept in shared state would show in the second record.
  ASSERT_EQ(1, GH_Open(&second->record, path.c_str(), 0));
  EXPECT_EQ(0, std::memcmp(white, second->record.nullColor, 3));
  EXPECT_EQ(1, GH_Close(&first->record));
  EXPECT_EQ(1, GH_Close(&second->record));
}

TEST_F(HandlerTest, CellQueries) {
  // Step 1: code k reads as k - 1.
  std::string plain = ContinuousGrid("plain.grd", 3, 2, {0, 1, 101, 65535, 2, 3},
                                     [](auto& h) { h.CheckedZ(0, 65534).Z(0, 65534); });
  // zMin at the null limit: code 1 reads as -1e37 exactly.
  std::string low = ContinuousGrid("low.grd", 2, 2, {1, 2, 1, 2},
                                   [](auto& h) { h.CheckedZ(-1e37f, 100).Z(-1e37f, 100); });
  auto plainHost = std::make_unique<HostGrid>();
  auto lowHost = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&plainHost->record, plain.c_str(), 0));
  ASSERT_EQ(1, GH_Open(&lowHost->record, low.c_str(), 0));

  // Sentinels no good answer can produce: plain.grd holds whole numbers only, and the flag is 0 or
  // 1. A failed query must leave both as they are.
  constexpr double kUntouched = 4242.25;
  constexpr uint8_t kUntouchedFlag = 0x5A;
  // Column and row count by their low 16 bits, and the range check applies to what is left: 65538
  // becomes 2 and is valid, while 3 is past the last column. Codes are stored row by row, so
  // column 0 of row 1 is the fourth code, 65535. The last case is null because of its value,
  // although its code is not 0.
  struct Case {
    const char* what;
    HostGrid* host;
    uint32_t column, row;
    int32_t result;
    double value;
    uint8_t nullFlag;
  } cases[] = {
      {"null cell", plainHost.get(), 0, 0, 1, double(GRX_NULL_VALUE), 1},
      {"code 1", plainHost.get(), 1, 0, 1, 0.0, 0},
      {"code 101", plainHost.get(), 2, 0, 1, 100.0, 0},
      {"top code", plainHost.get(), 0, 1, 1, 65534.0, 0},
      {"column 65538 is column 2", plainHost.get(), 65536 + 2, 0, 1, 100.0, 0},
      {"row 65537 is row 1", plainHost.get(), 1, 65536 + 1, 1, 1.0, 0},
      {"past the last column", plainHost.get(), 3, 0, 0, kUntouched, kUntouchedFlag},
      {"past the last row", plainHost.get(), 0, 2, 0, kUntouched, kUntouchedFlag},
      {"exactly -1e37", lowHost.get(), 0, 0, 1, double(-1e37f), 1},
  };
  for (const Case& c : cases) {
    double value = kUntouched;
    uint8_t flag = kUntouchedFlag;
    EXPECT_EQ(c.result, GH_GetContinuousCellValue(&c.host->record, c.column, c.row, &value, &flag))
        << c.what;
    EXPECT_EQ(c.value, value) << c.what;
    EXPECT_EQ(c.nullFlag, flag) << c.what;
  }
  // Cell (1, 0) of low.grd has code 2, one step above the limit. The step is about 1.5e32, far
  // more than a double's rounding at 1e37, so the value is clearly greater and the flag must be 0.
  double value = 0;
  uint8_t flag = kUntouchedFlag;
  EXPECT_EQ(1, GH_GetContinuousCellValue(&lowHost->record, 1, 0, &value, &flag));
  EXPECT_GT(value, double(-1e37f));
  EXPECT_EQ(0, flag) << "a value above the limit is not null";

  EXPECT_EQ(1, GH_Close(&plainHost->record));
  EXPECT_EQ(1, GH_Close(&lowHost->record));
}

// Another program cuts the file while the host has it open: a cell that is gone fails and
// leaves both outputs untouched; a cell still in the file reads as before.
TEST_F(HandlerTest, ACellQueryAfterTheFileShrankFails) {
  std::string path = ContinuousGrid("cut.grd", 3, 2, {1, 2, 3, 4, 5, 6},
                                    [](auto& h) { h.CheckedZ(0, 65534).Z(0, 65534); });
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  // The codes start at byte 1024 with 2 bytes each. The cut leaves 1033 bytes: the fourth cell
  // (bytes 1030 and 1031) is whole, the fifth has lost its second byte and the sixth is gone.
  // Those last two are columns 1 and 2 of row 1.
  ASSERT_TRUE(fixture::ShrinkFile(path, 1024 + 4 * 2 + 1));  // half of the fifth cell is left
  for (uint32_t column : {1u, 2u}) {
    double value = 4242.25;
    uint8_t flag = 0x5A;
    // Reset in each round, so that the status left by column 1 cannot pass for the one column 2
    // has to set.
    platform::SetLastError(0);
    EXPECT_EQ(0, GH_GetContinuousCellValue(&host->record, column, 1, &value, &flag)) << column;
    EXPECT_EQ(fixture::Framed(GRX_ERR_READ), platform::GetLastError());
    EXPECT_EQ(4242.25, value);
    EXPECT_EQ(0x5A, flag);
  }
  // Column 0 of row 1 is the fourth cell, code 4, which reads as 3 with a step of 1.
  double value = 0;
  uint8_t flag = 0x5A;
  EXPECT_EQ(1, GH_GetContinuousCellValue(&host->record, 0, 1, &value, &flag));
  EXPECT_EQ(3.0, value);
  EXPECT_EQ(0, flag);
  EXPECT_EQ(1, GH_Close(&host->record));
}

TEST_F(HandlerTest, AnExceptionInACellQueryGivesZero) {
  std::string path = ContinuousGrid("q.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  double value = 0;
  uint8_t flag = 0;

  // The null flag lies on an inaccessible page.
  auto* page = static_cast<uint8_t*>(platform::AllocFaultingBuffer(1));
  // The buffer is one byte long, so `page + 1` is the first byte past it and storing the flag
  // faults. The query handles the fault itself and answers 0, unlike GH_Open, which lets an
  // exception go on to the host.
  EXPECT_EQ(0, GH_GetContinuousCellValue(&host->record, 1, 1, &value, page + 1));

  // The companion's state ends where its link would be.
  auto* state = static_cast<uint8_t*>(
      platform::AllocFaultingBuffer(offsetof(handler::CompanionGridState, link)));
  // Only companionState is replaced. The buffer ends at the offset of `link`, so the fault comes
  // when the link is read, before either output is written; that is why both must still be 7.
  HostGrid broken;
  broken.record.companionState = reinterpret_cast<handler::CompanionGridState*>(state);
  value = 7;
  flag = 7;
  EXPECT_EQ(0, GH_GetContinuousCellValue(&broken.record, 0, 0, &value, &flag));
  EXPECT_EQ(7, value);
  EXPECT_EQ(7, flag);

  // Each buffer is freed with the same size it was allocated with.
  platform::FreeFaultingBuffer(state, offsetof(handler::CompanionGridState, link));
  platform::FreeFaultingBuffer(page, 1);
  EXPECT_EQ(1, GH_GetContinuousCellValue(&host->record, 1, 1, &value, &flag))
      << "the handler still answers after a handled fault";
  EXPECT_EQ(1, GH_Close(&host->record));
}

// The kind counts by its low 16 bits: 65537 is 0x10001, which becomes 1 and gives GRD. The other
// kinds tried give GRC.
TEST_F(HandlerTest, DefaultFileExtension) {
  const struct {
    uint32_t kind;
    const char* text;
  } cases[] = {{1, "GRD"}, {65537, "GRD"}, {0, "GRC"}, {2, "GRC"}, {3, "GRC"}};
  for (const auto& c : cases) {
    // Three letters and the terminator fill bytes 0 to 3, so byte 4 must keep the fill. The fill
    // is cast to char for the comparison, because 0xA5 is negative where char is signed.
    char text[6];
    std::memset(text, kHostFill, sizeof text);
    EXPECT_EQ(1, GH_GetDefaultFileExtension(c.kind, text)) << c.kind;
    EXPECT_STREQ(c.text, text) << c.kind;
    EXPECT_EQ(char(kHostFill), text[4]) << "four bytes only, kind " << c.kind;
  }
}

// (The entry points that answer without doing anything are checked through the built
// plug-in, at the host's ordinals: host_test.cc.)
TEST_F(HandlerTest, HillshadeIsTheCompanions) {
  std::string path = ContinuousGrid("h.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  // Has to come before the forced result is set, since the reset clears the steering as well as
  // the recorded calls.
  handlertest::ResetStandIn();

  // Hillshading is the companion's: the show flag becomes 2 or 0, its result comes back.
  StandIn().forced[121] = 1;
  StandIn().forcedResult[121] = 17;
  const struct {
    uint32_t show;
    uintptr_t passed;
  } shows[] = {{5, 2}, {1, 2}, {0xFFFFFFFFu, 2}, {0, 0}};
  for (const auto& s : shows) EXPECT_EQ(17, GH_DisplayHillshade(&host->record, s.show));
  std::vector<standin::Call> calls = CallsOf(121);
  ASSERT_EQ(4u, calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    // The companion gets the link from its per-grid state as first argument, not the state and not
    // the host's record.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host->link()), calls[i].args[0]);
    EXPECT_EQ(shows[i].passed, calls[i].args[1]) << "show " << shows[i].show;
  }

  EXPECT_EQ(1, GH_Close(&host->record));
}

TEST_F(HandlerTest, SetInflectionsHandsTheTableToTheCompanionOnly) {
  std::string path = ContinuousGrid("s.grd", 2, 2, {1, 2, 3, 4},
                                    [](auto& h) { h.Inflections(1).Inflection(0, 5, 9, 9, 9); });
  fixture::Bytes fileBefore = fixture::ReadWholeFile(path);
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  // A byte copy of the open grid's continuous header, compared after the three calls to show that
  // the handler left its own inflection table alone.
  std::vector<uint8_t> infoBefore(sizeof(ContinuousInfo));
  std::memcpy(infoBefore.data(), host->grid()->continuous, infoBefore.size());

  StandIn().forced[120] = 1;
  // The forced 9 differs from the 1 that a plain success returns, so the test can tell that the
  // companion's result is passed back.
  StandIn().forcedResult[120] = 9;
  HostSet three(3);
  // 0.1 has no exact form in either precision, so this entry shows the narrowing to float: the
  // companion must receive 0.1f.
  three.Entry(0, 0.1, 10, 20, 30).Entry(1, -2.5, 40, 50, 60).Entry(2, 1e10, 70, 80, 90);
  EXPECT_EQ(9, GH_SetInflections(&host->record, &three.set));
  HostSet none(0);
  EXPECT_EQ(9, GH_SetInflections(&host->record, &none.set));
  HostSet negative(-1);
  EXPECT_EQ(9, GH_SetInflections(&host->record, &negative.set));

  std::vector<standin::Call> calls = CallsOf(120);
  ASSERT_EQ(3u, calls.size());
  for (const standin::Call& call : calls)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host->link()), call.args[0]);
  ASSERT_EQ(3, calls[0].inflectionCount);
  const struct {
    float value;
    uint8_t red, green, blue;
  } expected[] = {{0.1f, 10, 20, 30}, {-2.5f, 40, 50, 60}, {1e10f, 70, 80, 90}};
  for (int i = 0; i < 3; ++i) {
    // The companion's records are packed, 7 bytes each: a float, then red, green and blue. Record
    // 1 starts at byte 7, which is not aligned for a float, hence the memcpy. The colour order is
    // the reverse of the host's table.
    const uint8_t* record = calls[0].inflections + 7 * i;
    float value;
    std::memcpy(&value, record, 4);
    EXPECT_EQ(expected[i].value, value) << "entry " << i << " rounded to single precision";
    EXPECT_EQ(expected[i].red, record[4]) << "entry " << i;
    EXPECT_EQ(expected[i].green, record[5]) << "entry " << i;
    EXPECT_EQ(expected[i].blue, record[6]) << "entry " << i;
  }
  EXPECT_EQ(0, calls[1].inflectionCount) << "a count of 0 still reaches the companion";
  EXPECT_EQ(0u, calls[1].args[2]) << "no records";
  // A negative count is passed on as it is, with a null record pointer just as for 0.
  EXPECT_EQ(-1, calls[2].inflectionCount);
  EXPECT_EQ(0u, calls[2].args[2]);

  EXPECT_EQ(0, std::memcmp(infoBefore.data(), host->grid()->continuous, infoBefore.size()));
  EXPECT_EQ(1, GH_Close(&host->record));
  // Read after the close, because closing is when a changed header would be written back to the
  // file.
  EXPECT_EQ(fileBefore, fixture::ReadWholeFile(path));
}

TEST_F(HandlerTest, SetInflectionsWithoutOperation120ReturnsZero) {
  std::string path = ContinuousGrid("n.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  HostSet two(2);
  two.Entry(0, 1, 1, 1, 1).Entry(1, 2, 2, 2, 2);
  {
    fixture::LeakCheck leaks;
    // Set only after the open has succeeded, so that the open's own module calls do not use up the
    // failure.
    platform::InjectFault(platform::Call::kModule, 1, false);  // the look-up of 120
    EXPECT_EQ(0, GH_SetInflections(&host->record, &two.set));
    // Shows that the failure was really hit, so the 0 above comes from the look-up and not from
    // some other refusal.
    EXPECT_EQ(1u, platform::InjectedFaultCount());
    platform::ClearFault();
  }
  EXPECT_TRUE(CallsOf(120).empty());
  // The same call works once the look-up does, so a failed look-up must not be remembered.
  EXPECT_EQ(1, GH_SetInflections(&host->record, &two.set)) << "found again: the stand-in's 1";
  EXPECT_EQ(1, GH_Close(&host->record));
}

TEST_F(HandlerTest, RasterCallsReachTheCompanionUnchanged) {
  const char text[] = "not a path";
  alignas(8) uint8_t state[standin::kStateSize] = {};
  const uintptr_t s = reinterpret_cast<uintptr_t>(state);
  const uintptr_t p = reinterpret_cast<uintptr_t>(text);
  // Nearly all the arguments are different patterns, so a swapped or dropped one is noticed.
  // Numbers such as 0xAAAAAAAA are not addresses the test owns: the entry points must hand them on
  // without reading through them. The lambdas capture nothing, which lets them convert to the
  // plain function pointer.
  const struct {
    uint32_t ordinal;
    std::vector<uintptr_t> args;
    int32_t (*call)(const std::vector<uintptr_t>&);
  } cases[] = {
      {102, {p}, [](const std::vector<uintptr_t>& a) { return RH_IsFormat(a[0]); }},
      {104,
       {s, 0x22222222u, 0x33333333u, 0x44444444u, 0x55555555u, 0x66666666u},
       [](const std::vector<uintptr_t>& a) {
         return RH_StartDraw(a[0], a[1], a[2], a[3], a[4], a[5]);
       }},
      {105,
       {s, 0x77777777u, 0, 0x99999999u},
       [](const std::vector<uintptr_t>& a) { return RH_GetLine(a[0], a[1], a[2], a[3]); }},
      {106, {0xAAAAAAAAu}, [](const std::vector<uintptr_t>& a) { return RH_EndDraw(a[0]); }},
      {108, {0xBBBBBBBBu}, [](const std::vector<uintptr_t>& a) { return RH_GetLastError(a[0]); }},
  };
  for (const auto& c : cases) {
    handlertest::ResetStandIn();
    StandIn().forced[c.ordinal] = 1;
    // A negative result, different for each operation (-102 for 102), shows that sign and value
    // come back unchanged and from the right operation.
    StandIn().forcedResult[c.ordinal] = -int32_t(c.ordinal);
    EXPECT_EQ(-int32_t(c.ordinal), c.call(c.args)) << "operation " << c.ordinal;
    ASSERT_EQ(1u, StandIn().callCount) << "operation " << c.ordinal;
    const standin::Call& call = StandIn().calls[0];
    EXPECT_EQ(c.ordinal, call.ordinal);
    ASSERT_EQ(c.args.size(), call.argCount) << "operation " << c.ordinal;
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(c.args[i], call.args[i]) << "operation " << c.ordinal << " argument " << i;
  }
}

TEST_F(HandlerTest, IdentifyWritesExactly1068Bytes) {
  // The 16 extra bytes behind the record keep the fill unless RH_Identify writes too far.
  std::vector<uint8_t> area(handlertest::kIdentificationSize + 16, kHostFill);
  EXPECT_EQ(1, RH_Identify(area.data()));
  std::vector<uint8_t> written(area.begin(), area.begin() + handlertest::kIdentificationSize);
  EXPECT_EQ(handlertest::ExpectedIdentification(), written);
  for (size_t i = handlertest::kIdentificationSize; i < area.size(); ++i)
    EXPECT_EQ(kHostFill, area[i]) << "byte " << i << " lies beyond the record";
  EXPECT_EQ(0u, StandIn().callCount);
}

// --- Failed opens ------------------------------------------------------------------------

// After a failed open: no grid, no companion state, no block of the handler's, and the
// record's two block fields null.
void ExpectNothingLeft(HostGrid& host) {
  EXPECT_EQ(nullptr, grx::RegistryHead());
  EXPECT_EQ(0, StandIn().liveLinks);
  EXPECT_EQ(nullptr, host.companion()->link);
  EXPECT_EQ(nullptr, Value(host.record.coordSys));
  EXPECT_EQ(nullptr, Value(host.record.zRange));
  // Counts only the opens that succeeded, so the balance holds wherever the open failed: no call
  // of 103 needs no 107, nor does a refused 103, while a successful one needs exactly one.
  size_t opened = 0;
  for (const standin::Call& call : CallsOf(103)) opened += call.result != 0 ? 1 : 0;
  EXPECT_EQ(opened, CallsOf(107).size()) << "every companion state opened is ended";
}

TEST_F(HandlerTest, AFailureAtAnyStepOfOpenTakesEverythingBack) {
  // No colour table, so the default ramp's reads and block are among the steps.
  std::string path = ContinuousGrid("f.grd", 3, 2, {1, 2, 3, 4, 5, 0});
  int refusedAfterCompanion = 0;  // failures that had to end the companion's state
  int tolerated = 0;              // failures the open survives (the default ramp)
  for (platform::Call kind : {platform::Call::kOpen, platform::Call::kRead, platform::Call::kSeek,
                              platform::Call::kSize, platform::Call::kAlloc}) {
    // Both start empty and are filled by the last lambda, which therefore has to run before each
    // attempt: GH_Open is given host->record.
    std::unique_ptr<HostGrid> host;
    std::optional<fixture::LeakCheck> leaks;
    fixture::ForEachFailingCall(
        kind, [&] { return GH_Open(&host->record, path.c_str(), 0); },
        [&](int32_t result, bool faulted) {
          // An open can succeed in two ways: no failure was hit, or the one that was hit only cost
          // the default ramp. In the second case the grid is usable, with a colour count of 0.
          // Either way it must be closed before the leak check ends.
          if (result == 1) {
            if (faulted) {
              ++tolerated;
              EXPECT_EQ(0, Value(host->record.colorTable.count))
                  << "a failed ramp leaves an empty table";
            }
            EXPECT_EQ(1, GH_Close(&host->record));
          } else {
            EXPECT_TRUE(faulted) << "only an injected failure fails this open";
            // A recorded 107 means that the companion's state was already open when the step
            // failed, so this run took the longer way back.
            if (!CallsOf(107).empty()) ++refusedAfterCompanion;
            ExpectNothingLeft(*host);
          }
          leaks.reset();  // checks what this run took is released
        },
        [&] {
          handlertest::ResetStandIn();
          // The host is replaced before the leak check starts, so neither freeing the old one nor
          // allocating the new one falls inside the check.
          host = std::make_unique<HostGrid>();
          leaks.emplace();
        });
  }
  // The handler's own file open, the coordinate-system copy and the z range block.
  EXPECT_GE(refusedAfterCompanion, 3);
  EXPECT_GE(tolerated, 1);
}

TEST_F(HandlerTest, ACompanionRefusalFailsTheOpen) {
  std::string path = ContinuousGrid("c.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  StandIn().forced[103] = 1;
  StandIn().forcedResult[103] = 0;
  EXPECT_EQ(0, GH_Open(&host->record, path.c_str(), 0));
  EXPECT_EQ(1u, CallsOf(103).size());
  EXPECT_TRUE(CallsOf(107).empty()) << "a state that did not open is not ended";
  ExpectNothingLeft(*host);
}

TEST_F(HandlerTest, AnExceptionPassingThroughOpenIsCleanedUpOnItsWay) {
  std::string path = ContinuousGrid("x.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  StandIn().faultingLink = 1;  // storing the grid in the companion's link faults
  uint32_t code = 0;
  // Guarded takes the host's place: its filter accepts whatever exception leaves GH_Open, so the
  // test can go on and look at the code and at what was cleaned up.
  bool completed =
      platform::Guarded([&] { GH_Open(&host->record, path.c_str(), 0); },
                        [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
  EXPECT_FALSE(completed) << "the exception goes on to the host";
  EXPECT_EQ(platform::kExceptionAccessViolation, code);
  EXPECT_EQ(1u, CallsOf(107).size()) << "the companion's state is ended";
  ExpectNothingLeft(*host);
}

TEST_F(HandlerTest, APathLongerThanTheRecordFailsTheOpen) {
  fixture::Bytes bytes =
      fixture::GridBytes(fixture::ContinuousHeader(2, 2), fixture::Codes16({1, 2, 3, 4}));
  auto pathOfLength = [&](size_t length) {
    // PathOf("x") is the directory prefix plus one character. With a prefix of 40 and a length of
    // 259 the name gets 259 - 41 + 1 = 219 characters, 215 times 'p' and ".grd". The prefix must
    // leave room for at least those four, or the subtraction wraps.
    size_t name = length - dir_.PathOf("x").size() + 1;
    return dir_.Write(std::string(name - 4, 'p') + ".grd", bytes);
  };
  std::string fits = pathOfLength(259);
  std::string tooLong = pathOfLength(260);
  // The record's path field has 260 bytes, so 259 characters and the terminator just fit and 260
  // do not.
  ASSERT_EQ(259u, fits.size());
  ASSERT_EQ(260u, tooLong.size());

  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, fits.c_str(), 0));
  EXPECT_EQ(fits, std::string(host->record.path));
  EXPECT_EQ(1, GH_Close(&host->record));

  handlertest::ResetStandIn();
  auto refused = std::make_unique<HostGrid>();
  EXPECT_EQ(0, GH_Open(&refused->record, tooLong.c_str(), 0));
  ExpectNothingLeft(*refused);
  // Checked on its own because HandlerBytes counts the whole path field as the handler's; a path
  // that does not fit must not be copied even in part.
  for (size_t i = 0; i < 260; ++i)
    ASSERT_EQ(kHostFill, uint8_t(refused->record.path[i])) << "path byte " << i;
  ExpectHostBytesKept(*refused, 0);
}

TEST_F(HandlerTest, CloseSavesAChangedHeader) {
  std::string path = ContinuousGrid("save.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  // As grid-creating code does before it marks a header changed: the save opens the file
  // sharing nothing, so the read handle must be gone.
  OpenGrid* grid = host->grid();
  platform::CloseFile(platform::StoredHandle(grid->file));
  // Marks the handle as gone, so that GH_Close does not close it a second time.
  grid->file = platform::kInvalidHandle;
  grid->continuous->valueAttribute = 77;
  // This flag is what makes GH_Close write the header; the changed attribute is then found at byte
  // 512 of the file.
  grid->headerDirty = 1;

  EXPECT_EQ(1, GH_Close(&host->record));
  EXPECT_EQ(77, fixture::ReadWholeFile(path).at(512));
}

TEST_F(HandlerTest, CloseWithoutALinkStillEndsTheCompanionState) {
  std::string path = ContinuousGrid("l.grd", 2, 2, {1, 2, 3, 4});
  auto host = std::make_unique<HostGrid>();
  ASSERT_EQ(1, GH_Open(&host->record, path.c_str(), 0));
  // Both pointers are fetched first: once the state's link is null, host->grid() gives null and
  // the clean-up at the end could reach neither.
  OpenGrid* grid = host->grid();
  handler::CompanionGridLink* link = host->link();
  host->companion()->link = nullptr;

  EXPECT_EQ(1, GH_Close(&host->record));
  EXPECT_EQ(1u, CallsOf(107).size());
  EXPECT_EQ(nullptr, Value(host->record.coordSys));
  EXPECT_EQ(nullptr, Value(host->record.zRange));
  EXPECT_EQ(grid, GrxFindGrid(grid)) << "without a link the grid is not reached";

  // GH_Close could not reach the grid, so the test closes it here; TearDown expects that no grid
  // is left.
  GrxCloseGrid(grid, 0);
  // Put back so that closeState can find the link and release it; otherwise it would still count
  // as live in TearDown.
  host->companion()->link = link;
  handler::Companion().closeState(host->companion());
}

}  // namespace
