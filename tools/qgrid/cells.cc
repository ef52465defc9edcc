// qgrid cells: decoded cell values of a block, as text or CSV.
#include <algorithm>
#include <vector>

#include "common.h"

namespace qgrid {
namespace {

// UsageError and the help output put "qgrid " in front of the usage text, so it starts with the
// command's name.
const CommandHelp kHelp = {
    "cells", "cells FILE ROW COL [ROWS COLS] [--csv] [--null=TEXT]",
    "Prints the decoded values of ROWS x COLS cells (default 1 x 1) starting at row ROW,\n"
    "column COL (row 0 is the first row of the file, at the high-y edge). Continuous grids\n"
    "give their values, classified grids the class order numbers (see qgrid info).\n\n"
    "Text output is one line a row: \"ROW: value value ...\".\n\n"
    "  --csv         comma-separated: a header line \"row,COL,COL+1,...\", then one line a row\n"
    "  --null=TEXT   how a null cell is shown (default \"NaN\" in text, empty in CSV)\n\n"
    "Exit codes: 0 ok, 1 the grid could not be opened or read, or the block lies outside\n"
    "the grid, 2 usage error.\n"};

// Cells are read in slices of whole rows, so memory stays bounded for any block.
constexpr uint64_t kSliceCells = 1 << 20;

}  // namespace

int Cells(const Args& args, Io& io) {
  ParsedArgs parsed;
  // A result of zero or more is an exit code and ends the command, also after --help; -1 means
  // carry on. From here on there are three to five positional arguments.
  if (int rc = ParseOrExit(args, {{"csv", false}, {"null", true}}, kHelp, 3, 5, parsed, io);
      rc >= 0) {
    return rc;
  }
  const auto& pos = parsed.positional;
  if (pos.size() == 4) return UsageError(kHelp, "give both ROWS and COLS, or neither", io);
  uint64_t row = 0, col = 0, rows = 1, cols = 1;
  // ParseUnsigned writes its target only on success, and the last two are parsed only when given,
  // so a call with just ROW and COL keeps the 1 x 1 default.
  if (!ParseUnsigned(pos[1], 0, 65535, &row) || !ParseUnsigned(pos[2], 0, 65535, &col) ||
      (pos.size() == 5 &&
       (!ParseUnsigned(pos[3], 1, 65535, &rows) || !ParseUnsigned(pos[4], 1, 65535, &cols)))) {
    return UsageError(kHelp,
                      "ROW and COL must be whole numbers 0 to 65535, ROWS and COLS 1 to 65535", io);
  }
  bool csv = parsed.Has("csv");
  std::string nullText = parsed.Has("null") ? parsed.Get("null") : (csv ? "" : "NaN");

  Grid grid;
  if (!OpenGridOrPrintError(io, "cells", pos[0], grid)) return kExitGridFailed;
  // The sums are 64-bit and reach at most 65535 + 65535, so they cannot wrap. The block must pass
  // here before the positions are narrowed to 16 bits for GrxReadCells.
  if (row + rows > grid->rows || col + cols > grid->columns) {
    PrintError(io, "cells",
               "rows " + std::to_string(row) + ".." + std::to_string(row + rows - 1) +
                   ", columns " + std::to_string(col) + ".." + std::to_string(col + cols - 1) +
                   " lie outside the grid \"" + pos[0] + "\" of " + std::to_string(grid->rows) +
                   " rows and " + std::to_string(grid->columns) + " columns");
    return kExitGridFailed;
  }
  grid.AttachReadHandle();  // without it every read opens the file again

  bool continuous = grid->kind == GRX_KIND_CONTINUOUS;
  const char* sep = csv ? "," : " ";
  std::vector<std::string> texts(cols);
  if (csv) {
    io.out << "row";
    // Columns are labelled by their place in the grid, not in the block: COL 5 with COLS 3 gives
    // "row,5,6,7".
    for (uint64_t c = 0; c < cols; ++c) io.out << "," << col + c;
    io.out << "\n";
  }
  // One column gives 1048576 rows a slice, so any block fits in one; 65535 columns give 16. The
  // step must not be zero, or the loop would never advance.
  uint64_t sliceRows = std::max<uint64_t>(1, kSliceCells / cols);
  std::vector<float> values;
  std::vector<uint16_t> orders;
  for (uint64_t first = 0; first < rows; first += sliceRows) {
    // The last slice is usually shorter, and the buffer is resized to match it.
    uint64_t n = std::min(sliceRows, rows - first);
    void* buffer;
    if (continuous) {
      values.resize(n * cols);
      buffer = values.data();
    } else {
      orders.resize(n * cols);
      buffer = orders.data();
    }
    // Rows are read cols values apart, so they lie without gaps and the index i * cols + c below
    // finds each cell.
    if (!GrxReadCells(grid.get(), buffer, static_cast<uint16_t>(row + first),
                      static_cast<uint16_t>(col), static_cast<uint16_t>(cols),
                      static_cast<uint16_t>(n), static_cast<uint32_t>(cols))) {
      // Rows of earlier slices may already be printed; flushing puts them out before the error
      // message.
      io.out << std::flush;
      PrintError(
          io, "cells",
          "cannot read the cells of \"" + pos[0] + "\" (" + StatusText(QxGetLastError()) + ")");
      return kExitGridFailed;
    }
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t c = 0; c < cols; ++c) {
        size_t k = i * cols + c;
        if (continuous) {
          // The comparison also takes -infinity as null. NaN fails it and goes through Num, which
          // prints "nan", distinct from the default null text "NaN".
          texts[c] = values[k] <= GRX_NULL_LIMIT ? nullText : Num(values[k]);
        } else {
          texts[c] = orders[k] == 0 ? nullText : std::to_string(orders[k]);
        }
      }
      // The label is the row in the grid: with ROW 10, the third row of the first slice prints as
      // 12.
      io.out << (row + first + i) << (csv ? "," : ": ");
      for (uint64_t c = 0; c < cols; ++c) {
        if (c) io.out << sep;
        io.out << texts[c];
      }
      io.out << "\n";
    }
  }
  return kExitOk;
}

}  // namespace qgrid
