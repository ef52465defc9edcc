// The processor's floating-point control state (internal to the POSIX backend).
//
// On x86 both units are handled: the x87 control word (mask bits 0-5) and MXCSR (mask bits
// 7-12, flags 0-5). Their bit order is the order of our kFloat* bits.
#pragma once

#include <cstdint>

#if !defined(__x86_64__) && !defined(__i386__)
#include <cfenv>
#endif

namespace platform::posix {

struct FloatState {
  uint16_t x87Control;
  uint32_t mxcsr;
};

#if defined(__x86_64__) || defined(__i386__)

inline FloatState SaveFloatState() {
  FloatState s;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87Control));
  __asm__ volatile("stmxcsr %0" : "=m"(s.mxcsr));
  return s;
}

// Installs `s` with every pending exception flag cleared, so that nothing fires on the next
// instruction because of an earlier fault.
inline void LoadFloatState(FloatState s) {
  uint32_t mxcsr = s.mxcsr & ~0x3Fu;
  __asm__ volatile("fnclex");
  __asm__ volatile("fldcw %0" : : "m"(s.x87Control));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

inline uint32_t UnmaskedIn(FloatState s) {
  return (~s.x87Control & 0x3Fu) | (~(s.mxcsr >> 7) & 0x3Fu);
}

inline FloatState WithUnmasked(FloatState s, uint32_t unmasked) {
  unmasked &= 0x3Fu;
  s.x87Control = static_cast<uint16_t>((s.x87Control & ~0x3Fu) | (~unmasked & 0x3Fu));
  s.mxcsr = (s.mxcsr & ~(0x3Fu << 7)) | ((~unmasked & 0x3Fu) << 7);
  return s;
}

#else  // other processors: the C library's view, without the denormal exception

struct FenvBits {
  uint32_t ours;
  int theirs;
};
inline constexpr FenvBits kFenvBits[] = {
    {0x01, FE_INVALID}, {0x04, FE_DIVBYZERO}, {0x08, FE_OVERFLOW},
    {0x10, FE_UNDERFLOW}, {0x20, FE_INEXACT}};

inline FloatState SaveFloatState() {
  int enabled = fegetexcept();
  uint32_t ours = 0;
  for (auto b : kFenvBits)
    if (enabled & b.theirs) ours |= b.ours;
  return FloatState{0, ours};
}
inline void LoadFloatState(FloatState s) {
  feclearexcept(FE_ALL_EXCEPT);
  int enable = 0;
  for (auto b : kFenvBits)
    if (s.mxcsr & b.ours) enable |= b.theirs;
  fedisableexcept(FE_ALL_EXCEPT & ~enable);
  feenableexcept(enable);
}
inline uint32_t UnmaskedIn(FloatState s) { return s.mxcsr; }
inline FloatState WithUnmasked(FloatState s, uint32_t unmasked) {
  s.mxcsr = unmasked & 0x3Fu;
  return s;
}

#endif

}  // namespace platform::posix
