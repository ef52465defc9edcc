// The null marker an export writes for a continuous grid when the user names none.
#pragma once

#include "qorlex3.h"

namespace formats {

// The marker exports take by default, as the ESRI ASCII grid's users expect.
inline constexpr float kDefaultNullMarker = -9999.0f;

struct NullMarker {
  enum class Why {
    kDefault,       // -9999
    kHeldByCell,    // a cell holds -9999: a marker below every value
    kWithinValues,  // -9999 lies within the values, which a derived value may fall on
  };
  float value = kDefaultNullMarker;
  Why why = Why::kDefault;
};

// -9999, unless a cell holds it; then the first of -99999, -999999, ... below every value of
// the grid (-1e38 at the last, since from -1e37 down no value is stored). With
// `outsideValues` (an export whose overviews hold means, which may fall on any number between
// the grid's values) the marker goes below them whenever -9999 lies within the grid's range.
// Reads the cells only when -9999 lies within that range and `outsideValues` is false. False
// when a read fails; its status is then the last-error value.
bool ChooseNullMarker(OpenGrid* grid, bool outsideValues, NullMarker& marker);

}  // namespace formats
