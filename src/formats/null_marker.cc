// The null marker of exports.
#include "formats/null_marker.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace formats {

namespace {

// The first of -99999, -999999, ... below zMin, as a single-precision number (the marker is
// written as one), or -1e38.
float MarkerBelow(double zMin) {
  for (double marker = -99999; marker > -1e16; marker = marker * 10 - 9)
    if (marker < zMin - 1 - std::fabs(zMin) * 1e-6) return static_cast<float>(marker);
  return -1e38f;
}

// Whether any cell holds `value`, reading the grid in bands of rows.
bool AnyCellHolds(OpenGrid* grid, float value, bool& holds) {
  const uint32_t columns = grid->columns, rows = grid->rows;
  const uint32_t band = std::max<uint32_t>(1, std::min<uint32_t>(rows, (1u << 20) / columns));
  std::vector<float> cells(uint64_t{band} * columns);
  holds = false;
  for (uint32_t first = 0; first < rows && !holds; first += band) {
    const uint32_t n = std::min(band, rows - first);
    if (GrxReadCells(grid, cells.data(), static_cast<uint16_t>(first), 0,
                     static_cast<uint16_t>(columns), static_cast<uint16_t>(n),
                     static_cast<uint16_t>(columns)) == 0)
      return false;
    const auto end = cells.begin() + uint64_t{n} * columns;
    holds = std::find(cells.begin(), end, value) != end;
  }
  return true;
}

}  // namespace

bool ChooseNullMarker(OpenGrid* grid, bool outsideValues, NullMarker& marker) {
  marker = NullMarker{};
  const double zMin = grid->continuous->zMin, zMax = grid->continuous->zMax;
  if (!(kDefaultNullMarker >= zMin - 1 && kDefaultNullMarker <= zMax + 1)) return true;
  if (outsideValues) {
    marker = NullMarker{MarkerBelow(zMin), NullMarker::Why::kWithinValues};
    return true;
  }
  bool held = false;
  if (!AnyCellHolds(grid, kDefaultNullMarker, held)) return false;
  if (held) marker = NullMarker{MarkerBelow(zMin), NullMarker::Why::kHeldByCell};
  return true;
}

}  // namespace formats
