// Vectorised quantisation loops. This file is built with -O3 -fno-trapping-math, under which
// GCC vectorises them; the flag changes no rounding, so the results equal the faithful
// loops' bit for bit, but it lets every lane be evaluated, so these run only while
// floating-point exceptions are masked.
#include "sxAPI/finish_fast.h"

#include <bit>
#include <cstring>

#include "sxAPI/cpu.h"

namespace grx::finish {

namespace {

constexpr size_t kLanes = 16;

inline float ValueOf(uint32_t bits) { return std::bit_cast<float>(bits); }

// Code of one cell, 0 for a null, not-a-number or out-of-range value. The range holds only
// valid values (its minimum lies above the null limit unless it is the empty range 0..1,
// whose test then excludes the nulls anyway), so the range test alone decides.
// kWide: levels may reach 2^31 and need CodeFromLevel's two conversions; otherwise every
// valid level converts directly (the clamps only keep the other lanes' conversions defined).
template <bool kWide>
[[gnu::always_inline]] inline uint32_t CodeOf(float v, float zMin, float zMax, double zMinD, double scaleD) {
  bool inRange = v >= zMin && v <= zMax;  // false for not-a-number
  double d = (static_cast<double>(v) - zMinD) * scaleD + 1.5;
  uint32_t code;
  if constexpr (kWide) {
    code = CodeFromLevel(d);
  } else {
    d = d < 2147483647.0 ? d : 2147483647.0;
    d = d > 0.0 ? d : 0.0;
    code = static_cast<uint32_t>(static_cast<int32_t>(d));
  }
  return inRange ? code : 0u;
}

// The largest level a valid value can have: the rounded arithmetic is monotonic in v.
bool LevelsAreWide(float zMin, float zMax, double scaleD) {
  double top = (static_cast<double>(zMax) - static_cast<double>(zMin)) * scaleD + 1.5;
  return !(top < 2147483647.0);
}

template <bool kWide>
[[gnu::always_inline]] inline void Quantise32Run(uint32_t* cells, size_t count, float zMin, float zMax,
                                                 double scaleD) {
  const double zMinD = zMin;
  for (size_t i = 0; i < count; ++i)
    cells[i] = CodeOf<kWide>(ValueOf(cells[i]), zMin, zMax, zMinD, scaleD);
}

// 2-byte codes of cells [0, count) of a run whose codes do not overlap its values.
template <bool kWide>
[[gnu::always_inline]] inline void Quantise16Run(const uint32_t* __restrict values,
                                                 uint16_t* __restrict codes, size_t count,
                   float zMin, float zMax, double scaleD) {
  const double zMinD = zMin;
  for (size_t i = 0; i < count; ++i)
    codes[i] = static_cast<uint16_t>(CodeOf<kWide>(ValueOf(values[i]), zMin, zMax, zMinD, scaleD));
}

template <bool kWide>
[[gnu::always_inline]] inline void Quantise16(uint8_t* area, size_t count, float zMin, float zMax,
                                              double scaleD) {
  uint32_t* values = reinterpret_cast<uint32_t*>(area);
  uint16_t* codes = reinterpret_cast<uint16_t*>(area);
  // Cell 0's code overlaps its own value; after it, the codes of cells [s, 2s) lie below the
  // values of those cells, so each such run is free of overlap.
  codes[0] = static_cast<uint16_t>(CodeOf<kWide>(ValueOf(values[0]), zMin, zMax, zMin, scaleD));
  for (size_t start = 1; start < count; start *= 2) {
    size_t end = start * 2 < count ? start * 2 : count;
    Quantise16Run<kWide>(values + start, codes + start, end - start, zMin, zMax, scaleD);
  }
}

}  // namespace

Range ScanRangeFast(const uint32_t* cells, size_t count) {
  // Independent lanes with selects: four vectors of four, so no lane waits on another.
  typedef float Floats __attribute__((vector_size(16)));
  typedef int32_t Mask __attribute__((vector_size(16)));
  constexpr size_t kVectors = kLanes / 4;
  const Floats limit = {kNullLimit, kNullLimit, kNullLimit, kNullLimit};
  const Floats largest = {kLargest, kLargest, kLargest, kLargest};
  Floats lowestV[kVectors];
  Floats highestV[kVectors];
  for (size_t k = 0; k < kVectors; ++k) {
    lowestV[k] = Floats{kLargest, kLargest, kLargest, kLargest};
    highestV[k] = -lowestV[k];
  }
  size_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (size_t k = 0; k < kVectors; ++k) {
      Floats v;
      std::memcpy(&v, cells + i + 4 * k, sizeof v);
      Mask valid = (v > limit) & (v <= largest);  // false for not-a-number and infinities
      lowestV[k] = (valid & (v < lowestV[k])) ? v : lowestV[k];
      highestV[k] = (valid & (v > highestV[k])) ? v : highestV[k];
    }
  }
  float lowest[kLanes];
  float highest[kLanes];
  std::memcpy(lowest, lowestV, sizeof lowest);
  std::memcpy(highest, highestV, sizeof highest);
  Range range;
  for (size_t l = 0; l < kLanes; ++l) {
    range.zMin = lowest[l] < range.zMin ? lowest[l] : range.zMin;
    range.zMax = highest[l] > range.zMax ? highest[l] : range.zMax;
  }
  for (; i < count; ++i) {
    float v = ValueOf(cells[i]);
    if (!IsValue(v)) continue;
    if (v < range.zMin) range.zMin = v;
    if (v > range.zMax) range.zMax = v;
  }
  // The scan in file order keeps the first of equal values; only the two zeros are equal
  // without being the same bits, so take the sign of the first zero in file order.
  if (range.zMin == 0.0f || range.zMax == 0.0f) {
    for (size_t j = 0; j < count; ++j) {
      float v = ValueOf(cells[j]);
      if (v == 0.0f) {
        if (range.zMin == 0.0f) range.zMin = v;
        if (range.zMax == 0.0f) range.zMax = v;
        break;
      }
    }
  }
  return range;
}

namespace {

// Each quantiser is built for the baseline instruction set and for AVX2, taken when the
// processor and the system support it; the same IEEE operations in the same order.
[[gnu::always_inline]] inline void Quantise32Body(uint32_t* cells, size_t count, float zMin, float zMax,
                                                  double scaleD) {
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise32Run<true>(cells, count, zMin, zMax, scaleD);
  else
    Quantise32Run<false>(cells, count, zMin, zMax, scaleD);
}

[[gnu::always_inline]] inline void Quantise16Body(uint8_t* area, size_t count, float zMin, float zMax,
                                                  double scaleD) {
  if (count == 0) return;
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise16<true>(area, count, zMin, zMax, scaleD);
  else
    Quantise16<false>(area, count, zMin, zMax, scaleD);
}

void Quantise32Base(uint32_t* cells, size_t count, float zMin, float zMax, double scaleD) {
  Quantise32Body(cells, count, zMin, zMax, scaleD);
}
__attribute__((target("avx2"))) void Quantise32Avx2(uint32_t* cells, size_t count, float zMin, float zMax,
                                                    double scaleD) {
  Quantise32Body(cells, count, zMin, zMax, scaleD);
}
void Quantise16Base(uint8_t* area, size_t count, float zMin, float zMax, double scaleD) {
  Quantise16Body(area, count, zMin, zMax, scaleD);
}
__attribute__((target("avx2"))) void Quantise16Avx2(uint8_t* area, size_t count, float zMin, float zMax,
                                                    double scaleD) {
  Quantise16Body(area, count, zMin, zMax, scaleD);
}

}  // namespace

void Quantise32Fast(uint32_t* cells, size_t count, float zMin, float zMax, double scaleD) {
  const bool avx2 = grx::cpu::UseAvx2();
  (avx2 ? Quantise32Avx2 : Quantise32Base)(cells, count, zMin, zMax, scaleD);
}

void Quantise16Fast(uint8_t* area, size_t count, float zMin, float zMax, double scaleD) {
  const bool avx2 = grx::cpu::UseAvx2();
  (avx2 ? Quantise16Avx2 : Quantise16Base)(area, count, zMin, zMax, scaleD);
}

}  // namespace grx::finish
