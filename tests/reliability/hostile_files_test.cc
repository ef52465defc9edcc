// Hostile grid files: valid headers with every byte replaced and flipped in turn, boundary
// values of every field, every data type, class tables cut short or breaking the rules. Each
// open must either give a grid whose every cell reads into a buffer of exactly one row, that
// describes and ramps without fault, or refuse the file with a status of the open's own; and
// nothing may leak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "status_values.h"
#include "grid_fixture.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

namespace {

using fixture::Bytes;
using fixture::Header;

constexpr uint16_t kColumns = 3;
constexpr uint16_t kRows = 2;
constexpr size_t kCells = size_t{kColumns} * kRows;

// What the open may refuse a file that exists and can be read with.
const std::set<uint32_t> kRefusals = {
    GRX_ERR_READ,        GRX_ERR_NOT_GRID,  GRX_ERR_NO_MEMORY, GRX_ERR_VERSION_OLD,
    GRX_ERR_VERSION_NEW, GRX_ERR_CELL_SIZE, GRX_ERR_TOO_LARGE,
};

const std::vector<fixture::ClassRecord> kClasses = {{3, "ab"}, {7, ""}, {12, "xyz"}};

Header ContinuousBase() {
  return fixture::ContinuousHeader(kColumns, kRows)
      .HeaderLabel("hostile")
      .ValueLabel("m")
      .Inflections(2)
      .Inflection(0, 0, 0, 0, 255)
      .Inflection(1, 100, 255, 0, 0);
}

Bytes ContinuousCells() { return fixture::Codes16({1, 1000, 0, 20000, 40000, 65535}); }
Bytes ClassifiedCells() { return fixture::Codes16({3, 7, 0, 12, 3, 5}); }
Bytes ClassTable() { return fixture::ClassTableBytes(kClasses, false); }
const Bytes kTrailer = {0, 0, 0, 0};

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A grid file from a header image (mutated or not) and the bytes behind it.
Bytes File(const Bytes& header, const Bytes& rest) { return Concat(header, rest); }

Bytes ContinuousFile(const Header& h) { return File(h.bytes, Concat(ContinuousCells(), kTrailer)); }
Bytes ClassifiedFile(const Header& h) {
  return File(h.bytes, Concat(Concat(ClassifiedCells(), ClassTable()), kTrailer));
}

// Rewrites the file in place and then sets its length: truncating a file to nothing and
// writing it again makes some file systems wait for the disk on every close.
void Overwrite(const std::string& path, const Bytes& bytes) {
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).flush();
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  if (std::filesystem::file_size(path) != bytes.size())
    std::filesystem::resize_file(path, bytes.size());
}

int IgnoreMessage(platform::Window, const char*, const char*, uint32_t) { return platform::kIdOk; }

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHook_ = platform::SetMessageBoxHook(IgnoreMessage);
    handles_ = platform::OpenHandleCount();
    blocks_ = platform::LiveAllocationCount();
    path_ = dir_.PathOf("hostile.grd");
  }
  void TearDown() override {
    platform::SetMessageBoxHook(previousHook_);
    EXPECT_EQ(nullptr, grx::RegistryHead()) << "a grid was left open";
    GrxCloseAllGrids();
  }

  // Opens the bytes as a grid file and uses whatever opens; returns whether it opened.
  bool Try(const Bytes& bytes, const std::string& what) {
    Overwrite(path_, bytes);
    ++tried_;
    platform::SetLastError(0);
    OpenGrid* grid = GrxOpenGrid(path_.c_str());
    bool opened = grid != nullptr;
    if (!opened) {
      uint32_t value = platform::GetLastError();
      if (value != fixture::Framed(GRX_STATUS_NUMBER(value)) ||
          kRefusals.count(GRX_STATUS_NUMBER(value)) == 0)
        ADD_FAILURE() << what << ": refused with 0x" << std::hex << value;
    } else {
      ++opened_;
      UseGrid(grid, what);
      EXPECT_EQ(1, GrxCloseGrid(grid, 0)) << what;
    }
    if (platform::OpenHandleCount() != handles_ || platform::LiveAllocationCount() != blocks_) {
      ADD_FAILURE() << what << ": " << platform::OpenHandleCount() - handles_ << " handles and "
                    << platform::LiveAllocationCount() - blocks_ << " blocks leaked";
      handles_ = platform::OpenHandleCount();
      blocks_ = platform::LiveAllocationCount();
    }
    return opened;
  }

  // Every row into a buffer that ends where an inaccessible page begins, the description,
  // and for a continuous grid the default ramp. The rows are read through a handle held in
  // the grid, as the host's open entry point keeps one.
  void UseGrid(OpenGrid* grid, const std::string& what) {
    grid->file = platform::OpenFile(grid->path, platform::kAccessRead,
                                    platform::kShareRead | platform::kShareWrite,
                                    platform::Disposition::kOpenExisting);
    ASSERT_TRUE(platform::IsOpen(grid->file));
    const size_t element = grid->kind == GRX_KIND_CONTINUOUS ? 4 : 2;
    const size_t rowBytes = size_t{grid->columns} * element;
    void* row = platform::AllocFaultingBuffer(rowBytes);
    ASSERT_NE(nullptr, row);
    for (uint16_t r = 0; r < grid->rows; ++r) {
      int32_t read = 0;
      uint32_t code = 0;
      bool returned = platform::Guarded(
          [&] { read = GrxReadCells(grid, row, r, 0, grid->columns, 1, grid->columns); },
          [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
      if (!returned) {
        ADD_FAILURE() << what << ": reading row " << r << " raised 0x" << std::hex << code;
        break;
      }
      if (read != 1) {
        ADD_FAILURE() << what << ": row " << r << " of an opened grid does not read, 0x" << std::hex
                      << platform::GetLastError();
        break;
      }
    }
    platform::FreeFaultingBuffer(row, rowBytes);

    GridDescription description;
    ASSERT_EQ(1, GrxGetGridInfo(grid, &description)) << what;
    const size_t coordSysWidth = sizeof description.coordSys;
    const size_t labelWidth = sizeof description.valueLabel;
    EXPECT_LT(strnlen(description.coordSys, coordSysWidth), coordSysWidth) << what;
    EXPECT_LT(strnlen(description.valueLabel, labelWidth), labelWidth) << what;
    EXPECT_LE(+description.inflectionCount, 64) << what;

    // The host builds the ramp only for a grid without a colour table; any continuous grid
    // must stand it.
    if (grid->kind == GRX_KIND_CONTINUOUS) {
      grid->continuous->inflectionCount = 0;
      GrxBuildDefaultRamp(grid, grid->file);
      EXPECT_LE(+grid->continuous->inflectionCount, 5) << what;
    }
  }

  // Replaces each header byte by 0x00, by 0xFF and by each of its eight bit-flips; stops at
  // the first file that shows a fault.
  void MutateEveryByte(const Bytes& header, const Bytes& rest, const char* kind) {
    for (size_t at = 0; at < header.size(); ++at) {
      std::set<uint8_t> values = {0x00, 0xFF};
      for (int bit = 0; bit < 8; ++bit) values.insert(uint8_t(header[at] ^ (1u << bit)));
      values.erase(header[at]);
      for (uint8_t value : values) {
        Bytes mutated = header;
        mutated[at] = value;
        Try(File(mutated, rest), std::string(kind) + " header byte " + std::to_string(at) + " = " +
                                     std::to_string(value));
        if (HasFailure()) return;
      }
    }
  }

  fixture::TempDir dir_;
  std::string path_;
  platform::MessageBoxHook previousHook_ = nullptr;
  int handles_ = 0;
  int blocks_ = 0;
  uint64_t tried_ = 0;
  uint64_t opened_ = 0;
};

TEST_F(HostileFiles, EveryHeaderByteReplacedAndFlipped) {
  const Bytes continuousRest = Concat(ContinuousCells(), kTrailer);
  const Bytes classifiedRest = Concat(Concat(ClassifiedCells(), ClassTable()), kTrailer);
  const Bytes continuous = ContinuousBase().bytes;
  const Bytes classified = fixture::ClassifiedHeader(kColumns, kRows).HeaderLabel("hostile").bytes;
  ASSERT_TRUE(Try(File(continuous, continuousRest), "valid continuous file"));
  ASSERT_TRUE(Try(File(classified, classifiedRest), "valid classified file"));

  MutateEveryByte(continuous, continuousRest, "continuous");
  MutateEveryByte(classified, classifiedRest, "classified");
  std::cout << "hostile headers: " << tried_ << " files, " << opened_ << " opened\n";
  RecordProperty("files", std::to_string(tried_));
}

// One named change to a valid header, with the cells (and class table) it keeps.
struct Edit {
  std::string name;
  std::function<void(Header&)> change;
};

TEST_F(HostileFiles, BoundaryValuesOfEveryField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  const float infF = std::numeric_limits<float>::infinity();
  const float below2 = std::nextafter(2.0f, 0.0f);
  const float above2 = std::nextafter(2.0f, 4.0f);

  std::vector<Edit> edits;
  for (uint16_t size : {0, 1, 2, 65535}) {
    edits.push_back({"columns " + std::to_string(size), [=](Header& h) { h.Size(size, kRows); }});
    edits.push_back({"rows " + std::to_string(size), [=](Header& h) { h.Size(kColumns, size); }});
    edits.push_back({"both sizes " + std::to_string(size), [=](Header& h) { h.Size(size, size); }});
  }
  const double specials[] = {nan, inf, -inf, 0.0, -0.0, 1e308, -1e308, 5e-324};
  for (int field = 0; field < 4; ++field) {
    for (double value : specials) {
      edits.push_back({"extent " + std::to_string(field) + " = " + std::to_string(value),
                       [=](Header& h) { fixture::Put(h.bytes, 13 + 8 * size_t(field), value); }});
    }
  }
  edits.push_back({"equal x extents", [](Header& h) { h.Extents(1, 1, 0, kRows - 1); }});
  edits.push_back({"equal y extents", [](Header& h) { h.Extents(0, kColumns - 1, 1, 1); }});
  edits.push_back({"all extents equal", [](Header& h) { h.Extents(0, 0, 0, 0); }});
  edits.push_back({"reversed extents", [](Header& h) { h.Extents(2, 0, 1, 0); }});
  edits.push_back({"huge spacing", [](Header& h) { h.Extents(-1e308, 1e308, -5e307, 5e307); }});
  for (float version : {below2, above2, nanF, infF, -infF, -2.0f, 0.0f, -0.0f})
    edits.push_back({"version " + std::to_string(version), [=](Header& h) { h.Version(version); }});
  for (float z : {nanF, infF, -infF, 3.4028235e38f, -3.4028235e38f, GRX_NULL_VALUE}) {
    edits.push_back({"checked z min " + std::to_string(z), [=](Header& h) { h.CheckedZ(z, 100); }});
    edits.push_back({"checked z max " + std::to_string(z), [=](Header& h) { h.CheckedZ(0, z); }});
    edits.push_back({"decoding z min " + std::to_string(z), [=](Header& h) { h.Z(z, 100); }});
    edits.push_back({"decoding z max " + std::to_string(z), [=](Header& h) { h.Z(0, z); }});
  }
  for (uint16_t count : {0, 63, 64, 65, 65535})
    edits.push_back(
        {"inflection count " + std::to_string(count), [=](Header& h) { h.Inflections(count); }});
  edits.push_back({"texts without a zero byte", [](Header& h) {
                     std::memset(h.bytes.data() + 61, 'A', 32);
                     std::memset(h.bytes.data() + 93, 'B', 32);
                     std::memset(h.bytes.data() + 256, 'C', 256);
                   }});
  edits.push_back({"unit name longer than its buffer", [](Header& h) {
                     h.CoordSys("coordsys nonearth units \"" + std::string(200, 'u') + "\"");
                   }});
  edits.push_back({"quote at the end of the text", [](Header& h) {
                     std::memset(h.bytes.data() + 256, ' ', 255);
                     h.bytes[510] = '"';
                     h.bytes[511] = 0;
                   }});
  for (uint8_t flags : {0x20, 0xFF})
    edits.push_back(
        {"header flags " + std::to_string(flags), [=](Header& h) { h.HeaderFlags(flags); }});

  for (const Edit& edit : edits) {
    for (bool continuous : {true, false}) {
      Header h = continuous ? ContinuousBase() : fixture::ClassifiedHeader(kColumns, kRows);
      edit.change(h);
      const std::string what =
          std::string(continuous ? "continuous, " : "classified, ") + edit.name;
      Try(continuous ? ContinuousFile(h) : ClassifiedFile(h), what);
      // Grids of unusual sizes again with extents that fit them and every cell present, so
      // that they open and are read.
      uint16_t columns = fixture::Get<uint16_t>(h.bytes, 9);
      uint16_t rows = fixture::Get<uint16_t>(h.bytes, 11);
      uint64_t cells = uint64_t{columns} * rows;
      if (cells > kCells && cells <= 65535u * 3) {
        h.Extents(0, columns - 1.0, 0, rows - 1.0);
        Bytes rest(cells * 3, 0);  // room for the plane byte as well
        if (!continuous) rest = Concat(Bytes(cells * 2, 0), fixture::ClassTableBytes({}, false));
        Try(File(h.bytes, rest), what + ", extents that fit, cells present");
      }
    }
  }
}

TEST_F(HostileFiles, EveryDataTypeForBothKinds) {
  for (int type = 0; type < 256; ++type) {
    // Room for cells of any width, then a class table where the 1- and 2-byte types put it.
    Header c = ContinuousBase().DataType(uint8_t(type));
    Try(File(c.bytes, Bytes(kCells * 4 + 4, 0x11)),
        "continuous, data type " + std::to_string(type));
    Header k = fixture::ClassifiedHeader(kColumns, kRows, uint8_t(type));
    int width = fixture::BytesPerCell(uint8_t(type));
    Bytes cells(kCells * width, 0);
    for (size_t i = 0; i < kCells; ++i) cells[i * width] = uint8_t(i % 2 == 0 ? 3 : 12);
    Bytes table = fixture::ClassTableBytes(kClasses, (type & 0x10) != 0);
    Try(File(k.bytes, Concat(Concat(cells, table), kTrailer)),
        "classified, data type " + std::to_string(type));
  }
}

TEST_F(HostileFiles, ClassTablesCutShortOrBreakingTheRules) {
  const Bytes header = fixture::ClassifiedHeader(kColumns, kRows).bytes;
  const Bytes valueHeader = fixture::ClassifiedHeader(kColumns, kRows, 16).bytes;
  const Bytes cells = ClassifiedCells();
  struct Table {
    std::string name;
    const Bytes* header;
    Bytes bytes;
  };
  std::vector<Table> tables = {
      {"labels", &header, ClassTable()},
      {"values", &valueHeader, fixture::ClassTableBytes(kClasses, true)},
      {"no classes", &header, fixture::ClassTableBytes({}, false)},
  };
  // Counts that promise more records than follow.
  for (uint16_t count : {uint16_t(4), uint16_t(65535)}) {
    for (Table base : {tables[0], tables[1]}) {
      fixture::Put(base.bytes, 0, count);
      base.name += ", count " + std::to_string(count);
      tables.push_back(base);
    }
  }
  // Records that break the rules.
  auto labels = [&](std::vector<fixture::ClassRecord> records) {
    return fixture::ClassTableBytes(records, false);
  };
  tables.push_back({"code 0", &header, labels({{0, "z"}, {3, "a"}})});
  tables.push_back({"code 65535", &header, labels({{3, "a"}, {65535, "z"}})});
  tables.push_back({"repeated code", &header, labels({{3, "a"}, {3, "b"}, {7, "c"}})});
  tables.push_back({"descending codes", &header, labels({{12, "a"}, {7, "b"}, {3, "c"}})});
  tables.push_back({"largest code not last", &header, labels({{3, "a"}, {65534, "b"}, {7, "c"}})});
  tables.push_back({"largest code 65534", &header, labels({{2, "a"}, {65534, "b"}})});
  Bytes longLabel = labels({{3, "a"}});
  fixture::Put<uint16_t>(longLabel, 2 + 2 + 5, 65535);
  tables.push_back({"label of 65535 bytes", &header, longLabel});

  for (const Table& t : tables) {
    // The whole table with its trailer, then the file cut at every length of the table.
    Bytes whole = File(*t.header, Concat(Concat(cells, t.bytes), kTrailer));
    Try(whole, t.name + ", whole");
    for (size_t length = 0; length <= t.bytes.size(); ++length) {
      Bytes cut(t.bytes.begin(), t.bytes.begin() + length);
      Try(File(*t.header, Concat(cells, cut)), t.name + ", cut at " + std::to_string(length));
    }
  }
}

}  // namespace
