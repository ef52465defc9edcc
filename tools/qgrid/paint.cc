#include "paint.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common.h"

namespace qgrid {
namespace {

constexpr Rgb kFallbackLow = {0, 0, 0};
constexpr Rgb kFallbackHigh = {255, 255, 255};

// Qualitative colours for class order numbers 1, 2, ... (cycled).
constexpr Rgb kClassPalette[] = {{31, 119, 180},  {255, 127, 14}, {44, 160, 44},   {214, 39, 40},
                                 {148, 103, 189}, {140, 86, 75},  {227, 119, 194}, {127, 127, 127},
                                 {188, 189, 34},  {23, 190, 207}};

// The ground distance in metres of one degree of latitude and of longitude at `latitude`
// degrees, on the WGS 84 ellipsoid (series in the latitude to a few millimetres).
double MetresPerDegreeLatitude(double latitude) {
  const double phi = latitude * 3.14159265358979323846 / 180;
  return 111132.954 - 559.822 * std::cos(2 * phi) + 1.175 * std::cos(4 * phi);
}
double MetresPerDegreeLongitude(double latitude) {
  const double phi = latitude * 3.14159265358979323846 / 180;
  return 111412.84 * std::cos(phi) - 93.5 * std::cos(3 * phi) + 0.118 * std::cos(5 * phi);
}

}  // namespace

Rgb ClassColour(uint32_t order) { return kClassPalette[(order - 1) % std::size(kClassPalette)]; }

ColourScale::ColourScale(std::vector<ColorInflection> points, double zMin, double zMax) {
  std::stable_sort(
      points.begin(), points.end(),
      [](const ColorInflection& a, const ColorInflection& b) { return a.value < b.value; });
  for (const ColorInflection& p : points) stops_.push_back({p.value, {p.red, p.green, p.blue}});
  if (stops_.empty()) {  // no table and no ramp: grey from the bottom to the top of the range
    stops_.push_back({zMin, kFallbackLow});
    stops_.push_back({zMax, kFallbackHigh});
  }
}

Rgb ColourScale::At(double v) const {
  if (v <= stops_.front().value) return stops_.front().colour;
  if (v >= stops_.back().value) return stops_.back().colour;
  size_t i = 1;
  while (stops_[i].value < v) ++i;
  const Stop& a = stops_[i - 1];
  const Stop& b = stops_[i];
  double t = b.value > a.value ? (v - a.value) / (b.value - a.value) : 1.0;
  Rgb c;
  for (int k = 0; k < 3; ++k) {
    c[k] = static_cast<uint8_t>(std::lround(a.colour[k] + t * (b.colour[k] - a.colour[k])));
  }
  return c;
}

ColourScale ColourScaleOf(OpenGrid* grid) {
  const bool continuous = grid->kind == GRX_KIND_CONTINUOUS;
  return ColourScale(continuous ? ColourTableOf(grid).points : std::vector<ColorInflection>{},
                     continuous ? grid->continuous->zMin : 0.0,
                     continuous ? grid->continuous->zMax : 1.0);
}

ShadeGeometry ShadeGeometryOf(const OpenGrid* grid) {
  return {grid->cellSize, grid->yMax, grid->rows, grid->unitCode == UnitCodeFromName("degree")};
}

CellGround GroundAround(const ShadeGeometry& g, uint32_t r) {
  const double size = g.cellSize;
  CellGround ground{size, size, size, size};
  if (!g.inDegrees) return ground;
  // A cell centred on a pole has no width there; it takes the width at its edge, half a
  // cell from the pole, so that a flat cell keeps its light and its neighbours' noise does
  // not blacken it.
  const double limit = std::max(0.0, 90.0 - size / 2);
  auto width = [&](uint32_t row) {
    const double latitude = std::clamp(g.yTop - row * size, -limit, limit);
    return std::max(size * MetresPerDegreeLongitude(latitude), 1e-3);
  };
  ground.xUp = width(r > 0 ? r - 1 : r);
  ground.xMid = width(r);
  ground.xDown = width(r + 1 < g.rows ? r + 1 : r);
  ground.y = size * MetresPerDegreeLatitude(std::clamp(g.yTop - r * size, -90.0, 90.0));
  return ground;
}

// The 3 x 3 slope estimate of Horn, light from azimuth 315 degrees at altitude 45 degrees,
// each row's x differences over that row's own width.
double Shade(const float* up, const float* mid, const float* down, uint32_t c, uint32_t cols,
             const CellGround& ground, double zFactor) {
  auto at = [&](const float* row, int dc) {
    int64_t cc = int64_t(c) + dc;
    if (row == nullptr || cc < 0 || cc >= int64_t(cols) || std::isnan(row[cc]))
      return double(mid[c]);
    return double(row[cc]);
  };
  double a = at(up, -1), b = at(up, 0), cc = at(up, 1);
  double d = at(mid, -1), f = at(mid, 1);
  double g = at(down, -1), h = at(down, 0), i = at(down, 1);
  const bool sameWidth = ground.xUp == ground.xMid && ground.xDown == ground.xMid;
  double dzdx =
      sameWidth ? ((cc + 2 * f + i) - (a + 2 * d + g)) / (8 * ground.xMid)
                : ((cc - a) / ground.xUp + 2 * (f - d) / ground.xMid + (i - g) / ground.xDown) / 8;
  double dzdy = ((g + 2 * h + i) - (a + 2 * b + cc)) / (8 * ground.y);
  const double pi = 3.14159265358979323846;
  const double zenith = (90.0 - 45.0) * pi / 180.0;
  const double azimuth = std::fmod(360.0 - 315.0 + 90.0, 360.0) * pi / 180.0;
  double slope = std::atan(zFactor * std::sqrt(dzdx * dzdx + dzdy * dzdy));
  double aspect = std::atan2(dzdy, -dzdx);
  double shade = std::cos(zenith) * std::cos(slope) +
                 std::sin(zenith) * std::sin(slope) * std::cos(azimuth - aspect);
  return std::clamp(shade, 0.0, 1.0);
}

}  // namespace qgrid
