// libtiff set-up shared by the GeoTIFF reader and writer, and the table of length units.
#include "formats/tiff_support.h"

#include <xtiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace formats::detail {
namespace {

// Caps what one allocation of libtiff may ask for: a strip or tile of a hostile header can
// claim gigabytes. Real files stay far below (a 65535-wide f64 scanline is 512 KiB).
constexpr tmsize_t kMaxSingleAllocation = tmsize_t{1} << 30;

// Warnings that leave the samples, the layout and the georeferencing as the writer meant
// them: a tag libtiff does not know (private tags, named "Tag N", even when their value
// cannot be read), tags out of order, a text without its closing null, more values than a
// tag needs (the extra ones are dropped), a missing or inconsistent photometric interpretation (samples are read by number,
// not by colour), old-style LZW (which has its own decoder) and an LZW strip without its end
// code once every byte of it is decoded. Every other warning is taken as possibly wrong data:
// a known tag ignored (its default then stands in for it), byte counts guessed, tile sizes
// that are not multiples of 16, a decoder that drops or pads data, and whatever a later
// libtiff adds.
constexpr std::string_view kHarmlessWarnings[] = {
    "Unknown field with tag",     "not sorted in ascending order",
    "does not end in null byte",  "; tag trimmed",
    "Photometric tag is missing", "Photometric type-related color channels and ExtraSamples",
    "Old-style LZW codes",        "not terminated with EOI code",
};

int KeepError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages->error = text;
    // libtiff's module is the file name or the function; the file is named by our caller.
    (void)module;
  }
  return 1;  // handled: nothing printed
}

// The nodata tag (text) is not among the tags this libtiff writes; add it to every file's
// known tags, ahead of the GeoTIFF tags registered before us.
TIFFExtendProc g_nextExtender = nullptr;

void AddNodataTag(TIFF* tif) {
  static const TIFFFieldInfo kNodata[] = {
      {kNodataTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("NodataValue")}};
  TIFFMergeFieldInfo(tif, kNodata, 1);
  if (g_nextExtender != nullptr) g_nextExtender(tif);
}

int KeepWarning(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* messages = static_cast<TiffMessages*>(user);
  if (messages->dataWarning.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (WarningMeansWrongData(text)) messages->dataWarning = text;
  }
  return 1;  // handled: nothing printed
}

// The unit names of the grid's coordinate-system texts with their EPSG codes where EPSG has
// one; mm, cm, in and rd have none and are written with their size.
const LengthUnit kUnits[] = {
    {"m", 9001, 1.0},      {"ft", 9002, 0.3048},  {"survey ft", 9003, 1200.0 / 3937.0},
    {"nmi", 9030, 1852.0}, {"km", 9036, 1000.0},  {"mi", 9093, 1609.344},
    {"yd", 9096, 0.9144},  {"ch", 9097, 20.1168}, {"li", 9098, 0.201168},
    {"mm", 1025, 0.001},   {"cm", 1033, 0.01},    {"in", 0, 0.0254},
    {"rd", 0, 5.0292},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void RegisterTags() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    XTIFFInitialize();  // ModelPixelScale, ModelTiepoint, ModelTransformation, GeoKeys
    g_nextExtender = TIFFSetTagExtender(AddNodataTag);
  });
}

namespace {

// The file behind a TIFF that CreateTiff made; libtiff's I/O calls land here.
struct PlatformFile {
  platform::Handle handle;
  uint64_t position;
  TiffMessages* messages;

  toff_t Fail() {
    if (messages->systemError == 0) messages->systemError = platform::GetLastError();
    return static_cast<toff_t>(-1);
  }
};

PlatformFile& FileOf(thandle_t handle) { return *static_cast<PlatformFile*>(handle); }

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size) {
  PlatformFile& f = FileOf(handle);
  uint32_t got = 0;
  if (size < 0 || size > UINT32_MAX || !platform::SeekFile(f.handle, f.position) ||
      !platform::ReadFile(f.handle, buffer, static_cast<uint32_t>(size), &got))
    return static_cast<tmsize_t>(f.Fail());
  f.position += got;
  return got;
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t size) {
  PlatformFile& f = FileOf(handle);
  if (size < 0 || size > UINT32_MAX || !platform::SeekFile(f.handle, f.position))
    return static_cast<tmsize_t>(f.Fail());
  tmsize_t done = 0;
  while (done < size) {
    uint32_t written = 0;
    if (!platform::WriteFile(f.handle, static_cast<const char*>(buffer) + done,
                             static_cast<uint32_t>(size - done), &written))
      return static_cast<tmsize_t>(f.Fail());
    if (written == 0) {  // no progress: no room
      platform::SetLastError(platform::kErrorDiskFull);
      return static_cast<tmsize_t>(f.Fail());
    }
    done += written;
    f.position += written;
  }
  return done;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  PlatformFile& f = FileOf(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f.position;
  if (whence == SEEK_END && !platform::GetFileSize(f.handle, &base)) return f.Fail();
  // Positions beyond the end are fine: the next write extends the file.
  f.position = base + offset;
  return f.position;
}

int CloseProc(thandle_t handle) {
  PlatformFile* f = static_cast<PlatformFile*>(handle);
  const bool closed = platform::CloseFile(f->handle);
  if (!closed) f->Fail();
  delete f;
  return closed ? 0 : -1;
}

toff_t SizeProc(thandle_t handle) {
  uint64_t size = 0;
  return platform::GetFileSize(FileOf(handle).handle, &size) ? size : FileOf(handle).Fail();
}

int NoMap(thandle_t, void**, toff_t*) { return 0; }
void NoUnmap(thandle_t, void*, toff_t) {}

// libtiff's options for one file: our message handlers and the allocation cap.
TIFFOpenOptions* OptionsFor(TiffMessages& messages) {
  RegisterTags();
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // Process-wide handlers see only what is not tied to a handle; keep them quiet too.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  });
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    messages.error = "out of memory";
    return nullptr;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, KeepWarning, &messages);
  return options;
}

}  // namespace

TIFF* OpenTiff(const std::string& path, const char* mode, TiffMessages& messages) {
  TIFFOpenOptions* options = OptionsFor(messages);
  if (options == nullptr) return nullptr;
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

bool WarningMeansWrongData(std::string_view warning) {
  // An unknown tag whose value cannot be read is ignored, and nothing here reads it.
  if (warning.find("\"Tag ") != std::string_view::npos &&
      warning.find("; tag ignored") != std::string_view::npos)
    return false;
  for (std::string_view harmless : kHarmlessWarnings)
    if (warning.find(harmless) != std::string_view::npos) return false;
  return true;
}

TIFF* CreateTiff(const std::string& path, const char* mode, TiffMessages& messages) {
  TIFFOpenOptions* options = OptionsFor(messages);
  if (options == nullptr) return nullptr;
  platform::Handle handle =
      platform::OpenFile(path.c_str(), platform::kAccessRead | platform::kAccessWrite,
                         platform::kShareRead, platform::Disposition::kCreateAlways);
  if (!platform::IsOpen(handle)) {
    messages.systemError = platform::GetLastError();
    TIFFOpenOptionsFree(options);
    return nullptr;
  }
  // TIFFClose closes the file through CloseProc; a failed open leaves it to us.
  auto* file = new PlatformFile{handle, 0, &messages};
  TIFF* tif = TIFFClientOpenExt(path.c_str(), mode, file, ReadProc, WriteProc, SeekProc, CloseProc,
                                SizeProc, NoMap, NoUnmap, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) CloseProc(file);
  return tif;
}

namespace {

// The memory behind a TIFF that CompressTile writes.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t position = 0;
};

MemoryFile& MemoryOf(thandle_t handle) { return *static_cast<MemoryFile*>(handle); }

tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& f = MemoryOf(handle);
  if (size < 0) return -1;
  const uint64_t available = f.position < f.bytes.size() ? f.bytes.size() - f.position : 0;
  const uint64_t n = std::min<uint64_t>(available, static_cast<uint64_t>(size));
  if (n > 0) std::memcpy(buffer, f.bytes.data() + f.position, n);
  f.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t MemoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
  MemoryFile& f = MemoryOf(handle);
  if (size < 0) return -1;
  const uint64_t end = f.position + static_cast<uint64_t>(size);
  if (end > f.bytes.size()) f.bytes.resize(end);
  if (size > 0) std::memcpy(f.bytes.data() + f.position, buffer, static_cast<size_t>(size));
  f.position = end;
  return size;
}

toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
  MemoryFile& f = MemoryOf(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f.position;
  if (whence == SEEK_END) base = f.bytes.size();
  f.position = base + offset;
  return f.position;
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return MemoryOf(handle).bytes.size(); }

}  // namespace

void SetTiledLayout(TIFF* tif, uint32_t width, uint32_t height, uint32_t tile, uint32_t bytes,
                    bool floating, uint16_t compression, uint16_t predictor) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bytes * 8);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, floating ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (compression != COMPRESSION_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, predictor);
}

bool CompressTile(const uint8_t* cells, uint32_t side, uint32_t bytes, bool floating,
                  uint16_t compression, uint16_t predictor, std::vector<uint8_t>& compressed,
                  std::string& error) {
  TiffMessages messages;
  TIFFOpenOptions* options = OptionsFor(messages);
  if (options == nullptr) {
    error = messages.error;
    return false;
  }
  // A file of one tile, made afresh for each: libtiff resets its codec at every tile, so the
  // bytes are those it writes for the tile in any file of that layout.
  MemoryFile file;
  TIFF* tif = TIFFClientOpenExt("tile", "w", &file, MemoryRead, MemoryWrite, MemorySeek,
                                MemoryClose, MemorySize, NoMap, NoUnmap, options);
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) {
    error = messages.error.empty() ? "out of memory" : messages.error;
    return false;
  }
  SetTiledLayout(tif, side, side, side, bytes, floating, compression, predictor);
  const tmsize_t size = static_cast<tmsize_t>(uint64_t{side} * side * bytes);
  const bool written = TIFFWriteEncodedTile(tif, 0, const_cast<uint8_t*>(cells), size) >= 0;
  const uint64_t offset = TIFFGetStrileOffset(tif, 0);
  const uint64_t count = TIFFGetStrileByteCount(tif, 0);
  TIFFClose(tif);
  if (!written || count == 0 || offset + count > file.bytes.size()) {
    error = messages.error.empty() ? "the tile could not be compressed" : messages.error;
    return false;
  }
  compressed.assign(file.bytes.begin() + static_cast<ptrdiff_t>(offset),
                    file.bytes.begin() + static_cast<ptrdiff_t>(offset + count));
  return true;
}

const LengthUnit* UnitByName(std::string_view name) {
  for (const LengthUnit& unit : kUnits)
    if (SameIgnoringCase(unit.name, name)) return &unit;
  return nullptr;
}

const LengthUnit* UnitByEpsg(int code) {
  for (const LengthUnit& unit : kUnits)
    if (unit.epsg != 0 && unit.epsg == code) return &unit;
  return nullptr;
}

const LengthUnit* UnitByMetres(double metres) {
  for (const LengthUnit& unit : kUnits)
    if (std::fabs(metres - unit.metres) <= 1e-9 * unit.metres) return &unit;
  return nullptr;
}

CellCentres CentresOf(double x, double y, double cellX, double cellY, uint32_t columns,
                      uint32_t rows, double half) {
  CellCentres c;
  c.xMin = x + half * cellX;
  c.yMax = y - half * cellY;
  c.xMax = c.xMin + (columns - 1.0) * cellX;
  c.yMin = c.yMax - (rows - 1.0) * cellY;
  return c;
}

}  // namespace formats::detail
