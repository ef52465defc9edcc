// Hostile grid files: valid headers with every byte replaced and flipped in turn, boundary
// values of every field, every data type, class tables cut short or breaking the rules. Each
// case says what its open must give: a grid whose every cell reads into a buffer of exactly
// one row, that describes and ramps without fault, or a refusal with a given status (a few
// arithmetic fields, where either may follow, name the statuses they allow); and nothing may
// leak.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// What an open must give: a grid (opens), or a refusal with one of `statuses`; both when
// the case allows either.
struct Outcome {
  bool opens;
  std::set<uint32_t> statuses;
};
Outcome Opens() { return {true, {}}; }
Outcome Refused(std::set<uint32_t> statuses) { return {false, std::move(statuses)}; }
Outcome OpensOrRefused(std::set<uint32_t> statuses) { return {true, std::move(statuses)}; }

std::string Describe(const Outcome& o) {
  std::string text = o.opens ? "opens" : "";
  for (uint32_t status : o.statuses)
    text += (text.empty() ? "refused with " : " or ") + std::to_string(status);
  return text;
}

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

  // Opens the bytes as a grid file, checks the outcome and uses whatever opens; returns
  // whether it opened.
  bool Try(const Bytes& bytes, const std::string& what, const Outcome& expected) {
    Overwrite(path_, bytes);
    platform::SetLastError(0);
    OpenGrid* grid = GrxOpenGrid(path_.c_str());
    bool opened = grid != nullptr;
    if (!opened) {
      uint32_t value = platform::GetLastError();
      if (value != fixture::Framed(GRX_STATUS_NUMBER(value)) ||
          expected.statuses.count(GRX_STATUS_NUMBER(value)) == 0)
        ADD_FAILURE() << what << ": refused with 0x" << std::hex << value << std::dec
                      << ", expected: " << Describe(expected);
    } else {
      if (!expected.opens) ADD_FAILURE() << what << ": opened, expected: " << Describe(expected);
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
    ASSERT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)));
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
  void MutateEveryByte(const Bytes& header, const Bytes& rest, bool continuous) {
    for (size_t at = 0; at < header.size(); ++at) {
      std::set<uint8_t> values = {0x00, 0xFF};
      for (int bit = 0; bit < 8; ++bit) values.insert(uint8_t(header[at] ^ (1u << bit)));
      values.erase(header[at]);
      for (uint8_t value : values) {
        Bytes mutated = header;
        mutated[at] = value;
        Try(File(mutated, rest),
            std::string(continuous ? "continuous" : "classified") + " header byte " +
                std::to_string(at) + " = " + std::to_string(value),
            OfOneByte(mutated, at, continuous));
        if (HasFailure()) return;
      }
    }
  }

  // What the valid 3 x 2 files of this test give with header byte `at` changed (to what
  // `header` holds now): the field that byte belongs to decides.
  static Outcome OfOneByte(const Bytes& header, size_t at, bool continuous) {
    const std::set<uint32_t> notGrid = {GRX_ERR_NOT_GRID};
    if (at < 5) return Refused(notGrid);  // the magic and the kind character
    if (at < 9) {
      const float version = fixture::Get<float>(header, 5);
      return Refused({version > 2.0f ? GRX_ERR_VERSION_NEW : GRX_ERR_VERSION_OLD});
    }
    // Other sizes: fewer than 2, cells the file lacks, or spacings that no longer agree.
    if (at < 13) return Refused({GRX_ERR_NOT_GRID, GRX_ERR_NO_MEMORY, GRX_ERR_CELL_SIZE});
    // Extents: unordered, or spacings that differ (a change in the last bits keeps them).
    if (at < 45) return OpensOrRefused({GRX_ERR_NOT_GRID, GRX_ERR_CELL_SIZE});
    // The checked z range of a continuous grid must be ordered; a classified one ignores it.
    if (at < 53) return continuous ? OpensOrRefused(notGrid) : Opens();
    if (at == 513 && continuous && (header[at] & 0x20) != 0)
      return Refused({GRX_ERR_NO_MEMORY});  // an extra byte per cell that the file lacks
    if (at == 516 || at == 517)
      return fixture::Get<uint16_t>(header, 516) > 64 ? Refused(notGrid) : Opens();
    if (at == 1023) {
      const uint8_t type = header[at];
      if (continuous)  // 4-byte cells the file lacks, or a type a continuous grid cannot have
        return type == 1 ? Refused({GRX_ERR_NO_MEMORY}) : Refused(notGrid);
      // 1-byte cells or 8-byte class values: the class table is read where it is not.
      if (type == 2 || type == 16 || type == 18) return OpensOrRefused({GRX_ERR_READ});
      return Refused(notGrid);
    }
    // The decoding range, texts, carried bytes and words, the colour table: not checked.
    return Opens();
  }

  fixture::TempDir dir_;
  std::string path_;
  platform::MessageBoxHook previousHook_ = nullptr;
  int handles_ = 0;
  int blocks_ = 0;
};

TEST_F(HostileFiles, EveryHeaderByteReplacedAndFlipped) {
  const Bytes continuousRest = Concat(ContinuousCells(), kTrailer);
  const Bytes classifiedRest = Concat(Concat(ClassifiedCells(), ClassTable()), kTrailer);
  const Bytes continuous = ContinuousBase().bytes;
  const Bytes classified = fixture::ClassifiedHeader(kColumns, kRows).HeaderLabel("hostile").bytes;
  ASSERT_TRUE(Try(File(continuous, continuousRest), "valid continuous file", Opens()));
  ASSERT_TRUE(Try(File(classified, classifiedRest), "valid classified file", Opens()));

  MutateEveryByte(continuous, continuousRest, true);
  MutateEveryByte(classified, classifiedRest, false);
}

// What the open must give a header whose magic and kind are valid, over a file of
// `fileSize` bytes whose class table (classified) is in place: the open's checks of the
// header's numbers, in the order it makes them.
Outcome OfHeader(const Bytes& h, bool continuous, uint64_t fileSize) {
  const std::set<uint32_t> notGrid = {GRX_ERR_NOT_GRID};
  const float version = fixture::Get<float>(h, 5);
  if (!(version >= 2.0f)) return Refused({GRX_ERR_VERSION_OLD});
  if (version > 2.0f) return Refused({GRX_ERR_VERSION_NEW});
  const uint64_t columns = fixture::Get<uint16_t>(h, 9), rows = fixture::Get<uint16_t>(h, 11);
  const uint8_t type = h[1023];
  const uint64_t width = type == 0 || type == 16 ? 2 : type == 1 ? 4 : 1;
  if (columns * rows * width + 1024 >= 0xFFFFFFFFu) return Refused({GRX_ERR_TOO_LARGE});
  const bool typeAllowed =
      continuous ? type == 0 || type == 1 : type == 0 || type == 2 || type == 16 || type == 18;
  if (!typeAllowed || fixture::Get<uint16_t>(h, 516) > 64) return Refused(notGrid);
  if (columns < 2 || rows < 2) return Refused(notGrid);
  if (continuous && !(fixture::Get<float>(h, 49) >= fixture::Get<float>(h, 45)))
    return Refused(notGrid);
  const double xMin = fixture::Get<double>(h, 13), xMax = fixture::Get<double>(h, 21);
  const double yMin = fixture::Get<double>(h, 29), yMax = fixture::Get<double>(h, 37);
  if (!(xMax > xMin) || !(yMax > yMin)) return Refused(notGrid);
  const double a = (xMax - xMin) * double(rows - 1), b = (yMax - yMin) * double(columns - 1);
  if (!(a == b || std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)) < 1e-10))
    return Refused({GRX_ERR_CELL_SIZE});
  const uint64_t extra = continuous && (h[513] & 0x20) != 0 ? 1 : 0;
  if (fileSize < 1024 + columns * rows * (width + extra)) return Refused({GRX_ERR_NO_MEMORY});
  return Opens();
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
      const Bytes file = continuous ? ContinuousFile(h) : ClassifiedFile(h);
      const uint64_t columnsNow = fixture::Get<uint16_t>(h.bytes, 9);
      const uint64_t rowsNow = fixture::Get<uint16_t>(h.bytes, 11);
      // A classified grid of other sizes looks for its class table elsewhere.
      const bool tableMoved = !continuous && (columnsNow != kColumns || rowsNow != kRows);
      Outcome expected = OfHeader(h.bytes, continuous, file.size());
      if (tableMoved && expected.opens) expected = OpensOrRefused({GRX_ERR_READ});
      Try(file, what, expected);
      // Grids of unusual sizes again with extents that fit them and every cell present, so
      // that they open and are read.
      uint16_t columns = fixture::Get<uint16_t>(h.bytes, 9);
      uint16_t rows = fixture::Get<uint16_t>(h.bytes, 11);
      uint64_t cells = uint64_t{columns} * rows;
      if (cells > kCells && cells <= 65535u * 3) {
        h.Extents(0, columns - 1.0, 0, rows - 1.0);
        Bytes rest(cells * 3, 0);  // room for the plane byte as well
        if (!continuous) rest = Concat(Bytes(cells * 2, 0), fixture::ClassTableBytes({}, false));
        const Bytes fitted = File(h.bytes, rest);
        Try(fitted, what + ", extents that fit, cells present",
            OfHeader(h.bytes, continuous, fitted.size()));
      }
    }
  }
}

TEST_F(HostileFiles, EveryDataTypeForBothKinds) {
  for (int type = 0; type < 256; ++type) {
    // Room for cells of any width, then a class table where the 1- and 2-byte types put it.
    Header c = ContinuousBase().DataType(uint8_t(type));
    Try(File(c.bytes, Bytes(kCells * 4 + 4, 0x11)), "continuous, data type " + std::to_string(type),
        type == 0 || type == 1 ? Opens() : Refused({GRX_ERR_NOT_GRID}));
    Header k = fixture::ClassifiedHeader(kColumns, kRows, uint8_t(type));
    int width = fixture::BytesPerCell(uint8_t(type));
    Bytes cells(kCells * width, 0);
    for (size_t i = 0; i < kCells; ++i) cells[i * width] = uint8_t(i % 2 == 0 ? 3 : 12);
    Bytes table = fixture::ClassTableBytes(kClasses, (type & 0x10) != 0);
    const bool allowed = type == 0 || type == 2 || type == 16 || type == 18;
    Try(File(k.bytes, Concat(Concat(cells, table), kTrailer)),
        "classified, data type " + std::to_string(type),
        allowed ? Opens() : Refused({GRX_ERR_NOT_GRID}));
  }
}

TEST_F(HostileFiles, ClassTablesCutShortOrBreakingTheRules) {
  const Bytes header = fixture::ClassifiedHeader(kColumns, kRows).bytes;
  const Bytes valueHeader = fixture::ClassifiedHeader(kColumns, kRows, 16).bytes;
  const Bytes cells = ClassifiedCells();
  // Each table and what its whole file gives; cut short, its file gives a read failure
  // unless the part before the cut already breaks a rule.
  struct Table {
    std::string name;
    const Bytes* header;
    Bytes bytes;
    Outcome whole;
    bool readsTheTrailer = false;  // without the trailer behind it, its records run out
  };
  const Outcome notGrid = Refused({GRX_ERR_NOT_GRID});
  std::vector<Table> tables = {
      {"labels", &header, ClassTable(), Opens()},
      {"values", &valueHeader, fixture::ClassTableBytes(kClasses, true), Opens()},
      {"no classes", &header, fixture::ClassTableBytes({}, false), Opens()},
  };
  // Counts that promise more records than follow: in the whole file the trailer's zeros
  // read as a record of code 0; cut short, the records run out.
  for (uint16_t count : {uint16_t(4), uint16_t(65535)}) {
    for (Table base : {tables[0], tables[1]}) {
      fixture::Put(base.bytes, 0, count);
      base.name += ", count " + std::to_string(count);
      base.whole = notGrid;
      base.readsTheTrailer = true;
      tables.push_back(base);
    }
  }
  // Records that break the rules: codes run from 1 to 65534, each once, the last the largest.
  auto labels = [&](std::vector<fixture::ClassRecord> records) {
    return fixture::ClassTableBytes(records, false);
  };
  tables.push_back({"code 0", &header, labels({{0, "z"}, {3, "a"}}), notGrid});
  tables.push_back({"code 65535", &header, labels({{3, "a"}, {65535, "z"}}), notGrid});
  tables.push_back({"repeated code", &header, labels({{3, "a"}, {3, "b"}, {7, "c"}}), notGrid});
  tables.push_back({"descending codes", &header, labels({{12, "a"}, {7, "b"}, {3, "c"}}), notGrid});
  tables.push_back(
      {"largest code not last", &header, labels({{3, "a"}, {65534, "b"}, {7, "c"}}), notGrid});
  tables.push_back({"largest code 65534", &header, labels({{2, "a"}, {65534, "b"}}), Opens()});
  Bytes longLabel = labels({{3, "a"}});
  fixture::Put<uint16_t>(longLabel, 2 + 2 + 5, 65535);
  tables.push_back({"label of 65535 bytes", &header, longLabel, Refused({GRX_ERR_READ})});

  for (const Table& t : tables) {
    // The whole table with its trailer, then the file cut at every length of the table.
    Bytes whole = File(*t.header, Concat(Concat(cells, t.bytes), kTrailer));
    Try(whole, t.name + ", whole", t.whole);
    Outcome cut = Refused({GRX_ERR_READ});
    cut.statuses.insert(t.whole.statuses.begin(), t.whole.statuses.end());
    for (size_t length = 0; length <= t.bytes.size(); ++length) {
      Bytes part(t.bytes.begin(), t.bytes.begin() + length);
      Try(File(*t.header, Concat(cells, part)), t.name + ", cut at " + std::to_string(length),
          length < t.bytes.size() ? cut
          : t.readsTheTrailer     ? Refused({GRX_ERR_READ})
                                  : t.whole);
    }
  }
}

}  // namespace
