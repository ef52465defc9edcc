// qgrid check: opens each file as the library does and reads every cell.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "safe_output/safe_output.h"
#include "common.h"
#include "grid_format/header.h"

namespace qgrid {
namespace {

namespace gf = grid_format;

const CommandHelp kHelp = {
    "check", "check FILE... [--quiet]",
    "Validates each file the way opening it does, then reads and decodes every cell, row\n"
    "by row. Prints one line a file: \"FILE: ok, ...\" with its kind, size, code width and\n"
    "null cell count, or \"FILE: FAILED, ...\" with the status. A grid that opens but whose\n"
    "cells decode to NaN or infinity (a z range that is not finite), or whose cell size is\n"
    "not finite, gets a warning in its line: no export can write those as numbers.\n\n"
    "  --quiet   no progress bar, and lines only for the files that failed or have a warning\n\n"
    "Exit codes: 0 every file is fine, 1 at least one failed, 2 usage error.\n"};

constexpr uint64_t kSliceBytes = 4 << 20;

struct CellCounts {
  uint64_t nulls = 0;
  uint64_t notNumbers = 0;  // continuous cells that decode to NaN or +infinity
};

// Reads all cells; false with the status value when a read fails.
bool ReadAll(Io& io, const std::string& path, OpenGrid* grid, CellCounts* counts,
             uint32_t* status) {
  const bool continuous = grid->kind == GRX_KIND_CONTINUOUS;
  const uint32_t cols = grid->columns, rows = grid->rows;
  const uint32_t sliceRows = static_cast<uint32_t>(std::max<uint64_t>(1, kSliceBytes / (4 * cols)));
  std::vector<float> values(continuous ? size_t(sliceRows) * cols : 0);
  std::vector<uint16_t> orders(continuous ? 0 : size_t(sliceRows) * cols);
  Progress progress(io, "checking " + path, rows);
  for (uint32_t first = 0; first < rows; first += sliceRows) {
    uint32_t n = std::min(sliceRows, rows - first);
    void* buffer = continuous ? static_cast<void*>(values.data()) : orders.data();
    if (!GrxReadCells(grid, buffer, static_cast<uint16_t>(first), 0, static_cast<uint16_t>(cols),
                      static_cast<uint16_t>(n), cols)) {
      *status = QxGetLastError();
      return false;
    }
    size_t count = size_t(n) * cols;
    if (continuous) {
      for (size_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (v <= GRX_NULL_LIMIT)
          ++counts->nulls;  // -infinity among them, as readers take it
        else if (!std::isfinite(v))
          ++counts->notNumbers;
      }
    } else {
      counts->nulls += std::count(orders.begin(), orders.begin() + count, uint16_t{0});
    }
    progress.Update(first + n);
  }
  return true;
}

}  // namespace

// A grid whose writer stopped before finishing it (killed, its folder left behind): the layout
// of a grid held unquantised (4-byte values, the plane, no trailer) and the empty value range
// that only finishing fills. Opening takes such a file for a grid of codes.
bool LooksUnfinished(const std::string& path, const OpenGrid* grid) {
  if (grid->kind != GRX_KIND_CONTINUOUS || grid->continuous == nullptr) return false;
  if (grid->continuous->zMin != 0 || grid->continuous->zMax != 0) return false;
  const uint64_t cells = uint64_t{grid->columns} * grid->rows;
  const bool plane = (grid->headerFlags & GRX_HEADER_FLAG_PLANE) != 0;
  const uint64_t size = gf::UnquantisedFileSize(cells, plane);
  std::error_code error;
  const uint64_t actual = std::filesystem::file_size(path, error);
  return !error && actual == size;
}

int Check(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"quiet", false}}, kHelp, 1, SIZE_MAX, parsed, io); rc >= 0) {
    return rc;
  }
  int failed = 0;
  for (const std::string& path : parsed.positional) {
    // A write cut short in the grid's folder is made whole first (its old pair put back),
    // unless a writer is at work there now.
    std::string recoveryError;
    authoring::SafeOutput::RecoverBeside(path, false, recoveryError);
    Grid grid;
    uint32_t status = 0;
    if (!grid.Open(path, &status)) {
      io.out << path << ": FAILED, cannot open (" << StatusText(status) << ")\n";
      ++failed;
      continue;
    }
    if (LooksUnfinished(path, grid.get())) {
      io.out << path
             << ": FAILED, unfinished (its values were never quantised: the command "
                "writing it stopped before it was done)\n";
      ++failed;
      continue;
    }
    grid.AttachReadHandle();
    CellCounts counts;
    if (!ReadAll(io, path, grid.get(), &counts, &status)) {
      io.out << path << ": FAILED, cannot read its cells (" << StatusText(status) << ")\n";
      ++failed;
      continue;
    }
    const bool warned = counts.notNumbers != 0 || !std::isfinite(grid->cellSize);
    if (io.quiet && !warned) continue;
    io.out << path << ": ok, " << KindName(grid->kind) << " " << grid->columns << " x "
           << grid->rows << ", " << unsigned(grid->bytesPerCell)
           << "-byte codes, null cells: " << counts.nulls;
    // The library opens such grids; what they hold is no number a reader takes back.
    if (counts.notNumbers != 0)
      io.out << "; warning: " << counts.notNumbers
             << " cells cannot be decoded to numbers (they decode to NaN or infinity: the z "
                "range is "
             << Num(grid->continuous->zMin) << " .. " << Num(grid->continuous->zMax) << ")";
    if (!std::isfinite(grid->cellSize))
      io.out << "; warning: the extents give a cell size of " << Num(grid->cellSize)
             << ", which cannot be written as a number";
    io.out << "\n";
  }
  if (parsed.positional.size() > 1 && (failed != 0 || !io.quiet)) {
    io.out << (parsed.positional.size() - failed) << " ok, " << failed << " failed\n";
  }
  return failed ? kExitGridFailed : kExitOk;
}

}  // namespace qgrid
