// Creating continuous grids held unquantised: the file with its header and value area, the
// open grid with the marks that make closing finish it, writing values, and the close.
#include <cmath>
#include <cstring>
#include <string>

#include "authoring/authoring.h"
#include "text/number_text.h"
#include "grid_format/header.h"
#include "platform/platform.h"
#include "sxAPI/quantise.h"
#include "sxAPI/status.h"

namespace authoring {

namespace {

namespace gf = grid_format;
using gf::kHeaderSize;
using gf::kUnquantisedBytesPerCell;
using gf::kUnquantisedValueBytes;

// A non-earth system in metres whose bounds hold the grid's cells.
std::string DefaultCoordSys(const QxGridSpec& spec) {
  double h = (spec.xMax - spec.xMin) / (spec.columns - 1) * 0.5;
  // Blanks around the brackets: the parser reads them as keywords.
  std::string text = "coordsys nonearth units \"m\" bounds ( ";
  text += ShortestText(spec.xMin - h);
  text += ", ";
  text += ShortestText(spec.yMin - h);
  text += " ) ( ";
  text += ShortestText(spec.xMax + h);
  text += ", ";
  text += ShortestText(spec.yMax + h);
  text += " )";
  return text;
}

// The header of a continuous grid held unquantised: version 2.0, kind "1", the code width's
// data type, an empty value range (set by finishing) and the plane flag.
void BuildHeader(const QxGridSpec& spec, const std::string& coordSys, uint8_t image[kHeaderSize]) {
  std::memset(image, 0, kHeaderSize);
  std::memcpy(gf::At(image, gf::kMagic), "HGPC", gf::kMagic.width);
  gf::Store(image, gf::kKind, gf::kKindContinuous);
  gf::Store(image, gf::kVersion, 2.0f);
  gf::Store(image, gf::kColumns, spec.columns);
  gf::Store(image, gf::kRows, spec.rows);
  gf::Store(image, gf::kXMin, spec.xMin);
  gf::Store(image, gf::kXMax, spec.xMax);
  gf::Store(image, gf::kYMin, spec.yMin);
  gf::Store(image, gf::kYMax, spec.yMax);
  gf::StoreText(image, gf::kHeaderLabel, spec.headerLabel);
  gf::StoreText(image, gf::kValueLabel, spec.valueLabel);
  gf::StoreText(image, gf::kCoordSys, coordSys.c_str());
  gf::Store(image, gf::kHeaderFlags, spec.withPlane ? GRX_HEADER_FLAG_PLANE : 0);
  gf::Store(image, gf::kDataType, gf::ContinuousDataType(spec.codeWidth));
}

bool WriteAll(platform::Handle file, const void* data, uint32_t size) {
  uint32_t transferred = 0;
  return platform::WriteFile(file, data, size, &transferred) && transferred == size;
}

// Header, value area and plane. Returns 0 or the status number of the failure.
uint32_t WriteNewFile(const char* path, const QxGridSpec& spec, const std::string& coordSys,
                      bool fillNulls, uint32_t* systemError) {
  platform::Handle file = platform::OpenFile(path, platform::kAccessWrite, platform::kShareNone,
                                             platform::Disposition::kCreateAlways);
  if (!platform::IsOpen(file)) {
    if (systemError != nullptr) *systemError = platform::GetLastError();
    return GRX_ERR_OPEN_FILE;
  }

  const uint64_t cells = uint64_t{spec.columns} * spec.rows;
  uint8_t header[kHeaderSize];
  BuildHeader(spec, coordSys, header);
  bool ok = WriteAll(file, header, sizeof header);
  if (ok && fillNulls) {
    static constexpr uint32_t kChunkCells = 16384;
    static const auto* nulls = [] {
      static float block[kChunkCells];
      for (float& v : block) v = GRX_NULL_VALUE;
      return block;
    }();
    for (uint64_t done = 0; ok && done < cells; done += kChunkCells) {
      uint64_t n = cells - done < kChunkCells ? cells - done : kChunkCells;
      ok = WriteAll(file, nulls, static_cast<uint32_t>(n * kUnquantisedValueBytes));
    }
  }
  // What is not written (values left to the caller, the plane) is extended as zeros.
  const uint64_t size = gf::UnquantisedFileSize(cells, spec.withPlane);
  if (ok) ok = platform::SeekFile(file, size) && platform::SetEndOfFile(file);
  if (!ok && systemError != nullptr) *systemError = platform::GetLastError();
  platform::CloseFile(file);
  if (ok) return 0;
  platform::DeleteFile(path);
  return GRX_ERR_WRITE;
}

// An owned copy of the raster table's path beside the grid.
char* TablePathFor(const char* path) {
  const std::string table = TablePathOf(path);  // the path ends in ".grd", checked by the caller
  char* copy = static_cast<char*>(platform::AllocZeroed(table.size() + 1));
  if (copy != nullptr) std::memcpy(copy, table.c_str(), table.size());
  return copy;
}

// An owned copy of a metadata list (pairs, then the empty name that closes it).
char* CopyMetadata(const char* list) {
  const char* p = list;
  while (*p != '\0') {
    p += std::strlen(p) + 1;  // name
    p += std::strlen(p) + 1;  // value
  }
  size_t size = static_cast<size_t>(p - list) + 1;
  char* copy = static_cast<char*>(platform::AllocZeroed(size));
  if (copy != nullptr) std::memcpy(copy, list, size);
  return copy;
}

bool SpecIsUsable(const char* path, const QxGridSpec* spec) {
  if (path == nullptr || spec == nullptr) return false;
  if (!gf::IsGridSide(uint64_t{spec->columns}) || !gf::IsGridSide(uint64_t{spec->rows}))
    return false;
  if (spec->codeWidth != 2 && spec->codeWidth != 4) return false;
  if (!gf::TextFits(gf::kHeaderLabel, spec->headerLabel) ||
      !gf::TextFits(gf::kValueLabel, spec->valueLabel) ||
      !gf::TextFits(gf::kCoordSys, spec->coordSys))
    return false;
  // Finishing rewrites the header only for a path the header writer accepts.
  OpenGrid named{};
  named.path = const_cast<char*>(path);
  named.version = 2.0f;
  named.kind = GRX_KIND_CONTINUOUS;
  return GrxCheckGridName(&named) != 0;
}

}  // namespace

std::string TablePathOf(const std::string& gridPath) {
  return gridPath.substr(0, gridPath.size() - 4) + ".tab";
}

OpenGrid* CreateGrid(const char* path, const QxGridSpec& spec, bool fillNulls,
                     uint32_t* systemError) {
  if (!SpecIsUsable(path, &spec)) {
    grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    return nullptr;
  }
  const uint64_t cells = uint64_t{spec.columns} * spec.rows;
  if (kHeaderSize + kUnquantisedBytesPerCell * cells >= (uint64_t{1} << 32)) {
    grx::FailDirect(GRX_ERR_TOO_LARGE);
    return nullptr;
  }
  std::string coordSys = spec.coordSys != nullptr ? spec.coordSys : DefaultCoordSys(spec);
  if (!gf::TextFits(gf::kCoordSys, coordSys.c_str())) {
    grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    return nullptr;
  }
  if (uint32_t status = WriteNewFile(path, spec, coordSys, fillNulls, systemError); status != 0) {
    grx::FailDirect(status);
    return nullptr;
  }

  OpenGrid* grid = GrxOpenGrid(path);
  if (grid == nullptr) {  // keeps the open's status value
    uint32_t value = platform::GetLastError();
    platform::DeleteFile(path);
    platform::SetLastError(value);
    return nullptr;
  }
  grid->tablePath = TablePathFor(path);
  if (spec.metadata != nullptr) grid->metadata = CopyMetadata(spec.metadata);
  if (grid->tablePath == nullptr || (spec.metadata != nullptr && grid->metadata == nullptr)) {
    platform::FreeMemory(grid->tablePath);
    platform::FreeMemory(grid->metadata);
    GrxCloseGrid(grid, 0);  // not yet marked, so nothing is finished
    platform::DeleteFile(path);
    grx::FailDirect(GRX_ERR_NO_MEMORY);
    return nullptr;
  }

  // The marks of a grid held unquantised: closing finishes it; its cells read as the values.
  grid->state |= GRX_STATE_UNQUANTISED | GRX_STATE_READABLE;
  grid->continuous->flags &= ~GRX_INFO_FLAG_QUANTISED;
  if (spec.withPlane) grid->continuous->flags |= GRX_INFO_FLAG_PLANE;
  grid->createOptions = spec.codeWidth == 4 ? gf::kOptionWideLevelsSet : 0;
  return grid;
}

GridWriter::GridWriter(OpenGrid* grid) : grid_(grid), file_(platform::kInvalidHandle) {
  if (GrxFindGrid(grid) == nullptr || grid->kind != GRX_KIND_CONTINUOUS ||
      (grid->state & GRX_STATE_UNQUANTISED) == 0 ||
      (grid->continuous->flags & GRX_INFO_FLAG_QUANTISED) != 0) {
    status_ = GRX_ERR_BAD_HANDLE;
    return;
  }
  file_ = platform::OpenFile(grid->path, platform::kAccessWrite, platform::kShareRead,
                             platform::Disposition::kOpenExisting);
  if (!platform::IsOpen(file_)) {
    status_ = GRX_ERR_OPEN_FILE;
    systemError_ = platform::GetLastError();
  }
}

GridWriter::~GridWriter() {
  if (platform::IsOpen(file_)) platform::CloseFile(file_);
}

bool GridWriter::WriteAt(uint64_t offset, const void* data, uint64_t size) {
  if (status_ != 0) return false;
  if (!platform::SeekFile(file_, offset)) {
    status_ = GRX_ERR_WRITE;
    systemError_ = platform::GetLastError();
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  constexpr uint64_t kChunk = uint64_t{1} << 30;
  for (uint64_t done = 0; done < size;) {
    uint32_t n = static_cast<uint32_t>(size - done < kChunk ? size - done : kChunk);
    if (!WriteAll(file_, bytes + done, n)) {
      status_ = GRX_ERR_WRITE;
      systemError_ = platform::GetLastError();
      return false;
    }
    done += n;
  }
  return true;
}

bool GridWriter::WriteValues(uint16_t firstRow, uint16_t rowCount, const float* values) {
  if (status_ != 0) return false;  // the grid may not even be open
  if (uint32_t{firstRow} + rowCount > grid_->rows) status_ = GRX_ERR_BAD_HANDLE;
  const uint64_t columns = grid_->columns;
  // Finishing would turn NaN and +infinity into nulls, and values beyond the limit would
  // decode as infinities: refused before anything is written.
  const uint64_t count = status_ == 0 ? columns * rowCount : 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!grx::quantise::IsStorable(values[i]) && !grx::quantise::IsNullMarker(values[i])) {
      status_ = GRX_ERR_CANNOT_SAVE;
      return false;
    }
  }
  return WriteAt(kHeaderSize + kUnquantisedValueBytes * columns * firstRow, values,
                 kUnquantisedValueBytes * columns * rowCount);
}

bool GridWriter::WritePlane(uint16_t firstRow, uint16_t rowCount, const uint8_t* bytes) {
  if (status_ != 0) return false;
  if (uint32_t{firstRow} + rowCount > grid_->rows ||
      (grid_->continuous->flags & GRX_INFO_FLAG_PLANE) == 0)
    status_ = GRX_ERR_BAD_HANDLE;
  const uint64_t columns = grid_->columns;
  const uint64_t cells = columns * grid_->rows;
  return WriteAt(kHeaderSize + kUnquantisedValueBytes * cells + columns * firstRow, bytes,
                 columns * rowCount);
}

}  // namespace authoring

namespace {

// Extents that no grid file can hold: not numbers, not increasing, or so far apart that
// the spacing is not a number either.
bool ExtentsAreImpossible(const QxGridSpec& spec) {
  return !std::isfinite(spec.xMax - spec.xMin) || !std::isfinite(spec.yMax - spec.yMin) ||
         !(spec.xMax > spec.xMin) || !(spec.yMax > spec.yMin);
}

}  // namespace

extern "C" {

OpenGrid* QxCreateGrid(const char* path, const QxGridSpec* spec) {
  if (spec == nullptr || ExtentsAreImpossible(*spec)) {
    grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    return nullptr;
  }
  return authoring::CreateGrid(path, *spec, true);
}

int32_t QxWriteGridValues(OpenGrid* grid, uint16_t firstRow, uint16_t rowCount,
                          const float* values) {
  if (values == nullptr && rowCount != 0) {
    grx::FailDirect(GRX_ERR_BAD_HANDLE);
    return 0;
  }
  uint32_t status;
  {
    authoring::GridWriter writer(grid);
    if (writer.WriteValues(firstRow, rowCount, values)) return 1;
    status = writer.status();
  }  // the writer's handle is closed first: a failing close must not replace the status
  grx::FailDirect(status);
  return 0;
}

int32_t QxWriteGridPlane(OpenGrid* grid, uint16_t firstRow, uint16_t rowCount,
                         const uint8_t* bytes) {
  if (bytes == nullptr && rowCount != 0) {
    grx::FailDirect(GRX_ERR_BAD_HANDLE);
    return 0;
  }
  uint32_t status;
  {
    authoring::GridWriter writer(grid);
    if (writer.WritePlane(firstRow, rowCount, bytes)) return 1;
    status = writer.status();
  }  // the writer's handle is closed first: a failing close must not replace the status
  grx::FailDirect(status);
  return 0;
}

int32_t QxCloseCreatedGrid(OpenGrid* grid) {
  if (GrxFindGrid(grid) == nullptr) {
    grx::StoreStatusValue(grx::FramedValue(GRX_ERR_BAD_HANDLE));
    return 0;
  }
  char* tablePath = grid->tablePath;
  char* metadata = grid->metadata;
  // Only this library stores values with bit 29 set, so a cleared value tells whether
  // finishing (which the close runs) failed.
  platform::SetLastError(0);
  GrxCloseGrid(grid, 1);
  uint32_t value = platform::GetLastError();
  platform::FreeMemory(tablePath);
  platform::FreeMemory(metadata);
  bool finished = (value & GRX_STATUS_DIRECT) == 0;
  if (!finished) platform::SetLastError(value);
  return finished ? 1 : 0;
}

}  // extern "C"
