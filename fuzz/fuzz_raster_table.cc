// Writes the raster table file of an OpenGrid filled from the input and compares the file
// with the text it must hold, built here independently (numbers through the C library's
// "%f").
//
// Input: a fixed part, zero-filled when the input is shorter, then texts separated by zero
// bytes: the grid's path, its coordinate-system text, its unit name, and the rest as the
// metadata list (name, value, name, value, ...).
//   0  xMin f64   8  xMax f64   16 yMin f64   24 yMax f64   32 cellSize f64
//   40 columns u16   42 rows u16   44 kind i8   45 state u32   49 createOptions u32
//   53 options: bit 0 no tablePath, bit 1 no metadata list
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

constexpr size_t kFixedSize = 54;
constexpr uint8_t kNoTablePath = 0x1;
constexpr uint8_t kNoMetadata = 0x2;
constexpr uint32_t kRasterStyleOption = 0x800000u;

template <class T>
T Load(const uint8_t* fixed, size_t offset) {
  T value;
  std::memcpy(&value, fixed + offset, sizeof value);
  return value;
}

// The next zero-terminated text of the input's variable part, cut to `limit` characters.
std::string NextText(const uint8_t*& p, const uint8_t* end, size_t limit) {
  const uint8_t* start = p;
  while (p < end && *p != 0) ++p;
  std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
  if (p < end) ++p;
  if (text.size() > limit) text.resize(limit);
  return text;
}

std::string Fixed(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The name part of a path: after its last backslash, by characters of the code page.
std::string NamePart(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != 0; p = platform::NextChar(p))
    if (*p == '\\') name = p + 1;
  return name;
}

// Consumes `expected` at `at`, or fails.
void Expect(const std::string& file, size_t& at, const std::string& expected) {
  QX_FUZZ_CHECK(file.compare(at, expected.size(), expected) == 0);
  at += expected.size();
}

// A coordinate: what "%f" prints for a finite number; for infinities and NaN the format
// leaves the spelling open, so only a non-empty run up to the delimiter is required.
void ExpectNumber(const std::string& file, size_t& at, double value, char delimiter) {
  if (std::isfinite(value)) return Expect(file, at, Fixed(value));
  const size_t stop = file.find(delimiter, at);
  QX_FUZZ_CHECK(stop != std::string::npos && stop > at);
  QX_FUZZ_CHECK(file.find_first_of("\r\n", at) > stop);
  at = stop;
}

void ExpectPoint(const std::string& file, size_t& at, double x, double y,
                 const std::string& pixelAndLabel) {
  Expect(file, at, "  (");
  ExpectNumber(file, at, x, ',');
  Expect(file, at, ",");
  ExpectNumber(file, at, y, ')');
  Expect(file, at, pixelAndLabel);
}

void CheckTable(const std::string& file, const OpenGrid& grid,
                const std::vector<std::string>& metadata) {
  const double h = grid.cellSize * 0.5;
  const std::string c = std::to_string(uint32_t{grid.columns} - 1);
  const std::string r = std::to_string(uint32_t{grid.rows} - 1);
  size_t at = 0;
  Expect(file, at, "!table\r\n!Version 300\r\n!charset \r\n\r\nDefinition Table\r\n");
  Expect(file, at, "  File " + Quoted(NamePart(grid.path)) + "\r\n  Type \"RASTER\"\r\n");
  ExpectPoint(file, at, grid.xMin - h, grid.yMax + h, ") (0,0) Label \"Pt 1\",\r\n");
  ExpectPoint(file, at, grid.xMax - h, grid.yMin + h,
              ") (" + c + "," + r + ") Label \"Pt 2\",\r\n");
  ExpectPoint(file, at, grid.xMin - h, grid.yMin + h, ") (0," + r + ") Label \"Pt 3\"\r\n");
  Expect(file, at, grid.coordSys);
  Expect(file, at, "\r\nUNITS " + Quoted(grid.unitName) + "\r\n");
  if ((grid.state & GRX_STATE_UNQUANTISED) && (grid.createOptions & kRasterStyleOption))
    Expect(file, at, "\r\nrasterstyle 4 1\r\nrasterstyle 5 215\r\n");
  Expect(file, at, "\r\nReadOnly\r\nbegin_metadata\r\n");
  Expect(file, at,
         "\"\\Sx\\Grid\" = " + Quoted(grid.kind == GRX_KIND_CONTINUOUS ? "Numeric" : "Character") +
             "\r\n");
  Expect(file, at, "\"\\IsReadOnly\" = \"FALSE\"\r\n");
  for (size_t i = 0; i + 1 < metadata.size(); i += 2)
    Expect(file, at, Quoted(metadata[i]) + " = " + Quoted(metadata[i + 1]) + "\r\n");
  Expect(file, at, "\r\nend_metadata\r\n");
  QX_FUZZ_CHECK(at == file.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string tablePath = fuzz::TempPath("table.tab");

  uint8_t fixed[kFixedSize] = {};
  std::memcpy(fixed, data, size < kFixedSize ? size : kFixedSize);
  const uint8_t* p = data + (size < kFixedSize ? size : kFixedSize);
  const uint8_t* const end = data + size;

  const std::string path = NextText(p, end, 4096);
  std::string coordSys = NextText(p, end, 255);
  std::string unitName = NextText(p, end, 31);

  // The metadata list exactly as grid-creating code hands it over: pairs of texts, closed by
  // an empty name. A list ending inside a pair gets an empty value.
  std::vector<std::string> metadata;
  while (p < end && *p != 0) {
    metadata.push_back(NextText(p, end, std::string::npos));
    metadata.push_back(NextText(p, end, std::string::npos));
  }
  std::string list;
  for (const std::string& text : metadata) list.append(text).push_back('\0');
  list.push_back('\0');

  const uint8_t options = fixed[53];
  // Owned buffers of the sizes an open grid has.
  std::unique_ptr<char[]> coordSysBuffer(new char[256]());
  std::memcpy(coordSysBuffer.get(), coordSys.c_str(), coordSys.size() + 1);
  std::unique_ptr<char[]> unitBuffer(new char[32]());
  std::memcpy(unitBuffer.get(), unitName.c_str(), unitName.size() + 1);
  std::unique_ptr<char[]> listBuffer(new char[list.size()]);
  std::memcpy(listBuffer.get(), list.data(), list.size());

  auto grid = std::make_unique<OpenGrid>();
  std::memset(grid.get(), 0, sizeof(OpenGrid));
  grid->path = const_cast<char*>(path.c_str());
  grid->file = platform::kInvalidHandle;
  grid->tablePath = (options & kNoTablePath) ? nullptr : const_cast<char*>(tablePath.c_str());
  grid->coordSys = coordSysBuffer.get();
  grid->unitName = unitBuffer.get();
  grid->xMin = Load<double>(fixed, 0);
  grid->xMax = Load<double>(fixed, 8);
  grid->yMin = Load<double>(fixed, 16);
  grid->yMax = Load<double>(fixed, 24);
  grid->cellSize = Load<double>(fixed, 32);
  grid->columns = Load<uint16_t>(fixed, 40);
  grid->rows = Load<uint16_t>(fixed, 42);
  grid->kind = Load<int8_t>(fixed, 44);
  grid->state = Load<uint32_t>(fixed, 45);
  grid->createOptions = Load<uint32_t>(fixed, 49);
  grid->metadata = (options & kNoMetadata) ? nullptr : listBuffer.get();
  if (options & kNoMetadata) metadata.clear();

  fuzz::RemoveFile(tablePath);
  const fuzz::Resources before;
  const uint32_t result = GrxWriteRasterTable(grid.get());
  fuzz::CheckReleased(before, "writing a raster table");

  if (grid->tablePath == nullptr) {
    QX_FUZZ_CHECK(result == (GRX_STATUS_DIRECT + GRX_ERR_OPEN_FILE));
    QX_FUZZ_CHECK(QxGetLastError() == result);
    QX_FUZZ_CHECK(!fuzz::FileExists(tablePath));
    return 0;
  }
  QX_FUZZ_CHECK(result == 0);
  CheckTable(fuzz::ReadWholeFile(tablePath), *grid, metadata);
  fuzz::RemoveFile(tablePath);
  return 0;
}
