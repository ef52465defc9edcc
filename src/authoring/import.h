// What the importers share: creating the grid, writing it row by row through one handle, and
// finishing it.
#pragma once

#include <functional>
#include <string>

#include "authoring/authoring.h"
#include "sxAPI/quantise.h"

namespace authoring {

// Fills `values` (spec.columns of them) with row `row`; on failure sets `error` and returns
// false.
using RowSource = std::function<bool(uint16_t row, float* values, std::string& error)>;

// Creates `outGrd` (ending in ".grd") from `spec` and the options, takes every row from
// `source` in order, and finishes the grid, writing its raster table file beside it. The pair
// is put in place only when both are complete; a failed import leaves no file behind and
// every file that was there as it was.
Outcome ImportRows(const std::string& outGrd, QxGridSpec spec, const ImportOptions& options,
                   const RowSource& source, const Progress& progress);

// "what: status 262 GRX_ERR_WRITE (reason)" for a status value.
std::string StatusMessage(const std::string& what, uint32_t statusValue);

// The null marker of an ESRI ASCII grid that names none.
inline constexpr double kAsciiDefaultNodata = -9999;

// Whether a grid stores the value once it is rounded to single precision, as the library
// decides for every writer (QxIsStorableValue): false for NaN, infinities and magnitudes
// from 1e37 up (from -1e37 down a value would read as null).
inline bool IsStorable(double value) {
  return grx::quantise::IsStorable(static_cast<float>(value));
}
// Why a value cannot be stored; empty when it can.
std::string UnstorableReason(double value);
// "row 3, column 5", counted from 1, from 0-based numbers.
std::string RowColumn(uint32_t row, uint32_t column);
// What exporters say of a decoded cell that is neither null nor a finite number (a header
// whose z range is not finite decodes to NaN and infinities), for the grid file `inGrd`.
std::string NotANumberCell(const std::string& inGrd, const OpenGrid& grid, uint32_t row,
                           uint32_t column, float value);
// Empty when the cell size and corner an exporter writes are finite numbers; otherwise what
// it says of them (extents far enough apart give an infinite cell size).
std::string NotANumberGeometry(const std::string& inGrd, const OpenGrid& grid, double cellSize,
                               double cornerX, double cornerY);
// The shortest text that reads back as the same double.
std::string ShortestText(double value);
// "cannot open IN: the system's reason", for an input that could not be opened.
Outcome OpenFailure(const std::string& in);

// The raster table file beside a grid: ".tab" in place of the grid's extension.
std::string TablePathOf(const std::string& gridPath);

}  // namespace authoring
