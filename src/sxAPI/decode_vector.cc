// The vector decoding loops. This file is built with -O3 -fno-trapping-math (see
// CMakeLists.txt): the flag changes no rounding, but lets the compiler evaluate both arms
// of the null select, which is only sound while floating-point exceptions are masked.
// The entries in decode.cc take these loops only then.
//
// Each loop has a form for the baseline instruction set (SSE2), which applies Decode from
// decode.h and is vectorised by the compiler, and one for AVX2, taken when the processor and
// the system support it, written out with intrinsics. Both use the same IEEE operations in
// the same order (contraction is off everywhere), so they give the same bits. The one fused
// multiply-add, in the 2-byte decoding, is taken only where it provably rounds the same
// exact value as the double arithmetic (SumsAreExact16).
#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include <immintrin.h>

#include "sxAPI/decode.h"
#include "sxAPI/vector_forms.h"

namespace grx::decode::vector {
namespace {

// The buffer is read as codes and written as values; these types keep the compiler from
// reordering accesses to the same bytes through different types across chunks.
typedef uint16_t __attribute__((may_alias)) Code16;
typedef uint32_t __attribute__((may_alias)) Word32;

// Inputs and outputs of one chunk do not overlap, which the restrict qualifiers tell the
// vectoriser.
template <class Kind>
[[gnu::always_inline]] inline void Convert16(const Code16* __restrict in, Word32* __restrict out,
                                             uint32_t count, const Kind& value) {
  for (uint32_t j = 0; j < count; ++j) out[j] = DecodeBySelect(in[j], value);
}

// `in` is either the start of `out` (decoding in place) or apart from it; every loop below
// is sound for both.
template <class Kind>
[[gnu::always_inline]] inline void Codes16Body(const void* in, void* out, uint32_t count,
                                               const Kind& value) {
  const Code16* codes = static_cast<const Code16*>(in);
  Word32* values = static_cast<Word32*>(out);
  // Work from the end in chunks [lo, hi) with hi <= 2 lo: in place, the chunk's values (bytes
  // 4 lo to 4 hi) then lie wholly behind its codes (bytes 2 lo to 2 hi) and behind every code
  // still to convert.
  uint32_t hi = count;
  while (hi >= 16) {
    uint32_t lo = (hi + 1) / 2;
    Convert16(codes + lo, values + lo, hi - lo, value);
    hi = lo;
  }
  for (uint32_t j = hi; j-- > 0;) values[j] = Decode(codes[j], value);
}

// With streaming stores: from the end, a block of kStaged cells [j, j + kStaged) at a time is
// decoded into a staging block in the cache and streamed to its values. In place, for j >= kStaged the
// block's values (bytes 4 j to 4 j + 4 kStaged) lie wholly behind its own codes and cover
// only codes already converted. Streaming stores need 16-byte boundaries: the last cells go
// one by one until the blocks' values end on one.
constexpr uint32_t kStaged = 64;

template <class Kind>
[[gnu::always_inline]] inline void Codes16BaseStreaming(const void* in, void* out, uint32_t count,
                                                        const Kind& value) {
  auto* bytes = static_cast<uint8_t*>(out);
  const Code16* codes = static_cast<const Code16*>(in);
  Word32* values = static_cast<Word32*>(out);
  uint32_t hi = count;
  while (hi >= 2 * kStaged && (reinterpret_cast<uintptr_t>(bytes + 4 * size_t{hi}) & 15) != 0) {
    --hi;
    values[hi] = Decode(codes[hi], value);
  }
  alignas(16) uint32_t staged[kStaged];
  while (hi >= 2 * kStaged) {
    uint32_t j = hi - kStaged;
    Convert16(codes + j, staged, kStaged, value);
    for (uint32_t k = 0; k < kStaged; k += 4)
      _mm_stream_si128(reinterpret_cast<__m128i*>(bytes + 4 * size_t{j + k}),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(staged + k)));
    hi = j;
  }
  _mm_sfence();  // the streamed values are ordered before what follows
  Codes16Body(in, out, hi, value);
}

template <class Kind>
[[gnu::always_inline]] inline void Codes16Stored(const void* in, void* out, uint32_t count,
                                                 const Kind& value, Stores stores) {
  if (stores == Stores::kStreaming) return Codes16BaseStreaming(in, out, count, value);
  Codes16Body(in, out, count, value);
}

template <class Kind>
[[gnu::always_inline]] inline void Codes32Body(const void* in, void* out, uint32_t count,
                                               const Kind& value) {
  const Word32* codes = static_cast<const Word32*>(in);
  Word32* cells = static_cast<Word32*>(out);
  for (uint32_t j = 0; j < count; ++j) cells[j] = DecodeBySelect(codes[j], value);
}

[[gnu::always_inline]] inline void Bins32Body(const void* row, uint32_t count, float k4,
                                              uint16_t* bins) {
  const Word32* cells = static_cast<const Word32*>(row);
  const RampBin bin{k4};
  for (uint32_t j = 0; j < count; ++j) bins[j] = DecodeBySelect(cells[j], bin);
}

void Bins32Base(const void* row, uint32_t count, float k4, uint16_t* bins) {
  Bins32Body(row, count, k4, bins);
}

// The AVX2 forms written out, eight cells a block: the code widened to 32 bits, k - 1 made
// a double exactly, the product and the sum in double precision, one rounding to single
// precision, and the null value where the code is 0: the operations of Value and LevelOf.
struct Avx2Step {
  __m256d step, zMin;
};

__attribute__((target("avx2"))) inline __m128 ValuesOf(__m128i levels, const Avx2Step& k) {
  return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(levels), k.step), k.zMin));
}

// The null value where the code is 0, and with kNullsAs (ValueNullsAs) also where the value
// is at or below the null limit (IsNullBits: one unsigned range check, as a minimum).
template <bool kNullsAs>
__attribute__((target("avx2"))) inline __m256 Nulls(__m256 values, __m256i code, __m256 null) {
  __m256i isNull = _mm256_cmpeq_epi32(code, _mm256_setzero_si256());
  if constexpr (kNullsAs) {
    const __m256i range = _mm256_set1_epi32(static_cast<int32_t>(kNullRange));
    __m256i offset = _mm256_sub_epi32(_mm256_castps_si256(values),
                                      _mm256_set1_epi32(static_cast<int32_t>(kNullLimitBits)));
    isNull = _mm256_or_si256(isNull, _mm256_cmpeq_epi32(_mm256_min_epu32(offset, range), offset));
  }
  return _mm256_blendv_ps(values, null, _mm256_castsi256_ps(isNull));
}

__attribute__((target("avx2"))) inline __m256 NullVector(uint32_t nullBits) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(nullBits)));
}

// What the written-out forms apply at their ends: Value, or ValueNullsAs with the null.
template <bool kNullsAs>
using KindOf = std::conditional_t<kNullsAs, ValueNullsAs, Value>;

template <bool kNullsAs>
KindOf<kNullsAs> MakeKind(float step, float zMin, uint32_t nullBits) {
  if constexpr (kNullsAs)
    return ValueNullsAs{step, zMin, nullBits};
  else
    return Value{step, zMin, nullBits};
}

// The 2-byte AVX2 forms walk from the end, a block of eight cells [j, j + 8) at a time: in
// place, its values (bytes 4 j to 4 j + 32) cover the codes of cells 2 j and up, which for
// j >= 8 are converted already, and its own codes are loaded before its values are stored. Streaming
// stores need the blocks' values on 32-byte boundaries: the last cells go one by one until
// they are (AlignForStreaming). Both forms are written out in full because the fused one
// needs a target the other may not have.
template <class Kind>
[[gnu::always_inline]] inline uint32_t AlignForStreaming(const uint8_t* in, uint8_t* out,
                                                         uint32_t count, const Kind& value) {
  uint32_t hi = count;
  while (hi >= 16 && (reinterpret_cast<uintptr_t>(out + 4 * size_t{hi}) & 31) != 0) {
    --hi;
    *reinterpret_cast<Word32*>(out + 4 * size_t{hi}) =
        Decode(*reinterpret_cast<const Code16*>(in + 2 * size_t{hi}), value);
  }
  return hi;
}

__attribute__((target("avx2"))) inline void Store8(float* to, __m256 values, bool streaming) {
  if (streaming)
    _mm256_stream_ps(to, values);
  else
    _mm256_storeu_ps(to, values);
}

template <bool kNullsAs>
__attribute__((target("avx2"))) void Codes16Avx2(const void* in, void* out, uint32_t count,
                                                 float step, float zMin, uint32_t nullBits,
                                                 Stores stores) {
  const Avx2Step k{_mm256_set1_pd(step), _mm256_set1_pd(zMin)};
  const auto kind = MakeKind<kNullsAs>(step, zMin, nullBits);
  const __m256 null = NullVector(kind.null);
  auto* codes = static_cast<const uint8_t*>(in);
  auto* bytes = static_cast<uint8_t*>(out);
  const bool streaming = stores == Stores::kStreaming;
  uint32_t hi = streaming ? AlignForStreaming(codes, bytes, count, kind) : count;
  while (hi >= 16) {
    uint32_t j = hi - 8;
    __m256i code = _mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 2 * size_t{j})));
    __m256i level = _mm256_sub_epi32(code, _mm256_set1_epi32(1));
    __m256 values = _mm256_set_m128(ValuesOf(_mm256_extracti128_si256(level, 1), k),
                                    ValuesOf(_mm256_castsi256_si128(level), k));
    Store8(reinterpret_cast<float*>(bytes + 4 * size_t{j}), Nulls<kNullsAs>(values, code, null),
           streaming);
    hi = j;
  }
  if (streaming) _mm_sfence();  // the streamed values are ordered before what follows
  Codes16Body(in, out, hi, kind);
}

template <bool kNullsAs>
__attribute__((target("avx2"))) void Codes32Avx2(const void* in, void* out, uint32_t count,
                                                 float step, float zMin, uint32_t nullBits) {
  const Avx2Step k{_mm256_set1_pd(step), _mm256_set1_pd(zMin)};
  const auto kind = MakeKind<kNullsAs>(step, zMin, nullBits);
  const __m256 null = NullVector(kind.null);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i flip = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m256d half = _mm256_set1_pd(2147483648.0);
  auto* codes = static_cast<const uint8_t*>(in);
  auto* cells = static_cast<uint8_t*>(out);
  uint32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    float* at = reinterpret_cast<float*>(cells + 4 * size_t{j});
    __m256i code = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 4 * size_t{j}));
    // k - 1 as a double through a signed conversion of (k - 1) with its top bit flipped.
    __m256i flipped = _mm256_xor_si256(_mm256_sub_epi32(code, one), flip);
    __m256d low = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(flipped)), half);
    __m256d high = _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(flipped, 1)), half);
    __m256 values =
        _mm256_set_m128(_mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(high, k.step), k.zMin)),
                        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(low, k.step), k.zMin)));
    _mm256_storeu_ps(at, Nulls<kNullsAs>(values, code, null));
  }
  Codes32Body(codes + 4 * size_t{j}, cells + 4 * size_t{j}, count - j, kind);
}

// A code's sum double(k - 1) * step + zMin: the product is always exact in double precision
// (16 by 24 bits). When the sum is exact too, the double arithmetic rounds the exact value
// once, to single precision, and so does one fused single-precision multiply-add of the same
// operands; that form needs a fifth of the work. Every sum of a row is a multiple of the
// finer last-bit unit of step and zMin and no larger than 65534 |step| + |zMin|, so all of
// them are exact when that bound stays below 2^53 such units (checked with a margin of 2).
double LastBitUnit(float x) {
  int biased = static_cast<int>((std::bit_cast<uint32_t>(x) >> 23) & 0xFF);
  return std::ldexp(1.0, (biased == 0 ? 1 : biased) - 150);
}

bool SumsAreExact16(float step, float zMin) {
  if (!std::isfinite(step) || !std::isfinite(zMin)) return false;
  if (step == 0.0f || zMin == 0.0f) return true;
  double unit = std::min(LastBitUnit(step), LastBitUnit(zMin));
  double largest = 65534.0 * std::fabs(double{step}) + std::fabs(double{zMin});
  return largest < 0x1p52 * unit;
}

template <bool kNullsAs>
__attribute__((target("avx2,fma"))) void Codes16Fused(const void* in, void* out, uint32_t count,
                                                      float step, float zMin, uint32_t nullBits,
                                                      Stores stores) {
  const __m256 stepV = _mm256_set1_ps(step);
  const __m256 zMinV = _mm256_set1_ps(zMin);
  const auto kind = MakeKind<kNullsAs>(step, zMin, nullBits);
  const __m256 null = NullVector(kind.null);
  auto* codes = static_cast<const uint8_t*>(in);
  auto* bytes = static_cast<uint8_t*>(out);
  const bool streaming = stores == Stores::kStreaming;
  uint32_t hi = streaming ? AlignForStreaming(codes, bytes, count, kind) : count;
  while (hi >= 16) {
    uint32_t j = hi - 8;
    __m256i code = _mm256_cvtepu16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 2 * size_t{j})));
    __m256 level = _mm256_cvtepi32_ps(_mm256_sub_epi32(code, _mm256_set1_epi32(1)));
    __m256 values = _mm256_fmadd_ps(level, stepV, zMinV);
    Store8(reinterpret_cast<float*>(bytes + 4 * size_t{j}), Nulls<kNullsAs>(values, code, null),
           streaming);
    hi = j;
  }
  if (streaming) _mm_sfence();  // the streamed values are ordered before what follows
  Codes16Body(in, out, hi, kind);
}

__attribute__((target("avx2"))) void Bins32Avx2(const void* row, uint32_t count, float k4,
                                                uint16_t* bins) {
  Bins32Body(row, count, k4, bins);
}

// The 2-byte decoding in the fastest form the processor has (the fused one only where it
// rounds as the double arithmetic does); the baseline applies `kind` as decode.h defines it.
template <bool kNullsAs>
void Codes16In(const void* in, void* out, uint32_t count, float step, float zMin, uint32_t nullBits,
               Stores stores) {
  if (vector_forms::UseAvx2Fma() && SumsAreExact16(step, zMin))
    Codes16Fused<kNullsAs>(in, out, count, step, zMin, nullBits, stores);
  else if (vector_forms::UseAvx2())
    Codes16Avx2<kNullsAs>(in, out, count, step, zMin, nullBits, stores);
  else
    Codes16Stored(in, out, count, MakeKind<kNullsAs>(step, zMin, nullBits), stores);
}

template <bool kNullsAs>
void Codes32In(const void* in, void* out, uint32_t count, float step, float zMin,
               uint32_t nullBits) {
  if (vector_forms::UseAvx2())
    Codes32Avx2<kNullsAs>(in, out, count, step, zMin, nullBits);
  else
    Codes32Body(in, out, count, MakeKind<kNullsAs>(step, zMin, nullBits));
}

}  // namespace

void Codes16(const void* codes, void* values, uint32_t count, float step, float zMin,
             Stores stores) {
  Codes16In<false>(codes, values, count, step, zMin, kNullBits, stores);
}

void Codes32(const void* codes, void* values, uint32_t count, float step, float zMin) {
  Codes32In<false>(codes, values, count, step, zMin, kNullBits);
}

// Ranges that no code but 0 takes to a null skip the check of every value.
void Codes16NullsAs(const void* codes, void* values, uint32_t count, float step, float zMin,
                    uint32_t nullBits, Stores stores) {
  if (ReachesNulls(step, zMin, 2))
    Codes16In<true>(codes, values, count, step, zMin, nullBits, stores);
  else
    Codes16In<false>(codes, values, count, step, zMin, nullBits, stores);
}

void Codes32NullsAs(const void* codes, void* values, uint32_t count, float step, float zMin,
                    uint32_t nullBits) {
  if (ReachesNulls(step, zMin, 4))
    Codes32In<true>(codes, values, count, step, zMin, nullBits);
  else
    Codes32In<false>(codes, values, count, step, zMin, nullBits);
}

void RampBins32(const void* row, uint32_t count, float k4, uint16_t* bins) {
  (vector_forms::UseAvx2() ? Bins32Avx2 : Bins32Base)(row, count, k4, bins);
}

}  // namespace grx::decode::vector
