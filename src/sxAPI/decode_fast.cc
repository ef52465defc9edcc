// The vectorisable decoding loops. This file is built with -O3 -fno-trapping-math (see
// CMakeLists.txt): the flag changes no rounding, but lets the compiler evaluate both arms
// of the null select, which is only sound while floating-point exceptions are masked.
// Callers take these loops only then.
//
// Each loop is built twice: for the baseline instruction set (SSE2) and for AVX2, taken
// when the processor and the system support it. Both use the same IEEE operations in the
// same order (no fused multiply-add: contraction is off everywhere), so they give the same
// bits.
#include "sxAPI/decode.h"

#include <bit>

#include "qorlex3.h"
#include "sxAPI/cpu.h"

namespace grx::decode {
namespace {

// The buffer is read as codes and written as values; these types keep the compiler from
// reordering accesses to the same bytes through different types across chunks.
typedef uint16_t __attribute__((may_alias)) Code16;
typedef uint32_t __attribute__((may_alias)) Word32;

constexpr uint32_t kNullBits = std::bit_cast<uint32_t>(GRX_NULL_VALUE);

// Inputs and outputs of one chunk do not overlap, which the restrict qualifiers tell the
// vectoriser.
[[gnu::always_inline]] inline void Convert16(const Code16* __restrict in, Word32* __restrict out,
                                             uint32_t count, double step, double zMin) {
  for (uint32_t j = 0; j < count; ++j) {
    int32_t k = in[j];
    float value = static_cast<float>(static_cast<double>(k - 1) * step + zMin);
    out[j] = k == 0 ? kNullBits : std::bit_cast<uint32_t>(value);
  }
}

[[gnu::always_inline]] inline void Codes16Body(void* row, uint32_t count, float step, float zMin) {
  Code16* codes = static_cast<Code16*>(row);
  Word32* values = static_cast<Word32*>(row);
  // Work from the end in chunks [lo, hi) with hi <= 2 lo: the chunk's values (bytes 4 lo to
  // 4 hi) then lie wholly behind its codes (bytes 2 lo to 2 hi) and behind every code
  // still to convert.
  uint32_t hi = count;
  while (hi >= 16) {
    uint32_t lo = (hi + 1) / 2;
    Convert16(codes + lo, values + lo, hi - lo, step, zMin);
    hi = lo;
  }
  for (uint32_t j = hi; j-- > 0;) {
    int32_t k = codes[j];
    values[j] = k == 0 ? kNullBits
                       : std::bit_cast<uint32_t>(static_cast<float>(
                             static_cast<double>(k - 1) * static_cast<double>(step) +
                             static_cast<double>(zMin)));
  }
}

[[gnu::always_inline]] inline void Codes32Body(void* row, uint32_t count, float step, float zMin) {
  Word32* cells = static_cast<Word32*>(row);
  double s = step;
  double z = zMin;
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t k = cells[j];
    // k - 1 as a double through a signed conversion, which SSE2 has in vector form; both
    // steps are exact.
    double level = static_cast<double>(static_cast<int32_t>((k - 1) ^ 0x80000000u)) + 2147483648.0;
    float value = static_cast<float>(level * s + z);
    cells[j] = k == 0 ? kNullBits : std::bit_cast<uint32_t>(value);
  }
}

// The ramp's bin of each 4-byte code: trunc(double(k - 1) * double(K4) + 1.5) on the 2-byte
// scale, 0 for a null code. Every non-null code lands in bins 1 to 65535.
[[gnu::always_inline]] inline void Bins32Body(const void* row, uint32_t count, float k4, uint16_t* bins) {
  const Word32* cells = static_cast<const Word32*>(row);
  double scale = k4;
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t k = cells[j];
    double level = static_cast<double>(static_cast<int32_t>((k - 1) ^ 0x80000000u)) + 2147483648.0;
    double scaled = level * scale + 1.5;  // in [1.5, 65537): the 32-bit truncation is exact
    uint32_t bin = static_cast<uint32_t>(static_cast<int32_t>(scaled)) & 0xFFFFu;
    bins[j] = static_cast<uint16_t>(k == 0 ? 0u : bin);
  }
}

void Codes16Base(void* row, uint32_t count, float step, float zMin) { Codes16Body(row, count, step, zMin); }
void Codes32Base(void* row, uint32_t count, float step, float zMin) { Codes32Body(row, count, step, zMin); }

__attribute__((target("avx2"))) void Codes16Avx2(void* row, uint32_t count, float step, float zMin) {
  Codes16Body(row, count, step, zMin);
}
__attribute__((target("avx2"))) void Codes32Avx2(void* row, uint32_t count, float step, float zMin) {
  Codes32Body(row, count, step, zMin);
}

void Bins32Base(const void* row, uint32_t count, float k4, uint16_t* bins) { Bins32Body(row, count, k4, bins); }
__attribute__((target("avx2"))) void Bins32Avx2(const void* row, uint32_t count, float k4, uint16_t* bins) {
  Bins32Body(row, count, k4, bins);
}

}  // namespace

void Codes16Fast(void* row, uint32_t count, float step, float zMin) {
  const bool avx2 = grx::cpu::UseAvx2();
  (avx2 ? Codes16Avx2 : Codes16Base)(row, count, step, zMin);
}

void Codes32Fast(void* row, uint32_t count, float step, float zMin) {
  const bool avx2 = grx::cpu::UseAvx2();
  (avx2 ? Codes32Avx2 : Codes32Base)(row, count, step, zMin);
}

void RampBins32Fast(const void* row, uint32_t count, float k4, uint16_t* bins) {
  const bool avx2 = grx::cpu::UseAvx2();
  (avx2 ? Bins32Avx2 : Bins32Base)(row, count, k4, bins);
}

}  // namespace grx::decode
