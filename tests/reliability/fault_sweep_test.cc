// The fault sweep: every operation that reaches the platform layer is run again and again
// with call N of the layer failing (any kind of call), N = 1, 2, ... until a run injects no
// fault; once with the fault transient (only call N fails) and once persistent (call N and
// every later call fail). Every run must end in success or in the failure the operation
// reports for the step that failed, release every handle and block, and leave the files in
// the state that failure promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "handler/entry_points.h"
#include "host_grid.h"
#include "status_values.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

namespace {

using fixture::Bytes;
using platform::Call;
using reliability::HostGrid;

// An operation's outcome: kOk for success, otherwise the status value it left in the
// last-error value, or kQuiet for a failure reported by the result alone.
constexpr uint32_t kOk = 0;
constexpr uint32_t kQuiet = 1;

using fixture::Direct;
using fixture::Framed;

// For each kind of call, the outcomes an operation may end with when a call of that kind is
// the first to fail. A kind that is missing is a call the operation must not make.
using Allowed = std::map<Call, std::vector<uint32_t>>;

// The status the open reports for the first failing call of a kind.
const Allowed kOpenOutcomes = {
    {Call::kOpen, {Framed(GRX_ERR_OPEN_FILE)}},  {Call::kRead, {Framed(GRX_ERR_READ)}},
    {Call::kSeek, {Framed(GRX_ERR_READ)}},       {Call::kSize, {Framed(GRX_ERR_READ)}},
    {Call::kAlloc, {Framed(GRX_ERR_NO_MEMORY)}}, {Call::kClose, {kOk}},
};

// ---------------------------------------------------------------------------------------
// Files and their states.

// A continuous 3 x 2 grid of 2-byte codes with a null cell and no colour table.
Bytes Continuous2() {
  fixture::Header h = fixture::ContinuousHeader(3, 2).HeaderLabel("sweep").ValueLabel("m");
  return fixture::GridBytes(h, fixture::Codes16({1, 1000, 0, 20000, 40000, 65535}));
}

// A continuous 3 x 2 grid of 4-byte codes with a colour table of two points.
Bytes Continuous4() {
  fixture::Header h = fixture::ContinuousHeader(3, 2, 1).Inflections(2);
  h.Inflection(0, 0, 0, 0, 255).Inflection(1, 100, 255, 0, 0);
  return fixture::GridBytes(h, fixture::Codes32({1, 7, 0, 100000, 4000000000u, 4294967295u}));
}

// A classified 3 x 2 grid with text labels; stale bytes follow its class table.
Bytes ClassifiedLabels() {
  Bytes table = fixture::ClassTableBytes({{3, "ab"}, {7, ""}, {12, "xyz"}}, false);
  for (uint8_t b : {0, 0, 0, 0, 0xEE, 0xEE, 0xEE}) table.push_back(b);
  return fixture::GridBytes(fixture::ClassifiedHeader(3, 2), fixture::Codes16({3, 7, 0, 12, 3, 5}),
                            table);
}

// A classified 3 x 2 grid of 1-byte codes whose classes carry 8-byte values.
Bytes ClassifiedValues() {
  fixture::ClassRecord a{2, ""}, b{9, ""};
  for (int i = 0; i < 8; ++i) a.value[i] = uint8_t(i + 1), b.value[i] = uint8_t(0x80 + i);
  Bytes table = fixture::ClassTableBytes({a, b}, true);
  return fixture::GridBytes(fixture::ClassifiedHeader(3, 2, 18),
                            fixture::Codes8({2, 9, 0, 9, 2, 4}), table);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The file holds the complete image up to some point and the original bytes behind it: what
// a writer that failed part-way leaves when nothing is rolled back.
bool WrittenSoFar(const Bytes& file, const Bytes& original, const Bytes& complete) {
  for (size_t cut = 0; cut <= complete.size(); ++cut) {
    if (file.size() != std::max(original.size(), cut)) continue;
    bool match = true;
    for (size_t i = 0; match && i < file.size(); ++i)
      match = file[i] == (i < cut ? complete[i] : original[i]);
    if (match) return true;
  }
  return false;
}

// Bytes [from, to) of a file, or empty when the file is shorter.
Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  if (bytes.size() < to) return {};
  return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Every cell of an open grid as the cell reader returns it (floats or class order numbers).
Bytes ReadAllCells(OpenGrid* grid) {
  size_t element = grid->kind == GRX_KIND_CONTINUOUS ? 4 : 2;
  Bytes cells(size_t{grid->columns} * grid->rows * element, 0xEE);
  EXPECT_EQ(1, GrxReadCells(grid, cells.data(), 0, 0, grid->columns, grid->rows, grid->columns));
  return cells;
}

OpenGrid* OpenOrFail(const std::string& path) {
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  EXPECT_NE(nullptr, grid) << path;
  return grid;
}

// ---------------------------------------------------------------------------------------
// One run of an operation: prepared and released with no fault armed, acted under it.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual void Prepare() = 0;
  virtual uint32_t Act() = 0;
  // Checks files and records against what the outcome promises. `kind` is the kind of the
  // first failed call (kAny when none failed), `nth` the call the fault was armed for.
  virtual void Check(uint32_t outcome, Call kind, uint32_t nth) = 0;
  virtual void Release() = 0;

 protected:
  fixture::TempDir dir_;
};

// GrxOpenGrid: the file is never changed; a grid that opens is whole.
class OpenRun : public Scenario {
 public:
  OpenRun(Bytes bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}
  void Prepare() override {
    path_ = dir_.Write(name_, bytes_);
    OpenGrid* probe = OpenOrFail(path_);
    if (probe == nullptr) return;
    cells_ = ReadAllCells(probe);
    GrxCloseGrid(probe, 0);
  }
  uint32_t Act() override {
    grid_ = GrxOpenGrid(path_.c_str());
    return grid_ != nullptr ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    EXPECT_EQ(bytes_, fixture::ReadWholeFile(path_));
    if (outcome != kOk) {
      EXPECT_EQ(nullptr, grx::RegistryHead());
      return;
    }
    ASSERT_EQ(grid_, GrxFindGrid(grid_));
    EXPECT_EQ(cells_, ReadAllCells(grid_));
  }
  void Release() override {
    if (grid_ != nullptr) GrxCloseGrid(grid_, 0);
  }

 private:
  Bytes bytes_;
  std::string name_;
  std::string path_;
  Bytes cells_;
  OpenGrid* grid_ = nullptr;
};

// GrxReadCells of the whole grid, through its own handle or one it opens for the call.
class ReadCellsRun : public Scenario {
 public:
  ReadCellsRun(Bytes bytes, std::string name, bool withHandle)
      : bytes_(std::move(bytes)), name_(std::move(name)), withHandle_(withHandle) {}
  void Prepare() override {
    path_ = dir_.Write(name_, bytes_);
    grid_ = OpenOrFail(path_);
    if (grid_ == nullptr) return;
    expected_ = ReadAllCells(grid_);
    if (withHandle_) {
      handle_ = platform::OpenFile(path_.c_str(), platform::kAccessRead,
                                   platform::kShareRead | platform::kShareWrite,
                                   platform::Disposition::kOpenExisting);
      ASSERT_TRUE(platform::IsOpen(handle_));
      grid_->file = handle_;
    }
  }
  uint32_t Act() override {
    buffer_.assign(expected_.size(), 0xEE);
    int32_t r =
        GrxReadCells(grid_, buffer_.data(), 0, 0, grid_->columns, grid_->rows, grid_->columns);
    return r == 1 ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    EXPECT_EQ(bytes_, fixture::ReadWholeFile(path_));
    if (outcome == kOk) {
      EXPECT_EQ(expected_, buffer_);
    }
    if (outcome == Framed(GRX_ERR_OPEN_FILE)) {
      EXPECT_EQ(Bytes(expected_.size(), 0xEE), buffer_);
    }
    if (withHandle_) {
      EXPECT_EQ(handle_, +grid_->file) << "the grid's own handle stays open";
    } else {
      EXPECT_EQ(platform::kInvalidHandle, +grid_->file) << "the call's handle is closed again";
      EXPECT_EQ(0u, grid_->state & GRX_STATE_WRITING);
    }
  }
  void Release() override { GrxCloseGrid(grid_, 0); }

 private:
  Bytes bytes_;
  std::string name_;
  bool withHandle_;
  std::string path_;
  OpenGrid* grid_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  Bytes expected_;
  Bytes buffer_;
};

// GrxGetGridInfo: reaches no platform call at all.
class DescribeRun : public Scenario {
 public:
  void Prepare() override {
    path_ = dir_.Write("d.grd", Continuous4());
    grid_ = OpenOrFail(path_);
  }
  uint32_t Act() override {
    return GrxGetGridInfo(grid_, &description_) == 1 ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    if (outcome != kOk) return;
    EXPECT_EQ(3, +description_.columns);
    EXPECT_EQ(2, +description_.inflectionCount);
  }
  void Release() override { GrxCloseGrid(grid_, 0); }

 private:
  std::string path_;
  OpenGrid* grid_ = nullptr;
  GridDescription description_{};
};

// GrxBuildDefaultRamp: a failure leaves the ContinuousInfo as it was; the file is only read.
class RampRun : public Scenario {
 public:
  void Prepare() override {
    bytes_ = Continuous2();
    path_ = dir_.Write("r.grd", bytes_);
    // The ramp a fault-free run gives, on a grid of its own.
    OpenGrid* probe = OpenOrFail(path_);
    if (probe == nullptr) return;
    platform::Handle h = OpenForReading();
    EXPECT_EQ(1, GrxBuildDefaultRamp(probe, h));
    expected_ = *probe->continuous;
    platform::CloseFile(h);
    GrxCloseGrid(probe, 0);
    EXPECT_EQ(5, +expected_.inflectionCount);

    grid_ = OpenOrFail(path_);
    if (grid_ == nullptr) return;
    handle_ = OpenForReading();
    before_ = *grid_->continuous;
  }
  uint32_t Act() override { return GrxBuildDefaultRamp(grid_, handle_) == 1 ? kOk : kQuiet; }
  void Check(uint32_t outcome, Call, uint32_t) override {
    EXPECT_EQ(bytes_, fixture::ReadWholeFile(path_));
    const ContinuousInfo& info = *grid_->continuous;
    const ContinuousInfo& want = outcome == kOk ? expected_ : before_;
    EXPECT_EQ(+want.inflectionCount, +info.inflectionCount);
    EXPECT_EQ(0, std::memcmp(want.inflections, info.inflections, sizeof info.inflections));
  }
  void Release() override {
    platform::CloseFile(handle_);
    GrxCloseGrid(grid_, 0);
  }

 private:
  platform::Handle OpenForReading() {
    platform::Handle h = platform::OpenFile(path_.c_str(), platform::kAccessRead,
                                            platform::kShareRead | platform::kShareWrite,
                                            platform::Disposition::kOpenExisting);
    EXPECT_TRUE(platform::IsOpen(h));
    return h;
  }

  Bytes bytes_;
  std::string path_;
  OpenGrid* grid_ = nullptr;
  platform::Handle handle_ = platform::kInvalidHandle;
  ContinuousInfo expected_{};
  ContinuousInfo before_{};
};

// Changes that a header save or write carries into the file.
void ChangeContinuous(OpenGrid* grid) {
  grid->headerDirty = 1;
  ContinuousInfo* info = grid->continuous;
  info->zMin = -50;
  info->zMax = 250;
  info->valueAttribute = 7;
  info->inflectionCount = 1;
  info->inflections[0] = ColorInflection{12.5f, 1, 2, 3};
}

void ChangeClassified(OpenGrid* grid) {
  grid->headerDirty = 1;
  ClassTable* table = grid->classes;
  for (uint32_t code = 1; code <= table->maxCode; ++code)
    if (ClassEntry* entry = table->entries[code]) entry->attributes[0] = uint8_t(0x40 + code);
  std::memcpy(table->entries[12]->label, "XYZ", 3);
}

// GrxSaveHeader (through the path) or GrxWriteHeader (through the grid's write handle): a
// failure leaves the bytes written so far and nothing else.
class HeaderRun : public Scenario {
 public:
  HeaderRun(Bytes bytes, std::string name, void (*change)(OpenGrid*), bool throughHandle)
      : bytes_(std::move(bytes)),
        name_(std::move(name)),
        change_(change),
        throughHandle_(throughHandle) {}
  void Prepare() override {
    // The complete result, from a fault-free run on a copy.
    std::string copy = dir_.Write("complete-" + name_, bytes_);
    OpenGrid* probe = Setup(copy);
    if (probe == nullptr) return;
    EXPECT_EQ(0u, Write(probe));
    GrxCloseGrid(probe, 0);
    complete_ = fixture::ReadWholeFile(copy);
    ASSERT_NE(bytes_, complete_);

    path_ = dir_.Write(name_, bytes_);
    grid_ = Setup(path_);
  }
  uint32_t Act() override {
    uint32_t value = Write(grid_);
    if (value != 0) {
      EXPECT_EQ(value, platform::GetLastError()) << "returned and stored alike";
    }
    return value;
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    Bytes file = fixture::ReadWholeFile(path_);
    if (outcome == kOk) {
      EXPECT_EQ(complete_, file);
    }
    EXPECT_TRUE(WrittenSoFar(file, bytes_, complete_)) << "bytes beyond those written changed";
    if (throughHandle_) {
      EXPECT_TRUE(platform::IsOpen(platform::StoredHandle(grid_->file)));
      EXPECT_EQ(1, +grid_->headerDirty);
    } else {
      EXPECT_EQ(outcome == kOk ? 0 : 1, +grid_->headerDirty);
    }
  }
  void Release() override { GrxCloseGrid(grid_, 0); }

 private:
  OpenGrid* Setup(const std::string& path) {
    OpenGrid* grid = OpenOrFail(path);
    if (grid == nullptr) return nullptr;
    change_(grid);
    if (throughHandle_) {
      grid->file = platform::OpenFile(path.c_str(), platform::kAccessRead | platform::kAccessWrite,
                                      platform::kShareRead, platform::Disposition::kOpenExisting);
      EXPECT_TRUE(platform::IsOpen(platform::StoredHandle(grid->file)));
      grid->state |= GRX_STATE_WRITING;
    }
    return grid;
  }
  uint32_t Write(OpenGrid* grid) {
    return throughHandle_ ? GrxWriteHeader(grid) : GrxSaveHeader(grid);
  }

  Bytes bytes_;
  std::string name_;
  void (*change_)(OpenGrid*);
  bool throughHandle_;
  std::string path_;
  OpenGrid* grid_ = nullptr;
  Bytes complete_;
};

// GrxWriteRasterTable: the grid file is never touched; a table that cannot be created leaves
// an old one of that name as it was; a failed write leaves the text written so far.
class RasterTableRun : public Scenario {
 public:
  void Prepare() override {
    bytes_ = Continuous2();
    path_ = dir_.Write("t.grd", bytes_);
    grid_ = OpenOrFail(path_);
    if (grid_ == nullptr) return;
    grid_->metadata = metadata_.data();
    std::string probe = dir_.PathOf("complete.tab");
    grid_->tablePath = probe.data();
    EXPECT_EQ(0u, GrxWriteRasterTable(grid_));
    complete_ = fixture::ReadWholeFile(probe);
    table_ = dir_.PathOf("t.tab");
    WriteText(table_, "old table\r\n");
    grid_->tablePath = table_.data();
  }
  uint32_t Act() override {
    uint32_t value = GrxWriteRasterTable(grid_);
    if (value != 0) {
      EXPECT_EQ(value, platform::GetLastError());
    }
    return value;
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    EXPECT_EQ(bytes_, fixture::ReadWholeFile(path_));
    Bytes table = fixture::ReadWholeFile(table_);
    if (outcome == Direct(GRX_ERR_OPEN_FILE)) {
      EXPECT_EQ(Bytes({'o', 'l', 'd', ' ', 't', 'a', 'b', 'l', 'e', '\r', '\n'}), table);
    } else if (outcome == Direct(GRX_ERR_WRITE)) {
      EXPECT_TRUE(WrittenSoFar(table, {}, complete_)) << "not the text written so far";
    } else {
      EXPECT_EQ(complete_, table);
    }
  }
  void Release() override {
    grid_->tablePath = nullptr;
    grid_->metadata = nullptr;
    GrxCloseGrid(grid_, 0);
  }

 private:
  Bytes bytes_;
  std::string path_;
  std::string table_;
  std::string metadata_ = std::string("Source\0sweep\0Empty\0\0\0", 21);
  OpenGrid* grid_ = nullptr;
  Bytes complete_;
};

// Finishing a grid made by the grid-creating code, through its close: the raster table
// first, then quantisation through a mapping, truncation, header and trailer. What remains
// after a failure follows the step that failed: while the raster table is written the grid
// file is untouched, and once it is written it stays.
class CreatedFinishRun : public Scenario {
 public:
  CreatedFinishRun(uint32_t codeWidth, bool withPlane) : codeWidth_(codeWidth), plane_(withPlane) {}
  void Prepare() override {
    std::string copy = dir_.PathOf("complete.grd");
    OpenGrid* probe = Create(copy);
    if (probe == nullptr) return;
    ASSERT_EQ(1, QxCloseCreatedGrid(probe));
    complete_ = fixture::ReadWholeFile(copy);

    path_ = dir_.PathOf("c.grd");
    table_ = dir_.PathOf("c.tab");
    grid_ = Create(path_);
    if (grid_ == nullptr) return;
    original_ = fixture::ReadWholeFile(path_);
    // The table text names the grid's own path, so it comes from this grid.
    char* tablePath = grid_->tablePath;
    std::string tableProbe = dir_.PathOf("complete.tab");
    grid_->tablePath = tableProbe.data();
    uint64_t before = platform::CallCount(Call::kAny);
    EXPECT_EQ(0u, GrxWriteRasterTable(grid_));
    tableCalls_ = platform::CallCount(Call::kAny) - before;
    grid_->tablePath = tablePath;
    completeTable_ = fixture::ReadWholeFile(tableProbe);
  }
  uint32_t Act() override {
    int32_t finished = QxCloseCreatedGrid(grid_);  // releases the grid either way
    return finished == 1 ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t nth) override {
    EXPECT_EQ(nullptr, grx::RegistryHead());
    const size_t cells = 6;
    const size_t codesEnd = 1024 + codeWidth_ * cells + (plane_ ? cells : 0);
    Bytes file = fixture::ReadWholeFile(path_);
    if (nth > tableCalls_) {
      EXPECT_EQ(completeTable_, fixture::ReadWholeFile(table_)) << "the raster table stays";
    } else if (outcome != kOk) {
      EXPECT_EQ(original_, file) << "the grid file is touched only after the raster table";
      EXPECT_TRUE(WrittenSoFar(fixture::ReadWholeFile(table_), {}, completeTable_));
      return;
    }
    switch (outcome) {
      case kOk:
        EXPECT_EQ(complete_, file);
        EXPECT_EQ(completeTable_, fixture::ReadWholeFile(table_));
        break;
      case Framed(GRX_ERR_OPEN_FILE): EXPECT_EQ(original_, file); break;
      case Framed(GRX_ERR_MAP_FILE): {
        // Unchanged, but perhaps grown to the mapping's size with zeros.
        const size_t mapped = 1024 + 5 * cells;
        ASSERT_TRUE(file.size() == original_.size() || file.size() == mapped) << file.size();
        EXPECT_EQ(original_, Slice(file, 0, original_.size()));
        EXPECT_EQ(Bytes(file.size() - original_.size(), 0),
                  Slice(file, original_.size(), file.size()));
        break;
      }
      case Framed(GRX_ERR_WRITE):
        EXPECT_EQ(Slice(complete_, 1024, codesEnd), Slice(file, 1024, codesEnd))
            << "codes in place";
        break;
      default: break;  // an outcome the table of allowed outcomes has already refused
    }
  }
  void Release() override {}

 private:
  OpenGrid* Create(const std::string& path) {
    QxGridSpec spec{};
    spec.columns = 3;
    spec.rows = 2;
    spec.xMin = 0;
    spec.xMax = 20;
    spec.yMin = 100;
    spec.yMax = 110;
    spec.codeWidth = codeWidth_;
    spec.withPlane = plane_ ? 1 : 0;
    spec.valueLabel = "depth";
    spec.metadata = "Made by\0the sweep\0\0";
    OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
    EXPECT_NE(nullptr, grid);
    if (grid == nullptr) return nullptr;
    const float values[6] = {1.5f, 2, GRX_NULL_VALUE, 4, 5.25f, 6};
    EXPECT_EQ(1, QxWriteGridValues(grid, 0, 2, values));
    const uint8_t plane[6] = {9, 8, 7, 6, 5, 4};
    if (plane_) {
      EXPECT_EQ(1, QxWriteGridPlane(grid, 0, 2, plane));
    }
    return grid;
  }

  uint32_t codeWidth_;
  bool plane_;
  uint64_t tableCalls_ = 0;
  std::string path_;
  std::string table_;
  OpenGrid* grid_ = nullptr;
  Bytes original_;
  Bytes complete_;
  Bytes completeTable_;
};

// Finishing a classified grid directly: its cells are never changed, its class table is
// rewritten behind them and the stale bytes after it are cut away.
class ClassifiedFinishRun : public Scenario {
 public:
  void Prepare() override {
    bytes_ = ClassifiedLabels();
    std::string copy = dir_.Write("complete.grc", bytes_);
    std::string probeTable = dir_.PathOf("complete.tab");
    OpenGrid* probe = Setup(copy, probeTable);
    if (probe == nullptr) return;
    EXPECT_EQ(1, GrxFinishGrid(probe));
    Discard(probe);
    complete_ = fixture::ReadWholeFile(copy);
    ASSERT_LT(complete_.size(), bytes_.size());

    path_ = dir_.Write("f.grc", bytes_);
    grid_ = Setup(path_, probeTable);
    if (grid_ == nullptr) return;
    uint64_t before = platform::CallCount(Call::kAny);
    EXPECT_EQ(0u, GrxWriteRasterTable(grid_));
    tableCalls_ = platform::CallCount(Call::kAny) - before;
    completeTable_ = fixture::ReadWholeFile(probeTable);
    table_ = dir_.PathOf("f.tab");
    grid_->tablePath = table_.data();
  }
  uint32_t Act() override { return GrxFinishGrid(grid_) == 1 ? kOk : platform::GetLastError(); }
  void Check(uint32_t outcome, Call, uint32_t nth) override {
    Bytes file = fixture::ReadWholeFile(path_);
    EXPECT_EQ(Slice(bytes_, 0, 1024 + 12), Slice(file, 0, 1024 + 12)) << "cells changed";
    if (outcome == kOk) {
      EXPECT_EQ(complete_, file);
    }
    if (outcome == kOk || nth > tableCalls_) {
      EXPECT_EQ(completeTable_, fixture::ReadWholeFile(table_));
    }
    if (outcome == Framed(GRX_ERR_OPEN_FILE) || (outcome != kOk && nth <= tableCalls_)) {
      EXPECT_EQ(bytes_, file);
    }
  }
  void Release() override { Discard(grid_); }

 private:
  OpenGrid* Setup(const std::string& path, std::string& table) {
    OpenGrid* grid = OpenOrFail(path);
    if (grid == nullptr) return nullptr;
    grid->tablePath = table.data();
    grid->state |= GRX_STATE_UNQUANTISED;  // closing would finish it
    return grid;
  }
  // Releases a grid without finishing it again.
  static void Discard(OpenGrid* grid) {
    grid->state &= ~GRX_STATE_UNQUANTISED;
    grid->tablePath = nullptr;
    GrxCloseGrid(grid, 0);
  }

  Bytes bytes_;
  uint64_t tableCalls_ = 0;
  std::string path_;
  std::string table_;
  OpenGrid* grid_ = nullptr;
  Bytes complete_;
  Bytes completeTable_;
};

// QxCreateGrid: a grid that cannot be made leaves no file behind.
class CreateRun : public Scenario {
 public:
  void Prepare() override { path_ = dir_.PathOf("n.grd"); }
  uint32_t Act() override {
    QxGridSpec spec{};
    spec.columns = 3;
    spec.rows = 2;
    spec.xMax = 2;
    spec.yMax = 1;
    spec.codeWidth = 2;
    spec.withPlane = 1;
    const uint64_t removals = platform::CallCount(Call::kRemove);
    grid_ = QxCreateGrid(path_.c_str(), &spec);
    removals_ = platform::CallCount(Call::kRemove) - removals;
    return grid_ != nullptr ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    if (outcome != kOk) {
      // Only a removal that failed too (a persistent fault fails every later call) may keep it.
      bool removalFailed = removals_ > 0 && platform::InjectedFaultCount() > 1;
      EXPECT_TRUE(!Exists(path_) || removalFailed) << "a grid that failed to be made left its file";
      EXPECT_EQ(nullptr, grx::RegistryHead());
      return;
    }
    EXPECT_EQ(grid_, GrxFindGrid(grid_));
    EXPECT_EQ(1024u + 4 * 6 + 6, std::filesystem::file_size(path_));
  }
  void Release() override {
    if (grid_ != nullptr) {
      EXPECT_EQ(1, QxCloseCreatedGrid(grid_));
    }
  }

 private:
  uint64_t removals_ = 0;

 private:
  std::string path_;
  OpenGrid* grid_ = nullptr;
};

// QxWriteGridValues and QxWriteGridPlane into a grid held unquantised: a failure leaves
// the rows written so far and the rest of the file as it was; the grid stays open and
// unquantised either way.
class WriteRun : public Scenario {
 public:
  explicit WriteRun(bool plane) : plane_(plane) {}
  void Prepare() override {
    path_ = dir_.PathOf("w.grd");
    QxGridSpec spec{};
    spec.columns = 3;
    spec.rows = 2;
    spec.xMax = 2;
    spec.yMax = 1;
    spec.codeWidth = 2;
    spec.withPlane = 1;
    grid_ = QxCreateGrid(path_.c_str(), &spec);
    ASSERT_NE(nullptr, grid_);
    original_ = fixture::ReadWholeFile(path_);
    complete_ = original_;
    const size_t offset = plane_ ? 1024 + 4 * 6 : 1024;
    const uint8_t* bytes = plane_ ? kPlane : reinterpret_cast<const uint8_t*>(kValues);
    std::copy(bytes, bytes + (plane_ ? 6 : 24), complete_.begin() + offset);
  }
  uint32_t Act() override {
    int32_t written =
        plane_ ? QxWriteGridPlane(grid_, 0, 2, kPlane) : QxWriteGridValues(grid_, 0, 2, kValues);
    return written == 1 ? kOk : platform::GetLastError();
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    Bytes file = fixture::ReadWholeFile(path_);
    if (outcome == kOk) {
      EXPECT_EQ(complete_, file);
    } else {
      EXPECT_TRUE(file == original_ || WrittenSoFar(file, original_, complete_))
          << "not the rows written so far";
    }
    EXPECT_EQ(grid_, GrxFindGrid(grid_));
    EXPECT_NE(0u, grid_->state & GRX_STATE_UNQUANTISED);
  }
  void Release() override {
    if (grid_ != nullptr) {
      EXPECT_EQ(1, QxCloseCreatedGrid(grid_));
    }
  }

 private:
  static constexpr float kValues[6] = {1, 2, GRX_NULL_VALUE, 4, 5, 6};
  static constexpr uint8_t kPlane[6] = {9, 8, 7, 6, 5, 4};
  bool plane_;
  std::string path_;
  OpenGrid* grid_ = nullptr;
  Bytes original_;
  Bytes complete_;
};

// ---------------------------------------------------------------------------------------
// The handler's entry points, linked in-process beside the stand-in companion.

// GH_Open: a failure leaves no grid, no companion state and no block of the handler's; a
// failure inside the grid open leaves its status; a failing default ramp leaves an empty
// colour table.
class HostOpenRun : public Scenario {
 public:
  void Prepare() override {
    bytes_ = Continuous2();
    path_ = dir_.Write("h.grd", bytes_);
    HostGrid probe;
    ASSERT_EQ(1, GH_Open(&probe.record, path_.c_str(), 0));
    expected_ = probe.record.colorTable;
    EXPECT_EQ(5, +expected_.count);
    GH_Close(&probe.record);
    // How many calls the grid open makes: a fault among them is the open's to report.
    uint64_t before = platform::CallCount(Call::kAny);
    OpenGrid* grid = OpenOrFail(path_);
    openCalls_ = platform::CallCount(Call::kAny) - before;
    GrxCloseGrid(grid, 0);
    host_ = std::make_unique<HostGrid>();
  }
  uint32_t Act() override {
    int32_t opened = GH_Open(&host_->record, path_.c_str(), 0);
    value_ = platform::GetLastError();
    return opened == 1 ? kOk : kQuiet;
  }
  void Check(uint32_t outcome, Call kind, uint32_t nth) override {
    EXPECT_EQ(bytes_, fixture::ReadWholeFile(path_));
    handler::HostGridRecord& r = host_->record;
    if (outcome != kOk) {
      EXPECT_EQ(nullptr, grx::RegistryHead());
      EXPECT_EQ(0, reliability::LiveCompanionLinks());
      EXPECT_EQ(nullptr, +r.coordSys);
      EXPECT_EQ(nullptr, +r.zRange);
      if (nth <= openCalls_ && kind != Call::kClose) {
        auto it = kOpenOutcomes.find(kind);
        ASSERT_NE(it, kOpenOutcomes.end());
        EXPECT_EQ(it->second.front(), value_) << "the grid open's status";
      }
      return;
    }
    EXPECT_EQ(1, +r.gridType);
    EXPECT_EQ(3u, +r.columns);
    EXPECT_EQ(2u, +r.rows);
    ASSERT_NE(nullptr, host_->grid());
    EXPECT_EQ(host_->grid(), GrxFindGrid(host_->grid()));
    EXPECT_TRUE(platform::IsOpen(platform::StoredHandle(host_->grid()->file)));
    ASSERT_NE(nullptr, +r.zRange);
    EXPECT_EQ(0.0, r.zRange[0]);
    EXPECT_EQ(100.0, r.zRange[1]);
    if (kind == Call::kAny) {
      EXPECT_EQ(+expected_.count, +r.colorTable.count);
    }
    if (r.colorTable.count != 0) {
      ASSERT_EQ(+expected_.count, +r.colorTable.count) << "a ramp is whole or empty";
      for (int i = 0; i < expected_.count; ++i) {
        EXPECT_EQ(+expected_.values[i], +r.colorTable.values[i]);
        EXPECT_EQ(0, std::memcmp(expected_.colors[i], r.colorTable.colors[i], 3));
      }
    }
  }
  void Release() override {
    if (host_->grid() != nullptr && GrxFindGrid(host_->grid()) != nullptr) GH_Close(&host_->record);
  }

 private:
  Bytes bytes_;
  std::string path_;
  handler::HostInflectionSet expected_{};
  uint64_t openCalls_ = 0;
  std::unique_ptr<HostGrid> host_;
  uint32_t value_ = 0;
};

// The other entry points, on a grid that GH_Open opened with no fault armed.
class HostGridRun : public Scenario {
 public:
  void Prepare() override {
    path_ = dir_.Write("q.grd", Continuous2());
    host_ = std::make_unique<HostGrid>();
    ASSERT_EQ(1, GH_Open(&host_->record, path_.c_str(), 0));
  }
  void Release() override {
    if (host_->link() != nullptr && host_->grid() != nullptr) GH_Close(&host_->record);
  }

 protected:
  std::string path_;
  std::unique_ptr<HostGrid> host_;
};

// GH_GetContinuousCellValue: a failed query leaves both outputs untouched.
class CellValueRun : public HostGridRun {
 public:
  void Prepare() override {
    HostGridRun::Prepare();
    double value = 0;
    uint8_t flag = 9;
    ASSERT_EQ(1, GH_GetContinuousCellValue(&host_->record, 1, 0, &value, &flag));
    expected_ = value;
    EXPECT_EQ(0, flag);
  }
  uint32_t Act() override {
    value_ = 4242.25;
    flag_ = 0x5A;
    return GH_GetContinuousCellValue(&host_->record, 1, 0, &value_, &flag_) == 1 ? kOk : kQuiet;
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    EXPECT_EQ(outcome == kOk ? expected_ : 4242.25, value_);
    EXPECT_EQ(outcome == kOk ? 0 : 0x5A, flag_);
  }

 private:
  double expected_ = 0;
  double value_ = 0;
  uint8_t flag_ = 0;
};

// GH_Close cannot fail: the grid, the companion state and the handler's blocks are gone.
class HostCloseRun : public HostGridRun {
 public:
  uint32_t Act() override { return GH_Close(&host_->record) == 1 ? kOk : kQuiet; }
  void Check(uint32_t, Call, uint32_t) override {
    EXPECT_EQ(nullptr, grx::RegistryHead());
    EXPECT_EQ(0, reliability::LiveCompanionLinks());
    EXPECT_EQ(nullptr, +host_->record.coordSys);
    EXPECT_EQ(nullptr, +host_->record.zRange);
  }
  void Release() override {}
};

// GH_SetInflections: the companion's result, or 0 when the table cannot be handed over.
class SetInflectionsRun : public HostGridRun {
 public:
  void Prepare() override {
    HostGridRun::Prepare();
    set_ = std::make_unique<handler::HostInflectionSet>();
    set_->count = 3;
    for (int i = 0; i < 3; ++i) {
      set_->values[i] = 10.0 * i;
      set_->colors[i][0] = uint8_t(i);
    }
    expected_ = GH_SetInflections(&host_->record, set_.get());
    EXPECT_NE(0, expected_);
  }
  uint32_t Act() override {
    result_ = GH_SetInflections(&host_->record, set_.get());
    return result_ != 0 ? kOk : kQuiet;
  }
  void Check(uint32_t outcome, Call, uint32_t) override {
    if (outcome == kOk) {
      EXPECT_EQ(expected_, result_);
    }
  }

 private:
  std::unique_ptr<handler::HostInflectionSet> set_;
  int32_t expected_ = 0;
  int32_t result_ = 0;
};

// The load entry's companion check: refused or accepted, never leaking its version block.
class LoadRun : public Scenario {
 public:
  void Prepare() override {}
  uint32_t Act() override {
    return handler::LibraryEntry(platform::kProcessAttach) == 1 ? kOk : kQuiet;
  }
  void Check(uint32_t, Call, uint32_t) override {}
  // A refused attach may have left the companion unbound: bind it again for what follows.
  void Release() override { ASSERT_EQ(1, handler::LibraryEntry(platform::kProcessAttach)); }
};

// The unload entry closes every grid still open, one of them holding a handle.
class UnloadRun : public Scenario {
 public:
  void Prepare() override {
    std::string a = dir_.Write("a.grd", Continuous2());
    std::string b = dir_.Write("b.grc", ClassifiedLabels());
    OpenGrid* first = OpenOrFail(a);
    OpenOrFail(b);
    if (first == nullptr) return;
    first->file = platform::OpenFile(a.c_str(), platform::kAccessRead, platform::kShareRead,
                                     platform::Disposition::kOpenExisting);
  }
  uint32_t Act() override {
    return handler::LibraryEntry(platform::kProcessDetach) == 1 ? kOk : kQuiet;
  }
  void Check(uint32_t, Call, uint32_t) override { EXPECT_EQ(nullptr, grx::RegistryHead()); }
  void Release() override { GrxCloseAllGrids(); }
};

// ---------------------------------------------------------------------------------------
// The table.

struct SweepCase {
  const char* name;
  std::function<std::unique_ptr<Scenario>()> make;
  Allowed allowed;
};

template <class Run, class... Args>
std::function<std::unique_ptr<Scenario>()> Make(Args... args) {
  return [=] { return std::make_unique<Run>(args...); };
}

const Allowed kFinishOutcomes = {
    {Call::kOpen, {Framed(GRX_ERR_OPEN_FILE)}},
    {Call::kWrite, {Framed(GRX_ERR_WRITE)}},
    {Call::kClose, {kOk}},
    {Call::kCreateMapping, {Framed(GRX_ERR_MAP_FILE)}},
    {Call::kMapView, {Framed(GRX_ERR_MAP_FILE)}},
    {Call::kFlushView, {Framed(GRX_ERR_WRITE)}},
    {Call::kUnmap, {Framed(GRX_ERR_WRITE)}},
    {Call::kCloseMapping, {Framed(GRX_ERR_WRITE)}},
    {Call::kSeek, {Framed(GRX_ERR_WRITE)}},
    {Call::kSetEnd, {Framed(GRX_ERR_WRITE)}},
    {Call::kFlush, {Framed(GRX_ERR_WRITE)}},
};

std::vector<SweepCase> Cases() {
  // Cells are read by one positional read a row: a read positions no handle.
  // A reopen by path compares the file's stamp: failing to take it is a failed read.
  const Allowed readOwnHandle = {{Call::kOpen, {Framed(GRX_ERR_OPEN_FILE)}},
                                 {Call::kSize, {Framed(GRX_ERR_READ)}},
                                 {Call::kRead, {Framed(GRX_ERR_READ)}},
                                 {Call::kClose, {kOk}}};
  const Allowed readGridHandle = {{Call::kRead, {Framed(GRX_ERR_READ)}}};
  // The stamp taken before the writes is part of the open; the one after them is not needed.
  const Allowed save = {{Call::kOpen, {Direct(GRX_ERR_OPEN_FILE)}},
                        {Call::kSize, {Direct(GRX_ERR_OPEN_FILE), kOk}},
                        {Call::kWrite, {Direct(GRX_ERR_WRITE)}},
                        {Call::kSeek, {Direct(GRX_ERR_WRITE)}},
                        {Call::kClose, {kOk}}};
  const Allowed write = {{Call::kWrite, {Direct(GRX_ERR_WRITE)}},
                         {Call::kSeek, {Direct(GRX_ERR_WRITE)}}};
  const Allowed written = {{Call::kOpen, {Direct(GRX_ERR_OPEN_FILE)}},
                           {Call::kSeek, {Direct(GRX_ERR_WRITE)}},
                           {Call::kWrite, {Direct(GRX_ERR_WRITE)}},
                           {Call::kClose, {kOk}}};
  Allowed classifiedFinish = kFinishOutcomes;
  for (Call mapping :
       {Call::kCreateMapping, Call::kMapView, Call::kFlushView, Call::kUnmap, Call::kCloseMapping})
    classifiedFinish.erase(mapping);  // a classified grid is not quantised

  return {
      {"open continuous 2-byte", Make<OpenRun>(Continuous2(), std::string("o.grd")), kOpenOutcomes},
      {"open continuous 4-byte", Make<OpenRun>(Continuous4(), std::string("o.grd")), kOpenOutcomes},
      {"open classified, labels", Make<OpenRun>(ClassifiedLabels(), std::string("o.grc")),
       kOpenOutcomes},
      {"open classified, values", Make<OpenRun>(ClassifiedValues(), std::string("o.grc")),
       kOpenOutcomes},
      {"read cells, call's own handle",
       Make<ReadCellsRun>(Continuous2(), std::string("c.grd"), false), readOwnHandle},
      {"read cells, classified, call's own handle",
       Make<ReadCellsRun>(ClassifiedValues(), std::string("c.grc"), false), readOwnHandle},
      {"read cells, grid's handle", Make<ReadCellsRun>(Continuous4(), std::string("c.grd"), true),
       readGridHandle},
      {"describe", Make<DescribeRun>(), {}},
      {"default ramp",
       Make<RampRun>(),
       {{Call::kAlloc, {kQuiet}}, {Call::kSeek, {kQuiet}}, {Call::kRead, {kQuiet}}}},
      {"save header, continuous",
       Make<HeaderRun>(Continuous2(), std::string("s.grd"), &ChangeContinuous, false), save},
      {"save header, classified",
       Make<HeaderRun>(ClassifiedLabels(), std::string("s.grc"), &ChangeClassified, false), save},
      {"write header, continuous",
       Make<HeaderRun>(Continuous4(), std::string("w.grd"), &ChangeContinuous, true), write},
      {"write header, classified",
       Make<HeaderRun>(ClassifiedLabels(), std::string("w.grc"), &ChangeClassified, true), write},
      {"raster table",
       Make<RasterTableRun>(),
       {{Call::kOpen, {Direct(GRX_ERR_OPEN_FILE)}},
        {Call::kWrite, {Direct(GRX_ERR_WRITE)}},
        {Call::kClose, {kOk}}}},
      {"create grid",
       Make<CreateRun>(),
       {{Call::kOpen, {Direct(GRX_ERR_OPEN_FILE), Framed(GRX_ERR_OPEN_FILE)}},
        {Call::kWrite, {Direct(GRX_ERR_WRITE)}},
        {Call::kSeek, {Direct(GRX_ERR_WRITE)}},
        {Call::kSetEnd, {Direct(GRX_ERR_WRITE)}},
        {Call::kRead, {Framed(GRX_ERR_READ)}},
        {Call::kSize, {Framed(GRX_ERR_READ)}},
        {Call::kAlloc, {Framed(GRX_ERR_NO_MEMORY), Direct(GRX_ERR_NO_MEMORY)}},
        {Call::kClose, {kOk}}}},
      {"write values", Make<WriteRun>(false), written},
      {"write plane", Make<WriteRun>(true), written},
      {"finish created 2-byte grid", Make<CreatedFinishRun>(2u, false), kFinishOutcomes},
      {"finish created 4-byte grid with plane", Make<CreatedFinishRun>(4u, true), kFinishOutcomes},
      {"finish classified grid", Make<ClassifiedFinishRun>(), classifiedFinish},
      {"GH_Open",
       Make<HostOpenRun>(),
       {{Call::kOpen, {kQuiet}},
        {Call::kRead, {kQuiet, kOk}},  // in the grid open, or in the default ramp
        {Call::kSeek, {kOk}},          // the default ramp's
        {Call::kSize, {kQuiet}},
        {Call::kAlloc, {kQuiet, kOk}},
        {Call::kClose, {kOk}}}},
      {"GH_GetContinuousCellValue", Make<CellValueRun>(), {{Call::kRead, {kQuiet}}}},
      {"GH_SetInflections",
       Make<SetInflectionsRun>(),
       {{Call::kModule, {kQuiet}}, {Call::kAlloc, {kQuiet}}}},
      {"GH_Close", Make<HostCloseRun>(), {{Call::kClose, {kOk}}}},
      {"load entry",
       Make<LoadRun>(),
       {{Call::kModule, {kQuiet}}, {Call::kVersion, {kQuiet}}, {Call::kAlloc, {kQuiet}}}},
      {"unload entry", Make<UnloadRun>(), {{Call::kClose, {kOk}}}},
  };
}

std::string Describe(uint32_t outcome) {
  if (outcome == kOk) return "success";
  if (outcome == kQuiet) return "failure";
  char text[64];
  std::snprintf(text, sizeof text, "0x%08X (%s)", outcome, GrxStatusName(outcome));
  return text;
}

TEST(FaultSweep, EveryCallOfEveryOperationFailsInTurn) {
  ASSERT_EQ(1, handler::LibraryEntry(platform::kProcessAttach))
      << "the load entry refused the stand-in companion";
  constexpr uint32_t kMaxCalls = 200;  // far above what any of these operations makes
  uint64_t total = 0;
  for (const SweepCase& c : Cases()) {
    uint32_t points[2] = {0, 0};
    for (bool persistent : {false, true}) {
      for (uint32_t nth = 1;; ++nth) {
        ASSERT_LT(nth, kMaxCalls) << c.name << ": the sweep does not end";
        SCOPED_TRACE(testing::Message() << c.name << (persistent ? ", persistent" : ", transient")
                                        << " fault at call " << nth);
        const int handles = platform::OpenHandleCount();
        const int blocks = platform::LiveAllocationCount();
        std::unique_ptr<Scenario> run = c.make();
        run->Prepare();
        if (testing::Test::HasFatalFailure()) return;

        platform::InjectFault(Call::kAny, nth, persistent);
        uint32_t outcome = run->Act();
        const uint32_t faults = platform::InjectedFaultCount();
        const Call kind = platform::FirstInjectedFaultKind();
        platform::ClearFault();

        if (faults == 0) {
          EXPECT_EQ(kOk, outcome) << "no fault was injected: " << Describe(outcome);
        } else {
          ++points[persistent];
          auto allowed = c.allowed.find(kind);
          if (allowed == c.allowed.end()) {
            ADD_FAILURE() << "the first failed call was of a kind the operation should not "
                             "make: "
                          << platform::CallName(kind);
          } else {
            std::vector<uint32_t> outcomes = allowed->second;
            // A persistent fault whose first failure the operation may pass over goes on
            // failing the later calls: any outcome of the operation is then possible.
            if (persistent && std::count(outcomes.begin(), outcomes.end(), kOk) != 0) {
              for (const auto& [other, more] : c.allowed)
                outcomes.insert(outcomes.end(), more.begin(), more.end());
            }
            EXPECT_NE(outcomes.end(), std::find(outcomes.begin(), outcomes.end(), outcome))
                << "a failed " << platform::CallName(kind) << " call ended in "
                << Describe(outcome);
          }
        }
        run->Check(outcome, kind, nth);
        run->Release();
        run.reset();
        EXPECT_EQ(nullptr, grx::RegistryHead()) << "a grid was left open";
        GrxCloseAllGrids();
        EXPECT_EQ(handles, platform::OpenHandleCount()) << "handles leaked";
        EXPECT_EQ(blocks, platform::LiveAllocationCount()) << "blocks leaked";
        if (faults == 0) break;
      }
    }
    std::cout << "fault sweep: " << c.name << ": " << points[0] << " transient, " << points[1]
              << " persistent fault points\n";
    total += points[0] + points[1];
  }
  std::cout << "fault sweep: " << total << " fault points in all\n";
  testing::Test::RecordProperty("fault_points", std::to_string(total));
}

}  // namespace
