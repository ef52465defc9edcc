// What the importers share: creating the grid, writing it row by row through one handle, and
// finishing it.
#pragma once

#include <functional>
#include <string>

#include "authoring/authoring.h"

namespace authoring {

// Fills `values` (spec.columns of them) with row `row`; on failure sets `error` and returns
// false.
using RowSource = std::function<bool(uint16_t row, float* values, std::string& error)>;

// Creates `outGrd` (ending in ".grd") from the spec and the options, takes every row from
// `source` in order, and finishes the grid, writing its raster table file beside it. The pair
// is put in place only when both are complete; a failed import leaves no file behind and
// every file that was there as it was.
Outcome ImportRows(const std::string& outGrd, QxGridSpec spec, const ImportOptions& options,
                   const RowSource& source, const Progress& progress);

// "what: status 262 GRX_ERR_WRITE (reason)" for a status value.
std::string StatusMessage(const std::string& what, uint32_t statusValue);

// The raster table file beside a grid: ".tab" in place of the grid's extension.
std::string TablePathOf(const std::string& gridPath);

}  // namespace authoring
