// How a grid's cells become pixels: the colours of continuous and classified grids, null
// cells, and the hillshade. Shared by render and serve, so that a served tile and a rendered
// image agree pixel for pixel.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qorlex3.h"

namespace qgrid {

using Rgb = std::array<uint8_t, 3>;

inline constexpr Rgb kNullColour = {255, 255, 255};

// The fixed palette of classified grids, by class order number (1, 2, ...; cycled).
Rgb ClassColour(uint32_t order);

// Piecewise linear colours over a colour table's points, sorted by value, with the end
// colours beyond them; grey from zMin to zMax when there are no points.
class ColourScale {
 public:
  ColourScale(std::vector<ColorInflection> points, double zMin, double zMax);
  Rgb At(double v) const;

  struct Stop {
    double value;
    Rgb colour;
  };
  const std::vector<Stop>& stops() const { return stops_; }

 private:
  std::vector<Stop> stops_;
};

// The colours of a continuous grid: its colour table or the default ramp (ColourTableOf).
// Not thread-safe: it may place the default ramp into the open grid.
ColourScale ColourScaleOf(OpenGrid* grid);

// The ground width of a cell along x in each of the three rows around the one shaded (on a
// grid in degrees it shrinks towards the poles), and its height along y.
struct CellGround {
  double xUp, xMid, xDown, y;
};

// The geometry the hillshade needs of a grid, or of a reduced level of it: its cell size,
// the y of its first row's centres, its number of rows and whether it is in degrees.
struct ShadeGeometry {
  double cellSize;
  double yTop;
  uint32_t rows;
  bool inDegrees;
};
ShadeGeometry ShadeGeometryOf(const OpenGrid* grid);

// The cell sizes on the ground around row r. On a grid in degrees z is taken as metres and
// the cell as the distance of its degrees at the row's latitude.
CellGround GroundAround(const ShadeGeometry& geometry, uint32_t r);

// Hillshade of the cell at column c of row `mid` with rows `up` (towards row 0, north) and
// `down` beside it, null (NaN) cells and rows outside the grid (nullptr) counting as the
// centre's value: 0 (dark) to 1. A flat cell keeps 71% of its colour.
double Shade(const float* up, const float* mid, const float* down, uint32_t c, uint32_t cols,
             const CellGround& ground, double zFactor);

// The colour of a cell's value (NaN: null) of a continuous grid, shaded by `shade` (1: none),
// or of a classified grid's order number.
inline Rgb ShadedColour(const ColourScale& scale, float v, double shade) {
  Rgb colour = scale.At(v);
  if (shade != 1.0) {
    for (auto& k : colour) k = static_cast<uint8_t>(std::lround(k * shade));
  }
  return colour;
}

}  // namespace qgrid
