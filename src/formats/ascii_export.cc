// ESRI ASCII grid export: a continuous grid streamed a row at a time to a file or standard
// output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "formats/extent_fit.h"
#include "formats/import.h"
#include "formats/null_marker.h"
#include "text/number_text.h"
#include "safe_output/safe_output.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"

namespace formats {

using authoring::NotANumberCell;
using authoring::NotANumberGeometry;
using authoring::Outcome;
using authoring::Progress;
using authoring::RowColumn;
using authoring::SafeOutput;
using authoring::ShortestText;
using authoring::StatusMessage;
using authoring::SystemReason;
using authoring::WhyNotOpened;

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

}  // namespace

Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const Progress& progress) {
  return ExportAsciiGrid(inGrd, outAsc, AsciiExportOptions{}, progress);
}

Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const AsciiExportOptions& options, const Progress& progress) {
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
  const SquareFit fit = FitSquare(kAsciiCornerX, grid->xMin, grid->xMax, grid->columns,
                                  kAsciiCornerY, grid->yMin, grid->yMax, grid->rows);
  if (std::string why = NotANumberGeometry(inGrd, *grid, fit.cell, fit.xCorner, fit.yCorner);
      !why.empty())
    return Outcome::Failure(why);
  // One read handle for all rows (released with the grid) instead of one per row.
  uint32_t attachStatus = 0;  // a failure leaves the reads to report it
  grid->file = grx::OpenValidatedFile(grid, platform::kShareRead, &attachStatus);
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
    // The marker is written as the cells are, as a float.
    if (!(std::fabs(nodata) <= std::numeric_limits<float>::max()))
      return Outcome::Failure("the null marker " + ShortestText(nodata) +
                              " is beyond what a float holds");
  } else {
    NullMarker marker;
    if (!ChooseNullMarker(grid, false, marker)) return readFailure();
    nodata = marker.value;
    if (marker.why == NullMarker::Why::kHeldByCell)
      done.note =
          "NODATA_value is " + ShortestText(marker.value) + ": -9999 is a value of the grid";
  }

  const bool toStandardOutput = outAsc == "-";
  SafeOutput output;
  output.AddGridInput(inGrd);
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
    const AxisCentres x = Rebuild(kAsciiCornerX, fit.xCorner, fit.cell, grid->columns);
    const AxisCentres y = Rebuild(kAsciiCornerY, fit.yCorner, fit.cell, grid->rows);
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
    if (progress && !progress(r + 1, grid->rows)) return Outcome::Cancelled();
  }
  if (!out.Finish()) return writeFailure();
  if (toStandardOutput) return done;
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  done.leftover = output.error();
  return done;
}

}  // namespace formats
