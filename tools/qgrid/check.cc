// qgrid check: opens each file as the library does and reads every cell.
#include <algorithm>
#include <vector>

#include "common.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "check", "check FILE... [--quiet]",
    "Validates each file the way opening it does, then reads and decodes every cell, row\n"
    "by row. Prints one line a file: \"FILE: ok, ...\" with its kind, size, code width and\n"
    "null cell count, or \"FILE: FAILED, ...\" with the status.\n\n"
    "  --quiet   no progress bar, and lines only for the files that failed\n\n"
    "Exit codes: 0 every file is fine, 1 at least one failed, 2 usage error.\n"};

constexpr uint64_t kSliceBytes = 4 << 20;

// Reads all cells; false with the status value when a read fails.
bool ReadAll(Io& io, const std::string& path, OpenGrid* grid, uint64_t* nulls, uint32_t* status) {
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
      *nulls += std::count_if(values.begin(), values.begin() + count,
                              [](float v) { return !(v > GRX_NULL_LIMIT); });
    } else {
      *nulls += std::count(orders.begin(), orders.begin() + count, uint16_t{0});
    }
    progress.Update(first + n);
  }
  return true;
}

}  // namespace

int Check(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"quiet", false}}, kHelp, 1, SIZE_MAX, parsed, io); rc >= 0) {
    return rc;
  }
  int failed = 0;
  for (const std::string& path : parsed.positional) {
    Grid grid;
    uint32_t status = 0;
    if (!grid.Open(path, &status)) {
      io.out << path << ": FAILED, cannot open (" << StatusText(status) << ")\n";
      ++failed;
      continue;
    }
    grid.AttachReadHandle();
    uint64_t nulls = 0;
    if (!ReadAll(io, path, grid.get(), &nulls, &status)) {
      io.out << path << ": FAILED, cannot read its cells (" << StatusText(status) << ")\n";
      ++failed;
      continue;
    }
    if (io.quiet) continue;
    io.out << path << ": ok, " << KindName(grid->kind) << " " << grid->columns << " x "
           << grid->rows << ", " << unsigned(grid->bytesPerCell)
           << "-byte codes, null cells: " << nulls << "\n";
  }
  if (parsed.positional.size() > 1 && (failed != 0 || !io.quiet)) {
    io.out << (parsed.positional.size() - failed) << " ok, " << failed << " failed\n";
  }
  return failed ? kExitGridFailed : kExitOk;
}

}  // namespace qgrid
