// Vectorised quantisation loops. This file is built with -O3 -fno-trapping-math, under which
// GCC vectorises them; the flag changes no rounding, so the results equal the faithful
// loops' bit for bit, but it lets every lane be evaluated, so these run only while
// floating-point exceptions are masked.
#include "sxAPI/finish_fast.h"

#include <bit>
#include <cstring>

namespace grx::finish {

namespace {

constexpr size_t kLanes = 16;

inline float ValueOf(uint32_t bits) { return std::bit_cast<float>(bits); }

// Code of one cell, 0 for a null, not-a-number or out-of-range value.
inline uint32_t CodeOf(float v, float zMin, float zMax, double zMinD, double scaleD) {
  bool inRange = v > kNullLimit && v >= zMin && v <= zMax;  // false for not-a-number
  uint32_t code = CodeFromLevel((static_cast<double>(v) - zMinD) * scaleD + 1.5);
  return inRange ? code : 0u;
}

// 2-byte codes of cells [0, count) of a run whose codes do not overlap its values.
void QuantiseRun16(const uint32_t* __restrict values, uint16_t* __restrict codes, size_t count,
                   float zMin, float zMax, double zMinD, double scaleD) {
  for (size_t i = 0; i < count; ++i)
    codes[i] = static_cast<uint16_t>(CodeOf(ValueOf(values[i]), zMin, zMax, zMinD, scaleD));
}

}  // namespace

Range ScanRangeFast(const uint32_t* cells, size_t count) {
  // Independent lanes with selects: four vectors of four, so no lane waits on another.
  typedef float Floats __attribute__((vector_size(16)));
  typedef int32_t Mask __attribute__((vector_size(16)));
  constexpr size_t kVectors = kLanes / 4;
  const Floats limit = {kNullLimit, kNullLimit, kNullLimit, kNullLimit};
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
      Mask valid = v > limit;  // false for not-a-number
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
    if (!(v > kNullLimit)) continue;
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

void Quantise32Fast(uint32_t* cells, size_t count, float zMin, float zMax, float scale) {
  const double zMinD = zMin;
  const double scaleD = scale;
  for (size_t i = 0; i < count; ++i) cells[i] = CodeOf(ValueOf(cells[i]), zMin, zMax, zMinD, scaleD);
}

void Quantise16Fast(uint8_t* area, size_t count, float zMin, float zMax, float scale) {
  if (count == 0) return;
  const double zMinD = zMin;
  const double scaleD = scale;
  uint32_t* values = reinterpret_cast<uint32_t*>(area);
  uint16_t* codes = reinterpret_cast<uint16_t*>(area);
  // Cell 0's code overlaps its own value; after it, the codes of cells [s, 2s) lie below the
  // values of those cells, so each such run is free of overlap.
  codes[0] = static_cast<uint16_t>(CodeOf(ValueOf(values[0]), zMin, zMax, zMinD, scaleD));
  for (size_t start = 1; start < count; start *= 2) {
    size_t end = start * 2 < count ? start * 2 : count;
    QuantiseRun16(values + start, codes + start, end - start, zMin, zMax, zMinD, scaleD);
  }
}

}  // namespace grx::finish
