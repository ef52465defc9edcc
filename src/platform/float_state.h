// The processor's floating-point state, for both backends: saving and restoring it around
// a guard, unmasking exceptions, and turning the exceptions a faulting instruction raised
// into one exception code. Internal to src/platform/.
//
// On x86 both units are handled: the x87 control word (mask bits 0-5) and status word
// (flags 0-5), and MXCSR (flags 0-5, mask bits 7-12). Their bit order is the order of our
// kFloat* bits.
#pragma once

#include <cstdint>

#include "platform/platform.h"

#if !defined(__x86_64__) && !defined(__i386__)
#include <cfenv>
#endif

namespace platform::fp {

// One code for a set of raised, unmasked exceptions (kFloat* bits); 0 for an empty set.
//
// The order is the processor's own when one instruction meets several conditions: first
// the ones it finds in the operands before computing (invalid operation, divide by zero,
// denormal operand), then the ones it finds in the result (overflow, underflow), then an
// inexact result, which comes along with either of those. An unmasked condition of the
// first group stops the instruction before a result exists, so a later one never hides an
// earlier one. A packed instruction meets conditions in different elements at once (one
// divides by zero, the next computes 0/0): the first in this order names the fault, on
// every system. Overflow and underflow share their rank; overflow is taken first, as the
// Linux kernel orders them for its own reports.
inline uint32_t FloatExceptionCode(uint32_t raised) {
  static constexpr struct {
    uint32_t flag;
    uint32_t code;
  } kOrder[] = {
      {kFloatInvalid, kExceptionFloatInvalid},
      {kFloatDivideByZero, kExceptionFloatDivideByZero},
      {kFloatDenormal, kExceptionFloatDenormal},
      {kFloatOverflow, kExceptionFloatOverflow},
      {kFloatUnderflow, kExceptionFloatUnderflow},
      {kFloatInexact, kExceptionFloatInexact},
  };
  for (const auto& entry : kOrder) {
    if (raised & entry.flag) return entry.code;
  }
  return 0;
}

// The unmasked exceptions whose flags are set in an image of MXCSR: the ones that made an
// SSE instruction fault. Masked flags are left over from earlier quiet results.
inline uint32_t SseTraps(uint32_t mxcsr) { return mxcsr & kFloatAll & ~(mxcsr >> 7); }

// The same for the x87 unit, from its status and control words.
inline uint32_t X87Traps(uint16_t status, uint16_t control) {
  return status & kFloatAll & ~control;
}
// The status word's stack-fault bit: an invalid operation that is a register stack
// overflow or underflow, reported as a stack check.
inline constexpr uint16_t kX87StackFault = 0x40;

struct FloatState {
  uint16_t x87Control;
  uint32_t mxcsr;
};

#if defined(__x86_64__) || defined(__i386__)

// Only the two control words: a guard is entered on every cell query, and the registers'
// contents are the compiler's business, not the guard's.
inline FloatState SaveFloatState() {
  FloatState s;
  __asm__ volatile("fnstcw %0" : "=m"(s.x87Control));
  __asm__ volatile("stmxcsr %0" : "=m"(s.mxcsr));
  return s;
}

// Installs `s` with no exception flag set, after a fault or to change the masks.
//
// x87: fninit, then the saved control word. fninit clears the flags, the pending exception
// and the busy state, and also empties the register stack. Emptying is what a landing
// needs: the abandoned body may have left operands on the stack, each fault would leak more,
// and after eight the next load overflows the stack and yields a NaN; where a guard is
// entered and left, a function boundary, the calling convention already has the stack
// empty, so nothing live is lost. fnclex would clear the flags but keep the leaked registers.
// It is the no-wait form, so a pending fault is dropped instead of raised again, which any
// waiting instruction (fldcw included) would do.
// SSE: ldmxcsr of the saved MXCSR with its flags cleared. MXCSR holds no pending state
// beyond its flags and the SSE registers hold no stack, so this is all of it.
inline void LoadFloatState(FloatState s) {
  uint32_t mxcsr = s.mxcsr & ~kFloatAll;
  // The clobbers keep the compiler from holding values in x87 registers across it.
  __asm__ volatile("fninit"
                   :
                   :
                   : "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  __asm__ volatile("fldcw %0" : : "m"(s.x87Control));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

// The x87 unit reports a fault at its next waiting instruction, not at the one that caused
// it. A guard waits before it is left, so a fault of the body's last x87 instruction arrives
// inside the guard instead of at some later instruction outside it.
inline void AwaitX87Faults() { __asm__ volatile("fwait" : : : "memory"); }

// Both units count: the vectorised paths use SSE, code compiled for x87 the x87 unit.
inline uint32_t UnmaskedIn(FloatState s) {
  return (~s.x87Control & kFloatAll) | (~(s.mxcsr >> 7) & kFloatAll);
}

inline FloatState WithUnmasked(FloatState s, uint32_t unmasked) {
  uint32_t masked = ~unmasked & kFloatAll;
  s.x87Control = static_cast<uint16_t>((s.x87Control & ~kFloatAll) | masked);
  s.mxcsr = (s.mxcsr & ~(kFloatAll << 7)) | (masked << 7);
  return s;
}

#else  // other processors: the C library's view, without the denormal exception

struct FenvBits {
  uint32_t ours;
  int theirs;
};
inline constexpr FenvBits kFenvBits[] = {{kFloatInvalid, FE_INVALID},
                                         {kFloatDivideByZero, FE_DIVBYZERO},
                                         {kFloatOverflow, FE_OVERFLOW},
                                         {kFloatUnderflow, FE_UNDERFLOW},
                                         {kFloatInexact, FE_INEXACT}};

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
inline void AwaitX87Faults() {}
inline uint32_t UnmaskedIn(FloatState s) { return s.mxcsr; }
inline FloatState WithUnmasked(FloatState s, uint32_t unmasked) {
  s.mxcsr = unmasked & kFloatAll;
  return s;
}

#endif

}  // namespace platform::fp
