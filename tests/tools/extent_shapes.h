// Grid shapes whose extents an export must hand back bit for bit: few columns and many rows
// (the cell size derived from x alone is off in y), the reverse, arc-second cells, metres at
// projected magnitudes, and spacings that differ along x and y within what a grid accepts.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "grid_fixture.h"
#include "qgrid_run.h"

struct ExtentShape {
  const char* name;
  unsigned columns, rows;
  double xMin, yMax, cellX, cellY;
  bool squareExact;  // one cell size can rebuild all four extents
};

inline const std::vector<ExtentShape>& ExtentShapes() {
  static const std::vector<ExtentShape> shapes = {
      {"4 x 344 of 1/1200 degree", 4, 344, -5, 36.7325, 1.0 / 1200, 1.0 / 1200, true},
      {"344 x 4 of 1/1200 degree", 344, 4, -5, 36.7325, 1.0 / 1200, 1.0 / 1200, true},
      {"2 x 3601 of 1 arc second", 2, 3601, 7, 47.000138888888891, 1.0 / 3600, 1.0 / 3600, true},
      {"5 x 1000 of 25 m", 5, 1000, 500012.5, 4212487.5, 25, 25, true},
      {"3 x 700 of 5 cm", 3, 700, 1234.5, 98765.4, 0.05, 0.05, true},
      {"3 x 3, y spacing 4e-11 wider", 3, 3, 0, 2.00000000008, 1, 1.00000000004, false},
  };
  return shapes;
}

// Raw f32 values of `shape` imported as a grid at dir/NAME.grd; the extents are the shape's
// outer centres, given with every digit.
inline std::string MakeShapeGrid(const fixture::TempDir& dir, const ExtentShape& shape,
                                 const std::string& name) {
  std::vector<uint8_t> bytes(size_t{4} * shape.columns * shape.rows);
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    const float v = static_cast<float>(i % 13);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  const std::string raw = dir.Write(name + ".f32", bytes);
  const double xMax = shape.xMin + (shape.columns - 1.0) * shape.cellX;
  const double yMin = shape.yMax - (shape.rows - 1.0) * shape.cellY;
  char extent[128];
  std::snprintf(extent, sizeof extent, "%.17g,%.17g,%.17g,%.17g", shape.xMin, yMin, xMax,
                shape.yMax);
  const std::string grd = dir.PathOf(name + ".grd");
  const std::string size = std::to_string(shape.columns) + "x" + std::to_string(shape.rows);
  QgridResult r = RunQgrid({"import", raw, grd, "--raw", size, "--extent", extent, "--quiet"});
  return r.rc == 0 ? grd : r.err;
}

// The "extents" object of `qgrid info --json`: every number in its shortest exact form, so
// equal texts are equal doubles.
inline std::string ExtentsOf(const std::string& grd) {
  const std::string json = RunQgrid({"info", grd, "--json"}).out;
  const size_t at = json.find("\"extents\"");
  return at == std::string::npos ? json : json.substr(at, json.find('}', at) - at + 1);
}
