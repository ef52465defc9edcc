// Quantising a grid held unquantised: the range scan and the code of each value, shared by the
// exact loops (quantise.cc) and the vector loops (quantise_vector.cc, built with -O3
// -fno-trapping-math). Both give bit-identical results; the vector loops run only while
// floating-point exceptions are masked, because they evaluate every lane whether or not its
// value is valid (see vector_forms.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "qorlex3.h"
#include "sxAPI/vector_forms.h"

namespace grx::quantise {

// The range scan starts from the largest single and its negation.
inline constexpr float kLargest = std::bit_cast<float>(0x7F7FFFFFu);
// Values at or below it are null.
inline constexpr float kNullLimit = GRX_NULL_LIMIT;

// What a writer may give a grid (QxIsStorableValue, QxWriteGridValues, the importers):
// numbers of magnitude below QX_VALUE_LIMIT. The limit mirrors the null limit and keeps the
// range (below 2e37) far from the largest single, so that no decoded value, whatever the
// rounding of the step, leaves the finite numbers. Decided on the bit pattern: NaN and infinities have
// the largest magnitudes, and no floating-point exception can arise.
inline bool IsStorable(float v) {
  constexpr uint32_t kLimitBits = std::bit_cast<uint32_t>(QX_VALUE_LIMIT);
  return (std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu) < kLimitBits;
}
// A null marker as writers give it: at or below the null limit, -infinity included.
inline bool IsNullMarker(float v) {
  constexpr uint32_t kNullBits = std::bit_cast<uint32_t>(kNullLimit);
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  return bits >= kNullBits && bits <= 0xFF800000u;  // from -1e37 down to -infinity
}
static_assert(QX_VALUE_LIMIT == -GRX_NULL_LIMIT);

// A value that takes part in the range: not null, not a number, and not infinite. An
// infinite value would make the range infinite, and every code of the grid would then
// decode as not a number; it is held as a null cell instead, like -infinity already is.
// The quiet test for not-a-number comes first, so the ordered comparisons never see one
// (they would trap while invalid-operation exceptions are unmasked).
inline bool IsValue(float v) { return v == v && v > kNullLimit && v <= kLargest; }

struct Range {
  float zMin = kLargest;
  float zMax = -kLargest;
};

// The code of a valid value from its unrounded level d = (v - zMin) * scale + 1.5, truncated
// toward zero. Codes above 4294967295 (possible with 4294967294 levels, where the rounded
// scale can carry the top of the range past the last level) stay at 4294967295 instead of
// wrapping; so does a d that is not a number. Written with selects and in-range 32-bit
// conversions only, so that it vectorises without 64-bit conversions; for a finite d >= 0 it
// equals min(trunc(d), 4294967295).
inline uint32_t CodeFromLevel(double d) {
  constexpr double kHalf = 2147483648.0;
  constexpr double kTop = 2147483647.0;
  double low = d < kTop ? d : kTop;
  low = low > 0.0 ? low : 0.0;
  double high = (d - kHalf) < kTop ? (d - kHalf) : kTop;
  high = high > 0.0 ? high : 0.0;
  uint32_t lowCode = static_cast<uint32_t>(static_cast<int32_t>(low));
  uint32_t highCode = static_cast<uint32_t>(static_cast<int32_t>(high)) + 0x80000000u;
  return d < kHalf ? lowCode : highCode;
}

// The scale of a range, as finishing uses it: levels / (zMax - zMin) in double precision,
// rounded to single precision; 0 for a range of one value. A range narrower than
// levels / 3.4e38 has a scale beyond single precision; rounded to infinity it would give the
// lowest value a code of not-a-number, stored as the top code, so the unrounded quotient is
// kept for such a range, which keeps its codes in order.
inline double ScaleOf(double levels, float zMin, float zMax) {
  if (!(zMax > zMin)) return 0.0;
  double quotient = levels / (static_cast<double>(zMax) - static_cast<double>(zMin));
  float rounded = static_cast<float>(quotient);
  return rounded <= kLargest ? double{rounded} : quotient;
}

using vector_forms::Path;

// The range of the valid values among `count` f32 values at `area`; the empty range
// (zMin above zMax) when there is none.
Range ScanRange(Path path, const uint8_t* area, size_t count);
// Codes of cells [first, end) of the area, the value of cell i at byte 4 i: 4-byte codes in
// place, or 2-byte codes at byte 2 i. `scale` is the single-precision scale, widened (see the
// range below single precision in finish_grid.cc). Pieces taken in ascending order give the
// same bytes as one call for all cells.
void Quantise(Path path, uint8_t* area, size_t first, size_t end, uint32_t bytesPerCell, float zMin,
              float zMax, double scale);

// The vector loops (quantise_vector.cc), for the entries above. `cells` are the f32 values
// (read as their bit patterns).
namespace vector {
Range ScanRange(const uint32_t* cells, size_t count);
void Quantise32(uint32_t* cells, size_t count, float zMin, float zMax, double scale);
void Quantise16(uint8_t* area, size_t first, size_t end, float zMin, float zMax, double scale);
}  // namespace vector

}  // namespace grx::quantise
