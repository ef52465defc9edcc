// Writing a grid's header and class table back to its file: the name check shared by both
// writers, the 1024-byte header image, the class records, and the two writers (the checked
// save by path and the unchecked write through the grid's open handle).
#include <cstring>
#include <string>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/registry.h"

namespace grx {

namespace {

namespace gf = grid_format;

// Writes at the file's current position, so the caller seeks first unless the handle is fresh. A
// write that reports success but transfers fewer bytes than asked counts as a failure too.
bool WriteAll(platform::Handle file, const void* data, size_t size) {
  uint32_t transferred = 0;
  return platform::WriteFile(file, data, static_cast<uint32_t>(size), &transferred) &&
         transferred == size;
}

// Collects the class records and writes them in chunks, so a long table needs neither one
// write per field nor a buffer of its whole size.
class ChunkWriter {
 public:
  // The handle is borrowed: nothing here closes it, and there is no flush on destruction, so the
  // caller must end with Flush or lose the bytes still pending.
  explicit ChunkWriter(platform::Handle file) : file_(file) {}
  void Append(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    pending_.append(reinterpret_cast<const char*>(bytes), size);
    // The size is tested after the append, so a write can exceed kChunk: 65,530 pending bytes plus
    // a 10-byte piece go out as one write of 65,540. A failure is not reported here; it stays in
    // ok_ until the final Flush returns it.
    if (pending_.size() >= kChunk) Flush();
  }
  bool Flush() {
    // After the first failed write ok_ stays false and nothing more is written, so no later chunk
    // can land after a gap. The buffer is still emptied, which keeps memory bounded while the
    // caller goes on appending.
    if (ok_ && !pending_.empty()) ok_ = WriteAll(file_, pending_.data(), pending_.size());
    pending_.clear();
    return ok_;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  platform::Handle file_;
  std::string pending_;
  bool ok_ = true;
};

// The class table starts right after the last cell, the same place from which opening reads it.
// With 200 rows, 300 columns and 2 bytes per cell that is 1024 + 120,000 = 121,024. Widening rows
// first makes the whole product 64-bit.
uint64_t ClassTableOffset(const OpenGrid* grid) {
  return gf::kHeaderSize + uint64_t{grid->rows} * grid->columns * grid->bytesPerCell;
}

// A record stores its label length in 16 bits. A label of 65,536 bytes would be written with
// length 0, and a reader would take its text for the next records, so both writers refuse such a
// table.
bool ClassLabelsFit(const ClassTable* table) {
  if (table->entries == nullptr) return true;
  for (uint32_t code = 1; code <= table->maxCode; ++code) {
    const ClassEntry* entry = table->entries[code];
    if (entry != nullptr && entry->label != nullptr && std::strlen(entry->label) > 0xFFFF)
      return false;
  }
  return true;
}

// Fills the image in memory only. The kept byte ranges go in before the named fields, so a field's
// current value wins wherever the two share bytes; whatever nothing stores stays zero.
void BuildHeaderImage(const OpenGrid* grid, uint8_t image[gf::kHeaderSize]) {
  std::memset(image, 0, gf::kHeaderSize);
  // The copies below take their length from the field widths; these checks stop the build if an
  // array and its field ever differ in size.
  static_assert(sizeof grid->headerImageA == gf::kKeptA.width);
  static_assert(sizeof grid->headerImageB == gf::kKeptB.width);
  std::memcpy(gf::At(image, gf::kKeptA), grid->headerImageA, gf::kKeptA.width);
  std::memcpy(gf::At(image, gf::kKeptB), grid->headerImageB, gf::kKeptB.width);

  std::memcpy(gf::At(image, gf::kMagic), "HGPC", gf::kMagic.width);
  gf::Store(image, gf::kKind,
            grid->kind == GRX_KIND_CONTINUOUS ? gf::kKindContinuous : gf::kKindClassified);
  gf::Store(image, gf::kVersion, grid->version);
  gf::Store(image, gf::kColumns, grid->columns);
  gf::Store(image, gf::kRows, grid->rows);
  gf::Store(image, gf::kXMin, grid->xMin);
  gf::Store(image, gf::kXMax, grid->xMax);
  gf::Store(image, gf::kYMin, grid->yMin);
  gf::Store(image, gf::kYMax, grid->yMax);

  // Null for a classified grid, so info also serves below as the test for the fields that only
  // continuous grids have.
  const ContinuousInfo* info = grid->kind == GRX_KIND_CONTINUOUS ? grid->continuous : nullptr;
  float zMin = info != nullptr ? static_cast<float>(info->zMin) : 0.0f;
  float zMax = info != nullptr ? static_cast<float>(info->zMax) : 0.0f;
  // The range is stored twice, narrowed to float: opening tests the order of the checked pair but
  // takes its values from the other, so both pairs must be written alike.
  gf::Store(image, gf::kCheckedZMin, zMin);
  gf::Store(image, gf::kCheckedZMax, zMax);
  gf::Store(image, gf::kZMin, zMin);
  gf::Store(image, gf::kZMax, zMax);

  gf::StoreText(image, gf::kHeaderLabel, grid->headerLabel);
  gf::StoreText(image, gf::kCoordSys, grid->coordSys);
  if (info != nullptr) {
    gf::StoreText(image, gf::kValueLabel, info->valueLabel);
    gf::Store(image, gf::kValueAttribute, info->valueAttribute);
  }
  gf::Store(image, gf::kHeaderFlags, grid->headerFlags);
  if (info != nullptr) {
    gf::Store(image, gf::kInflectionCount, info->inflectionCount);
    static_assert(sizeof info->inflections == gf::kInflections.width);
    // The whole table is copied whatever inflectionCount says, so points beyond the count survive
    // a save.
    std::memcpy(gf::At(image, gf::kInflections), info->inflections, gf::kInflections.width);
    gf::Store(image, gf::kWordA, info->headerWordA);
    gf::Store(image, gf::kWordB, info->headerWordB);
    gf::Store(image, gf::kExtWord1, info->extWord1);
    gf::Store(image, gf::kExtWord2, info->extWord2);
    gf::Store(image, gf::kExtWord3, info->extWord3);
    gf::Store(image, gf::kExtFlags, info->extFlags);
    if ((info->extFlags & 1u) != 0) {
      gf::Store(image, gf::kExtByte1, info->extByte1);
      gf::Store(image, gf::kExtByte2, info->extByte2);
    }
  }
  gf::Store(image, gf::kDataType, grid->dataType);
}

// Writes from the current position: a 2-byte count, then per class a 2-byte code, 5 attribute
// bytes, and either an 8-byte value or a 2-byte length with the label. A class labelled "Oak"
// takes 2 + 5 + 2 + 3 = 12 bytes.
bool WriteClassRecords(platform::Handle file, const OpenGrid* grid) {
  const ClassTable* table = grid->classes;
  const bool withValues = gf::ClassRecordsHaveValues(grid->dataType);
  ChunkWriter out(file);
  // Opening reads exactly this many records, so count must equal the number of filled slots.
  out.Append(&table->count, 2);
  if (table->entries != nullptr) {
    // Ascending order is part of the format: opening refuses a table whose last code is not its
    // largest.
    for (uint32_t code = 1; code <= table->maxCode; ++code) {
      const ClassEntry* entry = table->entries[code];
      if (entry == nullptr) continue;
      uint16_t code16 = static_cast<uint16_t>(code);
      out.Append(&code16, 2);
      out.Append(entry->attributes, sizeof entry->attributes);
      if (withValues) {
        out.Append(entry->value, sizeof entry->value);
      } else {
        // A missing label is written as length 0 and comes back as an empty string. No terminator
        // is stored; opening adds its own.
        size_t length = entry->label != nullptr ? std::strlen(entry->label) : 0;
        uint16_t length16 = static_cast<uint16_t>(length);
        out.Append(&length16, 2);
        if (length != 0) out.Append(entry->label, length);
      }
    }
  }
  return out.Flush();
}

}  // namespace
}  // namespace grx

namespace {

// A continuous grid can be serialised only with its ContinuousInfo.
bool HasKindRecord(const OpenGrid* grid) {
  if (grid->kind == GRX_KIND_CONTINUOUS) return grid->continuous != nullptr;
  // A classified grid passes even without a class table; both writers test that themselves.
  return true;
}

}  // namespace

extern "C" {

int32_t GrxCheckGridName(const OpenGrid* grid) {
  if (grid == nullptr) return 0;
  // Written as a negation so that a NaN version is refused as well.
  if (!(grid->version >= 2.0f)) return 0;
  if (grid->kind != GRX_KIND_CONTINUOUS && grid->kind != GRX_KIND_CLASSIFIED) return 0;
  if (grid->path == nullptr) return 0;

  // The file-name part follows the drive ("C:") and the last directory separator; its
  // extension runs from its last dot.
  const char* name = grid->path;
  if (name[0] != '\0' && name[1] == ':') name += 2;
  for (const char* p = name; *p != '\0'; ++p) {
    // Dots in directory names must not count: "C:\maps.v1\dem" leaves "dem", which has no
    // extension and is refused.
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  const char* extension = std::strrchr(name, '.');
  if (extension == nullptr) return 0;
  const char* wanted = grid->kind == GRX_KIND_CONTINUOUS ? ".grd" : ".grc";
  // The comparison is case-sensitive, so ".GRD" is refused.
  return std::strcmp(extension, wanted) == 0 ? 1 : 0;
}

uint32_t GrxSaveHeader(OpenGrid* grid) {
  if (GrxCheckGridName(grid) == 0) return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
  if (!(grid->xMax > grid->xMin) || !(grid->yMax > grid->yMin))
    return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
  CoordSysRecord record;
  if (CoordString2CoordStruct(grid->coordSys, &record, QX_COORDSYS_REQUIRE_BOUNDS, nullptr) == 0)
    return grx::FailDirect(GRX_ERR_COORDSYS);

  const bool classified = grid->kind == GRX_KIND_CLASSIFIED;
  if (!classified) {
    if (!grid_format::DataTypeAllowed(true, grid->dataType))
      return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    if (!HasKindRecord(grid)) return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    if (grid->continuous->zMin > grid->continuous->zMax) return grx::FailDirect(GRX_ERR_Z_RANGE);
  } else {
    // Every data type that opening admits for a classified grid: the class-record writer
    // handles the 8-byte values of 16 and 18 as well as the labels of 0 and 2.
    if (grid->classes == nullptr || !grx::ClassLabelsFit(grid->classes))
      return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    if (!grid_format::DataTypeAllowed(false, grid->dataType))
      return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
  }

  platform::Handle file =
      platform::OpenFile(grid->path, platform::kAccessWrite, platform::kShareNone,
                         platform::Disposition::kOpenExisting);
  if (!platform::IsOpen(file)) return grx::FailDirect(GRX_ERR_OPEN_FILE);
  // The header goes into the file the grid validated, never into one put at its path since;
  // the stamp it leaves is the grid's from now on, so the grid stays readable.
  platform::FileStamp validated;
  platform::FileStamp now;
  const bool checked =
      (grid->state & GRX_STATE_UNQUANTISED) == 0 && grx::registry::StampOf(grid, &validated);
  if (checked) {
    const bool stamped = platform::StampFile(file, &now);
    if (!stamped || now != validated) {
      platform::CloseFile(file);
      return grx::FailDirect(stamped ? GRX_ERR_FILE_CHANGED : GRX_ERR_OPEN_FILE);
    }
  }

  uint8_t image[grid_format::kHeaderSize];
  grx::BuildHeaderImage(grid, image);
  bool ok = grx::WriteAll(file, image, sizeof image);
  if (ok && classified) {
    ok = platform::SeekFile(file, grx::ClassTableOffset(grid)) &&
         grx::WriteClassRecords(file, grid) &&
         grx::WriteAll(file, grid_format::kTrailer, sizeof grid_format::kTrailer);
  }
  // Also after a failed write: what the file holds now is the library's own doing.
  if (checked && platform::StampFile(file, &now)) grx::registry::Restamp(grid, now);
  platform::CloseFile(file);
  if (!ok) return grx::FailDirect(GRX_ERR_WRITE);
  grid->headerDirty = 0;
  return 0;
}

uint32_t GrxWriteHeader(OpenGrid* grid) {
  if (GrxCheckGridName(grid) == 0 || !HasKindRecord(grid))
    return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
  platform::Handle file = platform::StoredHandle(grid->file);

  uint8_t image[grid_format::kHeaderSize];
  grx::BuildHeaderImage(grid, image);
  if (!platform::SeekFile(file, 0) || !grx::WriteAll(file, image, sizeof image))
    return grx::FailDirect(GRX_ERR_WRITE);

  if (grid->kind == GRX_KIND_CLASSIFIED) {
    if (grid->classes == nullptr || !grx::ClassLabelsFit(grid->classes))
      return grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    if (!platform::SeekFile(file, grx::ClassTableOffset(grid)) ||
        !grx::WriteClassRecords(file, grid))
      return grx::FailDirect(GRX_ERR_WRITE);
  }
  return 0;
}

}  // extern "C"
