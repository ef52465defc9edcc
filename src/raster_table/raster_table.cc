// The raster table file: a short text that registers a finished grid file as a raster image
// for the host (three control points, coordinate system, units, display styles, metadata).
#include "raster_table/raster_table.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "qorlex3.h"

extern "C" {
// Charset name of the "!charset" line. Nothing in the library assigns it, so it stays empty.
char RasterTableCharset[256] = {0};
}

namespace raster_table {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// A direct setter's failure, stored and returned.
uint32_t DirectFailure(uint32_t status) {
  uint32_t value = GRX_DIRECT_VALUE(status);
  platform::SetLastError(value);
  return value;
}

// Appends pieces of text; the writer sends each finished piece with one write.
class Piece {
 public:
  Piece& operator<<(std::string_view text) {
    text_.append(text);
    return *this;
  }
  Piece& Quoted(std::string_view text) {
    text_.push_back('"');
    text_.append(text);
    text_.push_back('"');
    return *this;
  }
  Piece& Unsigned(uint32_t value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return *this;
  }
  Piece& Fixed(double value) {
    AppendFixed(text_, value);
    return *this;
  }
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

// The grid's file name: the part of the path after its last '/' or '\\' (a path written with
// forward slashes, as on Linux, names its file after the last '/'), stepping by characters of
// the code page so that a trail byte of a double-byte character is never taken for one.
const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; p = platform::NextChar(p)) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

}  // namespace

void AppendFixed(std::string& out, double value) {
  // "%f" as the C library prints it, but without its locale and identical on every
  // platform: fixed notation, six digits after the point. 330 characters hold any double.
  char digits[400];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
  out.append(digits, result.ptr);
}

}  // namespace raster_table

extern "C" uint32_t GrxWriteRasterTable(OpenGrid* grid) {
  using raster_table::kLineEnd;
  using raster_table::Piece;

  // Misuse from outside, refused before the file is touched: no grid, or a record without
  // the texts the table is made of.
  if (grid == nullptr) return raster_table::DirectFailure(GRX_ERR_BAD_HANDLE);
  if (grid->tablePath == nullptr) return raster_table::DirectFailure(GRX_ERR_OPEN_FILE);
  if (grid->path == nullptr || grid->coordSys == nullptr || grid->unitName == nullptr)
    return raster_table::DirectFailure(GRX_ERR_CANNOT_SAVE);
  platform::Handle file =
      platform::OpenFile(grid->tablePath, platform::kAccessWrite, platform::kShareRead,
                         platform::Disposition::kCreateAlways);
  if (!platform::IsOpen(file)) return raster_table::DirectFailure(GRX_ERR_OPEN_FILE);

  bool written = true;
  Piece piece;
  // Sends the piece whole; a failed or short write stops every later piece.
  auto send = [&] {
    if (written) {
      const std::string& text = piece.text();
      uint32_t transferred = 0;
      written = platform::WriteFile(file, text.data(), static_cast<uint32_t>(text.size()),
                                    &transferred) &&
                transferred == text.size();
    }
    piece.Clear();
  };

  const double h = grid->cellSize * 0.5;
  const uint32_t lastColumn = static_cast<uint32_t>(grid->columns) - 1;
  const uint32_t lastRow = static_cast<uint32_t>(grid->rows) - 1;

  // A charset name that a caller left without its zero ends at the array's last byte.
  const void* zero = std::memchr(RasterTableCharset, '\0', sizeof RasterTableCharset - 1);
  const std::string_view charset(
      RasterTableCharset, zero != nullptr ? static_cast<const char*>(zero) - RasterTableCharset
                                          : sizeof RasterTableCharset - 1);
  piece << "!table" << kLineEnd << "!Version 300" << kLineEnd << "!charset " << charset << kLineEnd
        << kLineEnd << "Definition Table" << kLineEnd;
  send();
  piece << "  File ";
  piece.Quoted(raster_table::FileNameOf(grid->path)) << kLineEnd << "  Type ";
  piece.Quoted("RASTER") << kLineEnd;
  send();
  piece << "  (";
  piece.Fixed(grid->xMin - h) << ",";
  piece.Fixed(grid->yMax + h) << ") (0,0) Label ";
  piece.Quoted("Pt 1") << "," << kLineEnd;
  send();
  piece << "  (";
  piece.Fixed(grid->xMax - h) << ",";
  piece.Fixed(grid->yMin + h) << ") (";
  piece.Unsigned(lastColumn) << ",";
  piece.Unsigned(lastRow) << ") Label ";
  piece.Quoted("Pt 2") << "," << kLineEnd;
  send();
  piece << "  (";
  piece.Fixed(grid->xMin - h) << ",";
  piece.Fixed(grid->yMin + h) << ") (0,";
  piece.Unsigned(lastRow) << ") Label ";
  piece.Quoted("Pt 3") << kLineEnd;
  send();
  piece << grid->coordSys;
  send();
  piece << kLineEnd << "UNITS ";
  piece.Quoted(grid->unitName) << kLineEnd;
  send();
  if ((grid->state & GRX_STATE_UNQUANTISED) != 0 &&
      (grid->createOptions & grid_format::kOptionRasterStyle) != 0) {
    piece << kLineEnd << "rasterstyle 4 1" << kLineEnd << "rasterstyle 5 215" << kLineEnd;
    send();
  }
  piece << kLineEnd << "ReadOnly" << kLineEnd << "begin_metadata" << kLineEnd;
  send();
  piece.Quoted("\\Sx\\Grid") << " = ";
  piece.Quoted(grid->kind == GRX_KIND_CONTINUOUS ? "Numeric" : "Character") << kLineEnd;
  piece.Quoted("\\IsReadOnly") << " = ";
  piece.Quoted("FALSE") << kLineEnd;
  send();
  if (grid->metadata != nullptr) {
    const char* name = grid->metadata;
    while (*name != '\0') {
      const char* value = name + std::strlen(name) + 1;
      piece.Quoted(name) << " = ";
      piece.Quoted(value) << kLineEnd;
      send();
      name = value + std::strlen(value) + 1;
    }
  }
  piece << kLineEnd << "end_metadata" << kLineEnd;
  send();

  platform::CloseFile(file);
  // A table that did not reach the file whole must not pass for written: finishing stops on
  // it before it touches the grid file.
  if (!written) return raster_table::DirectFailure(GRX_ERR_WRITE);
  return 0;
}
