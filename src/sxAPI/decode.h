// Decoding of cell codes in place in a row of the caller's buffer.
//
// Two implementations with bit-identical results: the fast loops (decode_fast.cc, built so
// that the compiler vectorises them; valid only while floating-point exceptions are
// masked) and the faithful loops (read_cells.cc), whose arithmetic raises exactly the
// faults the formulas raise, for callers that unmask exceptions.
#pragma once

#include <cstdint>

namespace grx::decode {

// How the fast loops store values: kCached for blocks that may still be in the cache when the
// caller looks at them, kStreaming (past the cache) for blocks far larger than any cache,
// whose values would only push out other data and cost a read of every line they fill.
enum class Stores { kCached, kStreaming };

// 2-byte codes in the first half of a row of `count` f32 elements become values:
// code 0 -> GRX_NULL_VALUE, code k -> float(double(k - 1) * double(step) + double(zMin)).
void Codes16Fast(void* row, uint32_t count, float step, float zMin,
                 Stores stores = Stores::kCached);
// The same for 4-byte codes, each occupying the element it turns into.
void Codes32Fast(void* row, uint32_t count, float step, float zMin);

// The default ramp's histogram bins of `count` 4-byte codes at `row`:
// bins[j] = uint16(int32(double(k - 1) * double(k4) + 1.5)), and 0 for code 0.
void RampBins32Fast(const void* row, uint32_t count, float k4, uint16_t* bins);

}  // namespace grx::decode
