// Reading blocks of cells: positional reads straight into the caller's buffer (scattered
// reads of many rows for a block that spans whole rows), or parts of rows copied out of
// read-only views of the file, then decoding in place. Reads
// of one grid may run on several threads at once: the grid is held in the registry for the
// call, and nothing shared is positioned or written.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/decode.h"
#include "sxAPI/registry.h"
#include "sxAPI/vector_forms.h"

namespace {

typedef uint8_t __attribute__((may_alias)) Byte;
typedef uint16_t __attribute__((may_alias)) Code16;
typedef uint32_t __attribute__((may_alias)) Word32;

using grx::decode::kNullBits;
// The place the exception report names is fixed text, the same for every exception the read
// ends; it is not a line of this source file.
constexpr unsigned kFixedReportLine = 858;
constexpr const char* kFixedReportFile = "src\\sxAPI\\ExGrx";

// Everything the read holds; the completion works on it alone. Plain data: the guarded
// body may be abandoned without destructors.
struct ReadFrame {
  OpenGrid* handle;
  uint8_t* buffer;
  uint16_t firstRow;
  uint16_t firstColumn;
  uint16_t columnCount;
  uint16_t rowCount;
  uint32_t rowStride;
  bool nullsAs;  // continuous nulls written as nullBits instead of GRX_NULL_VALUE
  uint32_t nullBits;
  uint32_t status;
  OpenGrid* grid;                // held in the registry while set
  grx::registry::Snapshot held;  // the grid's state and handle as the hold read them
  bool withoutHandle;            // the grid had no handle: the completion settles it
  platform::Handle own;          // the handle this call opened, or kInvalidHandle
  bool readKept;                 // it read through the file the open kept
  platform::ReadView view;       // mapped while rows are copied out of it
  bool inKeptView;               // while the block is decoded out of the grid's kept view
};

// Masks instead of branches: the codes of a classified grid change too irregularly for a
// branch predictor. Slot 0, codes above maxCode and empty slots lead to g_noClass, whose
// order is 0 (not const, so the compiler keeps the load instead of turning it back into
// branches).
ClassEntry g_noClass{};

inline uint16_t OrderOf(ClassEntry* const* entries, uint32_t maxCode, uint32_t code) {
  uint32_t beyond =
      static_cast<uint32_t>(static_cast<int32_t>(maxCode - code) >> 31);  // code > maxCode
  uint32_t slot = code & ~beyond;
  uintptr_t entry = reinterpret_cast<uintptr_t>(entries[slot]);
  uintptr_t known = uintptr_t{0} - static_cast<uintptr_t>((entry != 0) & (slot != 0));
  uintptr_t chosen = (entry & known) | (reinterpret_cast<uintptr_t>(&g_noClass) & ~known);
  return reinterpret_cast<const ClassEntry*>(chosen)->order;
}

// Where the block's stored rows are: in the starts of its output rows (read there), or in
// the grid's kept view of the file, row i at `first + i * stride`.
struct StoredRows {
  const uint8_t* first;
  size_t stride;
  const uint8_t* Row(uint32_t i) const { return first + i * stride; }
};

// Class codes (at `codes`: the start of `row` itself, or apart from it) become class order
// numbers; 1-byte codes are widened on the way, from the last column to the first so that
// in place no code is overwritten before it is read.
void ClassifyRow(const void* codes, void* row, uint32_t count, uint8_t bytesPerCell,
                 const ClassTable* table) {
  Code16* out = static_cast<Code16*>(row);
  ClassEntry* const* entries = table->entries;
  uint32_t maxCode = table->maxCode;
  if (bytesPerCell == 1) {
    const Byte* in = static_cast<const Byte*>(codes);
    for (uint32_t j = count; j-- > 0;) out[j] = OrderOf(entries, maxCode, in[j]);
  } else {
    const Code16* in = static_cast<const Code16*>(codes);
    for (uint32_t j = 0; j < count; ++j) out[j] = OrderOf(entries, maxCode, in[j]);
  }
}

// A block of many cells of a grid with few classes maps its codes through a table of the
// orders, built once per call on the stack: slot k holds what OrderOf gives for code k, and
// the slot after maxCode holds 0 for every code above it, so the lookup needs no branch.
constexpr uint32_t kOrderTableSlots = 4096;

void ClassifyBlockByTable(const ReadFrame& f, StoredRows stored, size_t rowBytes,
                          const ClassTable* table) {
  uint16_t orders[kOrderTableSlots];
  const uint32_t maxCode = table->maxCode;
  for (uint32_t code = 0; code <= maxCode; ++code)
    orders[code] = OrderOf(table->entries, maxCode, code);
  const uint32_t beyond = maxCode + 1;
  orders[beyond] = 0;
  const bool oneByte = f.grid->bytesPerCell == 1;
  for (uint32_t i = 0; i < f.rowCount; ++i) {
    Code16* out = reinterpret_cast<Code16*>(f.buffer + i * rowBytes);
    if (oneByte) {
      const Byte* in = stored.Row(i);
      for (uint32_t j = f.columnCount; j-- > 0;) out[j] = orders[std::min<uint32_t>(in[j], beyond)];
    } else {
      const Code16* in = reinterpret_cast<const Code16*>(stored.Row(i));
      for (uint32_t j = 0; j < f.columnCount; ++j)
        out[j] = orders[std::min<uint32_t>(in[j], beyond)];
    }
  }
}

// The bytes a cell takes in the file: unquantised grids hold their values as f32.
uint32_t StoredWidthOf(const OpenGrid* grid) {
  return grid->kind == GRX_KIND_CONTINUOUS &&
                 (grid->continuous->flags & GRX_INFO_FLAG_QUANTISED) == 0
             ? 4
             : grid->bytesPerCell;
}

// Blocks from this size on are decoded with streaming stores: far more than a cache holds.
constexpr uint64_t kStreamingBytes = uint64_t{16} << 20;

void DecodeBlock(const ReadFrame& f, StoredRows stored, uint32_t storedWidth,
                 uint32_t elementSize) {
  const OpenGrid* grid = f.grid;
  size_t rowBytes = size_t{f.rowStride} * elementSize;
  const bool inPlace = stored.first == f.buffer;
  auto codesOf = [&](uint32_t i) { return stored.Row(i); };
  if (grid->kind == GRX_KIND_CONTINUOUS) {
    const ContinuousInfo* info = grid->continuous;
    namespace decode = grx::decode;
    if ((info->flags & GRX_INFO_FLAG_QUANTISED) == 0) {  // values held as stored
      if (!inPlace) {
        for (uint32_t i = 0; i < f.rowCount; ++i)
          std::memcpy(f.buffer + i * rowBytes, codesOf(i), size_t{f.columnCount} * storedWidth);
      }
      if (f.nullsAs) {
        for (uint32_t i = 0; i < f.rowCount; ++i) {
          Word32* values = reinterpret_cast<Word32*>(f.buffer + i * rowBytes);
          for (uint32_t j = 0; j < f.columnCount; ++j)
            if (decode::IsNullBits(values[j])) values[j] = f.nullBits;
        }
      }
      return;
    }
    float zMin = static_cast<float>(info->zMin);
    float step = decode::StepOf(zMin, static_cast<float>(info->zMax), grid->bytesPerCell);
    const decode::Path path = grx::vector_forms::Choose();
    if (storedWidth == 2) {
      decode::Stores stores = uint64_t{f.rowCount} * rowBytes >= kStreamingBytes
                                  ? decode::Stores::kStreaming
                                  : decode::Stores::kCached;
      for (uint32_t i = 0; i < f.rowCount; ++i) {
        uint8_t* row = f.buffer + i * rowBytes;
        if (f.nullsAs)
          decode::Codes16NullsAs(path, codesOf(i), row, f.columnCount, step, zMin, f.nullBits,
                                 stores);
        else
          decode::Codes16(path, codesOf(i), row, f.columnCount, step, zMin, stores);
      }
    } else {
      for (uint32_t i = 0; i < f.rowCount; ++i) {
        uint8_t* row = f.buffer + i * rowBytes;
        if (f.nullsAs)
          decode::Codes32NullsAs(path, codesOf(i), row, f.columnCount, step, zMin, f.nullBits);
        else
          decode::Codes32(path, codesOf(i), row, f.columnCount, step, zMin);
      }
    }
  } else if (grid->kind == GRX_KIND_CLASSIFIED) {
    const ClassTable* table = grid->classes;
    uint64_t cells = uint64_t{f.rowCount} * f.columnCount;
    if (table->maxCode + 1u < kOrderTableSlots && cells >= 4 * (uint64_t{table->maxCode} + 1)) {
      ClassifyBlockByTable(f, stored, rowBytes, table);
      return;
    }
    for (uint32_t i = 0; i < f.rowCount; ++i)
      ClassifyRow(codesOf(i), f.buffer + i * rowBytes, f.columnCount, grid->bytesPerCell, table);
  }
}

void FillBlank(const ReadFrame& f, uint32_t elementSize) {
  size_t rowBytes = size_t{f.rowStride} * elementSize;
  for (uint32_t i = 0; i < f.rowCount; ++i) {
    uint8_t* row = f.buffer + i * rowBytes;
    if (f.grid->kind == GRX_KIND_CONTINUOUS) {
      Word32* values = reinterpret_cast<Word32*>(row);
      const uint32_t null = f.nullsAs ? f.nullBits : kNullBits;
      for (uint32_t j = 0; j < f.columnCount; ++j) values[j] = null;
    } else {
      std::memset(row, 0, size_t{f.columnCount} * elementSize);
    }
  }
}

// Parts of rows from this many rows on are copied out of read-only views of the file, a view
// of at most kViewBytes at a time (the 32-bit library's address space holds no whole large
// grid): a positional read per row costs several times the copy. Fewer rows keep their reads.
constexpr uint32_t kViewRows = 4;
constexpr uint64_t kViewBytes = uint64_t{4} << 20;

// Copies the block's partial rows out of views. False when a view cannot be had (the rows are
// then all read instead); `*failed` when the file no longer held the bytes. A fault while a view is
// touched abandons the read in its guard, with f.view still set.
bool CopyRowsFromViews(ReadFrame& f, platform::Handle file, uint64_t firstOffset,
                       uint64_t fileRowBytes, uint32_t readBytes, size_t rowBytes, bool* failed) {
  const uint32_t rowsPerView = static_cast<uint32_t>(std::max<uint64_t>(
      1, (kViewBytes - std::min<uint64_t>(kViewBytes, readBytes)) / fileRowBytes + 1));
  for (uint32_t i = 0; i < f.rowCount;) {
    const uint32_t rows = std::min<uint32_t>(rowsPerView, f.rowCount - i);
    const uint64_t offset = firstOffset + uint64_t{i} * fileRowBytes;
    const uint64_t span = uint64_t{rows - 1} * fileRowBytes + readBytes;
    if (!platform::MapReadView(file, offset, span, &f.view)) return false;
    for (uint32_t r = 0; r < rows; ++r)
      std::memcpy(f.buffer + size_t{i + r} * rowBytes, f.view.data + r * fileRowBytes, readBytes);
    if (!platform::UnmapReadView(&f.view)) {
      *failed = true;
      return true;
    }
    i += rows;
  }
  return true;
}

// The grid's kept view of the file it validated, when `file` is that file (or another handle
// of it) and holds the block's bytes: the block's codes are then taken from it. Null
// otherwise (the rows are then read another way).
const uint8_t* KeptViewFor(ReadFrame& f, platform::Handle file, uint64_t end) {
  const OpenGrid* grid = f.grid;
  platform::ReadView kept = f.held.kept;
  const uint64_t cellsEnd =
      grx::kHeaderSize + uint64_t{grid->rows} * grid->columns * StoredWidthOf(grid);
  if (kept.base == nullptr && !grx::registry::KeepView(grid, cellsEnd, &kept)) return nullptr;
  const platform::FileStamp& validated = f.held.validated.stamp;
  platform::FileStamp now;
  if (!platform::StampFile(file, &now) || now.volume != validated.volume ||
      now.index != validated.index || now.size < end || kept.end < end)
    return nullptr;
  return kept.data;
}

// Whether the file still holds the block's bytes after they were taken from the kept view: a
// file cut short within the view's last page reads as zeros there without a fault.
bool StillHolds(platform::Handle file, uint64_t end) {
  platform::FileStamp now;
  return platform::StampFile(file, &now) && now.size >= end;
}

// Reads the stored rows of the block into the starts of its output rows. The open checked
// the file's length, but the file may have shrunk since: a read that gets fewer bytes than it
// asked for fails, instead of leaving cells to be decoded from whatever the buffer held.
bool ReadRows(ReadFrame& f, platform::Handle file, uint32_t storedWidth, uint32_t elementSize) {
  const OpenGrid* grid = f.grid;
  const size_t rowBytes = size_t{f.rowStride} * elementSize;
  const uint32_t readBytes = uint32_t{f.columnCount} * storedWidth;
  const uint64_t firstOffset =
      grx::kHeaderSize + (uint64_t{f.firstRow} * grid->columns + f.firstColumn) * storedWidth;
  if (f.columnCount != grid->columns) {
    const uint64_t fileRowBytes = uint64_t{grid->columns} * storedWidth;
    bool failed = false;
    if (f.rowCount >= kViewRows &&
        CopyRowsFromViews(f, file, firstOffset, fileRowBytes, readBytes, rowBytes, &failed))
      return !failed;
    // Rows apart in the file: one positional read each.
    for (uint32_t i = 0; i < f.rowCount; ++i) {
      uint64_t offset = firstOffset + uint64_t{i} * grid->columns * storedWidth;
      uint32_t got = 0;
      if (!platform::ReadFileAt(file, f.buffer + i * rowBytes, readBytes, offset, &got) ||
          got != readBytes)
        return false;
    }
    return true;
  }
  // Whole rows lie one after the other in the file: scattered reads of many rows each into
  // their output rows, rows that also follow each other in the buffer joined into one piece.
  // A read asks for about a megabyte at most (at least one row): as fast as larger ones, and
  // a row's bytes are still in the cache when the next read begins.
  constexpr uint32_t kPieces = 64;
  constexpr uint64_t kBytesPerRead = uint64_t{1} << 20;
  platform::BufferPiece pieces[kPieces];
  uint64_t offset = firstOffset;
  uint32_t i = 0;
  while (i < f.rowCount) {
    uint32_t count = 0;
    uint64_t asked = 0;
    for (; i < f.rowCount && (asked == 0 || asked + readBytes <= kBytesPerRead); ++i) {
      uint8_t* row = f.buffer + i * rowBytes;
      platform::BufferPiece* last = count > 0 ? &pieces[count - 1] : nullptr;
      if (last != nullptr && static_cast<uint8_t*>(last->data) + last->size == row) {
        last->size += readBytes;
      } else if (count < kPieces) {
        pieces[count++] = platform::BufferPiece{row, readBytes};
      } else {
        break;
      }
      asked += readBytes;
    }
    uint64_t got = 0;
    if (!platform::ReadFileAtScattered(file, pieces, count, offset, &got) || got != asked)
      return false;
    offset += asked;
  }
  return true;
}

void ReadBody(void* context) {
  ReadFrame& f = *static_cast<ReadFrame*>(context);
  uint32_t& status = f.status;

  status = GRX_ERR_BAD_HANDLE;
  OpenGrid* grid = grx::registry::Hold(f.handle, &f.held);
  if (grid == nullptr) return;
  f.grid = grid;

  uint32_t lastRow = uint32_t{f.firstRow} + f.rowCount;
  uint32_t lastColumn = uint32_t{f.firstColumn} + f.columnCount;
  if (f.firstRow > grid->rows || lastRow > grid->rows) return;
  if (f.firstColumn > grid->columns || lastColumn > grid->columns) return;
  if (f.rowStride < f.columnCount) return;
  // No buffer for a block of cells: misuse from outside, refused like a block outside.
  if (f.buffer == nullptr && f.rowCount != 0 && f.columnCount != 0) return;

  uint32_t elementSize = grid->kind == GRX_KIND_CONTINUOUS ? 4 : 2;
  uint32_t storedWidth = StoredWidthOf(grid);
  // A block whose extent cannot be addressed cannot lie in any buffer (a 32-bit concern).
  if (f.rowCount > 0) {
    uint64_t extent = (uint64_t{f.rowCount} - 1) * f.rowStride + f.columnCount;
    if (extent > SIZE_MAX / elementSize) return;
  }

  const uint32_t state = f.held.state;
  bool blank = (state & GRX_STATE_UNQUANTISED) != 0 && (state & GRX_STATE_READABLE) == 0;
  if (blank) {
    if (grid->kind == GRX_KIND_CONTINUOUS || grid->kind == GRX_KIND_CLASSIFIED)
      FillBlank(f, elementSize);
    status = 0;
    return;
  }

  // Without a handle of the grid's, the call reads the file the open validated: through the
  // handle the open kept where there is one, else through one of its own opened by path and
  // compared with the open's stamp, which it keeps to itself (not in `file`) so that
  // concurrent reads of the grid never share it.
  platform::Handle file = f.held.file;
  if (!platform::IsOpen(file)) {
    f.withoutHandle = true;
    file = f.held.validated.file;
    f.readKept = platform::IsOpen(file);
    if (!f.readKept) {
      const bool compare = (state & GRX_STATE_UNQUANTISED) == 0;
      f.own = grx::OpenCheckedFile(grid->path, compare ? &f.held.validated.stamp : nullptr,
                                   platform::kShareRead, &status);
      if (!platform::IsOpen(f.own)) return;
      file = f.own;
    }
  }

  status = GRX_ERR_READ;
  // Blocks of a few rows or more take their codes from the kept view where there is one; the
  // rest are read into the output rows first.
  const uint64_t fileRowBytes = uint64_t{grid->columns} * storedWidth;
  const uint64_t firstOffset =
      grx::kHeaderSize + (uint64_t{f.firstRow} * grid->columns + f.firstColumn) * storedWidth;
  const uint64_t end = f.rowCount == 0 ? firstOffset
                                       : firstOffset + (uint64_t{f.rowCount} - 1) * fileRowBytes +
                                             uint64_t{f.columnCount} * storedWidth;
  const uint8_t* kept = f.rowCount >= kViewRows ? KeptViewFor(f, file, end) : nullptr;
  const size_t rowBytes = size_t{f.rowStride} * elementSize;
  if (kept != nullptr) {
    // Parts of rows are copied out first and decoded in place (measured faster: the copy
    // keeps more of the view's lines in flight than the decoding does); whole rows are
    // decoded straight out of the view.
    StoredRows stored{kept + firstOffset, static_cast<size_t>(fileRowBytes)};
    f.inKeptView = true;
    if (f.columnCount != grid->columns) {
      for (uint32_t i = 0; i < f.rowCount; ++i)
        std::memcpy(f.buffer + i * rowBytes, stored.first + i * stored.stride,
                    size_t{f.columnCount} * storedWidth);
      stored = StoredRows{f.buffer, rowBytes};
    }
    DecodeBlock(f, stored, storedWidth, elementSize);
    f.inKeptView = false;
    if (!StillHolds(file, end)) return;
  } else {
    if (!ReadRows(f, file, storedWidth, elementSize)) return;
    DecodeBlock(f, StoredRows{f.buffer, rowBytes}, storedWidth, elementSize);
  }
  status = 0;
}

void CompleteRead(ReadFrame& f) {
  if (f.view.base != nullptr) platform::UnmapReadView(&f.view);
  // The kept file stands for a handle the call opened: it leaves the record as that would.
  bool opened = platform::IsOpen(f.own) || f.readKept;
  if (platform::IsOpen(f.own)) platform::CloseFile(f.own);
  f.own = platform::kInvalidHandle;
  // Only a null `file` or a set writing bit needs the lock; -1 and a clear bit stay as they are.
  if (f.withoutHandle &&
      (f.held.file == nullptr || (opened && (f.held.state & GRX_STATE_WRITING) != 0)))
    grx::registry::SettleOwnHandle(f.grid, opened);
  f.withoutHandle = false;
  f.readKept = false;
  if (f.grid != nullptr) grx::registry::Release(f.grid);
  f.grid = nullptr;
  if (f.status != 0) grx::StoreStatusValue(grx::FramedValue(f.status));
}

platform::FilterResult HandleEveryException(uint32_t, void*) {
  return platform::FilterResult::kHandle;
}

}  // namespace

// Both entries: `nullBits` null for GRX_NULL_VALUE.
static int32_t ReadCells(OpenGrid* handle, void* buffer, uint16_t firstRow, uint16_t firstColumn,
                         uint16_t columnCount, uint16_t rowCount, uint32_t rowStride,
                         const uint32_t* nullBits) {
  ReadFrame frame{handle,
                  static_cast<uint8_t*>(buffer),
                  firstRow,
                  firstColumn,
                  columnCount,
                  rowCount,
                  rowStride,
                  nullBits != nullptr,
                  nullBits != nullptr ? *nullBits : kNullBits,
                  0,
                  nullptr,
                  {},
                  false,
                  platform::kInvalidHandle,
                  false,
                  {},
                  false};
  uint32_t code = 0;
  bool returned = platform::GuardedCall(ReadBody, HandleEveryException, nullptr, &frame, &code);
  // The file failed under a view (cut short while mapped, or the device): the read fails.
  if (!returned && (frame.view.base != nullptr || frame.inKeptView) &&
      code == platform::kExceptionInPageError) {
    frame.status = GRX_ERR_READ;
    returned = true;
  }
  CompleteRead(frame);
  if (returned) return frame.status == 0 ? 1 : 0;
  if (code != 0) {
    // On the stack, so that reports on two threads do not mix.
    char reportText[512];
    std::snprintf(reportText, sizeof reportText, "exception code %x, line %u, file %s",
                  static_cast<unsigned>(code), kFixedReportLine, kFixedReportFile);
    platform::ShowMessageBox(nullptr, reportText, nullptr, platform::kMbIconError);
    platform::RaiseNonContinuable(code);
  }
  return 0;
}

extern "C" int32_t GrxReadCells(OpenGrid* handle, void* buffer, uint16_t firstRow,
                                uint16_t firstColumn, uint16_t columnCount, uint16_t rowCount,
                                uint32_t rowStride) {
  return ReadCells(handle, buffer, firstRow, firstColumn, columnCount, rowCount, rowStride,
                   nullptr);
}

extern "C" int32_t QxReadCellsNullsAs(OpenGrid* handle, void* buffer, uint16_t firstRow,
                                      uint16_t firstColumn, uint16_t columnCount, uint16_t rowCount,
                                      uint32_t rowStride, float nullValue) {
  const uint32_t nullBits = std::bit_cast<uint32_t>(nullValue);
  return ReadCells(handle, buffer, firstRow, firstColumn, columnCount, rowCount, rowStride,
                   &nullBits);
}
