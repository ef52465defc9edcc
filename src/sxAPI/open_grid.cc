// Opening grid files, the registry of open grids, closing and releasing them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/registry.h"

namespace {

using platform::Handle;

namespace gf = grid_format;

constexpr size_t kUnitNameSize = 32;
constexpr uint16_t kMaxClassCode = 65534;
constexpr uint32_t kVersionTwo = 0x40000000u;  // 2.0f

// Zeroing that the compiler may not drop although the block is released right after.
void ZeroAndFree(void* block, size_t size) {
  if (block == nullptr) return;
  volatile uint8_t* p = static_cast<volatile uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
  platform::FreeMemory(block);
}

// An owned zero-terminated copy of a header text field, cut so that it keeps its zero
// within the field (at most width - 1 characters).
char* CopyFieldText(const uint8_t* header, gf::Bytes field) {
  size_t length = gf::TextLength(header, field);
  char* copy = static_cast<char*>(platform::AllocZeroed(length + 1));
  if (copy != nullptr) std::memcpy(copy, gf::At(header, field), length);
  return copy;
}

// The version decides by its bit pattern, so a signalling NaN raises nothing here while
// floating-point exceptions are unmasked. Negative numbers (and -0) lie below 2.0.
uint32_t VersionStatus(uint32_t bits) {
  if (bits == kVersionTwo) return 0;
  bool isNaN = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
  if (isNaN || (bits & 0x80000000u) != 0 || bits < kVersionTwo) return GRX_ERR_VERSION_OLD;
  return GRX_ERR_VERSION_NEW;
}

// Everything the open holds while it runs; the completion works on it alone, so it can
// run from the floating-point guard's unwind as well as at the normal end.
struct OpenFrame {
  uint32_t status = 0;
  Handle file = platform::kInvalidHandle;
  OpenGrid* grid = nullptr;
};

// A failed open stores its status value as the very last step, after the partly built grid
// is released: the release goes through the registry, and the first function-local static
// or thread-library call of a process may clear the thread's last-error value (on Windows
// the C++ runtime's first static guard does), so nothing may run between store and return.
void CompleteOpen(OpenFrame& frame) {
  if (platform::IsOpen(frame.file)) platform::CloseFile(frame.file);
  frame.file = platform::kInvalidHandle;
  if (frame.status == 0) return;
  GrxFreeGrid(frame.grid);
  frame.grid = nullptr;
  grx::StoreStatusValue(grx::FramedValue(frame.status));
}

// The floating-point part of the open: the z-range, extent and spacing checks, and the
// derived numbers (cell size, widened decoding range) so that every floating-point
// operation of the open lies under its guard. Plain data only: a handled fault abandons
// the body without destructors.
struct FloatChecks {
  OpenFrame* frame;
  const uint8_t* header;
  bool continuous;
  uint16_t columns;
  uint16_t rows;
  bool passed;
  double cellSize;
  double zMin;
  double zMax;
};

void RunFloatChecks(FloatChecks& c) {
  uint32_t& status = c.frame->status;
  c.passed = false;
  status = GRX_ERR_NOT_GRID;
  if (c.continuous) {
    float checkedMin = gf::Load(c.header, gf::kCheckedZMin);
    float checkedMax = gf::Load(c.header, gf::kCheckedZMax);
    if (!(checkedMax >= checkedMin)) return;  // below, or unordered
  }
  double xMin = gf::Load(c.header, gf::kXMin);
  double xMax = gf::Load(c.header, gf::kXMax);
  double yMin = gf::Load(c.header, gf::kYMin);
  double yMax = gf::Load(c.header, gf::kYMax);
  if (!(xMax > xMin)) return;
  if (!(yMax > yMin)) return;

  status = GRX_ERR_CELL_SIZE;
  if (!gf::SpacingsAgree(xMin, yMin, xMax, yMax, c.columns, c.rows)) return;

  c.cellSize = (xMax - xMin) / (c.columns - 1);
  if (c.continuous) {
    c.zMin = gf::Load(c.header, gf::kZMin);
    c.zMax = gf::Load(c.header, gf::kZMax);
  }
  c.passed = true;
}

platform::FilterResult FloatCheckFilter(uint32_t code, void*) {
  if (code == platform::kExceptionFloatInvalid || code == platform::kExceptionFloatOverflow ||
      code == platform::kExceptionFloatUnderflow)
    return platform::FilterResult::kHandle;
  return platform::FilterResult::kContinueSearch;
}

// Reads the class table from the open file through one window buffer, so a table of tens
// of thousands of records costs a few reads instead of several per record. The window
// holds the whole table region when it is no larger than kWindowLimit. Semantics are those
// of reading field by field: a field that the file cannot deliver whole is a failure, and
// skipping is positioning (it may go past the end; only a later read fails).
class TableReader {
 public:
  static constexpr uint32_t kWindowLimit = 4u << 20;

  TableReader(Handle file, uint64_t start, uint64_t fileSize)
      : file_(file), pos_(start), windowStart_(start) {
    uint64_t region = fileSize > start ? fileSize - start : 0;
    capacity_ =
        static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(region, 2), kWindowLimit));
  }
  ~TableReader() { platform::FreeMemory(window_); }
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  bool Allocate() {
    window_ = static_cast<uint8_t*>(platform::AllocZeroed(capacity_));
    return window_ != nullptr;
  }

  void SeekTo(uint64_t offset) { pos_ = offset; }
  void Skip(uint32_t count) { pos_ += count; }

  bool Take(void* out, uint32_t count) {
    uint8_t* to = static_cast<uint8_t*>(out);
    while (count > 0) {
      if (pos_ < windowStart_ || pos_ >= windowStart_ + windowLength_) {
        if (!Fill()) return false;
      }
      uint64_t available = windowStart_ + windowLength_ - pos_;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, count));
      std::memcpy(to, window_ + (pos_ - windowStart_), n);
      to += n;
      pos_ += n;
      count -= n;
    }
    return true;
  }

  bool TakeU16(uint16_t* value) {
    uint8_t bytes[2];
    if (!Take(bytes, 2)) return false;
    *value = gf::LoadU16(bytes);
    return true;
  }

 private:
  bool Fill() {
    windowStart_ = pos_;
    windowLength_ = 0;
    if (!platform::SeekFile(file_, pos_)) return false;
    uint32_t got = 0;
    if (!platform::ReadFile(file_, window_, capacity_, &got)) return false;
    windowLength_ = got;
    return got > 0;
  }

  Handle file_;
  uint8_t* window_ = nullptr;
  uint32_t capacity_ = 0;
  uint64_t pos_;
  uint64_t windowStart_;
  uint32_t windowLength_ = 0;
};

// Loads the class table in two passes: the first finds the last (largest) code and checks
// the codes, the second builds the entries. A table that breaks the format's rules (code 0
// or above 65534, a code above the last record's, a repeated code) is refused as not a
// grid file, so nothing is ever stored outside the entries array.
bool LoadClassTable(OpenFrame& frame, ClassTable* table, uint64_t tableStart, uint64_t fileSize,
                    bool withValues) {
  uint32_t& status = frame.status;
  status = GRX_ERR_NO_MEMORY;
  TableReader reader(frame.file, tableStart, fileSize);
  if (!reader.Allocate()) return false;

  status = GRX_ERR_READ;
  reader.SeekTo(tableStart);
  uint16_t count = 0;
  if (!reader.TakeU16(&count)) return false;
  table->count = count;

  uint16_t lastCode = 0;
  uint16_t largestCode = 0;
  for (uint32_t i = 0; i < count; ++i) {
    status = GRX_ERR_READ;
    uint16_t code = 0;
    if (!reader.TakeU16(&code)) return false;
    status = GRX_ERR_NOT_GRID;
    if (code == 0 || code > kMaxClassCode) return false;
    status = GRX_ERR_READ;
    reader.Skip(5);
    if (withValues) {
      reader.Skip(8);
    } else {
      uint16_t labelLength = 0;
      if (!reader.TakeU16(&labelLength)) return false;
      reader.Skip(labelLength);
    }
    lastCode = code;
    largestCode = std::max(largestCode, code);
  }
  status = GRX_ERR_NOT_GRID;
  if (largestCode > lastCode) return false;

  status = GRX_ERR_NO_MEMORY;
  table->maxCode = lastCode;
  table->slotCount = static_cast<uint16_t>(lastCode + 1);
  table->entries = static_cast<ClassEntry**>(
      platform::AllocZeroed((size_t{lastCode} + 1) * sizeof(ClassEntry*)));
  if (table->entries == nullptr) return false;

  reader.SeekTo(tableStart + 2);
  for (uint32_t i = 0; i < count; ++i) {
    status = GRX_ERR_READ;
    uint16_t code = 0;
    if (!reader.TakeU16(&code)) return false;
    // The first pass saw this code; a file changed in between is caught here too.
    status = GRX_ERR_NOT_GRID;
    if (code == 0 || code > lastCode || table->entries[code] != nullptr) return false;
    status = GRX_ERR_NO_MEMORY;
    ClassEntry* entry = static_cast<ClassEntry*>(platform::AllocZeroed(sizeof(ClassEntry)));
    if (entry == nullptr) return false;
    table->entries[code] = entry;
    entry->order = static_cast<uint16_t>(i + 1);
    status = GRX_ERR_READ;
    if (!reader.Take(entry->attributes, sizeof entry->attributes)) return false;
    if (withValues) {
      if (!reader.Take(entry->value, sizeof entry->value)) return false;
    } else {
      uint16_t labelLength = 0;
      if (!reader.TakeU16(&labelLength)) return false;
      status = GRX_ERR_NO_MEMORY;
      entry->label = static_cast<char*>(platform::AllocZeroed(size_t{labelLength} + 1));
      if (entry->label == nullptr) return false;
      status = GRX_ERR_READ;
      if (!reader.Take(entry->label, labelLength)) return false;
    }
  }
  return true;
}

// The steps of the open; false with frame.status set on the first failure.
bool OpenSteps(OpenFrame& frame, const char* path) {
  uint32_t& status = frame.status;

  // Where it can, the grid keeps the file it validates as its read file.
  status = GRX_ERR_OPEN_FILE;
  const bool keep = platform::KeepsFilesOpen();
  frame.file = platform::OpenRegularFile(path, platform::kShareRead, keep);
  if (!platform::IsOpen(frame.file)) return false;

  status = GRX_ERR_READ;
  uint8_t header[gf::kHeaderSize];
  uint32_t got = 0;
  if (!platform::ReadFile(frame.file, header, gf::kHeaderSize, &got) || got != gf::kHeaderSize)
    return false;

  status = GRX_ERR_NOT_GRID;
  if (std::memcmp(gf::At(header, gf::kMagic), "HGPC", gf::kMagic.width) != 0) return false;

  status = VersionStatus(gf::LoadU32(header + gf::kVersion.offset));  // as bits: see there
  if (status != 0) return false;

  status = GRX_ERR_NOT_GRID;
  uint8_t kindChar = gf::Load(header, gf::kKind);
  if (kindChar != gf::kKindContinuous && kindChar != gf::kKindClassified) return false;
  int32_t kind = kindChar == gf::kKindContinuous ? GRX_KIND_CONTINUOUS : GRX_KIND_CLASSIFIED;

  status = GRX_ERR_TOO_LARGE;
  uint16_t columns = gf::Load(header, gf::kColumns);
  uint16_t rows = gf::Load(header, gf::kRows);
  uint8_t dataType = gf::Load(header, gf::kDataType);
  uint8_t bytesPerCell = gf::BytesPerCell(dataType);
  uint64_t cellCount = uint64_t{rows} * columns;
  uint64_t cellsEnd = gf::kHeaderSize + cellCount * bytesPerCell;
  if (!(cellsEnd < 0xFFFFFFFFu)) return false;

  status = GRX_ERR_NO_MEMORY;
  OpenGrid* grid = static_cast<OpenGrid*>(platform::AllocZeroed(sizeof(OpenGrid)));
  if (grid == nullptr) return false;
  frame.grid = grid;
  grid->kind = kind;
  grid->file = platform::kInvalidHandle;

  // A size that cannot be learnt is a failure to read the file.
  status = GRX_ERR_READ;
  grx::registry::Validated validated;
  if (!platform::StampFile(frame.file, &validated.stamp)) return false;
  const uint64_t fileSize = validated.stamp.size;
  status = GRX_ERR_NOT_GRID;
  if (fileSize >= (uint64_t{1} << 32)) return false;

  if (!gf::DataTypeAllowed(kind == GRX_KIND_CONTINUOUS, dataType)) return false;
  if (gf::Load(header, gf::kInflectionCount) > gf::kMaxInflections) return false;
  if (!gf::IsGridSide(uint64_t{columns}) || !gf::IsGridSide(uint64_t{rows})) return false;

  FloatChecks checks{&frame, header, kind == GRX_KIND_CONTINUOUS, columns, rows, false, 0, 0, 0};
  uint32_t code = 0;
  bool returned = platform::Guarded([&checks] { RunFloatChecks(checks); },
                                    [](uint32_t c) { return FloatCheckFilter(c, nullptr); },
                                    [&frame] { CompleteOpen(frame); }, &code);
  if (!returned) {
    status = GRX_ERR_NOT_GRID;
    return false;
  }
  if (!checks.passed) return false;

  status = GRX_ERR_NO_MEMORY;
  size_t pathLength = std::strlen(path);
  grid->path = static_cast<char*>(platform::AllocZeroed(pathLength + 1));
  if (grid->path == nullptr) return false;
  std::memcpy(grid->path, path, pathLength);
  grid->file = platform::kInvalidHandle;

  grid->coordSys = static_cast<char*>(platform::AllocZeroed(gf::kCoordSys.width));
  if (grid->coordSys == nullptr) return false;
  grid->unitName = static_cast<char*>(platform::AllocZeroed(kUnitNameSize));
  if (grid->unitName == nullptr) return false;
  std::memcpy(grid->coordSys, gf::At(header, gf::kCoordSys),
              gf::kCoordSys.width - 1);  // keeps its zero
  UnitNameFromCoordSys(grid->coordSys, grid->unitName);
  grid->unitCode = UnitCodeFromName(grid->unitName);

  grid->xMin = gf::Load(header, gf::kXMin);
  grid->xMax = gf::Load(header, gf::kXMax);
  grid->yMin = gf::Load(header, gf::kYMin);
  grid->yMax = gf::Load(header, gf::kYMax);
  grid->columns = columns;
  grid->rows = rows;
  grid->cellSize = checks.cellSize;
  grid->version = gf::Load(header, gf::kVersion);
  grid->headerFlags = gf::Load(header, gf::kHeaderFlags);
  grid->dataType = dataType;
  grid->bytesPerCell = bytesPerCell;

  grid->headerLabel = CopyFieldText(header, gf::kHeaderLabel);
  if (grid->headerLabel == nullptr) return false;
  grid->headerDirty = 0;

  // Still under the status of the last allocation: a file too short for its cells
  // reports it.
  bool extraByte = kind == GRX_KIND_CONTINUOUS && (grid->headerFlags & GRX_HEADER_FLAG_PLANE) != 0;
  if (fileSize < gf::kHeaderSize + cellCount * (bytesPerCell + (extraByte ? 1u : 0u))) return false;

  if (kind == GRX_KIND_CONTINUOUS) {
    status = GRX_ERR_NO_MEMORY;
    ContinuousInfo* info =
        static_cast<ContinuousInfo*>(platform::AllocZeroed(sizeof(ContinuousInfo)));
    if (info == nullptr) return false;
    grid->continuous = info;
    grid->classes = nullptr;
    info->zMin = checks.zMin;
    info->zMax = checks.zMax;
    info->headerWordA = gf::Load(header, gf::kWordA);
    info->headerWordB = gf::Load(header, gf::kWordB);
    info->valueAttribute = gf::Load(header, gf::kValueAttribute);
    info->flags = 0x1u | GRX_INFO_FLAG_QUANTISED;
    info->valueLabel = CopyFieldText(header, gf::kValueLabel);
    if (info->valueLabel == nullptr) return false;
    info->inflectionCount = gf::Load(header, gf::kInflectionCount);
    static_assert(sizeof info->inflections == gf::kInflections.width);
    std::memcpy(info->inflections, gf::At(header, gf::kInflections), gf::kInflections.width);
    info->auxRecord = nullptr;
  } else {
    status = GRX_ERR_NO_MEMORY;
    ClassTable* table = static_cast<ClassTable*>(platform::AllocZeroed(sizeof(ClassTable)));
    if (table == nullptr) return false;
    grid->classes = table;
    grid->continuous = nullptr;
    if (!LoadClassTable(frame, table, cellsEnd, fileSize, gf::ClassRecordsHaveValues(dataType)))
      return false;
  }

  if (keep) {
    validated.file = frame.file;
    frame.file = platform::kInvalidHandle;  // the registry's now
  }
  grx::registry::Add(grid, validated);
  status = 0;
  return true;
}

}  // namespace

namespace grx {

platform::Handle OpenCheckedFile(const char* path, const platform::FileStamp* expected,
                                 uint32_t share, uint32_t* status) {
  *status = GRX_ERR_OPEN_FILE;
  platform::Handle file = platform::OpenRegularFile(path, share, false);
  if (!platform::IsOpen(file)) return platform::kInvalidHandle;
  if (expected == nullptr) return file;
  platform::FileStamp now;
  bool stamped = platform::StampFile(file, &now);
  if (stamped && now == *expected) return file;
  uint32_t error = platform::GetLastError();
  platform::CloseFile(file);
  platform::SetLastError(error);
  *status = stamped ? GRX_ERR_FILE_CHANGED : GRX_ERR_READ;
  return platform::kInvalidHandle;
}

platform::Handle OpenValidatedFile(const OpenGrid* grid, uint32_t share, uint32_t* status) {
  platform::FileStamp stamp;
  bool compare = (grid->state & GRX_STATE_UNQUANTISED) == 0 && registry::StampOf(grid, &stamp);
  return OpenCheckedFile(grid->path, compare ? &stamp : nullptr, share, status);
}

}  // namespace grx

extern "C" {

OpenGrid* GrxOpenGrid(const char* path) {
  OpenFrame frame;
  OpenSteps(frame, path);
  OpenGrid* grid = frame.status == 0 ? frame.grid : nullptr;
  CompleteOpen(frame);
  return grid;
}

OpenGrid* GrxFindGrid(OpenGrid* handle) { return grx::registry::Holds(handle) ? handle : nullptr; }

int32_t GrxCloseGrid(OpenGrid* handle, int32_t save) {
  // A close already under way on another thread leaves nothing for this one to close.
  if (grx::registry::BeginClose(handle) != grx::registry::Close::kBegun) {
    grx::StoreStatusValue(grx::FramedValue(GRX_ERR_BAD_HANDLE));
    return 0;
  }
  OpenGrid* grid = handle;
  // Grids this library opened have state and headerDirty at 0; only grid-creating code
  // sets them, so these branches serve grids it built.
  if ((grid->state & GRX_STATE_UNQUANTISED) != 0) {
    GrxFinishGrid(grid);
  } else if (grid->headerDirty != 0 && save != 0) {
    GrxSaveHeader(grid);
  }
  // Releasing the grid closes its file, and a failing close sets the last-error value: keep
  // the status that a failed finish or save left there.
  uint32_t value = platform::GetLastError();
  grx::registry::Remove(grid);
  GrxFreeGrid(grid);
  platform::SetLastError(value);
  return 1;
}

void GrxCloseAllGrids(void) {
  while (OpenGrid* grid = grx::registry::NextToClose()) GrxCloseGrid(grid, 0);
}

int32_t GrxFreeGrid(OpenGrid* grid) {
  if (grid == nullptr) return 0;
  switch (grx::registry::BeginClose(grid)) {
    case grx::registry::Close::kAlreadyClosing: return 0;  // that close releases it
    case grx::registry::Close::kBegun: grx::registry::Remove(grid); break;
    case grx::registry::Close::kNotRegistered: break;  // unlinked, or still being built
  }

  platform::FreeMemory(grid->path);
  platform::FreeMemory(grid->coordSys);
  platform::FreeMemory(grid->headerLabel);
  platform::FreeMemory(grid->unitName);
  if (platform::IsOpen(platform::StoredHandle(grid->file)))
    platform::CloseFile(platform::StoredHandle(grid->file));

  if (grid->kind == GRX_KIND_CONTINUOUS && grid->continuous != nullptr) {
    ContinuousInfo* info = grid->continuous;
    if (info->auxRecord != nullptr) {
      // The grid-creating code's record owns the block whose address sits at its offset 24.
      void* owned = nullptr;
      std::memcpy(&owned, static_cast<uint8_t*>(info->auxRecord) + 24, sizeof owned);
      platform::FreeMemory(owned);
      platform::FreeMemory(info->auxRecord);
    }
    platform::FreeMemory(info->valueLabel);
    ZeroAndFree(info, sizeof *info);
  }

  if (grid->kind == GRX_KIND_CLASSIFIED && grid->classes != nullptr) {
    ClassTable* table = grid->classes;
    if (table->entries != nullptr) {
      for (uint32_t code = 1; code <= table->maxCode; ++code) {
        ClassEntry* entry = table->entries[code];
        if (entry == nullptr) continue;
        platform::FreeMemory(entry->label);
        ZeroAndFree(entry, sizeof *entry);
      }
      ZeroAndFree(table->entries, (size_t{table->maxCode} + 1) * sizeof(ClassEntry*));
    }
    ZeroAndFree(table, sizeof *table);
  }

  ZeroAndFree(grid, sizeof *grid);
  return 0;
}

int32_t QxSpacingsAgree(double xMin, double yMin, double xMax, double yMax, uint32_t columns,
                        uint32_t rows) {
  return gf::SpacingsAgree(xMin, yMin, xMax, yMax, columns, rows) ? 1 : 0;
}

}  // extern "C"
