// The corner and cell size an exporter writes so that an importer rebuilds the grid's extents
// bit for bit. A grid keeps the outer cell centres in double precision; a file format keeps a
// corner and a cell size, from which an importer computes the centres again, rounding at
// every step. The cell size derived from the extents rarely survives that: with 4 x 344 cells
// of 1/1200 degree, y max 36.7325 comes back as 36.73249999999974. The fit searches the
// numbers near the ideal ones for a pair that the importer's own arithmetic turns back into
// the extents, preferring the shortest text.
#pragma once

#include <cstdint>
#include <string>

namespace formats {

// How an importer rebuilds one axis from a corner and a cell size, in its order of rounding:
//   first = corner + direction * (cell / 2)
//   last  = first + direction * ((n - 1) * cell)       (farFromCorner false)
//         = corner + direction * ((n - 0.5) * cell)    (farFromCorner true)
// `first` is the cell centre nearest the corner; `direction` is +1 when the axis runs up from
// the corner (x, or y from a lower-left corner) and -1 when it runs down (y from the top).
struct AxisRule {
  int direction = 1;
  bool farFromCorner = false;
};

struct AxisCentres {
  double first = 0, last = 0;
  bool operator==(const AxisCentres&) const = default;
};

AxisCentres Rebuild(const AxisRule& rule, double corner, double cell, uint32_t n);

// A corner and cell size for one axis of n cells (n >= 2) whose outer centres are `first`
// and `last`. `exact` false when no pair of doubles near them rebuilds both centres; the
// pair is then the one that rebuilds `first` exactly and `last` most closely.
struct AxisFit {
  double corner = 0, cell = 0;
  bool exact = false;
};
AxisFit FitAxis(const AxisRule& rule, double first, double last, uint32_t n);

// Both axes with one cell size (a format with square cells). `exact` false when no such
// triple exists; the triple written is then the one whose rebuilt centres lie closest.
struct SquareFit {
  double xCorner = 0, yCorner = 0, cell = 0;
  bool exact = false;
};
SquareFit FitSquare(const AxisRule& xRule, double xFirst, double xLast, uint32_t columns,
                    const AxisRule& yRule, double yFirst, double yLast, uint32_t rows);

struct Extents {
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
};

// For the note an exporter gives when a fit is not exact: which extents an import rebuilds
// differently, "an import gives y max 36.73249999999974 for 36.7325 (...)"; "" when none.
std::string DriftNote(const Extents& rebuilt, const Extents& grid);

}  // namespace formats
