// When the vector loops of decoding and quantisation may run, and which of their forms is
// taken. The loops are built for the SSE2 baseline and, where the processor has it, for
// AVX2; both forms give the same bits as the exact loops.
#pragma once

namespace grx::vector_forms {

// Which loops a call takes. The vector loops evaluate every lane whether or not its code or
// value takes part, so they may run only while every floating-point exception is masked;
// otherwise the exact loops run, whose arithmetic raises exactly the faults the formulas raise.
enum class Path { kExact, kVector };

// The one place that decides, from the calling thread's floating-point state.
Path Choose();

// True when the AVX2 forms are taken: the processor has AVX2 and the process is not limited
// to the baseline.
bool UseAvx2();
// The same, for forms that also need fused multiply-add.
bool UseAvx2Fma();

// Limits the vector loops to the SSE2 baseline (true) or lets them take AVX2 where the
// processor has it (false); returns the previous setting. For tests that compare the two forms.
bool LimitToBaseline(bool limit);

}  // namespace grx::vector_forms
