// Grid-creating code: making continuous grids from values, and what a conversion ends with
// and how it reports progress, which the safe output and the converters share. The C
// functions of this subsystem are declared in qorlex3.h ("Creating grids").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace authoring
