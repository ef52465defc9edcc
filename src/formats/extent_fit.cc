// The search behind the fit. Every rebuilt centre is a non-decreasing function of the cell
// size for a fixed corner (once multiplied by the axis's direction), and positive doubles
// order as their bit patterns, so the cell sizes that rebuild a centre exactly form a range
// of bit patterns found by bisection. A corner only matters within a few units in the last
// place of its ideal value, so a handful of candidates (the nearest doubles and the value
// rounded to 1 .. 17 digits) covers it.
#include "formats/extent_fit.h"

#include "formats/import.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace formats {

using authoring::ShortestText;

AxisCentres Rebuild(const AxisRule& rule, double corner, double cell, uint32_t n) {
  const double d = rule.direction;
  AxisCentres c;
  c.first = corner + d * (cell / 2);
  c.last = rule.farFromCorner ? corner + d * ((n - 0.5) * cell) : c.first + d * ((n - 1.0) * cell);
  return c;
}

namespace {

using Bits = uint64_t;
Bits BitsOf(double v) { return std::bit_cast<Bits>(v); }
double FromBits(Bits b) { return std::bit_cast<double>(b); }

// Cell sizes as bit patterns [lo, hi]; empty when lo > hi.
struct Range {
  Bits lo = 1, hi = 0;
  bool empty() const { return lo > hi; }
};
Range Intersect(Range a, Range b) { return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; }

// The first pattern in `within` whose key is at least (or above) `target`; hi + 1 for none.
template <class Key>
Bits FirstReaching(const Key& key, double target, Range within, bool above) {
  Bits a = within.lo, z = within.hi + 1;
  while (a < z) {
    const Bits m = a + (z - a) / 2;
    const double k = key(FromBits(m));
    if (above ? k > target : k >= target) {
      z = m;
    } else {
      a = m + 1;
    }
  }
  return a;
}

template <class Key>
Range EqualRange(const Key& key, double target, Range within) {
  if (within.empty()) return within;
  return {FirstReaching(key, target, within, false), FirstReaching(key, target, within, true) - 1};
}

double Rounded(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return std::strtod(text, nullptr);
}

size_t TextLength(double value) {
  char text[32];
  return static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

// The cell size of the range with the shortest text.
double ShortestIn(Range r) {
  const double mid = FromBits(r.lo + (r.hi - r.lo) / 2);
  for (int digits = 1; digits <= 17; ++digits) {
    const double v = Rounded(mid, digits);
    if (v > 0 && BitsOf(v) >= r.lo && BitsOf(v) <= r.hi) return v;
  }
  return mid;
}

// One axis to be rebuilt: its rule, its outer centres and its cell count.
struct Axis {
  AxisRule rule;
  double first, last;
  uint32_t n;

  double Direction() const { return rule.direction; }
  double IdealCell() const { return Direction() * (last - first) / (n - 1.0); }
  double IdealCorner(double cell) const { return first - Direction() * (cell / 2); }

  // Cell sizes that rebuild `first`, and `last`, from `corner`.
  Range FirstRange(double corner, Range within) const {
    return EqualRange([&](double s) { return Direction() * Rebuild(rule, corner, s, n).first; },
                      Direction() * first, within);
  }
  Range LastRange(double corner, Range within) const {
    return EqualRange([&](double s) { return Direction() * Rebuild(rule, corner, s, n).last; },
                      Direction() * last, within);
  }
  Range BothRange(double corner, Range within) const {
    return Intersect(FirstRange(corner, within), LastRange(corner, within));
  }

  // Corners worth trying, the shortest texts first.
  std::vector<double> Corners(double cell) const {
    const double ideal = IdealCorner(cell);
    std::vector<double> corners;
    double below = ideal, above = ideal;
    corners.push_back(ideal);
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, -INFINITY);
      above = std::nextafter(above, INFINITY);
      corners.push_back(below);
      corners.push_back(above);
    }
    for (int digits = 1; digits <= 17; ++digits) corners.push_back(Rounded(ideal, digits));
    std::stable_sort(corners.begin(), corners.end(), [&](double a, double b) {
      const size_t la = TextLength(a), lb = TextLength(b);
      return la != lb ? la < lb : std::fabs(a - ideal) < std::fabs(b - ideal);
    });
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    return corners;
  }

  // Within `cells`, the cell size whose rebuilt `last` lies closest; false for an empty range.
  bool Closest(double corner, Range cells, double& cell, double& error) const {
    if (cells.empty()) return false;
    const Bits b =
        FirstReaching([&](double s) { return Direction() * Rebuild(rule, corner, s, n).last; },
                      Direction() * last, cells, false);
    error = INFINITY;
    for (Bits candidate : {b, b - 1}) {
      if (candidate < cells.lo || candidate > cells.hi) continue;
      const double s = FromBits(candidate);
      const double e = std::fabs(Rebuild(rule, corner, s, n).last - last);
      if (e < error) {
        error = e;
        cell = s;
      }
    }
    return true;
  }
};

// Bit patterns of the cell sizes searched: far wider than rounding can move them.
Range SearchRange(double ideal) { return {BitsOf(ideal / 4), BitsOf(ideal * 4)}; }

}  // namespace

AxisFit FitAxis(const AxisRule& rule, double first, double last, uint32_t n) {
  const Axis axis{rule, first, last, n};
  const double ideal = axis.IdealCell();
  AxisFit fit{axis.IdealCorner(ideal), ideal, false};
  if (!(ideal > 0) || !std::isfinite(ideal)) return fit;
  const Range search = SearchRange(ideal);
  const std::vector<double> corners = axis.Corners(ideal);
  size_t bestLength = SIZE_MAX;
  for (double corner : corners) {
    const Range both = axis.BothRange(corner, search);
    if (both.empty()) continue;
    const double cell = ShortestIn(both);
    if (TextLength(corner) + TextLength(cell) < bestLength) {
      bestLength = TextLength(corner) + TextLength(cell);
      fit = {corner, cell, true};
    }
  }
  if (fit.exact) return fit;
  double bestError = INFINITY;
  for (double corner : corners) {
    double cell = 0, error = 0;
    if (axis.Closest(corner, axis.FirstRange(corner, search), cell, error) && error < bestError) {
      bestError = error;
      fit = {corner, cell, false};
    }
  }
  return fit;
}

SquareFit FitSquare(const AxisRule& xRule, double xFirst, double xLast, uint32_t columns,
                    const AxisRule& yRule, double yFirst, double yLast, uint32_t rows) {
  const Axis x{xRule, xFirst, xLast, columns}, y{yRule, yFirst, yLast, rows};
  const double ideal = x.IdealCell();
  SquareFit fit{x.IdealCorner(ideal), y.IdealCorner(ideal), ideal, false};
  if (!(ideal > 0) || !std::isfinite(ideal)) return fit;
  const Range search = SearchRange(ideal);
  struct Candidate {
    double corner;
    Range first, both;  // the cell sizes that rebuild the first centre, and both
  };
  auto candidates = [&](const Axis& axis) {
    std::vector<Candidate> list;
    for (double corner : axis.Corners(ideal)) {
      const Range first = axis.FirstRange(corner, search);
      list.push_back({corner, first, Intersect(first, axis.LastRange(corner, search))});
    }
    return list;
  };
  const std::vector<Candidate> xs = candidates(x), ys = candidates(y);

  size_t bestLength = SIZE_MAX;
  for (const Candidate& cx : xs) {
    for (const Candidate& cy : ys) {
      const Range all = Intersect(cx.both, cy.both);
      if (all.empty()) continue;
      const double cell = ShortestIn(all);
      const size_t length = TextLength(cx.corner) + TextLength(cy.corner) + TextLength(cell);
      if (length < bestLength) {
        bestLength = length;
        fit = {cx.corner, cy.corner, cell, true};
      }
    }
  }
  if (fit.exact) return fit;

  // No triple rebuilds all four: one axis exactly, the first centre of the other exactly,
  // and its last centre as close as the cell sizes left allow.
  double bestError = INFINITY;
  for (bool xExact : {true, false}) {
    const std::vector<Candidate>& exact = xExact ? xs : ys;
    const std::vector<Candidate>& other = xExact ? ys : xs;
    const Axis& otherAxis = xExact ? y : x;
    for (const Candidate& ce : exact) {
      if (ce.both.empty()) continue;
      for (const Candidate& co : other) {
        double cell = 0, error = 0;
        if (!otherAxis.Closest(co.corner, Intersect(ce.both, co.first), cell, error) ||
            !(error < bestError))
          continue;
        bestError = error;
        fit = xExact ? SquareFit{ce.corner, co.corner, cell, false}
                     : SquareFit{co.corner, ce.corner, cell, false};
      }
    }
  }
  return fit;
}

std::string DriftNote(const Extents& rebuilt, const Extents& grid) {
  std::string drift;
  auto compare = [&](const char* name, double back, double kept) {
    if (back == kept) return;
    drift += (drift.empty() ? "" : ", ") + std::string(name) + " " + ShortestText(back) + " for " +
             ShortestText(kept);
  };
  compare("x min", rebuilt.xMin, grid.xMin);
  compare("x max", rebuilt.xMax, grid.xMax);
  compare("y min", rebuilt.yMin, grid.yMin);
  compare("y max", rebuilt.yMax, grid.yMax);
  if (drift.empty()) return drift;
  return "an import gives " + drift +
         " (no cell size and corner this format holds rebuild every extent exactly; the "
         "closest are written)";
}

}  // namespace formats
