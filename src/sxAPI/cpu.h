// Which vector forms the fast loops take. They are built for the SSE2 baseline and, where the
// processor has it, for AVX2; both forms give the same bits.
#pragma once

namespace grx::cpu {

// True when the AVX2 forms are taken: the processor has AVX2 and the process is not limited
// to the baseline.
bool UseAvx2();
// The same, for forms that also need fused multiply-add.
bool UseAvx2Fma();

// Limits the fast loops to the SSE2 baseline (true) or lets them take AVX2 where the processor
// has it (false); returns the previous setting. For tests that compare the two forms.
bool LimitToBaseline(bool limit);

}  // namespace grx::cpu
