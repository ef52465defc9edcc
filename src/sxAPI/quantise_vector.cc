// The vector range scan and quantisation loops. This file is built with -O3
// -fno-trapping-math, under which GCC vectorises the baseline forms; the AVX2 forms of the
// common cases are written out with intrinsics. None changes a rounding, so the results equal
// the exact loops' bit for bit, but every lane is evaluated, so these run only while
// floating-point exceptions are masked.
#include "sxAPI/quantise.h"

#include <bit>
#include <cstring>

#include <immintrin.h>

#include "sxAPI/vector_forms.h"

namespace grx::quantise::vector {

namespace {

constexpr size_t kLanes = 16;

inline float ValueOf(uint32_t bits) { return std::bit_cast<float>(bits); }

// Code of one cell, 0 for a null, not-a-number or out-of-range value. The range holds only
// valid values (its minimum lies above the null limit unless it is the empty range 0..1,
// whose test then excludes the nulls anyway), so the range test alone decides.
// kWide: levels may reach 2^31 and need CodeFromLevel's two conversions; otherwise every
// valid level converts directly (the clamps only keep the other lanes' conversions defined).
template <bool kWide>
[[gnu::always_inline]] inline uint32_t CodeOf(float v, float zMin, float zMax, double zMinD,
                                              double scaleD) {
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
[[gnu::always_inline]] inline void Quantise32Run(uint32_t* cells, size_t count, float zMin,
                                                 float zMax, double scaleD) {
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
[[gnu::always_inline]] inline void Quantise16(uint8_t* area, size_t first, size_t end, float zMin,
                                              float zMax, double scaleD) {
  uint32_t* values = reinterpret_cast<uint32_t*>(area);
  uint16_t* codes = reinterpret_cast<uint16_t*>(area);
  // Cell 0's code overlaps its own value; after it, the codes of cells [s, 2s) lie below the
  // values of those cells, so each such run is free of overlap.
  size_t start = first;
  if (start == 0 && end > 0) {
    codes[0] = static_cast<uint16_t>(CodeOf<kWide>(ValueOf(values[0]), zMin, zMax, zMin, scaleD));
    start = 1;
  }
  while (start < end) {
    size_t stop = start * 2 < end ? start * 2 : end;
    Quantise16Run<kWide>(values + start, codes + start, stop - start, zMin, zMax, scaleD);
    start = stop;
  }
}

}  // namespace

namespace {

// The lanes of a scan are folded and finished in file order by the caller.
struct Lanes {
  float lowest[32];
  float highest[32];
  size_t scanned;  // cells covered by the lanes; the rest go through the scalar test
};

// Independent lanes with selects: four vectors of four, so no lane waits on another.
[[gnu::always_inline]] inline void ScanLanesBase(const uint32_t* cells, size_t count, Lanes& out) {
  typedef float Floats __attribute__((vector_size(16)));
  typedef int32_t Mask __attribute__((vector_size(16)));
  constexpr size_t kVectors = kLanes / 4;
  const Floats limit = {kNullLimit, kNullLimit, kNullLimit, kNullLimit};
  const Floats largest = {kLargest, kLargest, kLargest, kLargest};
  Floats lowestV[kVectors];
  Floats highestV[kVectors];
  for (size_t k = 0; k < kVectors; ++k) {
    lowestV[k] = largest;
    highestV[k] = -largest;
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
  for (size_t l = kLanes; l < 32; ++l) {
    out.lowest[l] = kLargest;
    out.highest[l] = -kLargest;
  }
  std::memcpy(out.lowest, lowestV, sizeof lowestV);
  std::memcpy(out.highest, highestV, sizeof highestV);
  out.scanned = i;
}

// The same selects in eight-lane form: min and max return their second operand unless the
// first is smaller (larger), which is the select's rule, and an invalid value is replaced
// by the starting bound, which never moves a lane.
__attribute__((target("avx2"))) void ScanLanesAvx2(const uint32_t* cells, size_t count,
                                                   Lanes& out) {
  const __m256 limit = _mm256_set1_ps(kNullLimit);
  const __m256 largest = _mm256_set1_ps(kLargest);
  const __m256 negLargest = _mm256_set1_ps(-kLargest);
  __m256 lowest[4] = {largest, largest, largest, largest};
  __m256 highest[4] = {negLargest, negLargest, negLargest, negLargest};
  const float* values = reinterpret_cast<const float*>(cells);
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    for (int k = 0; k < 4; ++k) {
      __m256 v = _mm256_loadu_ps(values + i + 8 * k);
      __m256 valid =
          _mm256_and_ps(_mm256_cmp_ps(v, limit, _CMP_GT_OQ), _mm256_cmp_ps(v, largest, _CMP_LE_OQ));
      lowest[k] = _mm256_min_ps(_mm256_blendv_ps(largest, v, valid), lowest[k]);
      highest[k] = _mm256_max_ps(_mm256_blendv_ps(negLargest, v, valid), highest[k]);
    }
  }
  for (int k = 0; k < 4; ++k) {
    _mm256_storeu_ps(out.lowest + 8 * k, lowest[k]);
    _mm256_storeu_ps(out.highest + 8 * k, highest[k]);
  }
  out.scanned = i;
}

}  // namespace

Range ScanRange(const uint32_t* cells, size_t count) {
  Lanes lanes;
  if (vector_forms::UseAvx2())
    ScanLanesAvx2(cells, count, lanes);
  else
    ScanLanesBase(cells, count, lanes);
  Range range;
  for (size_t l = 0; l < 32; ++l) {
    range.zMin = lanes.lowest[l] < range.zMin ? lanes.lowest[l] : range.zMin;
    range.zMax = lanes.highest[l] > range.zMax ? lanes.highest[l] : range.zMax;
  }
  for (size_t i = lanes.scanned; i < count; ++i) {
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
[[gnu::always_inline]] inline void Quantise32Body(uint32_t* cells, size_t count, float zMin,
                                                  float zMax, double scaleD) {
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise32Run<true>(cells, count, zMin, zMax, scaleD);
  else
    Quantise32Run<false>(cells, count, zMin, zMax, scaleD);
}

[[gnu::always_inline]] inline void Quantise16Body(uint8_t* area, size_t first, size_t end,
                                                  float zMin, float zMax, double scaleD) {
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise16<true>(area, first, end, zMin, zMax, scaleD);
  else
    Quantise16<false>(area, first, end, zMin, zMax, scaleD);
}

void Quantise32Base(uint32_t* cells, size_t count, float zMin, float zMax, double scaleD) {
  Quantise32Body(cells, count, zMin, zMax, scaleD);
}
void Quantise16Base(uint8_t* area, size_t first, size_t end, float zMin, float zMax,
                    double scaleD) {
  Quantise16Body(area, first, end, zMin, zMax, scaleD);
}

// The AVX2 forms of the two common cases, written out: the compiler's own vectorisation of
// CodeOf spends most of its time moving 64-bit masks between lanes. Each block of eight
// cells makes the same IEEE operations as CodeOf: (double(v) - zMin) * scale + 1.5, a
// truncating conversion, and the range test on the single-precision value. Lanes outside
// the range may convert garbage (exceptions are masked here); the range mask clears them.
struct Avx2Constants {
  __m256 zMin, zMax;
  __m256d zMinD, scale, oneAndHalf;
};

__attribute__((target("avx2"))) inline Avx2Constants MakeConstants(float zMin, float zMax,
                                                                   double scaleD) {
  return {_mm256_set1_ps(zMin), _mm256_set1_ps(zMax), _mm256_set1_pd(zMin), _mm256_set1_pd(scaleD),
          _mm256_set1_pd(1.5)};
}

__attribute__((target("avx2"))) inline __m256d LevelOf(__m128 v, const Avx2Constants& k) {
  return _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(v), k.zMinD), k.scale),
                       k.oneAndHalf);
}

__attribute__((target("avx2"))) inline __m256i InRange(__m256 v, const Avx2Constants& k) {
  return _mm256_castps_si256(
      _mm256_and_ps(_mm256_cmp_ps(v, k.zMin, _CMP_GE_OQ), _mm256_cmp_ps(v, k.zMax, _CMP_LE_OQ)));
}

// Levels below 2^31 (every 2-byte grid of 65534 levels): one conversion per level.
__attribute__((target("avx2"))) void Quantise16NarrowAvx2(uint8_t* area, size_t first, size_t end,
                                                          float zMin, float zMax, double scaleD) {
  const Avx2Constants k = MakeConstants(zMin, zMax, scaleD);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const float* values = reinterpret_cast<const float*>(area);
  uint16_t* codes = reinterpret_cast<uint16_t*>(area);
  size_t i = first;
  // Each block's eight values are loaded before its codes are stored, and the codes of
  // cells [i, i + 8) lie below their values: ascending order never overwrites a value
  // still to be read.
  for (; i + 8 <= end; i += 8) {
    __m256 v = _mm256_loadu_ps(values + i);
    __m128i low = _mm256_cvttpd_epi32(LevelOf(_mm256_castps256_ps128(v), k));
    __m128i high = _mm256_cvttpd_epi32(LevelOf(_mm256_extractf128_ps(v, 1), k));
    __m256i code = _mm256_and_si256(_mm256_set_m128i(high, low), InRange(v, k));
    code = _mm256_and_si256(code, low16);  // the low 16 bits, as the scalar store keeps
    __m128i packed =
        _mm_packus_epi32(_mm256_castsi256_si128(code), _mm256_extracti128_si256(code, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), packed);
  }
  const double zMinD = zMin;
  for (; i < end; ++i) {
    uint32_t bits;
    std::memcpy(&bits, area + 4 * i, 4);
    codes[i] = static_cast<uint16_t>(CodeOf<false>(ValueOf(bits), zMin, zMax, zMinD, scaleD));
  }
}

// Levels up to 2^32 (4-byte grids of 4294967294 levels), in place. CodeFromLevel's two
// conversions: a level below 2^31 converts directly; above it the conversion gives the
// integer indefinite 0x80000000, and the code is then 2^31 + the conversion of
// min(d - 2^31, 2^31 - 1), clamped at 0.
__attribute__((target("avx2"))) inline __m128i WideCodes(__m256d d) {
  const __m256d half = _mm256_set1_pd(2147483648.0);
  const __m256d top = _mm256_set1_pd(2147483647.0);
  const __m128i indefinite = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
  __m128i low = _mm256_cvttpd_epi32(d);
  __m256d above = _mm256_max_pd(_mm256_min_pd(_mm256_sub_pd(d, half), top), _mm256_setzero_pd());
  __m128i high = _mm_add_epi32(_mm256_cvttpd_epi32(above), indefinite);
  return _mm_blendv_epi8(low, high, _mm_cmpeq_epi32(low, indefinite));
}

__attribute__((target("avx2"))) void Quantise32WideAvx2(uint32_t* cells, size_t count, float zMin,
                                                        float zMax, double scaleD) {
  const Avx2Constants k = MakeConstants(zMin, zMax, scaleD);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(cells + i));
    __m128i low = WideCodes(LevelOf(_mm256_castps256_ps128(v), k));
    __m128i high = WideCodes(LevelOf(_mm256_extractf128_ps(v, 1), k));
    __m256i code = _mm256_and_si256(_mm256_set_m128i(high, low), InRange(v, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + i), code);
  }
  const double zMinD = zMin;
  for (; i < count; ++i) cells[i] = CodeOf<true>(ValueOf(cells[i]), zMin, zMax, zMinD, scaleD);
}

__attribute__((target("avx2"))) void Quantise32Avx2(uint32_t* cells, size_t count, float zMin,
                                                    float zMax, double scaleD) {
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise32WideAvx2(cells, count, zMin, zMax, scaleD);
  else
    Quantise32Run<false>(cells, count, zMin, zMax, scaleD);
}
__attribute__((target("avx2"))) void Quantise16Avx2(uint8_t* area, size_t first, size_t end,
                                                    float zMin, float zMax, double scaleD) {
  if (LevelsAreWide(zMin, zMax, scaleD))
    Quantise16<true>(area, first, end, zMin, zMax, scaleD);
  else
    Quantise16NarrowAvx2(area, first, end, zMin, zMax, scaleD);
}

}  // namespace

void Quantise32(uint32_t* cells, size_t count, float zMin, float zMax, double scaleD) {
  const bool avx2 = vector_forms::UseAvx2();
  (avx2 ? Quantise32Avx2 : Quantise32Base)(cells, count, zMin, zMax, scaleD);
}

void Quantise16(uint8_t* area, size_t first, size_t end, float zMin, float zMax, double scaleD) {
  const bool avx2 = vector_forms::UseAvx2();
  (avx2 ? Quantise16Avx2 : Quantise16Base)(area, first, end, zMin, zMax, scaleD);
}

}  // namespace grx::quantise::vector
