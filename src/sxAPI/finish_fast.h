// Quantisation of a grid held unquantised: what the faithful loops (finish_grid.cc) and the
// vectorised ones (finish_fast.cc, built with -O3 -fno-trapping-math) share. Both give
// bit-identical results; the vectorised ones run only while floating-point exceptions are
// masked, because they evaluate every lane whether or not its value is valid.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace grx::finish {

// The range scan starts from the largest single and its negation.
inline constexpr float kLargest = std::bit_cast<float>(0x7F7FFFFFu);
// Values at or below it are null.
inline constexpr float kNullLimit = -1e37f;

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

// Vectorised forms. `cells` are the f32 values (read as their bit patterns); the
// quantisers write 4-byte codes in place, or 2-byte codes packed into the first half.
Range ScanRangeFast(const uint32_t* cells, size_t count);
// `scale` is the single-precision scale, widened (see the range below single precision).
void Quantise32Fast(uint32_t* cells, size_t count, float zMin, float zMax, double scale);
// Cells [first, end) of the area: the value of cell i at byte 4 i, its code stored at byte
// 2 i. Pieces taken in ascending order give the same bytes as one call for all cells.
void Quantise16Fast(uint8_t* area, size_t first, size_t end, float zMin, float zMax,
                    double scale);

}  // namespace grx::finish
