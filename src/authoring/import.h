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

// Creates `outGrd` from the spec and the options, takes every row from `source` in order,
// and finishes the grid. A failed import leaves no grid file behind.
Outcome ImportRows(const std::string& outGrd, QxGridSpec spec, const ImportOptions& options,
                   const RowSource& source, const Progress& progress);

// "what: GRX_ERR_NAME (reason)" for a status value.
std::string StatusMessage(const std::string& what, uint32_t statusValue);

}  // namespace authoring
