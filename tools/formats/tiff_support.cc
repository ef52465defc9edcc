// libtiff set-up shared by the GeoTIFF reader and writer, and the table of length units.
#include "tiff_support.h"

#include <xtiffio.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace formats::detail {
namespace {

// Caps what one allocation of libtiff may ask for: a strip or tile of a hostile header can
// claim gigabytes. Real files stay far below (a 65535-wide f64 scanline is 512 KiB).
constexpr tmsize_t kMaxSingleAllocation = tmsize_t{1} << 30;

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
  static const TIFFFieldInfo kNodata[] = {{TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1,
                                           0, const_cast<char*>("GDALNoDataValue")}};
  TIFFMergeFieldInfo(tif, kNodata, 1);
  if (g_nextExtender != nullptr) g_nextExtender(tif);
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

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

TIFF* OpenTiff(const std::string& path, const char* mode, TiffMessages& messages) {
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
  TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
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

std::string Shortest(double value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string Shortest(float value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace formats::detail
