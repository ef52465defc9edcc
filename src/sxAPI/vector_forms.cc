/*
 * Picks the loops from the calling thread's exception mask, the processor's features, asked once
 * per process, and a process-wide limit read on each call.
 */
#include "sxAPI/vector_forms.h"

#include "platform/platform.h"

namespace grx::vector_forms {
namespace {

bool ProcessorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool ProcessorHasFma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}

bool limitedToBaseline = false;

}  // namespace

Path Choose() { return platform::UnmaskedFloatExceptions() == 0 ? Path::kVector : Path::kExact; }

bool UseAvx2() {
  static const bool hasAvx2 = ProcessorHasAvx2();
  return hasAvx2 && !limitedToBaseline;
}

bool UseAvx2Fma() {
  static const bool hasFma = ProcessorHasFma();
  // Goes through UseAvx2 so that the baseline limit turns these forms off too.
  return hasFma && UseAvx2();
}

bool LimitToBaseline(bool limit) {
  bool previous = limitedToBaseline;
  limitedToBaseline = limit;
  return previous;
}

}  // namespace grx::vector_forms
