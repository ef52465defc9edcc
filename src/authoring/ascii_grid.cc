// ESRI ASCII grids: import into a finished continuous grid and export from one, streaming one
// row at a time; and the row-by-row import that the raw importer shares.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "authoring/extent_fit.h"
#include "authoring/import.h"
#include "authoring/safe_output.h"
#include "platform/platform.h"

namespace authoring {

std::string StatusMessage(const std::string& what, uint32_t statusValue) {
  return what + ": status " + std::to_string(statusValue & 0xFFFu) + " " +
         GrxStatusName(statusValue) + " (" + GrxStatusReason(statusValue) + ")";
}

namespace {

// How an import rebuilds the outer cell centres from the lower-left corner: x from the
// first centre, y from the corner (the export's fit follows the same arithmetic).
constexpr AxisRule kCornerX{1, false};
constexpr AxisRule kCornerY{1, true};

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

Outcome LibraryFailure(const std::string& what, uint32_t statusValue, uint32_t systemError = 0) {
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
  for (const std::string& input : options.inputs) output.AddInput(input);
  const std::string grd = output.AddGrid(outGrd);
  if (grd.empty()) return Outcome::OutputFailure(output.error());

  // Every row is written below, so the value area need not be filled with nulls first.
  uint32_t systemError = 0;
  OpenGrid* grid = CreateGrid(grd.c_str(), spec, false, &systemError);
  if (grid == nullptr)
    return LibraryFailure("cannot create " + outGrd, platform::GetLastError(), systemError);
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
  outcome.leftover = output.error();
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

// Blank-separated tokens of a text file, read in chunks, with the line each begins on. A
// UTF-8 byte-order mark at the start is skipped; CR LF line ends are blanks like any other.
class TokenReader {
 public:
  explicit TokenReader(const std::string& path) : in_(path, std::ios::binary) {
    if (Fill() && end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  bool is_open() const { return in_.is_open(); }
  // The line of the token Next returned last, counted from 1.
  uint64_t line() const { return tokenLine_; }

  // The next token, valid until the next call; false at the end of the text.
  bool Next(std::string_view& token) {
    carry_.clear();
    for (;;) {  // skip blanks
      if (pos_ == end_ && !Fill()) return false;
      char c = buffer_[pos_];
      if (!IsBlank(c)) break;
      if (c == '\n') ++line_;
      ++pos_;
    }
    tokenLine_ = line_;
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
  uint64_t line_ = 1;
  uint64_t tokenLine_ = 1;
  std::string carry_;
};

// A decimal number as the C locale reads it (sign, digits, point, exponent, inf, nan).
bool ParseNumber(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

struct AsciiHeader {
  std::optional<double> columns, rows, cellSize, dx, dy, x, y, nodata;
  bool xIsCentre = false, yIsCentre = false;
};

const char kHeaderKeys[] =
    "ncols, nrows, xllcorner or xllcenter, yllcorner or yllcenter, cellsize (or dx and dy), "
    "NODATA_value";

// Reads the header lines; `first` receives the first value token behind them.
bool ReadHeader(TokenReader& reader, AsciiHeader& header, std::string& first, std::string& error) {
  struct Key {
    const char* name;
    std::optional<double>* field;
    bool centre;
  };
  const Key keys[] = {{"ncols", &header.columns, false},
                      {"nrows", &header.rows, false},
                      {"cellsize", &header.cellSize, false},
                      {"dx", &header.dx, false},
                      {"dy", &header.dy, false},
                      {"nodata_value", &header.nodata, false},
                      {"xllcorner", &header.x, false},
                      {"xllcenter", &header.x, true},
                      {"yllcorner", &header.y, false},
                      {"yllcenter", &header.y, true}};
  std::string_view token;
  while (reader.Next(token)) {
    const Key* key = nullptr;
    for (const Key& k : keys)
      if (EqualsIgnoringCase(token, k.name)) key = &k;
    if (key == nullptr) {
      double number;
      bool isWord = (token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z');
      if (isWord && !ParseNumber(token, number)) {
        error = "line " + std::to_string(reader.line()) + ": unknown header key \"" +
                std::string(token) + "\" (the header holds " + kHeaderKeys + ")";
        return false;
      }
      first.assign(token);
      return true;
    }
    std::string name(token);
    const uint64_t line = reader.line();
    if (key->field->has_value()) {
      error = "line " + std::to_string(line) + ": " + name + " appears twice" +
              (key->field == &header.x || key->field == &header.y
                   ? " (a corner and a centre, or one of them twice)"
                   : "");
      return false;
    }
    double value;
    if (!reader.Next(token) || !ParseNumber(token, value)) {
      error = "line " + std::to_string(line) + ": " + name + " wants a number";
      return false;
    }
    *key->field = value;
    if (key->field == &header.x) header.xIsCentre = key->centre;
    if (key->field == &header.y) header.yIsCentre = key->centre;
  }
  error = "the file holds no values";
  return false;
}

bool IsGridSize(const std::optional<double>& n) {
  return n && *n >= 2 && *n <= 65535 && *n == std::floor(*n);
}

// The cell size from cellsize, or from dx and dy when they agree; false with the reason.
bool CellSizeOf(const AsciiHeader& header, double& cell, std::string& error) {
  if (header.cellSize && (header.dx || header.dy)) {
    error = "cellsize and dx/dy are both given; give one of them";
    return false;
  }
  if (!header.cellSize && !(header.dx && header.dy)) {
    error = header.dx || header.dy ? "dx and dy go together; one of them is missing"
                                   : "cellsize is missing";
    return false;
  }
  if (header.dx && *header.dx != *header.dy) {
    error = "dx " + ShortestText(*header.dx) + " and dy " + ShortestText(*header.dy) +
            " differ; a grid's cells are square";
    return false;
  }
  cell = header.cellSize ? *header.cellSize : *header.dx;
  if (!(cell > 0) || !std::isfinite(cell)) {
    error = std::string(header.cellSize ? "cellsize" : "dx and dy") +
            " must be a positive number, not " + ShortestText(cell);
    return false;
  }
  return true;
}

}  // namespace

std::string ShortestText(double value) {
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::string UnstorableReason(double value) {
  if (IsStorable(value)) return {};
  if (std::isnan(value)) return "NaN is not a value (it marks null cells only as the null marker)";
  if (std::isinf(value)) return "an infinite value cannot be stored";
  if (grx::quantise::IsNullMarker(static_cast<float>(value)))
    return ShortestText(value) + " lies in the range that marks null cells (-1e37 and below)";
  return ShortestText(value) + " is beyond what a grid stores (magnitudes below 1e37)";
}

std::string RowColumn(uint32_t row, uint32_t column) {
  return "row " + std::to_string(row + 1) + ", column " + std::to_string(column + 1);
}

std::string NotANumberCell(const std::string& inGrd, const OpenGrid& grid, uint32_t row,
                           uint32_t column, float value) {
  return inGrd + ", " + RowColumn(row, column) + ": the cell decodes to " +
         (std::isnan(value) ? "NaN" : ShortestText(value)) +
         ", which cannot be written as a number (the header's z range is " +
         ShortestText(grid.continuous->zMin) + " .. " + ShortestText(grid.continuous->zMax) + ")";
}

std::string NotANumberGeometry(const std::string& inGrd, const OpenGrid& grid, double cellSize,
                               double cornerX, double cornerY) {
  if (std::isfinite(cellSize) && std::isfinite(cornerX) && std::isfinite(cornerY)) return {};
  return inGrd + ": the extents x " + ShortestText(grid.xMin) + " .. " + ShortestText(grid.xMax) +
         ", y " + ShortestText(grid.yMin) + " .. " + ShortestText(grid.yMax) +
         " give a cell size of " + ShortestText(cellSize) + " and a corner at " +
         ShortestText(cornerX) + ", " + ShortestText(cornerY) +
         ", which cannot be written as numbers";
}

Outcome OpenFailure(const std::string& in) {
  platform::Handle probe = platform::OpenFile(in.c_str(), platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::Disposition::kOpenExisting);
  if (platform::IsOpen(probe)) {
    platform::CloseFile(probe);
    return Outcome::Failure("cannot open " + in);
  }
  return Outcome::Failure("cannot open " + in + ": " + SystemReason(platform::GetLastError()));
}

Outcome ImportAsciiGrid(const std::string& in, const std::string& outGrd,
                        const ImportOptions& options, const Progress& progress) {
  TokenReader reader(in);
  if (!reader.is_open()) return OpenFailure(in);
  AsciiHeader header;
  std::string first, error;
  if (!ReadHeader(reader, header, first, error)) return Outcome::Failure(in + ": " + error);
  if (!IsGridSize(header.columns) || !IsGridSize(header.rows))
    return Outcome::Failure(in + ": ncols and nrows must be whole numbers from 2 to 65535");
  double cell = 0;
  if (!CellSizeOf(header, cell, error)) return Outcome::Failure(in + ": " + error);
  if (!header.x || !header.y)
    return Outcome::Failure(in + ": " +
                            (header.x ? "yllcorner or yllcenter" : "xllcorner or xllcenter") +
                            " is missing");
  // Without NODATA_value the format's convention holds: -9999 marks null cells.
  const double nodata = header.nodata ? *header.nodata : kAsciiDefaultNodata;
  const bool nodataIsNan = std::isnan(nodata);

  QxGridSpec spec{};
  spec.columns = static_cast<uint16_t>(*header.columns);
  spec.rows = static_cast<uint16_t>(*header.rows);
  // The grid keeps cell centres; a corner lies half a cell outside them.
  const AxisCentres x = header.xIsCentre
                            ? AxisCentres{*header.x, *header.x + (spec.columns - 1.0) * cell}
                            : Rebuild(kCornerX, *header.x, cell, spec.columns);
  const AxisCentres y = header.yIsCentre
                            ? AxisCentres{*header.y, *header.y + (spec.rows - 1.0) * cell}
                            : Rebuild(kCornerY, *header.y, cell, spec.rows);
  spec.xMin = x.first;
  spec.xMax = x.last;
  spec.yMin = y.first;
  spec.yMax = y.last;

  bool pending = true;  // `first` is the first value
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    for (uint16_t c = 0; c < spec.columns; ++c) {
      std::string_view token;
      if (pending) {
        token = first;
        pending = false;
      } else if (!reader.Next(token)) {
        message = in + ": the values end in row " + std::to_string(row + 1) + " of " +
                  std::to_string(spec.rows) + " (column " + std::to_string(c + 1) + " of " +
                  std::to_string(spec.columns) + ")";
        return false;
      }
      double value;
      if (!ParseNumber(token, value)) {
        message = in + " line " + std::to_string(reader.line()) + ": \"" + std::string(token) +
                  "\" in " + RowColumn(row, c) + " is not a number";
        return false;
      }
      if (value == nodata || (nodataIsNan && std::isnan(value))) {
        values[c] = GRX_NULL_VALUE;
        continue;
      }
      if (!IsStorable(value)) {
        message = in + " line " + std::to_string(reader.line()) + ", " + RowColumn(row, c) + ": " +
                  UnstorableReason(value);
        return false;
      }
      values[c] = static_cast<float>(value);
    }
    if (row + 1 == spec.rows) {
      std::string_view extra;
      if (reader.Next(extra)) {
        message = in + " line " + std::to_string(reader.line()) +
                  ": more values than ncols x nrows (" + std::to_string(spec.columns) + " x " +
                  std::to_string(spec.rows) + ")";
        return false;
      }
    }
    return true;
  };
  ImportOptions reading = options;
  reading.inputs.push_back(in);
  return ImportRows(outGrd, spec, reading, source, progress);
}

namespace {

// A cell value: integers in plain digits (1000000, not 1e+06), others in the shortest form
// that reads back as the same single-precision value.
void AppendValue(std::string& out, float value) {
  char digits[64];
  const bool integral = value == std::floor(value) && std::fabs(value) < 1e16f;
  auto end = integral
                 ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed)
                 : std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end.ptr);
}

// Where the exported text goes: a file or the process's standard output, written through the
// platform layer so that a failure names the system's reason, or a stream.
class TextSink {
 public:
  // To `stream`, or with null to the process's standard output (until Create names a file).
  explicit TextSink(std::ostream* stream) : stream_(stream) {}
  ~TextSink() {
    if (platform::IsOpen(file_)) platform::CloseFile(file_);
  }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  // Writes to a new file at `path` instead of the stream.
  bool Create(const std::string& path) {
    file_ = platform::OpenFile(path.c_str(), platform::kAccessWrite, platform::kShareRead,
                               platform::Disposition::kCreateAlways);
    return platform::IsOpen(file_) || Failed(platform::GetLastError());
  }
  bool Write(const std::string& text) {
    buffer_ += text;
    return buffer_.size() < kBlock || Drain();
  }
  // Writes what is held and closes the file.
  bool Finish() {
    if (!Drain()) return false;
    if (!platform::IsOpen(file_)) return stream_ == nullptr || stream_->flush().good();
    const bool closed = platform::CloseFile(file_);
    file_ = platform::kInvalidHandle;
    return closed || Failed(platform::GetLastError());
  }
  // Why the last call failed: the system's reason, "" for a stream.
  const std::string& reason() const { return reason_; }

 private:
  static constexpr size_t kBlock = 1 << 20;

  bool Failed(uint32_t error) {
    reason_ = SystemReason(error);
    return false;
  }
  bool Drain() {
    if (!platform::IsOpen(file_) && stream_ != nullptr) {
      stream_->write(buffer_.data(), std::streamsize(buffer_.size()));
      buffer_.clear();
      return stream_->good();
    }
    if (!platform::IsOpen(file_)) {
      const bool written = platform::WriteStandardOutput(buffer_.data(), buffer_.size());
      buffer_.clear();
      return written || Failed(platform::GetLastError());
    }
    size_t done = 0;
    while (done < buffer_.size()) {
      uint32_t written = 0;
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(buffer_.size() - done, kBlock));
      if (!platform::WriteFile(file_, buffer_.data() + done, size, &written))
        return Failed(platform::GetLastError());
      if (written == 0) return Failed(platform::kErrorDiskFull);  // no progress: no room
      done += written;
    }
    buffer_.clear();
    return true;
  }

  std::ostream* stream_;
  platform::Handle file_ = platform::kInvalidHandle;
  std::string buffer_;
  std::string reason_;
};

// -9999, or when a cell holds it a value below every cell: -99999, -999999, ... or -1e38
// (from -1e37 down no value is stored).
double ChooseNodata(double zMin, bool holdsDefault) {
  if (!holdsDefault) return kAsciiDefaultNodata;
  for (double marker = -99999; marker > -1e16; marker = marker * 10 - 9)
    if (marker < zMin - 1 - std::fabs(zMin) * 1e-6) return marker;
  return -1e38;
}

}  // namespace

Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const Progress& progress) {
  return ExportAsciiGrid(inGrd, outAsc, ExportOptions{}, progress);
}

Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const ExportOptions& options, const Progress& progress) {
  OpenGrid* grid = GrxOpenGrid(inGrd.c_str());
  if (grid == nullptr) {
    const uint32_t status = platform::GetLastError();
    return Outcome::Failure(StatusMessage("cannot open " + inGrd, status) +
                            WhyNotOpened(inGrd, status));
  }
  struct Closer {
    OpenGrid* grid;
    ~Closer() { GrxCloseGrid(grid, 0); }
  } closer{grid};
  if (grid->kind != GRX_KIND_CONTINUOUS)
    return Outcome::Failure(inGrd + " is a classified grid; only continuous grids export");
  // The shortest cell size and corner from which an import rebuilds the extents exactly.
  const SquareFit fit = FitSquare(kCornerX, grid->xMin, grid->xMax, grid->columns, kCornerY,
                                  grid->yMin, grid->yMax, grid->rows);
  if (std::string why = NotANumberGeometry(inGrd, *grid, fit.cell, fit.xCorner, fit.yCorner);
      !why.empty())
    return Outcome::Failure(why);
  // One read handle for all rows (released with the grid) instead of one per row.
  grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                  platform::Disposition::kOpenExisting);
  std::vector<float> row(grid->columns);
  auto readRow = [&](uint32_t r) {
    return GrxReadCells(grid, row.data(), static_cast<uint16_t>(r), 0, grid->columns, 1,
                        grid->columns) != 0;
  };
  auto readFailure = [&] {
    return Outcome::Failure(StatusMessage("cannot read " + inGrd, platform::GetLastError()));
  };

  Outcome done;
  double nodata = 0;
  if (options.nodata) {
    nodata = *options.nodata;
  } else {
    // A pass over the cells only when -9999 lies within the grid's range.
    const double zMin = grid->continuous->zMin, zMax = grid->continuous->zMax;
    const float marker = static_cast<float>(kAsciiDefaultNodata);
    bool holdsDefault = false;
    if (kAsciiDefaultNodata >= zMin - 1 && kAsciiDefaultNodata <= zMax + 1) {
      for (uint32_t r = 0; r < grid->rows && !holdsDefault; ++r) {
        if (!readRow(r)) return readFailure();
        for (float v : row) holdsDefault = holdsDefault || v == marker;
      }
    }
    nodata = ChooseNodata(zMin, holdsDefault);
    if (holdsDefault)
      done.note = "NODATA_value is " + ShortestText(nodata) + ": -9999 is a value of the grid";
  }

  const bool toStandardOutput = outAsc == "-";
  SafeOutput output;
  output.AddInput(inGrd);
  TextSink out(toStandardOutput ? options.standardOutput : nullptr);
  if (!toStandardOutput) {
    const std::string temporary = output.Add(outAsc);
    if (temporary.empty()) return Outcome::OutputFailure(output.error());
    if (!out.Create(temporary))
      return Outcome::OutputFailure("cannot create " + outAsc + ": " + out.reason());
  }
  auto writeFailure = [&] {
    const std::string what =
        toStandardOutput ? "cannot write to standard output" : "cannot write " + outAsc;
    return Outcome::OutputFailure(out.reason().empty() ? what : what + ": " + out.reason());
  };

  if (!fit.exact) {
    const AxisCentres x = Rebuild(kCornerX, fit.xCorner, fit.cell, grid->columns);
    const AxisCentres y = Rebuild(kCornerY, fit.yCorner, fit.cell, grid->rows);
    done.note += (done.note.empty() ? "" : "; ") +
                 DriftNote({x.first, x.last, y.first, y.last},
                           {grid->xMin, grid->xMax, grid->yMin, grid->yMax});
  }
  std::string text = "ncols " + std::to_string(grid->columns) + "\nnrows " +
                     std::to_string(grid->rows) + "\nxllcorner " + ShortestText(fit.xCorner) +
                     "\nyllcorner " + ShortestText(fit.yCorner) + "\ncellsize " +
                     ShortestText(fit.cell) + "\nNODATA_value ";
  AppendValue(text, static_cast<float>(nodata));
  text += "\n";
  if (!out.Write(text)) return writeFailure();

  for (uint32_t r = 0; r < grid->rows; ++r) {
    if (!readRow(r)) return readFailure();
    text.clear();
    for (uint16_t c = 0; c < grid->columns; ++c) {
      if (c != 0) text += ' ';
      if (row[c] <= GRX_NULL_LIMIT) {
        AppendValue(text, static_cast<float>(nodata));
        continue;
      }
      if (!std::isfinite(row[c]))
        return Outcome::Failure(NotANumberCell(inGrd, *grid, r, c, row[c]));
      if (row[c] == static_cast<float>(nodata))
        return Outcome::Failure(inGrd + ", " + RowColumn(r, c) + ": the cell holds " +
                                ShortestText(nodata) +
                                ", the --nodata marker; choose a marker no cell holds");
      AppendValue(text, row[c]);
    }
    text += '\n';
    if (!out.Write(text)) return writeFailure();
    if (progress) progress(r + 1, grid->rows);
  }
  if (!out.Finish()) return writeFailure();
  if (toStandardOutput) return done;
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  done.leftover = output.error();
  return done;
}

}  // namespace authoring
