// Opening grid files, the registry, closing and releasing.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "fault_points.h"
#include "grx_test.h"

namespace {

using fixture::Bytes;
using fixture::ClassRecord;
using fixture::Header;
using grxtest::Framed;

// Writes crafted files, opens them with GrxOpenGrid and checks either the loaded grid or the
// status left by a refusal. OpenFailure clears the last error before it opens, and Framed turns a
// plain status into the form stored there. Grids that do open join one shared registry and must be
// closed or freed before the test ends, since the fixture checks for leftovers. Later tests cover
// that registry, the release of attached resources, floating-point traps and the failure of
// platform calls one by one.
class OpenGridTest : public grxtest::GridTest {};

// A valid 2 x 2 continuous grid with its 8 bytes of cells.
Bytes ContinuousFile(const Header& h) { return fixture::GridBytes(h, Bytes(8, 0)); }

struct HeaderCase {
  const char* name;
  // Some cases capture a local float, which a plain function pointer could not carry.
  std::function<void(Header&)> change;
  uint32_t status;
};

// Each case starts from a valid 2 x 2 header and changes one aspect, so the status can be traced
// to that change.
TEST_F(OpenGridTest, EachHeaderCheckReportsItsStatus) {
  // The neighbouring floats are about 1.99999988 and 2.00000024. Opening thus accepts 2 exactly,
  // while the name check lets newer versions pass.
  const float two = 2.0f;
  // NaN counts as too old, not too new. The 65535 x 65535 case declares about 17 GB of cells in a
  // file with 8 bytes of them, so the size limit must act before the check for missing cells. The
  // last case differs in spacing by 1e-9, just outside the tolerance.
  const HeaderCase cases[] = {
      {"magic", [](Header& h) { h.Magic("HGPc"); }, GRX_ERR_NOT_GRID},
      {"version just below 2", [&](Header& h) { h.Version(std::nextafter(two, 0.0f)); },
       GRX_ERR_VERSION_OLD},
      {"version just above 2", [&](Header& h) { h.Version(std::nextafter(two, 4.0f)); },
       GRX_ERR_VERSION_NEW},
      {"version NaN", [](Header& h) { h.Version(std::numeric_limits<float>::quiet_NaN()); },
       GRX_ERR_VERSION_OLD},
      {"version -2", [](Header& h) { h.Version(-2.0f); }, GRX_ERR_VERSION_OLD},
      {"version infinite", [](Header& h) { h.Version(INFINITY); }, GRX_ERR_VERSION_NEW},
      {"kind 2", [](Header& h) { h.Kind('2'); }, GRX_ERR_NOT_GRID},
      {"4 GiB of cells", [](Header& h) { h.Size(65535, 65535).DataType(1); }, GRX_ERR_TOO_LARGE},
      {"continuous data type 2", [](Header& h) { h.DataType(2); }, GRX_ERR_NOT_GRID},
      {"continuous data type 16", [](Header& h) { h.DataType(16); }, GRX_ERR_NOT_GRID},
      {"data type 3", [](Header& h) { h.DataType(3); }, GRX_ERR_NOT_GRID},
      {"65 colours", [](Header& h) { h.Inflections(65); }, GRX_ERR_NOT_GRID},
      {"one column", [](Header& h) { h.Size(1, 2); }, GRX_ERR_NOT_GRID},
      {"one row", [](Header& h) { h.Size(2, 1); }, GRX_ERR_NOT_GRID},
      {"checked z reversed", [](Header& h) { h.CheckedZ(5, 4); }, GRX_ERR_NOT_GRID},
      {"checked z NaN", [](Header& h) { h.CheckedZ(0, NAN); }, GRX_ERR_NOT_GRID},
      {"x extent empty", [](Header& h) { h.Extents(1, 1, 0, 1); }, GRX_ERR_NOT_GRID},
      {"y extent reversed", [](Header& h) { h.Extents(0, 1, 1, 0); }, GRX_ERR_NOT_GRID},
      {"x extent NaN", [](Header& h) { h.Extents(0, NAN, 0, 1); }, GRX_ERR_NOT_GRID},
      {"spacings differ", [](Header& h) { h.Extents(0, 1, 0, 2); }, GRX_ERR_CELL_SIZE},
      {"spacings differ by 1e-9", [](Header& h) { h.Extents(0, 1, 0, 1 + 1e-9); },
       GRX_ERR_CELL_SIZE},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = fixture::ContinuousHeader(2, 2);
    c.change(h);
    EXPECT_EQ(Framed(c.status), OpenFailure(Write("g.grd", ContinuousFile(h))));
  }
}

TEST_F(OpenGridTest, CheckedRulesThatDoNotRefuse) {
  // Spacings within 1e-10 of each other, a classified grid whose z pair is reversed
  // (classified grids do not check it) and 64 colours all open.
  Header close = fixture::ContinuousHeader(2, 2).Extents(0, 1, 0, 1 + 1e-11);
  // 64 is the table's capacity; the test above shows 65 refused.
  Header colours = fixture::ContinuousHeader(2, 2).Inflections(64);
  Header classified = fixture::ClassifiedHeader(2, 2).CheckedZ(5, 4);
  for (const Bytes& file :
       {ContinuousFile(close), ContinuousFile(colours),
        fixture::GridBytes(classified, Bytes(8, 0), fixture::ClassTableBytes({}, false))}) {
    OpenGrid* grid = GrxOpenGrid(Write("g.grd", file).c_str());
    ASSERT_NE(nullptr, grid);
    EXPECT_EQ(1, GrxCloseGrid(grid, 0));
  }
}

// A spacing is the extent divided by the count less one. Both files hold exactly their 2-byte
// cells, 9 x 2 = 18 and 6 x 2 = 12 bytes, so nothing but the spacing decides.
TEST_F(OpenGridTest, SpacingsOfThreeColumns) {
  // Extents (0,0)-(2,1): spacings 1 and 0.5 on 3 x 3, equal on 3 columns and 2 rows.
  Header square = fixture::ContinuousHeader(3, 3).Extents(0, 2, 0, 1);
  EXPECT_EQ(Framed(GRX_ERR_CELL_SIZE),
            OpenFailure(Write("a.grd", fixture::GridBytes(square, Bytes(18, 0)))));
  Header wide = fixture::ContinuousHeader(3, 2).Extents(0, 2, 0, 1);
  OpenGrid* grid = GrxOpenGrid(Write("b.grd", fixture::GridBytes(wide, Bytes(12, 0))).c_str());
  ASSERT_NE(nullptr, grid);
  // The unary plus makes a copy, and EXPECT_EQ binds its reference to that instead of the field.
  // The same form is used for fields throughout these tests.
  EXPECT_EQ(1.0, +grid->cellSize);
  GrxCloseGrid(grid, 0);
}

// Walks up through the lengths: no file, an incomplete header, a header with incomplete cells,
// then the full 1032 bytes. The status changes with the stage reached.
TEST_F(OpenGridTest, FilesTooShortOrMissing) {
  Header h = fixture::ContinuousHeader(2, 2);
  Bytes full = ContinuousFile(h);
  EXPECT_EQ(Framed(GRX_ERR_OPEN_FILE), OpenFailure(dir_.PathOf("missing.grd")));
  EXPECT_EQ(Framed(GRX_ERR_READ), OpenFailure(Write("empty.grd", {})));
  EXPECT_EQ(Framed(GRX_ERR_READ),
            OpenFailure(Write("h.grd", Bytes(full.begin(), full.begin() + 1023))));
  // A header without its cells reports the status of the last allocation before the check.
  EXPECT_EQ(Framed(GRX_ERR_NO_MEMORY),
            OpenFailure(Write("h.grd", Bytes(full.begin(), full.begin() + 1024))));
  EXPECT_EQ(Framed(GRX_ERR_NO_MEMORY),
            OpenFailure(Write("h.grd", Bytes(full.begin(), full.end() - 1))));
  OpenGrid* grid = GrxOpenGrid(Write("h.grd", full).c_str());
  ASSERT_NE(nullptr, grid);
  GrxCloseGrid(grid, 0);

  // One more byte per cell for a continuous grid with header flag bit 5.
  Header plane = fixture::ContinuousHeader(2, 2).HeaderFlags(0x20);
  // Four cells need 4 x 2 bytes plus one more each, 12 in all; 11 is one short.
  EXPECT_EQ(Framed(GRX_ERR_NO_MEMORY),
            OpenFailure(Write("p.grd", fixture::GridBytes(plane, Bytes(11, 0)))));
  grid = GrxOpenGrid(Write("p.grd", fixture::GridBytes(plane, Bytes(12, 0))).c_str());
  ASSERT_NE(nullptr, grid);
  EXPECT_EQ(0x20, +grid->headerFlags);
  GrxCloseGrid(grid, 0);

  // A classified grid needs its class count; the flag bit changes nothing for it.
  Header classified = fixture::ClassifiedHeader(2, 2).HeaderFlags(0x20);
  // Eight bytes hold the cells but no class count. Nine hold half of the 16-bit count, and ten
  // complete it as zero, an empty table that opens.
  EXPECT_EQ(Framed(GRX_ERR_READ),
            OpenFailure(Write("c.grc", fixture::GridBytes(classified, Bytes(8, 0)))));
  EXPECT_EQ(Framed(GRX_ERR_READ),
            OpenFailure(Write("c.grc", fixture::GridBytes(classified, Bytes(9, 0)))));
  grid = GrxOpenGrid(Write("c.grc", fixture::GridBytes(classified, Bytes(10, 0))).c_str());
  ASSERT_NE(nullptr, grid);
  GrxCloseGrid(grid, 0);
}

TEST_F(OpenGridTest, FileOfFourGiBIsRefused) {
  std::string path = Write("big.grd", ContinuousFile(fixture::ContinuousHeader(2, 2)));
  std::error_code error;
  // 2^32 is the first size that 32 bits cannot hold. The header and cells are valid, so the length
  // alone causes the refusal.
  std::filesystem::resize_file(path, uint64_t{1} << 32, error);  // sparse where supported
  if (error) GTEST_SKIP() << "cannot make a 4 GiB file here: " << error.message();
  EXPECT_EQ(Framed(GRX_ERR_NOT_GRID), OpenFailure(path));
}

TEST_F(OpenGridTest, ContinuousGridFields) {
  Header h = fixture::ContinuousHeader(3, 2, 1);
  // Spacings agree at (14 - 10) / 2 = 2 and (22 - 20) / 1 = 2. The two z pairs differ on purpose,
  // to show below which one is loaded.
  h.Extents(10, 14, 20, 22)
      .CheckedZ(-5, 5)
      .Z(-1.5f, 7.25f)
      .HeaderLabel("heights")
      .ValueLabel("metres")
      .ValueAttribute(9)
      .HeaderFlags(0x41)
      .CoordSys("CoordSys Earth Projection 8, 104, \"m\", 3, 0, 0.9996, 500000, 0")
      .Inflections(2)
      .Inflection(0, 1.5f, 1, 2, 3)
      .Inflection(63, 9.0f, 7, 8, 9)
      .Words(0xA1B2C3D4, 77);
  h.bytes[130] = 0x55;  // not loaded: the carried images stay zero
  h.bytes[1000] = 0x66;
  std::string path = Write("fields.grd", fixture::GridBytes(h, Bytes(24, 0)));
  // A marker value, so that a status stored during a successful open would be noticed.
  platform::SetLastError(12345);
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, grid);
  // A success stores no status value (the operating system may have changed the value).
  uint32_t value = platform::GetLastError();
  EXPECT_TRUE(value == 12345u || (value & 0xFC000000u) != GRX_STATUS_FRAMED) << value;
  EXPECT_STREQ(path.c_str(), grid->path);
  // The file is closed again once the open is done; code that needs a handle later has to open
  // one.
  EXPECT_EQ(platform::kInvalidHandle, +grid->file);
  EXPECT_STREQ("CoordSys Earth Projection 8, 104, \"m\", 3, 0, 0.9996, 500000, 0", grid->coordSys);
  // Unit name and code are derived from the quoted unit in the coordinate system text, not from a
  // header field of their own.
  EXPECT_STREQ("m", grid->unitName);
  EXPECT_EQ(7, +grid->unitCode);
  EXPECT_EQ(10.0, +grid->xMin);
  EXPECT_EQ(14.0, +grid->xMax);
  EXPECT_EQ(20.0, +grid->yMin);
  EXPECT_EQ(22.0, +grid->yMax);
  EXPECT_EQ(3, +grid->columns);
  EXPECT_EQ(2, +grid->rows);
  EXPECT_EQ(2.0, +grid->cellSize);
  EXPECT_EQ(2.0f, +grid->version);
  EXPECT_EQ(0x41, +grid->headerFlags);
  EXPECT_EQ(1, +grid->dataType);
  EXPECT_EQ(4, +grid->bytesPerCell);
  EXPECT_EQ(GRX_KIND_CONTINUOUS, +grid->kind);
  EXPECT_STREQ("heights", grid->headerLabel);
  EXPECT_EQ(0, +grid->headerDirty);
  EXPECT_EQ(0u, +grid->state);
  EXPECT_EQ(0u, +grid->createOptions);
  EXPECT_EQ(nullptr, +grid->classes);
  // Bytes 130 and 1000 were set in the file, yet both images are zero. A later save would
  // therefore write zeros there.
  for (uint8_t b : grid->headerImageA) EXPECT_EQ(0, b);
  for (uint8_t b : grid->headerImageB) EXPECT_EQ(0, b);

  const ContinuousInfo* info = grid->continuous;
  ASSERT_NE(nullptr, info);
  // These come from the Z pair; the checked pair of -5 and 5 is tested for order but not kept
  // here.
  EXPECT_EQ(-1.5, +info->zMin);
  EXPECT_EQ(7.25, +info->zMax);
  EXPECT_EQ(9, +info->valueAttribute);
  EXPECT_STREQ("metres", info->valueLabel);
  EXPECT_EQ(0xA1B2C3D4u, +info->headerWordA);
  EXPECT_EQ(77u, +info->headerWordB);
  EXPECT_EQ(2, +info->inflectionCount);
  EXPECT_EQ(1.5f, +info->inflections[0].value);
  EXPECT_EQ(3, +info->inflections[0].blue);
  EXPECT_EQ(9.0f, +info->inflections[63].value) << "entries beyond the count are carried";
  EXPECT_EQ(0x3u, +info->flags);
  EXPECT_EQ(nullptr, +info->auxRecord);
  GrxCloseGrid(grid, 0);
}

TEST_F(OpenGridTest, TextFieldsWithoutZeroAreCut) {
  Header h = fixture::ContinuousHeader(2, 2);
  // The two labels are 32-byte fields at 61 and 93, and the coordinate system has 256 bytes from
  // 256. With no zero inside, the last byte gives way to one, leaving 31 and 255 characters.
  std::fill(h.bytes.begin() + 61, h.bytes.begin() + 125, 'a');   // both labels, no zero
  std::fill(h.bytes.begin() + 256, h.bytes.begin() + 512, 'c');  // coordinate system, no zero
  OpenGrid* grid = GrxOpenGrid(Write("t.grd", ContinuousFile(h)).c_str());
  ASSERT_NE(nullptr, grid);
  EXPECT_EQ(std::string(31, 'a'), +grid->headerLabel);
  EXPECT_EQ(std::string(31, 'a'), +grid->continuous->valueLabel);
  EXPECT_EQ(std::string(255, 'c'), +grid->coordSys);
  // Text that names no unit falls back to degrees. Opening accepts such a coordinate system,
  // although saving refuses an unusable one.
  EXPECT_STREQ("degree", grid->unitName);
  GrxCloseGrid(grid, 0);
}

TEST_F(OpenGridTest, CellWidthsByDataType) {
  // Bit 0x10 does not alter the width: types 0 and 16 both take 2 bytes for a classified grid, 2
  // and 18 both take 1.
  struct Case {
    bool classified;
    uint8_t dataType;
    int bytesPerCell;
  } const cases[] = {{false, 0, 2}, {false, 1, 4}, {true, 0, 2},
                     {true, 2, 1},  {true, 16, 2}, {true, 18, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.dataType});
    // 3 x 2 cells; the class table and trailer follow exactly at the cells' end.
    Header h = c.classified ? fixture::ClassifiedHeader(3, 2, c.dataType)
                            : fixture::ContinuousHeader(3, 2, c.dataType);
    Bytes tail =
        c.classified ? fixture::ClassTableBytes({{4, "four"}}, (c.dataType & 0x10) != 0) : Bytes{};
    // Continuous files get these four bytes as well, which shows that bytes after the cells do not
    // stop an open.
    tail.insert(tail.end(), 4, 0);
    Bytes file = fixture::GridBytes(h, Bytes(6 * c.bytesPerCell, 0), tail);
    // The extension fits neither kind, yet both open: the name is checked when saving, not here.
    OpenGrid* grid = GrxOpenGrid(Write("w.grid", file).c_str());
    ASSERT_NE(nullptr, grid);
    EXPECT_EQ(c.bytesPerCell, +grid->bytesPerCell);
    if (c.classified) {
      // A wrong width would look for the table in the wrong place. It starts at 1024 + 6 = 1030
      // for 1-byte cells and at 1036 for 2-byte ones.
      ASSERT_EQ(4, +grid->classes->maxCode);
      ASSERT_NE(nullptr, +grid->classes->entries[4]);
      EXPECT_EQ(1, +grid->classes->entries[4]->order);
    }
    GrxCloseGrid(grid, 0);
  }
  // A continuous grid of data type 1 needs four bytes per cell; a classified one is refused.
  EXPECT_EQ(Framed(GRX_ERR_NO_MEMORY),
            OpenFailure(Write(
                "s.grd", fixture::GridBytes(fixture::ContinuousHeader(3, 2, 1), Bytes(23, 0)))));
  // 32 bytes would cover six 4-byte cells, so the data type is what gets refused, not the length.
  EXPECT_EQ(Framed(GRX_ERR_NOT_GRID),
            OpenFailure(Write(
                "s.grc", fixture::GridBytes(fixture::ClassifiedHeader(3, 2, 1), Bytes(32, 0)))));
}

// A classified 2 x 2 grid (2-byte cells) with the given class table and a trailer.
Bytes ClassifiedFile(const std::vector<ClassRecord>& records, uint8_t dataType = 0) {
  Bytes tail = fixture::ClassTableBytes(records, (dataType & 0x10) != 0);
  // Four zero bytes, the same trailer that a header save writes behind the table.
  tail.insert(tail.end(), 4, 0);
  return fixture::GridBytes(fixture::ClassifiedHeader(2, 2, dataType),
                            Bytes(4 * fixture::BytesPerCell(dataType), 0), tail);
}

// Entries are found by code, and codes without a record leave a null slot. The order field keeps
// the record's place in the file, counted from 1.
TEST_F(OpenGridTest, ClassTableWithGaps) {
  ClassRecord water{3, "water"};
  ClassRecord none{7, ""};
  ClassRecord rock{12, "rock"};
  rock.attributes[4] = 99;
  OpenGrid* grid = GrxOpenGrid(Write("c.grc", ClassifiedFile({water, none, rock})).c_str());
  ASSERT_NE(nullptr, grid);
  const ClassTable* table = grid->classes;
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(nullptr, +grid->continuous);
  EXPECT_EQ(GRX_KIND_CLASSIFIED, +grid->kind);
  EXPECT_EQ(3, +table->count);
  EXPECT_EQ(12, +table->maxCode);
  // One slot for each code from 0 to the highest, so 12 gives 13. Slot 0 exists but stays null,
  // since code 0 is not allowed.
  EXPECT_EQ(13, +table->slotCount);
  EXPECT_STREQ("", table->valueLabel);
  for (int code = 0; code <= 12; ++code) {
    SCOPED_TRACE(code);
    ClassEntry* entry = table->entries[code];
    switch (code) {
      case 3:
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(1, +entry->order);
        EXPECT_STREQ("water", entry->label);
        break;
      case 7:
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(2, +entry->order);
        // In a labelled table a missing label is an empty string, not a null pointer as in a table
        // of values.
        EXPECT_STREQ("", entry->label);
        break;
      case 12:
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(3, +entry->order);
        EXPECT_STREQ("rock", entry->label);
        EXPECT_EQ(0, std::memcmp(rock.attributes, +entry->attributes, 5));
        // Labelled records carry no value, so the entry's value bytes stay zero.
        for (uint8_t b : entry->value) EXPECT_EQ(0, b);
        break;
      default: EXPECT_EQ(nullptr, entry);
    }
  }
  GrxCloseGrid(grid, 0);
}

// Codes need not ascend. 7, 3, 12 is accepted because the last record has the highest code, which
// becomes maxCode.
TEST_F(OpenGridTest, ClassTableWithValuesAndOutOfOrderRecords) {
  ClassRecord a{7, ""};
  ClassRecord b{3, ""};
  ClassRecord c{12, ""};
  for (int i = 0; i < 8; ++i) b.value[i] = static_cast<uint8_t>(0x10 + i);
  OpenGrid* grid = GrxOpenGrid(Write("v.grc", ClassifiedFile({a, b, c}, 18)).c_str());
  ASSERT_NE(nullptr, grid);
  const ClassTable* table = grid->classes;
  EXPECT_EQ(12, +table->maxCode);
  EXPECT_EQ(1, +table->entries[7]->order);
  EXPECT_EQ(2, +table->entries[3]->order);
  EXPECT_EQ(3, +table->entries[12]->order);
  // Records with values have no label, so code that walks entries must expect null here.
  EXPECT_EQ(nullptr, +table->entries[3]->label);
  EXPECT_EQ(0, std::memcmp(b.value, +table->entries[3]->value, 8));
  GrxCloseGrid(grid, 0);
}

TEST_F(OpenGridTest, EmptyClassTable) {
  OpenGrid* grid = GrxOpenGrid(Write("e.grc", ClassifiedFile({})).c_str());
  ASSERT_NE(nullptr, grid);
  EXPECT_EQ(0, +grid->classes->count);
  EXPECT_EQ(0, +grid->classes->maxCode);
  // Even without records there is one slot, so entries is a real array and slot 0 can be read.
  EXPECT_EQ(1, +grid->classes->slotCount);
  ASSERT_NE(nullptr, +grid->classes->entries);
  EXPECT_EQ(nullptr, +grid->classes->entries[0]);
  GrxCloseGrid(grid, 0);
}

TEST_F(OpenGridTest, ClassTablesBreakingTheRulesAreRefused) {
  // Together these set the rules: codes run from 1 to 65534, do not repeat, and none exceeds the
  // code of the last record.
  const std::vector<ClassRecord> tables[] = {
      {{0, ""}},                      // code 0
      {{3, ""}, {65535, ""}},         // code above 65534
      {{3, ""}, {3, ""}, {12, ""}},   // repeated code
      {{12, ""}, {3, ""}, {7, ""}},   // a code above the last record's
      {{3, ""}, {12, ""}, {12, ""}},  // repeated last code
  };
  for (const auto& records : tables) {
    SCOPED_TRACE(records.front().code);
    // Types 0 and 16 use the labelled and the valued record form, so both ways of reading a table
    // must apply the rules.
    for (uint8_t dataType : {0, 16}) {
      EXPECT_EQ(Framed(GRX_ERR_NOT_GRID),
                OpenFailure(Write("bad.grc", ClassifiedFile(records, dataType))));
    }
  }
}

// For type 0 the table is 2 + 11 + 9 + 12 = 34 bytes from 1032. Lengths 1032 to 1065 must fail as
// read errors, and 1066 opens.
TEST_F(OpenGridTest, ClassTableCutAtEveryLength) {
  for (uint8_t dataType : {0, 18}) {
    SCOPED_TRACE(int{dataType});
    Bytes file = ClassifiedFile({{3, "ab"}, {7, ""}, {12, "xyz"}}, dataType);
    size_t tableStart = 1024 + 4 * fixture::BytesPerCell(dataType);
    size_t tableEnd = file.size() - 4;  // before the trailer
    for (size_t length = tableStart; length < tableEnd; ++length) {
      SCOPED_TRACE(length);
      EXPECT_EQ(Framed(GRX_ERR_READ),
                OpenFailure(Write("cut.grc", Bytes(file.begin(), file.begin() + length))));
    }
    OpenGrid* grid =
        GrxOpenGrid(Write("cut.grc", Bytes(file.begin(), file.begin() + tableEnd)).c_str());
    ASSERT_NE(nullptr, grid) << "the trailer is not needed";
    GrxCloseGrid(grid, 0);
  }
}

TEST_F(OpenGridTest, LargeClassTable) {
  std::vector<ClassRecord> records;
  // The 16-bit counter stops at 65535, the first value that fails the test, so it does not wrap
  // around. This is the largest table the code range allows.
  for (uint16_t code = 1; code <= 65534; ++code)
    records.push_back({code, "class " + std::to_string(code)});
  OpenGrid* grid = GrxOpenGrid(Write("large.grc", ClassifiedFile(records)).c_str());
  ASSERT_NE(nullptr, grid);
  EXPECT_EQ(65534, +grid->classes->maxCode);
  EXPECT_EQ(65535, +grid->classes->slotCount);
  EXPECT_STREQ("class 40000", grid->classes->entries[40000]->label);
  // Records were written from code 1 upwards, so order and code coincide.
  EXPECT_EQ(40000, +grid->classes->entries[40000]->order);
  GrxCloseGrid(grid, 0);
}

// Opening a path twice gives two independent grids, each with its own registry entry. The list
// keeps the order of opening.
TEST_F(OpenGridTest, RegistryOfTwoOpensOfOneFile) {
  std::string path = Write("twice.grd", ContinuousFile(fixture::ContinuousHeader(2, 2)));
  OpenGrid* first = GrxOpenGrid(path.c_str());
  OpenGrid* second = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, grx::RegistryHead());
  EXPECT_EQ(second, +first->next) << "appended at the tail";
  EXPECT_EQ(nullptr, GrxFindGrid(nullptr));
  EXPECT_EQ(first, GrxFindGrid(first));

  EXPECT_EQ(1, GrxCloseGrid(first, 1));
  // The pointer is stale now. The lookup may compare its address with the list but must not read
  // through it.
  EXPECT_EQ(nullptr, GrxFindGrid(first));
  EXPECT_EQ(second, GrxFindGrid(second));
  EXPECT_EQ(second, grx::RegistryHead());

  platform::SetLastError(0);
  // For the same reason the close has to find the grid in the registry before touching it; a
  // second close then fails with a status.
  EXPECT_EQ(0, GrxCloseGrid(first, 0)) << "already closed";
  EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
  // A zeroed grid on the stack was never registered. It must be refused, because releasing it
  // would free memory the store does not own.
  OpenGrid stranger{};
  platform::SetLastError(0);
  EXPECT_EQ(0, GrxCloseGrid(&stranger, 0));
  EXPECT_EQ(Framed(GRX_ERR_BAD_HANDLE), platform::GetLastError());
  EXPECT_EQ(0, GrxCloseGrid(nullptr, 0));
  EXPECT_EQ(second, GrxFindGrid(second));

  EXPECT_EQ(0, GrxFreeGrid(nullptr));
  OpenGrid* third = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, third);
  // GrxFreeGrid returns 0 after a release and also for null, whereas GrxCloseGrid returns 1 on
  // success. The two results must not be read alike.
  EXPECT_EQ(0, GrxFreeGrid(second)) << "unlinks the head";
  EXPECT_EQ(third, grx::RegistryHead());
  // Closes whatever is still listed, here the third grid, which gets no close of its own.
  GrxCloseAllGrids();
  EXPECT_EQ(nullptr, grx::RegistryHead());
}

TEST_F(OpenGridTest, FreeGridReleasesWhatGridCreatingCodeHungIn) {
  OpenGrid* grid =
      GrxOpenGrid(Write("owned.grd", ContinuousFile(fixture::ContinuousHeader(2, 2))).c_str());
  ASSERT_NE(nullptr, grid);
  // An auxiliary record owning the block at its offset 24, and an open file handle.
  uint8_t* aux = static_cast<uint8_t*>(platform::AllocZeroed(32));
  void* owned = platform::AllocZeroed(16);
  // The record is handled as raw bytes, so the pointer is copied to its offset. With 8-byte
  // pointers it fills bytes 24 to 31, the end of the block.
  std::memcpy(aux + 24, &owned, sizeof owned);
  // From here the grid owns the record and, through it, the inner block; the test must not free
  // either.
  grid->continuous->auxRecord = aux;
  grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                  platform::Disposition::kOpenExisting);
  ASSERT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)));
  // One call has to close the handle and free both blocks. Anything missed appears in the
  // fixture's counts at the end of the test.
  EXPECT_EQ(0, GrxFreeGrid(grid));
  EXPECT_EQ(nullptr, grx::RegistryHead());
}

// With floating-point exceptions unmasked, the open handles invalid operation, overflow
// and underflow of its checks as "not a grid"; any other fault passes on after the open's
// completion has closed its file and released the grid.
TEST_F(OpenGridTest, FloatingPointGuardOfTheChecks) {
  // 1e305 times 1999 steps is about 2.0e308, above the largest double of about 1.8e308. 1e-310
  // lies below the smallest normal double, about 2.2e-308.
  struct Case {
    const char* name;
    double xMax;
    double yMax;
    uint16_t rows;
  } const handled[] = {
      {"overflow", 1e305, 1e305, 2000},
      {"underflow", 1e-310, 1e-310, 2},
      {"invalid", NAN, 1, 2},
  };
  const uint32_t faults =
      platform::kFloatOverflow | platform::kFloatInvalid | platform::kFloatUnderflow;
  for (const Case& c : handled) {
    SCOPED_TRACE(c.name);
    Header h = fixture::ContinuousHeader(2000, c.rows).Extents(0, c.xMax, 0, c.yMax);
    // The file has no cells, yet the status expected is not the one for missing cells: the checks
    // trap before the length matters.
    std::string path = Write("fp.grd", fixture::GridBytes(h, {}));
    uint32_t before = platform::UnmaskFloatExceptions(faults);
    OpenGrid* grid = GrxOpenGrid(path.c_str());
    // Read at once, before restoring the exception state or a test macro could change it. The
    // traps are masked again ahead of the EXPECT lines, which then run under normal rules.
    uint32_t value = platform::GetLastError();
    platform::RestoreFloatExceptions(before);
    EXPECT_EQ(nullptr, grid);
    EXPECT_EQ(Framed(GRX_ERR_NOT_GRID), value);
  }

  // An inexact product of the spacing test is not the open's to handle.
  Header inexact = fixture::ContinuousHeader(4, 4).Extents(0, 0.1, 0, 0.1);
  struct Probe {
    const char* path;
    OpenGrid* grid;
    int handlesInside;
    int blocksInside;
  } probe{nullptr, nullptr, 0, 0};
  std::string path = Write("inexact.grd", fixture::GridBytes(inexact, Bytes(32, 0)));
  probe.path = path.c_str();
  uint32_t code = 0;
  uint32_t before = platform::UnmaskFloatExceptions(faults | platform::kFloatInexact);
  // The filter takes whatever exception leaves the open, so the test survives it. A false result
  // then means that the body did not return normally.
  bool returned =
      platform::Guarded([&probe] { probe.grid = GrxOpenGrid(probe.path); },
                        [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
  platform::RestoreFloatExceptions(before);
  EXPECT_FALSE(returned);
  EXPECT_EQ(platform::kExceptionFloatInexact, code);
  EXPECT_EQ(nullptr, probe.grid);
  // The spacings are equal; the status was set ahead of the comparison and stays because the fault
  // cut the work short.
  EXPECT_EQ(Framed(GRX_ERR_CELL_SIZE), platform::GetLastError())
      << "the status the open had reached";
  // Back at the starting counts, though the open never returned: its cleanup must run while the
  // exception passes through.
  EXPECT_EQ(handles_, platform::OpenHandleCount());
  EXPECT_EQ(blocks_, platform::LiveAllocationCount());
  // Masked again, the same file opens.
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  ASSERT_NE(nullptr, grid);
  GrxCloseGrid(grid, 0);
}

// Every call of the platform that the open makes is failed once, in turn; the open reports
// the status of that call's kind and releases everything.
TEST_F(OpenGridTest, InjectedFaultsAtEveryCall) {
  // Read, seek and size failures share one status, so callers cannot tell them apart.
  struct Kind {
    platform::Call call;
    uint32_t status;
  } const kinds[] = {
      {platform::Call::kOpen, GRX_ERR_OPEN_FILE},  {platform::Call::kRead, GRX_ERR_READ},
      {platform::Call::kSeek, GRX_ERR_READ},       {platform::Call::kSize, GRX_ERR_READ},
      {platform::Call::kAlloc, GRX_ERR_NO_MEMORY},
  };
  Header continuous = fixture::ContinuousHeader(2, 2).ValueLabel("v").HeaderLabel("h");
  // One continuous file, one table with labels and one with values, so that faults also strike the
  // allocations and reads particular to each form.
  const std::string files[] = {
      Write("f.grd", ContinuousFile(continuous)),
      Write("f.grc", ClassifiedFile({{3, "ab"}, {7, ""}, {12, "xyz"}})),
      Write("v.grc", ClassifiedFile({{3, ""}, {5, ""}}, 16)),
  };
  // The last error is stored next to the grid inside the attempt, since later calls in the check
  // could overwrite it.
  struct Opened {
    OpenGrid* grid;
    uint32_t value;
  };
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    for (const Kind& kind : kinds) {
      fixture::ForEachFailingCall(
          kind.call,
          [&] {
            platform::SetLastError(0);
            OpenGrid* grid = GrxOpenGrid(path.c_str());
            return Opened{grid, platform::GetLastError()};
          },
          [&](const Opened& opened, bool faulted) {
            // The round without a fault ends the series with a real grid, which must be closed to
            // keep the next series' counts right.
            if (!faulted) {
              EXPECT_NE(nullptr, opened.grid) << "no fault was injected";
              GrxCloseGrid(opened.grid, 0);
              return;
            }
            EXPECT_EQ(nullptr, opened.grid);
            EXPECT_EQ(Framed(kind.status), opened.value);
            // Compared after each failure and not just at the end, so a leak is tied to the call
            // that was failed.
            EXPECT_EQ(handles_, platform::OpenHandleCount());
            EXPECT_EQ(blocks_, platform::LiveAllocationCount());
          });
    }
  }
}

}  // namespace
