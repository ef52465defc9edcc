// The row-by-row import that every importer shares: the grid created in the safe output's
// temporary folder, written a row at a time through one handle, finished and put in place.
#include <vector>

#include "formats/import.h"
#include "safe_output/safe_output.h"
#include "platform/platform.h"

namespace formats {

using authoring::CodeChoiceNote;
using authoring::CreateGrid;
using authoring::GridWriter;
using authoring::Outcome;
using authoring::Progress;
using authoring::SafeOutput;
using authoring::StatusMessage;
using authoring::SystemReason;

namespace {

// Statuses that say the output file could not be made, written or read back, as opposed to
// a grid the library refuses to make from the input.
bool IsOutputStatus(uint32_t statusValue) {
  switch (GRX_STATUS_NUMBER(statusValue)) {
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

Outcome ImportRows(const std::string& in, const std::string& outGrd, QxGridSpec spec,
                   const ImportOptions& options, const RowSource& source,
                   const Progress& progress) {
  const bool chooseCodes = options.codeWidth == kCodesAuto;
  spec.codeWidth = chooseCodes ? 2 : options.codeWidth;
  spec.coordSys = options.coordSys.empty() ? nullptr : options.coordSys.c_str();
  spec.headerLabel = options.headerLabel.empty() ? nullptr : options.headerLabel.c_str();
  spec.valueLabel = options.valueLabel.empty() ? nullptr : options.valueLabel.c_str();

  // The pair is written in a temporary folder under its final names (the raster table
  // names the grid file) and put in place when both are complete, the grid last.
  SafeOutput output;
  output.AddInput(in);
  for (const std::string& input : options.inputs) output.AddInput(input);
  const std::string grd = output.AddGrid(outGrd);
  if (grd.empty()) return Outcome::OutputFailure(output.error());

  // Every row is written below, so the value area need not be filled with nulls first.
  uint32_t systemError = 0;
  OpenGrid* grid = CreateGrid(grd.c_str(), spec, false, &systemError);
  if (grid == nullptr)
    return LibraryFailure("cannot create " + outGrd, platform::GetLastError(), systemError);
  Outcome outcome;
  QxValueSummary summary{};
  {
    GridWriter writer(grid);
    std::vector<float> row(spec.columns);
    for (uint32_t r = 0; r < spec.rows && outcome.ok; ++r) {
      std::string message;
      if (!source(static_cast<uint16_t>(r), row.data(), message)) {
        outcome = Outcome::Failure(message);
      } else if (!writer.WriteValues(static_cast<uint16_t>(r), 1, row.data())) {
        outcome = LibraryFailure("cannot write " + outGrd, GRX_DIRECT_VALUE(writer.status()),
                                 writer.systemError());
      } else {
        if (chooseCodes) QxSummariseValues(&summary, row.data(), row.size());
        if (progress && !progress(r + 1, spec.rows)) outcome = Outcome::Cancelled();
      }
    }
  }  // the writer's handle is closed before finishing opens its own
  if (outcome.ok && chooseCodes) {
    QxCodeChoice choice;
    QxChooseCodes(&summary, &choice);
    if (QxApplyCodeChoice(grid, &choice) != 0)
      outcome.note = CodeChoiceNote(choice, summary, "--codes 2");
    else
      outcome = LibraryFailure("cannot create " + outGrd, platform::GetLastError());
  }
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

}  // namespace formats
