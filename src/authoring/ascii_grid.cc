// ESRI ASCII grids: import into a finished continuous grid and export from one, streaming one
// row at a time; and the row-by-row import that the raw importer shares.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "authoring/import.h"
#include "authoring/safe_output.h"
#include "platform/platform.h"

namespace authoring {

std::string StatusMessage(const std::string& what, uint32_t statusValue) {
  return what + ": status " + std::to_string(statusValue & 0xFFFu) + " " +
         GrxStatusName(statusValue) + " (" + GrxStatusReason(statusValue) + ")";
}

namespace {

// Statuses that say the output file could not be made, written or read back, as opposed to
// a grid the library refuses to make from the input.
bool IsOutputStatus(uint32_t statusValue) {
  switch (statusValue & 0xFFFu) {
    case GRX_ERR_OPEN_FILE:
    case GRX_ERR_READ:
    case GRX_ERR_WRITE:
    case GRX_ERR_MAP_FILE:
    case GRX_ERR_SEEK: return true;
    default: return false;
  }
}

Outcome LibraryFailure(const std::string& what, uint32_t statusValue,
                       uint32_t systemError = 0) {
  std::string text = StatusMessage(what, statusValue);
  if (systemError != 0) text += ": " + SystemReason(systemError);
  return IsOutputStatus(statusValue) ? Outcome::OutputFailure(text) : Outcome::Failure(text);
}

}  // namespace

std::string TablePathOf(const std::string& gridPath) {
  return gridPath.substr(0, gridPath.size() - 4) + ".tab";
}

Outcome ImportRows(const std::string& outGrd, QxGridSpec spec, const ImportOptions& options,
                   const RowSource& source, const Progress& progress) {
  spec.codeWidth = options.codeWidth;
  spec.coordSys = options.coordSys.empty() ? nullptr : options.coordSys.c_str();
  spec.headerLabel = options.headerLabel.empty() ? nullptr : options.headerLabel.c_str();
  spec.valueLabel = options.valueLabel.empty() ? nullptr : options.valueLabel.c_str();

  // The pair is written in a temporary folder under its final names (the raster table
  // names the grid file) and put in place when both are complete, the grid last.
  SafeOutput output;
  const std::string table = output.Add(TablePathOf(outGrd));
  const std::string grd = table.empty() ? table : output.Add(outGrd);
  if (grd.empty()) return Outcome::OutputFailure(output.error());

  // Every row is written below, so the value area need not be filled with nulls first.
  OpenGrid* grid = CreateGrid(grd.c_str(), spec, false);
  if (grid == nullptr) return LibraryFailure("cannot create " + outGrd, platform::GetLastError());
  Outcome outcome;
  {
    GridWriter writer(grid);
    std::vector<float> row(spec.columns);
    for (uint32_t r = 0; r < spec.rows && outcome.ok; ++r) {
      std::string message;
      if (!source(static_cast<uint16_t>(r), row.data(), message)) {
        outcome = Outcome::Failure(message);
      } else if (!writer.WriteValues(static_cast<uint16_t>(r), 1, row.data())) {
        outcome = LibraryFailure("cannot write " + outGrd, GRX_STATUS_DIRECT + writer.status(),
                                 writer.systemError());
      } else if (progress) {
        progress(r + 1, spec.rows);
      }
    }
  }  // the writer's handle is closed before finishing opens its own
  if (!outcome.ok) {
    grid->state &= ~GRX_STATE_UNQUANTISED;  // nothing to finish: the files are discarded
    QxCloseCreatedGrid(grid);
    return outcome;
  }
  if (QxCloseCreatedGrid(grid) == 0)
    return LibraryFailure("cannot finish " + outGrd, platform::GetLastError());
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  outcome.note = output.error();
  return outcome;
}

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Blank-separated tokens of a text file, read in chunks.
class TokenReader {
 public:
  explicit TokenReader(const std::string& path) : in_(path, std::ios::binary) {}
  bool is_open() const { return in_.is_open(); }

  // The next token, valid until the next call; false at the end of the text.
  bool Next(std::string_view& token) {
    carry_.clear();
    for (;;) {  // skip blanks
      if (pos_ == end_ && !Fill()) return false;
      if (!IsBlank(buffer_[pos_])) break;
      ++pos_;
    }
    size_t start = pos_;
    for (;;) {
      if (pos_ == end_) {
        carry_.append(buffer_.data() + start, pos_ - start);
        if (!Fill()) break;
        start = 0;
        continue;
      }
      if (IsBlank(buffer_[pos_])) break;
      ++pos_;
    }
    if (carry_.empty()) {
      token = std::string_view(buffer_.data() + start, pos_ - start);
    } else {
      if (pos_ != end_) carry_.append(buffer_.data() + start, pos_ - start);
      token = carry_;
    }
    return true;
  }

 private:
  bool Fill() {
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    end_ = static_cast<size_t>(in_.gcount());
    pos_ = 0;
    return end_ != 0;
  }

  std::ifstream in_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string carry_;
};

// A decimal number as the C locale reads it (sign, digits, point, exponent, inf, nan).
bool ParseNumber(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

struct AsciiHeader {
  std::optional<double> columns, rows, cellSize, x, y, nodata;
  bool xIsCentre = false, yIsCentre = false;
};

// Reads the header lines; `first` receives the first value token behind them.
bool ReadHeader(TokenReader& reader, AsciiHeader& header, std::string& first,
                std::string& error) {
  std::string_view token;
  while (reader.Next(token)) {
    std::optional<double>* field = nullptr;
    bool centre = false;
    if (EqualsIgnoringCase(token, "ncols")) field = &header.columns;
    else if (EqualsIgnoringCase(token, "nrows")) field = &header.rows;
    else if (EqualsIgnoringCase(token, "cellsize")) field = &header.cellSize;
    else if (EqualsIgnoringCase(token, "nodata_value")) field = &header.nodata;
    else if (EqualsIgnoringCase(token, "xllcorner")) field = &header.x;
    else if (EqualsIgnoringCase(token, "xllcenter")) field = &header.x, centre = true;
    else if (EqualsIgnoringCase(token, "yllcorner")) field = &header.y;
    else if (EqualsIgnoringCase(token, "yllcenter")) field = &header.y, centre = true;
    if (field == nullptr) {
      first.assign(token);
      return true;
    }
    std::string key(token);
    double value;
    if (!reader.Next(token) || !ParseNumber(token, value)) {
      error = "header field " + key + " has no number";
      return false;
    }
    *field = value;
    if (field == &header.x) header.xIsCentre = centre;
    if (field == &header.y) header.yIsCentre = centre;
  }
  error = "the file holds no values";
  return false;
}

bool IsGridSize(const std::optional<double>& n) {
  return n && *n >= 2 && *n <= 65535 && *n == std::floor(*n);
}

}  // namespace

Outcome ImportAsciiGrid(const std::string& in, const std::string& outGrd,
                        const ImportOptions& options, const Progress& progress) {
  TokenReader reader(in);
  if (!reader.is_open()) return Outcome::Failure("cannot open " + in);
  AsciiHeader header;
  std::string first, error;
  if (!ReadHeader(reader, header, first, error)) return Outcome::Failure(in + ": " + error);
  if (!IsGridSize(header.columns) || !IsGridSize(header.rows))
    return Outcome::Failure(in + ": ncols and nrows must be whole numbers from 2 to 65535");
  if (!header.cellSize || !(*header.cellSize > 0))
    return Outcome::Failure(in + ": cellsize must be a positive number");
  if (!header.x || !header.y)
    return Outcome::Failure(in + ": the lower-left corner or centre is missing");

  QxGridSpec spec{};
  spec.columns = static_cast<uint16_t>(*header.columns);
  spec.rows = static_cast<uint16_t>(*header.rows);
  const double cell = *header.cellSize;
  // The grid keeps cell centres; a corner lies half a cell outside them.
  spec.xMin = header.xIsCentre ? *header.x : *header.x + cell / 2;
  spec.yMin = header.yIsCentre ? *header.y : *header.y + cell / 2;
  spec.xMax = spec.xMin + (spec.columns - 1) * cell;
  spec.yMax = header.yIsCentre ? *header.y + (spec.rows - 1) * cell
                               : *header.y + (spec.rows - 0.5) * cell;

  bool pending = true;  // `first` is the first value
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    for (uint16_t c = 0; c < spec.columns; ++c) {
      std::string_view token;
      if (pending) {
        token = first;
        pending = false;
      } else if (!reader.Next(token)) {
        message = in + ": the values end in row " + std::to_string(row + 1) + " of " +
                  std::to_string(spec.rows);
        return false;
      }
      double value;
      if (!ParseNumber(token, value)) {
        message = in + ": \"" + std::string(token) + "\" in row " + std::to_string(row + 1) +
                  " is not a number";
        return false;
      }
      values[c] = header.nodata && value == *header.nodata ? GRX_NULL_VALUE
                                                           : static_cast<float>(value);
    }
    if (row + 1 == spec.rows) {
      std::string_view extra;
      if (reader.Next(extra)) {
        message = in + ": more values than ncols x nrows";
        return false;
      }
    }
    return true;
  };
  return ImportRows(outGrd, spec, options, source, progress);
}

namespace {

void AppendShortest(std::string& out, double value) {
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void AppendShortest(std::string& out, float value) {
  char digits[32];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const Progress& progress) {
  OpenGrid* grid = GrxOpenGrid(inGrd.c_str());
  if (grid == nullptr)
    return Outcome::Failure(StatusMessage("cannot open " + inGrd, platform::GetLastError()));
  struct Closer {
    OpenGrid* grid;
    ~Closer() { GrxCloseGrid(grid, 0); }
  } closer{grid};
  if (grid->kind != GRX_KIND_CONTINUOUS)
    return Outcome::Failure(inGrd + " is a classified grid; only continuous grids export");
  // One read handle for all rows (released with the grid) instead of one per row.
  grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                  platform::Disposition::kOpenExisting);

  SafeOutput output;
  const std::string temporary = output.Add(outAsc);
  if (temporary.empty()) return Outcome::OutputFailure(output.error());
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) return Outcome::OutputFailure("cannot create " + outAsc);
  const float nodata = -std::bit_cast<float>(0x7F7FFFFFu);  // below every grid value
  const double half = grid->cellSize / 2;
  std::string text = "ncols " + std::to_string(grid->columns) + "\nnrows " +
                     std::to_string(grid->rows) + "\nxllcorner ";
  AppendShortest(text, grid->xMin - half);
  text += "\nyllcorner ";
  AppendShortest(text, grid->yMin - half);
  text += "\ncellsize ";
  AppendShortest(text, grid->cellSize);
  text += "\nNODATA_value ";
  AppendShortest(text, nodata);
  text += "\n";
  out << text;

  std::vector<float> row(grid->columns);
  for (uint32_t r = 0; r < grid->rows; ++r) {
    if (GrxReadCells(grid, row.data(), static_cast<uint16_t>(r), 0, grid->columns, 1,
                     grid->columns) == 0)
      return Outcome::Failure(StatusMessage("cannot read " + inGrd, platform::GetLastError()));
    text.clear();
    for (uint16_t c = 0; c < grid->columns; ++c) {
      if (c != 0) text += ' ';
      AppendShortest(text, row[c] <= GRX_NULL_LIMIT ? nodata : row[c]);
    }
    text += '\n';
    out << text;
    if (progress) progress(r + 1, grid->rows);
  }
  out.close();
  if (!out) return Outcome::OutputFailure("cannot write " + outAsc);
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  Outcome done;
  done.note = output.error();
  return done;
}

}  // namespace authoring
