// Finishing a grid whose values were written unquantised: raster table file, range scan and
// quantisation in place through one mapping of the file, the one-byte plane moved behind
// the codes, the file cut to its final length, header and trailer written.
#include <cstring>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/quantise.h"
#include "sxAPI/vector_forms.h"

namespace {

using grx::quantise::Range;

using grid_format::kTrailer;
using grid_format::kUnquantisedBytesPerCell;

constexpr uint64_t kMappingLimit = uint64_t{1} << 32;

// One call's state: the status to report and what the completion releases.
struct Finishing {
  uint32_t status = 0;
  platform::MappingHandle mapping = nullptr;
  void* view = nullptr;

  void ReleaseView() {
    if (view != nullptr && platform::UnmapView(view)) view = nullptr;
    if (view == nullptr && mapping != nullptr && platform::CloseMapping(mapping)) mapping = nullptr;
  }

  // Runs on every way out.
  int32_t Complete() {
    if (view != nullptr) platform::UnmapView(view);
    view = nullptr;
    if (mapping != nullptr) platform::CloseMapping(mapping);
    mapping = nullptr;
    if (status != 0) grx::StoreStatusValue(grx::FramedValue(status));
    return status == 0 ? 1 : 0;
  }
};

// Range scan and quantisation of the mapped values; runs under the guard, so it owns
// nothing that needs destroying.
struct QuantiseWork {
  void* view;
  uint8_t* area;  // the view's first value
  size_t cells;
  int bytesPerCell;
  double levels;
  const Range* given;  // the range grid-creating code chose, or null
  Range range;
};

// Codes are written a piece at a time, and each finished piece is handed to the system's
// write-back at once, so that writing the file overlaps the rest of the pass instead of all
// of it waiting for the flush.
constexpr size_t kCellsPerPiece = size_t{1} << 20;

void ScanAndQuantise(QuantiseWork& work) {
  const grx::vector_forms::Path path = grx::vector_forms::Choose();
  Range range = grx::quantise::ScanRange(path, work.area, work.cells);
  if (!(range.zMax >= range.zMin)) {  // no valid value
    range.zMin = 0.0f;
    range.zMax = 1.0f;
  } else if (work.given != nullptr && work.given->zMin <= range.zMin &&
             range.zMax <= work.given->zMax) {
    // A range given by grid-creating code replaces the scanned one only when it holds every
    // value: a value outside it would be stored as a null cell.
    range = *work.given;
  }
  const double scale = grx::quantise::ScaleOf(work.levels, range.zMin, range.zMax);

  const uint64_t codeBytes = static_cast<uint64_t>(work.bytesPerCell);
  for (size_t first = 0; first < work.cells; first += kCellsPerPiece) {
    size_t end = work.cells - first < kCellsPerPiece ? work.cells : first + kCellsPerPiece;
    grx::quantise::Quantise(path, work.area, first, end, work.bytesPerCell, range.zMin, range.zMax,
                            scale);
    platform::StartViewWriteBack(work.view, grx::kHeaderSize + codeBytes * first,
                                 codeBytes * (end - first));
  }
  work.range = range;
}

bool OpenForWriting(OpenGrid* grid) {
  grid->file = platform::OpenFile(grid->path, platform::kAccessRead | platform::kAccessWrite,
                                  platform::kShareRead, platform::Disposition::kOpenExisting);
  return platform::IsOpen(platform::StoredHandle(grid->file));
}

}  // namespace

extern "C" int32_t GrxFinishGrid(OpenGrid* handle) {
  Finishing f;
  f.status = GRX_ERR_BAD_HANDLE;
  OpenGrid* grid = GrxFindGrid(handle);
  if (grid == nullptr) return f.Complete();

  f.status = GrxWriteRasterTable(grid);
  if (f.status != 0) return f.Complete();

  const uint64_t cells = uint64_t{grid->rows} * grid->columns;
  ContinuousInfo* info = grid->kind == GRX_KIND_CONTINUOUS ? grid->continuous : nullptr;

  if (info != nullptr && (info->flags & GRX_INFO_FLAG_QUANTISED) == 0) {
    f.status = GRX_ERR_OPEN_FILE;
    if (!platform::IsOpen(platform::StoredHandle(grid->file)) && !OpenForWriting(grid))
      return f.Complete();

    f.status = GRX_ERR_MAP_FILE;
    const uint64_t mappingSize = grx::kHeaderSize + kUnquantisedBytesPerCell * cells;
    if (mappingSize >= kMappingLimit) return f.Complete();
    f.mapping = platform::CreateMapping(platform::StoredHandle(grid->file), mappingSize);
    if (f.mapping == nullptr) return f.Complete();
    f.view = platform::MapView(f.mapping, mappingSize);
    if (f.view == nullptr) return f.Complete();

    uint8_t* area = static_cast<uint8_t*>(f.view) + grx::kHeaderSize;
    const Range given{static_cast<float>(info->zMin), static_cast<float>(info->zMax)};
    const bool rangeGiven = (info->flags & grid_format::kInfoFlagRangeGiven) != 0;
    QuantiseWork work{f.view,
                      area,
                      static_cast<size_t>(cells),
                      grid->bytesPerCell,
                      grid_format::QuantisationLevels(grid->createOptions),
                      rangeGiven ? &given : nullptr,
                      {}};
    // Any other exception is still ended here: the completion runs with this status, then
    // the exception goes on as non-continuable.
    f.status = GRX_ERR_FLOAT;
    uint32_t code = 0;
    bool done =
        platform::Guarded([&] { ScanAndQuantise(work); },
                          [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
    if (!done) {
      if (code == platform::kExceptionInPageError) {
        f.status = GRX_ERR_READ;
        return f.Complete();
      }
      if (platform::IsFloatException(code)) return f.Complete();
      f.Complete();
      platform::RaiseNonContinuable(code);
    }

    info->zMin = work.range.zMin;
    info->zMax = work.range.zMax;
    info->flags = (info->flags | GRX_INFO_FLAG_QUANTISED) & ~grid_format::kInfoFlagRangeGiven;
    grid->state &= ~(GRX_STATE_READABLE | GRX_STATE_UNQUANTISED);
    if ((info->flags & GRX_INFO_FLAG_PLANE) != 0)
      std::memmove(area + grid->bytesPerCell * cells,
                   area + grid_format::kUnquantisedValueBytes * cells, cells);

    // A view that did not reach the file, or a mapping that cannot be released (the file
    // cannot be cut while it exists), ends the call here.
    f.status = GRX_ERR_WRITE;
    if (!platform::FlushView(f.view, mappingSize)) return f.Complete();
    f.ReleaseView();
    if (f.view != nullptr || f.mapping != nullptr) return f.Complete();
  }

  if (grid->kind == GRX_KIND_CLASSIFIED && !platform::IsOpen(platform::StoredHandle(grid->file))) {
    f.status = GRX_ERR_OPEN_FILE;
    if (!OpenForWriting(grid)) return f.Complete();
    grid->state |= GRX_STATE_WRITING;
  }

  uint64_t end = grx::kHeaderSize + uint64_t{grid->bytesPerCell} * cells;
  if (info != nullptr && (info->flags & GRX_INFO_FLAG_PLANE) != 0) end += cells;
  f.status = GRX_ERR_WRITE;
  if (!platform::SeekFile(platform::StoredHandle(grid->file), end) ||
      !platform::SetEndOfFile(platform::StoredHandle(grid->file)) ||
      !platform::FlushFile(platform::StoredHandle(grid->file)))
    return f.Complete();

  f.status = GrxWriteHeader(grid);
  if (f.status != 0) return f.Complete();

  f.status = GRX_ERR_WRITE;
  if (grid->kind == GRX_KIND_CONTINUOUS &&
      !platform::SeekFile(platform::StoredHandle(grid->file), end))
    return f.Complete();
  uint32_t transferred = 0;
  if (!platform::WriteFile(platform::StoredHandle(grid->file), kTrailer, sizeof kTrailer,
                           &transferred) ||
      transferred != sizeof kTrailer)
    return f.Complete();

  f.status = 0;
  return f.Complete();
}
