// qgrid export: a continuous grid to an ESRI ASCII grid.
#include <memory>

#include "authoring/authoring.h"
#include "common.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "export", "export IN.grd OUT.asc [--quiet]",
    "Writes the decoded values of a continuous grid as an ESRI ASCII grid: the lower-left\n"
    "corner, the cell size, rows from the top, each value in its shortest exact form; null\n"
    "cells become the file's NODATA_value.\n\n"
    "  --quiet   no progress bar\n\n"
    "OUT.asc is written under a temporary name beside it and put in place when complete;\n"
    "a failed or interrupted export leaves the file that was there as it was.\n\n"
    "Exit codes: 0 ok, 1 the grid could not be read or is classified, 2 usage error, 3\n"
    "OUT.asc could not be written (folder missing or read-only, disk full).\n"};

}  // namespace

int Export(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"quiet", false}}, kHelp, 2, 2, parsed, io); rc >= 0) return rc;
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  std::unique_ptr<Progress> bar;
  authoring::Outcome outcome =
      authoring::ExportAsciiGrid(in, out, [&](uint32_t done, uint32_t total) {
        if (!bar) bar = std::make_unique<Progress>(io, "exporting " + in, total);
        bar->Update(done);
      });
  bar.reset();
  if (!outcome) {
    PrintError(io, "export", outcome.message);
    return outcome.outputFailed ? kExitOutput : kExitGridFailed;
  }
  if (!outcome.note.empty()) PrintError(io, "export", outcome.note);
  io.out << "wrote " << out << "\n";
  return kExitOk;
}

}  // namespace qgrid
