// Decoding cell codes: what a code stands for, defined once, and the loops that apply it to
// a row of the caller's buffer.
//
// A continuous grid's code k stands for float(double(k - 1) * double(step) + double(zMin)),
// code 0 for GRX_NULL_VALUE. The default ramp counts 4-byte codes on the 2-byte scale, code k
// in bin uint16(int32(double(k - 1) * double(k4) + 1.5)), code 0 in bin 0. LevelOf and the
// output kinds below are that arithmetic; the exact loops (decode.cc) and the baseline vector
// loops (decode_vector.cc) both call Decode. The AVX2 forms in decode_vector.cc write the
// same operations out with intrinsics, in the same order, and are tested against it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "qorlex3.h"
#include "sxAPI/vector_forms.h"

namespace grx::decode {

using vector_forms::Path;

inline constexpr uint32_t kNullBits = std::bit_cast<uint32_t>(GRX_NULL_VALUE);

// k - 1 as a double, exact for every code. 4-byte codes go through a signed conversion of
// k - 1 with its top bit flipped, which SSE2 has in vector form; both steps are exact.
template <class Code>
[[gnu::always_inline]] inline double LevelOf(Code k) {
  static_assert(sizeof(Code) == 2 || sizeof(Code) == 4);
  if constexpr (sizeof(Code) == 2) {
    return static_cast<double>(static_cast<int32_t>(k) - 1);
  } else {
    uint32_t flipped = (static_cast<uint32_t>(k) - 1) ^ 0x80000000u;
    return static_cast<double>(static_cast<int32_t>(flipped)) + 2147483648.0;
  }
}

// Whether a value, as the bits of its f32, is null: at or below GRX_NULL_LIMIT, -infinity
// among them, never NaN. Integer arithmetic (one unsigned range check), so it raises nothing.
inline constexpr uint32_t kNullLimitBits = std::bit_cast<uint32_t>(GRX_NULL_LIMIT);
inline constexpr uint32_t kNullRange = 0xFF800000u - kNullLimitBits;  // up to -infinity
[[gnu::always_inline]] inline bool IsNullBits(uint32_t bits) {
  return bits - kNullLimitBits <= kNullRange;
}

// The output kinds: what a code that is not null becomes, and what a null code becomes.
// A cell's value, as the bits of its f32.
// `null` is what code 0 becomes: the null value, or a caller's own (see ReachesNulls).
struct Value {
  using Out = uint32_t;
  double step;
  double zMin;
  Out null = kNullBits;
  [[gnu::always_inline]] Out operator()(double level) const {
    return std::bit_cast<uint32_t>(static_cast<float>(level * step + zMin));
  }
};

// The same with every null written as `null`: code 0, and a value the formula gives at or
// below the null limit (which a reader takes for a null too), as a caller that marks nulls
// its own way (with NaN, say) would turn them after a plain decoding.
struct ValueNullsAs {
  using Out = uint32_t;
  double step;
  double zMin;
  uint32_t null;
  [[gnu::always_inline]] Out operator()(double level) const {
    const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(level * step + zMin));
    return IsNullBits(bits) ? null : bits;
  }
};

// Whether any code but 0 of a grid with this step and zMin decodes to a null (at or below the
// null limit), for codes of `bytesPerCell`. The formula is monotone in the code (each
// operation rounds monotonically), so its lowest value lies at the first or the last code;
// ranges that are not finite count as reaching. Where none does, a decoding with nulls as the
// caller's value needs only code 0's: ValueNullsAs is Value with `null` set. For the vector
// loops, under masked exceptions (the last value may overflow single precision).
inline bool ReachesNulls(float step, float zMin, uint32_t bytesPerCell) {
  if (!std::isfinite(step) || !std::isfinite(zMin)) return true;
  const double lastLevel = bytesPerCell == 2 ? 65534.0 : 4294967294.0;
  const float first = static_cast<float>(0.0 * double{step} + double{zMin});
  const float last = static_cast<float>(lastLevel * double{step} + double{zMin});
  return IsNullBits(std::bit_cast<uint32_t>(first)) || IsNullBits(std::bit_cast<uint32_t>(last));
}

// A 4-byte code's bin of the default ramp's histogram. The scaled level lies in
// [1.5, 65537), so the 32-bit truncation is exact.
struct RampBin {
  using Out = uint16_t;
  static constexpr Out null = 0;
  double k4;
  [[gnu::always_inline]] Out operator()(double level) const {
    double scaled = level * k4 + 1.5;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xFFFFu);
  }
};

// One code. Exact form: nothing is evaluated for a null code, so an unmasked exception
// arises exactly where the formula raises it.
template <class Code, class Kind>
[[gnu::always_inline]] inline typename Kind::Out Decode(Code k, const Kind& kind) {
  return k == 0 ? kind.null : kind(LevelOf(k));
}

// The same with both arms evaluated and one selected, which the vectoriser turns into
// lanes; only for the vector loops, under masked exceptions.
template <class Code, class Kind>
[[gnu::always_inline]] inline typename Kind::Out DecodeBySelect(Code k, const Kind& kind) {
  typename Kind::Out decoded = kind(LevelOf(k));
  return k == 0 ? kind.null : decoded;
}

// The step between the values of consecutive codes, in single precision: the range over
// 65534 for 2-byte codes and over 4294967296 for 4-byte codes.
inline float StepOf(float zMin, float zMax, uint32_t bytesPerCell) {
  double divisor = bytesPerCell == 2 ? 65534.0 : 4294967296.0;
  return static_cast<float>((static_cast<double>(zMax) - static_cast<double>(zMin)) / divisor);
}

// How the vector loops store values: kCached for blocks that may still be in the cache when
// the caller looks at them, kStreaming (past the cache) for blocks far larger than any cache,
// whose values would only push out other data and cost a read of every line they fill.
// Every vector form of the 2-byte decoding honours it; 4-byte codes are decoded in place over
// lines just read, where streaming would save no read, and the exact loops store plainly.
enum class Stores { kCached, kStreaming };

// 2-byte codes become the f32 values of `count` cells. `codes` is either the first half of
// the values' own row (decoded in place) or bytes apart from it (a view of the file).
void Codes16(Path path, const void* codes, void* values, uint32_t count, float step, float zMin,
             Stores stores = Stores::kCached);
// The same for 4-byte codes; in place each code occupies the element it turns into.
void Codes32(Path path, const void* codes, void* values, uint32_t count, float step, float zMin);
// Codes16 and Codes32 with every null written as `nullBits` (ValueNullsAs): in the decoding
// pass itself, for callers that mark nulls their own way.
void Codes16NullsAs(Path path, const void* codes, void* values, uint32_t count, float step,
                    float zMin, uint32_t nullBits, Stores stores = Stores::kCached);
void Codes32NullsAs(Path path, const void* codes, void* values, uint32_t count, float step,
                    float zMin, uint32_t nullBits);
// The ramp bins of `count` 4-byte codes at `row`.
void RampBins32(Path path, const void* row, uint32_t count, float k4, uint16_t* bins);

// The vector loops (decode_vector.cc), for the entries above.
namespace vector {
void Codes16(const void* codes, void* values, uint32_t count, float step, float zMin,
             Stores stores);
void Codes32(const void* codes, void* values, uint32_t count, float step, float zMin);
void Codes16NullsAs(const void* codes, void* values, uint32_t count, float step, float zMin,
                    uint32_t nullBits, Stores stores);
void Codes32NullsAs(const void* codes, void* values, uint32_t count, float step, float zMin,
                    uint32_t nullBits);
void RampBins32(const void* row, uint32_t count, float k4, uint16_t* bins);
}  // namespace vector

}  // namespace grx::decode
