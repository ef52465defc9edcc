// What the importers share: creating the grid, writing it row by row through one handle, and
// finishing it.
#pragma once

#include <functional>
#include <string>

#include "authoring/authoring.h"
#include "formats/ascii_raw.h"
#include "formats/extent_fit.h"
#include "text/messages.h"
#include "formats/null_marker.h"
#include "text/number_text.h"
#include "sxAPI/quantise.h"

namespace formats {

// "cannot open IN: the system's reason", for an input that could not be opened.
authoring::Outcome OpenFailure(const std::string& in);

// Fills `values` (spec.columns of them) with row `row`; on failure sets `error` and returns
// false.
using RowSource = std::function<bool(uint16_t row, float* values, std::string& error)>;

// Creates `outGrd` (ending in ".grd") from the spec and the options, takes every row of the
// input `in` from `source` in order, and finishes the grid, writing its raster table file beside it. The pair
// is put in place only when both are complete; a failed import leaves no file behind and
// every file that was there as it was.
authoring::Outcome ImportRows(const std::string& in, const std::string& outGrd, QxGridSpec spec,
                              const ImportOptions& options, const RowSource& source,
                              const authoring::Progress& progress);

// The null marker of an ESRI ASCII grid that names none.
inline constexpr double kAsciiDefaultNodata = kDefaultNullMarker;

// Whether a grid stores the value once it is rounded to single precision, as the library
// decides for every writer (QxIsStorableValue): false for NaN, infinities and magnitudes
// from 1e37 up (from -1e37 down a value would read as null).
inline bool IsStorable(double value) {
  return grx::quantise::IsStorable(static_cast<float>(value));
}
// How an import rebuilds the outer cell centres from an ESRI ASCII grid's lower-left corner: x
// from the first centre, y from the corner (the export's fit follows the same arithmetic).
inline constexpr AxisRule kAsciiCornerX{1, false};
inline constexpr AxisRule kAsciiCornerY{1, true};

}  // namespace formats
