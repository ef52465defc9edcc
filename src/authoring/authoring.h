// Grid-creating code: making continuous grids from values, and the importers and exporter
// of the qgrid tool (ESRI ASCII grids and raw little-endian f32 files). The C functions of
// this subsystem are declared in qorlex3.h ("Creating grids").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qorlex3.h"

namespace authoring {

// Rows done so far and rows in all; called once per row (or band of rows). Returning false
// cancels the conversion: it ends with Outcome::Cancelled and every file as it was. May be
// empty.
using Progress = std::function<bool(uint32_t done, uint32_t total)>;

// What an import or export ended with: ok, or a message for a person and whether the input
// was refused or the output could not be written (folder missing or read-only, disk full).
struct Outcome {
  bool ok = true;
  std::string message;
  bool outputFailed = false;
  std::string note;  // on success: something the user should know (a chosen null marker)
  // On success: what went wrong after the outputs were in place (a temporary that could not
  // be removed stays on the disk); said even when notes are not wanted.
  std::string leftover;
  bool cancelled = false;  // the progress report asked to stop

  static Outcome Failure(std::string text) {
    return Outcome{false, std::move(text), false, {}, {}};
  }
  static Outcome OutputFailure(std::string text) {
    return Outcome{false, std::move(text), true, {}, {}};
  }
  static Outcome Cancelled() { return Outcome{false, "cancelled", false, {}, {}, true}; }
  explicit operator bool() const { return ok; }
};

// Writes a created grid's rows through one handle held for the writer's life. The handle
// (write access, sharing read) must be closed before the grid is finished or read, which
// need their own handles; destroy the writer first.
class GridWriter {
 public:
  explicit GridWriter(OpenGrid* grid);
  ~GridWriter();
  GridWriter(const GridWriter&) = delete;
  GridWriter& operator=(const GridWriter&) = delete;

  // 0 while everything succeeded, else the status number of the first failure.
  uint32_t status() const { return status_; }
  // The system's error number of that failure (0 when it was not the system's).
  uint32_t systemError() const { return systemError_; }
  bool WriteValues(uint16_t firstRow, uint16_t rowCount, const float* values);
  bool WritePlane(uint16_t firstRow, uint16_t rowCount, const uint8_t* bytes);

 private:
  bool WriteAt(uint64_t offset, const void* data, uint64_t size);

  OpenGrid* grid_;
  platform::Handle file_;
  uint32_t status_ = 0;
  uint32_t systemError_ = 0;
};

// The raster table file beside a grid: ".tab" in place of the grid's extension (".grd").
std::string TablePathOf(const std::string& gridPath);

// QxCreateGrid with a choice: `fillNulls` false leaves the cell area to be written whole by
// the caller (it is then zero, which reads as 0.0, not as nulls).
// When the file cannot be written, *systemError (if given) receives the system's error number.
OpenGrid* CreateGrid(const char* path, const QxGridSpec& spec, bool fillNulls,
                     uint32_t* systemError = nullptr);

// A code width chosen from the values (QxChooseCodes): whole numbers come back exactly
// wherever the file format can hold them so.
inline constexpr uint32_t kCodesAuto = 0;

struct ImportOptions {
  uint32_t codeWidth = kCodesAuto;  // 2 or 4 bytes per code, or kCodesAuto
  std::string coordSys;             // empty: non-earth metres over the extents
  std::string headerLabel;
  std::string valueLabel;
  std::vector<std::string> inputs;  // files read beside the input: no output may be one of them
  uint32_t threads = 0;  // threads parsing or decoding the input; 0: one per core. The grid is
                         // the same for every number.
};

// ESRI ASCII grid ("ncols", "nrows", "xllcorner"/"xllcenter", "yllcorner"/"yllcenter",
// "cellsize" or equal "dx" and "dy", optional "NODATA_value", -9999 without it; keys in any
// letter case, each once) to a finished continuous grid. The format places the lower-left
// corner (or centre) and stores rows from the top; a corner is half a cell outside the outer
// cell centres the grid keeps. A value that cannot be stored (NaN, infinite, a magnitude of
// 1e37 or more) is refused with its row and column. The values are parsed in blocks of 1 MiB
// of text on `threads` threads; memory: two blocks per thread and two more, with their values.
Outcome ImportAsciiGrid(const std::string& in, const std::string& outGrd,
                        const ImportOptions& options, const Progress& progress = {});

struct ExportOptions {
  std::optional<double> nodata;  // the null marker; a cell holding it is refused
  // Where an output named "-" goes; null for the process's standard output itself, written
  // through the platform layer so that a failure names the system's reason.
  std::ostream* standardOutput = nullptr;
};

// A continuous grid to an ESRI ASCII grid: the shortest cell size and corners from which an
// import rebuilds the grid's extents exactly; values in their shortest round-trip form,
// integers in plain digits; nulls as NODATA_value: the chosen one, or -9999 unless a cell
// holds it, else a value below every cell (said in Outcome::note). Memory: one row, and a
// band of about 4 MiB of cells while it looks for a cell holding -9999.
Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const ExportOptions& options, const Progress& progress = {});
Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                        const Progress& progress = {});

// Raw f32 values, row 0 (the top row) first, with size and extents given.
struct RawLayout {
  uint16_t columns = 0;
  uint16_t rows = 0;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;  // outer cell centres
  bool hasNodata = false;
  float nodata = 0;  // values equal to it (or NaN values, for a NaN) become nulls
  bool bigEndian = false;
};
Outcome ImportRawFloat32(const std::string& in, const std::string& outGrd, const RawLayout& layout,
                         const ImportOptions& options, const Progress& progress = {});

}  // namespace authoring
