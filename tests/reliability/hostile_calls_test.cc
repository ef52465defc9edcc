// Hostile calls: the C interface's calls given what its users most often get wrong (null
// pointers, a handle that is closed or was never opened, rows and columns outside the grid,
// a spec with impossible sizes). Each call must return its failure and leave its status in
// the last-error value (or, for the calls that set none, leave that value alone), never
// fault, never touch a file and never leak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "status_values.h"
#include "store_test.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

namespace {

using fixture::Direct;
using fixture::Framed;
// The last-error value before each call; calls that set no status must leave it.
constexpr uint32_t kUntouched = 0x5EED;
// After a success the last-error value carries no meaning.
constexpr uint32_t kSucceeds = 0xFFFFFFFFu;

constexpr uint16_t kColumns = 3;
constexpr uint16_t kRows = 2;

// The grids a case may misuse.
struct Grids {
  OpenGrid* open;      // a finished grid, opened
  OpenGrid* created;   // held unquantised, without a plane
  OpenGrid* closed;    // the handle of a grid already closed (only compared, never read)
  OpenGrid* stranger;  // a record the registry never held
  std::string folder;
};

struct Case {
  const char* call;
  std::function<int64_t(Grids&)> act;
  int64_t result;
  uint32_t lastError;
};

int64_t Bool(bool b) { return b ? 1 : 0; }

QxGridSpec GoodSpec() {
  QxGridSpec spec{};
  spec.columns = kColumns;
  spec.rows = kRows;
  spec.xMax = 2;
  spec.yMax = 1;
  spec.codeWidth = 2;
  return spec;
}

// Creating with a spec that must be refused: the result is whether a grid came back; the
// file must not be left behind.
std::function<int64_t(Grids&)> CreateWith(std::function<void(QxGridSpec&)> change,
                                          const char* name = "refused.grd") {
  return [=](Grids& g) {
    QxGridSpec spec = GoodSpec();
    change(spec);
    std::string path = g.folder + "/" + name;
    OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
    const uint32_t value = platform::GetLastError();
    EXPECT_FALSE(std::filesystem::exists(path)) << "a refused spec left its file";
    if (grid != nullptr) QxCloseCreatedGrid(grid);
    platform::SetLastError(value);
    return Bool(grid != nullptr);
  };
}

// Writing the raster table of a copy of the open grid with one field taken away: the result
// is the call's; no table may be created.
std::function<int64_t(Grids&)> WriteTableWithout(std::function<void(OpenGrid&)> change) {
  return [=](Grids& g) {
    std::string table = g.folder + "/refused.tab";
    OpenGrid copy = *g.open;
    change(copy);
    copy.tablePath = table.data();
    int64_t result = GrxWriteRasterTable(&copy);
    const uint32_t value = platform::GetLastError();
    EXPECT_FALSE(std::filesystem::exists(table)) << "a refused table was created";
    platform::SetLastError(value);
    return result;
  };
}

std::vector<Case> Cases() {
  static float values[kColumns * kRows] = {1, 2, 3, 4, 5, 6};
  static uint8_t plane[kColumns * kRows] = {};
  static float cells[kColumns * kRows];
  static GridDescription description;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const uint32_t handle = Framed(GRX_ERR_BAD_HANDLE);
  const uint32_t direct = Direct(GRX_ERR_BAD_HANDLE);
  const uint32_t cannotSave = Direct(GRX_ERR_CANNOT_SAVE);
  return {
      // Calls that take a handle look it up and never read what it points to.
      {"GrxFindGrid(null)", [](Grids&) { return Bool(GrxFindGrid(nullptr)); }, 0, kUntouched},
      {"GrxFindGrid(closed)", [](Grids& g) { return Bool(GrxFindGrid(g.closed)); }, 0, kUntouched},
      {"GrxFindGrid(stranger)", [](Grids& g) { return Bool(GrxFindGrid(g.stranger)); }, 0,
       kUntouched},
      {"GrxCloseGrid(null)", [](Grids&) { return GrxCloseGrid(nullptr, 1); }, 0, handle},
      {"GrxCloseGrid(closed)", [](Grids& g) { return GrxCloseGrid(g.closed, 1); }, 0, handle},
      {"GrxCloseGrid(stranger)", [](Grids& g) { return GrxCloseGrid(g.stranger, 0); }, 0, handle},
      {"GrxReadCells(null)", [](Grids&) { return GrxReadCells(nullptr, cells, 0, 0, 1, 1, 1); }, 0,
       handle},
      {"GrxReadCells(closed)",
       [](Grids& g) { return GrxReadCells(g.closed, cells, 0, 0, 1, 1, 1); }, 0, handle},
      {"GrxReadCells(stranger)",
       [](Grids& g) { return GrxReadCells(g.stranger, cells, 0, 0, 1, 1, 1); }, 0, handle},
      {"GrxGetGridInfo(null)", [](Grids&) { return GrxGetGridInfo(nullptr, &description); }, 0,
       handle},
      {"GrxGetGridInfo(closed)", [](Grids& g) { return GrxGetGridInfo(g.closed, &description); }, 0,
       handle},
      {"GrxFinishGrid(null)", [](Grids&) { return GrxFinishGrid(nullptr); }, 0, handle},
      {"GrxFinishGrid(closed)", [](Grids& g) { return GrxFinishGrid(g.closed); }, 0, handle},
      {"GrxFinishGrid(stranger)", [](Grids& g) { return GrxFinishGrid(g.stranger); }, 0, handle},
      {"QxWriteGridValues(null)", [](Grids&) { return QxWriteGridValues(nullptr, 0, 1, values); },
       0, direct},
      {"QxWriteGridValues(closed)",
       [](Grids& g) { return QxWriteGridValues(g.closed, 0, 1, values); }, 0, direct},
      {"QxWriteGridValues(finished grid)",
       [](Grids& g) { return QxWriteGridValues(g.open, 0, 1, values); }, 0, direct},
      {"QxWriteGridPlane(stranger)",
       [](Grids& g) { return QxWriteGridPlane(g.stranger, 0, 1, plane); }, 0, direct},
      {"QxCloseCreatedGrid(null)", [](Grids&) { return QxCloseCreatedGrid(nullptr); }, 0, handle},
      {"QxCloseCreatedGrid(closed)", [](Grids& g) { return QxCloseCreatedGrid(g.closed); }, 0,
       handle},

      // Null buffers, and blocks and rows outside the grid.
      {"GrxReadCells null buffer",
       [](Grids& g) { return GrxReadCells(g.open, nullptr, 0, 0, 1, 1, 1); }, 0, handle},
      {"GrxReadCells null buffer, empty block",
       [](Grids& g) { return GrxReadCells(g.open, nullptr, kRows, 0, 1, 0, 1); }, 1, kSucceeds},
      {"GrxReadCells row past the grid",
       [](Grids& g) { return GrxReadCells(g.open, cells, kRows, 0, 1, 1, 1); }, 0, handle},
      {"GrxReadCells rows past the grid",
       [](Grids& g) { return GrxReadCells(g.open, cells, 1, 0, 1, 2, 1); }, 0, handle},
      {"GrxReadCells columns past the grid",
       [](Grids& g) { return GrxReadCells(g.open, cells, 0, 1, 3, 1, 3); }, 0, handle},
      {"GrxReadCells stride below the columns",
       [](Grids& g) { return GrxReadCells(g.open, cells, 0, 0, 2, 2, 1); }, 0, handle},
      {"GrxGetGridInfo null record", [](Grids& g) { return GrxGetGridInfo(g.open, nullptr); }, 0,
       handle},
      {"QxWriteGridValues null values",
       [](Grids& g) { return QxWriteGridValues(g.created, 0, 1, nullptr); }, 0, direct},
      {"QxWriteGridValues rows past the grid",
       [](Grids& g) { return QxWriteGridValues(g.created, 1, 2, values); }, 0, direct},
      {"QxWriteGridPlane null bytes",
       [](Grids& g) { return QxWriteGridPlane(g.created, 0, 1, nullptr); }, 0, direct},
      {"QxWriteGridPlane without a plane",
       [](Grids& g) { return QxWriteGridPlane(g.created, 0, 1, plane); }, 0, direct},

      // Calls that take a record: a null one, or one without the texts they need.
      {"GrxCheckGridName(null)", [](Grids&) { return GrxCheckGridName(nullptr); }, 0, kUntouched},
      {"GrxSaveHeader(null)", [](Grids&) { return int64_t{GrxSaveHeader(nullptr)}; }, cannotSave,
       cannotSave},
      {"GrxWriteHeader(null)", [](Grids&) { return int64_t{GrxWriteHeader(nullptr)}; }, cannotSave,
       cannotSave},
      {"GrxWriteRasterTable(null)", [](Grids&) { return int64_t{GrxWriteRasterTable(nullptr)}; },
       direct, direct},
      {"GrxBuildDefaultRamp(null)",
       [](Grids&) { return GrxBuildDefaultRamp(nullptr, platform::kInvalidHandle); }, 0,
       kUntouched},
      {"GrxFreeGrid(null)", [](Grids&) { return GrxFreeGrid(nullptr); }, 0, kUntouched},
      {"GrxSaveHeader without a coordinate system",
       [](Grids& g) {
         OpenGrid copy = *g.open;
         copy.coordSys = nullptr;
         return int64_t{GrxSaveHeader(&copy)};
       },
       Direct(GRX_ERR_COORDSYS), Direct(GRX_ERR_COORDSYS)},
      {"GrxWriteRasterTable without a grid path",
       WriteTableWithout([](OpenGrid& grid) { grid.path = nullptr; }), cannotSave, cannotSave},
      {"GrxWriteRasterTable without a unit name",
       WriteTableWithout([](OpenGrid& grid) { grid.unitName = nullptr; }), cannotSave, cannotSave},

      // Specs no grid can be made from.
      {"QxCreateGrid(null path)",
       [](Grids&) {
         QxGridSpec spec = GoodSpec();
         return Bool(QxCreateGrid(nullptr, &spec));
       },
       0, cannotSave},
      {"QxCreateGrid(null spec)",
       [](Grids& g) { return Bool(QxCreateGrid((g.folder + "/n.grd").c_str(), nullptr)); }, 0,
       cannotSave},
      {"QxCreateGrid one column", CreateWith([](QxGridSpec& s) { s.columns = 1; }), 0, cannotSave},
      {"QxCreateGrid no rows", CreateWith([](QxGridSpec& s) { s.rows = 0; }), 0, cannotSave},
      {"QxCreateGrid 3-byte codes", CreateWith([](QxGridSpec& s) { s.codeWidth = 3; }), 0,
       cannotSave},
      {"QxCreateGrid x extents reversed", CreateWith([](QxGridSpec& s) { s.xMax = -2; }), 0,
       cannotSave},
      {"QxCreateGrid y extents equal", CreateWith([](QxGridSpec& s) { s.yMax = s.yMin; }), 0,
       cannotSave},
      {"QxCreateGrid extent not a number", CreateWith([=](QxGridSpec& s) { s.xMax = nan; }), 0,
       cannotSave},
      {"QxCreateGrid infinite extent", CreateWith([=](QxGridSpec& s) { s.yMin = -inf; }), 0,
       cannotSave},
      {"QxCreateGrid spacing beyond a double",
       CreateWith([](QxGridSpec& s) { s.xMin = -1e308, s.xMax = 1e308; }), 0, cannotSave},
      {"QxCreateGrid too many cells",
       CreateWith([](QxGridSpec& s) { s.columns = 65535, s.rows = 65535; }), 0,
       Direct(GRX_ERR_TOO_LARGE)},
      {"QxCreateGrid label too long",
       CreateWith([](QxGridSpec& s) { s.headerLabel = "a header label of 32 characters."; }), 0,
       cannotSave},
      {"QxCreateGrid wrong extension", CreateWith([](QxGridSpec&) {}, "refused.grc"), 0,
       cannotSave},
      // The spacings differ: the open the creation ends with refuses the file.
      {"QxCreateGrid unequal spacings", CreateWith([](QxGridSpec& s) { s.yMax = 5; }), 0,
       Framed(GRX_ERR_CELL_SIZE)},

      // Units, scanners and the parser: no status; null texts are consumed by nothing and null
      // places for results are not written.
      {"UnitCodeFromName(null)", [](Grids&) { return int64_t{UnitCodeFromName(nullptr)}; },
       QX_UNIT_UNKNOWN, kUntouched},
      {"UnitCodeFromQuotedName(null)",
       [](Grids&) { return int64_t{UnitCodeFromQuotedName(nullptr)}; }, QX_UNIT_UNKNOWN,
       kUntouched},
      {"UnitNameFromCoordSys(null text)",
       [](Grids&) {
         char unit[20] = "x";
         UnitNameFromCoordSys(nullptr, unit);
         return Bool(std::strcmp(unit, "degree") == 0);
       },
       1, kUntouched},
      {"UnitNameFromCoordSys(null buffer)",
       [](Grids&) {
         UnitNameFromCoordSys("units \"m\"", nullptr);
         return int64_t{1};
       },
       1, kUntouched},
      {"ScanBlanks(null)",
       [](Grids&) {
         const char* out = "x";
         ScanBlanks(nullptr, &out);
         ScanBlanks("  x", nullptr);
         return Bool(out == nullptr);
       },
       1, kUntouched},
      {"ScanComma(null)",
       [](Grids&) {
         const char* out = "x";
         return int64_t{ScanComma(nullptr, &out)} + Bool(out != nullptr) +
                10 * int64_t{ScanComma(" ,", nullptr)};
       },
       10, kUntouched},
      {"ScanKeyword(null)",
       [](Grids&) {
         const char* text = "units";
         const char* out = nullptr;
         return int64_t{ScanKeyword(nullptr, "units", &out)} +
                int64_t{ScanKeyword(text, nullptr, &out)} + Bool(out != text) +
                10 * int64_t{ScanKeyword(text, "units", nullptr)};
       },
       10, kUntouched},
      {"ScanReal and ScanInteger(null)",
       [](Grids&) {
         double real = 7;
         int32_t integer = 7;
         const char* text = " 12,";
         return Bool(ScanReal(nullptr, &real) == nullptr && real == 7 &&
                     ScanInteger(nullptr, &integer) == nullptr && integer == 7 &&
                     ScanReal(text, nullptr) == text + 3 && ScanInteger(text, nullptr) == text + 3);
       },
       1, kUntouched},
      {"ScanQuoted(null)",
       [](Grids&) {
         char token[8] = "x";
         const char* out = "x";
         const char* text = " \"m\" ";
         int64_t got = ScanQuoted(nullptr, token, sizeof token, &out);
         got += Bool(out != nullptr) + Bool(token[0] != '\0');
         got += 10 * int64_t{ScanQuoted(text, nullptr, 8, &out)} + Bool(out != text + 4);
         got += 100 * int64_t{ScanQuoted(text, token, sizeof token, nullptr)};
         return got;
       },
       110, kUntouched},
      {"CoordString2CoordStruct(null)",
       [](Grids&) {
         CoordSysRecord record;
         std::memset(&record, 0x5A, sizeof record);
         return int64_t{CoordString2CoordStruct(nullptr, &record, 0, nullptr)} +
                Bool(record.projection != 0);
       },
       0, kUntouched},
      {"ReadDatumClause(null)",
       [](Grids&) {
         DatumSpec spec;
         const char* text = " , 7, 1, 2, 3, \"m\"";
         return Bool(ReadDatumClause(999, &spec, nullptr) == nullptr &&
                     ReadDatumClause(999, nullptr, text) == text + 14);
       },
       1, kUntouched},
  };
}

class HostileCalls : public fixture::StoreTest {
 protected:
  fixture::TempDir dir_;
};

TEST_F(HostileCalls, EachMisuseIsRefusedWithItsStatus) {
  // A finished grid to open, and one held unquantised.
  const std::string finished = dir_.PathOf("finished.grd");
  {
    QxGridSpec spec = GoodSpec();
    OpenGrid* grid = QxCreateGrid(finished.c_str(), &spec);
    ASSERT_NE(nullptr, grid);
    const float values[kColumns * kRows] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(1, QxWriteGridValues(grid, 0, kRows, values));
    ASSERT_EQ(1, QxCloseCreatedGrid(grid));
  }
  Grids g{};
  g.folder = dir_.path().string();
  g.open = GrxOpenGrid(finished.c_str());
  ASSERT_NE(nullptr, g.open);
  QxGridSpec spec = GoodSpec();
  g.created = QxCreateGrid(dir_.PathOf("created.grd").c_str(), &spec);
  ASSERT_NE(nullptr, g.created);
  OpenGrid stranger = *g.open;
  g.stranger = &stranger;
  // Opened last, so that no later open in this test can be given its address again.
  g.closed = GrxOpenGrid(finished.c_str());
  ASSERT_NE(nullptr, g.closed);
  ASSERT_EQ(1, GrxCloseGrid(g.closed, 0));

  const fixture::Bytes finishedBytes = fixture::ReadWholeFile(finished);
  const fixture::Bytes createdBytes = fixture::ReadWholeFile(dir_.PathOf("created.grd"));
  const int handles = platform::OpenHandleCount();
  const int blocks = platform::LiveAllocationCount();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.call);
    platform::SetLastError(kUntouched);
    EXPECT_EQ(c.result, c.act(g));
    if (c.lastError != kSucceeds) {
      EXPECT_EQ(c.lastError, platform::GetLastError())
          << "left " << GrxStatusName(platform::GetLastError());
    }
    EXPECT_EQ(handles, platform::OpenHandleCount()) << "handles leaked";
    EXPECT_EQ(blocks, platform::LiveAllocationCount()) << "blocks leaked";
  }
  EXPECT_EQ(g.open, GrxFindGrid(g.open));
  EXPECT_EQ(g.created, GrxFindGrid(g.created));
  EXPECT_EQ(finishedBytes, fixture::ReadWholeFile(finished));
  EXPECT_EQ(createdBytes, fixture::ReadWholeFile(dir_.PathOf("created.grd")));
  EXPECT_EQ(1, GrxCloseGrid(g.open, 0));
  EXPECT_EQ(1, QxCloseCreatedGrid(g.created));
}

// A charset name left without its zero ends at the array's last byte.
TEST_F(HostileCalls, CharsetWithoutItsZero) {
  const std::string path = dir_.PathOf("c.grd");
  QxGridSpec spec = GoodSpec();
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  ASSERT_NE(nullptr, grid);
  std::memset(RasterTableCharset, 'c', sizeof RasterTableCharset);
  const int32_t closed = QxCloseCreatedGrid(grid);
  RasterTableCharset[0] = '\0';
  ASSERT_EQ(1, closed);
  fixture::Bytes table = fixture::ReadWholeFile(dir_.PathOf("c.tab"));
  const std::string text(table.begin(), table.end());
  EXPECT_NE(std::string::npos, text.find("!charset " + std::string(255, 'c') + "\r\n"));
}

}  // namespace
