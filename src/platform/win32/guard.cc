// Structured-exception guards and floating-point control through Win32 on i686.
//
// GCC has no __try/__except, so a guard builds the frame-based handler itself: an exception
// registration record on the guard's stack, linked into the thread's chain at fs:[0]. The
// system calls the record's handler twice at most:
// - on the search pass, where the handler asks the guard's filter. When the filter takes the
//   exception, the handler has the system unwind every frame inside the guard (RtlUnwind;
//   those handlers run their clean-up, guards their unwind callbacks) and resumes at the
//   guard with __builtin_longjmp; when it declines, the search goes on outward;
// - on the unwind pass of an outer handler that took the exception: the guard's unwind
//   callback runs.
// A vectored handler would be simpler but runs before every frame handler and would take
// exceptions that Windows code raises and handles internally.
#include <float.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32/win32.h"

namespace platform {
namespace {

// Wine reports SSE faults (overflow, divide by zero, invalid operation) under this code;
// the cause is in the MXCSR flags of the context.
constexpr DWORD kStatusFloatMultipleTraps = 0xC00002B5u;
// MXCSR as FXSAVE stores it in the context's ExtendedRegisters.
constexpr size_t kMxcsrOffset = 24;

struct FloatControl {
  uint16_t x87;
  uint32_t mxcsr;
};

FloatControl SaveFloatControl() {
  FloatControl c;
  __asm__ volatile("fnstcw %0" : "=m"(c.x87));
  __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr));
  return c;
}

// Installs `c` with nothing pending. fninit comes first: after an x87 fault the exception
// stays pending and the next waiting x87 instruction, fldcw included, would raise it again.
void LoadFloatControl(FloatControl c) {
  uint32_t mxcsr = c.mxcsr & ~0x3Fu;
  __asm__ volatile("fninit");
  __asm__ volatile("fldcw %0" : : "m"(c.x87));
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

// The specific code of a multiple-traps report, from the flags of the unmasked exceptions
// that the faulting instruction raised; any other code as it is.
uint32_t ExceptionCode(const EXCEPTION_RECORD* record, const CONTEXT* context) {
  uint32_t code = record->ExceptionCode;
  if (code != kStatusFloatMultipleTraps || context == nullptr ||
      (context->ContextFlags & CONTEXT_EXTENDED_REGISTERS) != CONTEXT_EXTENDED_REGISTERS) {
    return code;
  }
  uint32_t mxcsr;
  std::memcpy(&mxcsr, context->ExtendedRegisters + kMxcsrOffset, sizeof mxcsr);
  uint32_t raised = mxcsr & 0x3Fu & ~(mxcsr >> 7);
  if (raised == 0) raised = mxcsr & 0x3Fu;
  // Overflow and underflow come with inexact, so inexact counts only alone.
  static constexpr struct {
    uint32_t flag;
    uint32_t code;
  } kCauses[] = {
      {kFloatOverflow, kExceptionFloatOverflow}, {kFloatDivideByZero, kExceptionFloatDivideByZero},
      {kFloatInvalid, kExceptionFloatInvalid},   {kFloatUnderflow, kExceptionFloatUnderflow},
      {kFloatInexact, kExceptionFloatInexact},   {kFloatDenormal, kExceptionFloatDenormal},
  };
  for (const auto& cause : kCauses) {
    if (raised & cause.flag) return cause.code;
  }
  return code;
}

// The guard's frame. The first two fields are the EXCEPTION_REGISTRATION_RECORD the system
// walks; the system hands the handler the record's address, which is the guard's.
struct GuardRecord {
  GuardRecord* next;
  PEXCEPTION_ROUTINE handler;
  void* landing[5];  // __builtin_setjmp buffer
  GuardFilter filter;
  GuardUnwind unwind;
  void* context;
  FloatControl entryFloat;
  uint32_t code;
};

GuardRecord* ChainHead() {
  GuardRecord* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetChainHead(GuardRecord* head) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

EXCEPTION_DISPOSITION NTAPI GuardHandler(EXCEPTION_RECORD* record, void* establisher,
                                         CONTEXT* context, void* /*dispatcher*/) {
  auto* guard = static_cast<GuardRecord*>(establisher);
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
    // An outer handler took an exception this guard's filter declined.
    if (guard->unwind != nullptr) {
      LoadFloatControl(guard->entryFloat);
      guard->unwind(guard->context);
    }
    return ExceptionContinueSearch;
  }
  uint32_t code = ExceptionCode(record, context);
  // The filter runs with the state the guard was entered with, never with a pending fault.
  LoadFloatControl(guard->entryFloat);
  if (guard->filter(code, guard->context) != FilterResult::kHandle) {
    return ExceptionContinueSearch;
  }
  guard->code = code;
  // Returns with every record inside ours removed from the chain; ours is its head.
  ::RtlUnwind(guard, nullptr, record, nullptr);
  __builtin_longjmp(guard->landing, 1);
}

// The body's boundary for C++ exceptions: one that tried to leave the body would bypass
// the guard's unlinking and leave a dead record in the chain, so it ends the process here.
void RunBody(GuardBody body, void* context) noexcept { body(context); }

}  // namespace

__attribute__((noinline)) bool GuardedCall(GuardBody body, GuardFilter filter,
                                           GuardUnwind unwind, void* context,
                                           uint32_t* code) {
  GuardRecord record;
  record.handler = &GuardHandler;
  record.filter = filter;
  record.unwind = unwind;
  record.context = context;
  record.entryFloat = SaveFloatControl();
  record.code = 0;
  GuardRecord* volatile self = &record;
  if (__builtin_setjmp(record.landing) == 0) {
    record.next = ChainHead();
    SetChainHead(&record);
    // Called through a volatile pointer: were the body inlined here, GCC could drop the
    // landing point it cannot see a jump to.
    void (*volatile run)(GuardBody, void*) noexcept = &RunBody;
    run(body, context);
    // The x87 unit reports a fault at its next waiting instruction: one the body's last x87
    // instruction raised must arrive here, inside the guard.
    __asm__ volatile("fwait" : : : "memory");
    SetChainHead(self->next);
    return true;
  }
  // Landed from the handler: the body is abandoned and its frames are unwound.
  GuardRecord* guard = self;
  LoadFloatControl(guard->entryFloat);
  SetChainHead(guard->next);
  if (code != nullptr) *code = guard->code;
  return false;
}

void RaiseNonContinuable(uint32_t code) {
  ::RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();  // not reached: a non-continuable exception is never resumed
}

// ---------------------------------------------------------------------------------------

namespace {

// The runtime's mask bits (_EM_*, set = masked) for a set of our kFloat* bits.
unsigned int RuntimeMask(uint32_t exceptions) {
  unsigned int mask = 0;
  if (exceptions & kFloatInvalid) mask |= _EM_INVALID;
  if (exceptions & kFloatDenormal) mask |= _EM_DENORMAL;
  if (exceptions & kFloatDivideByZero) mask |= _EM_ZERODIVIDE;
  if (exceptions & kFloatOverflow) mask |= _EM_OVERFLOW;
  if (exceptions & kFloatUnderflow) mask |= _EM_UNDERFLOW;
  if (exceptions & kFloatInexact) mask |= _EM_INEXACT;
  return mask;
}

// Leaves exactly `unmasked` unmasked in the x87 control word and in MXCSR, with no flag
// pending that would fire at the next instruction. _control87, not _controlfp: the latter
// never changes the denormal mask.
void SetUnmasked(uint32_t unmasked) {
  _clearfp();
  _control87(RuntimeMask(~unmasked & kFloatAll), _MCW_EM);
}

}  // namespace

uint32_t UnmaskedFloatExceptions() {
  // Both units: the vectorised paths need SSE masked, the x87 code x87 masked.
  FloatControl c = SaveFloatControl();
  return (~c.x87 & 0x3Fu) | (~(c.mxcsr >> 7) & 0x3Fu);
}

uint32_t UnmaskFloatExceptions(uint32_t exceptions) {
  uint32_t before = UnmaskedFloatExceptions();
  SetUnmasked(before | (exceptions & kFloatAll));
  return before;
}

void RestoreFloatExceptions(uint32_t previouslyUnmasked) {
  SetUnmasked(previouslyUnmasked & kFloatAll);
}

}  // namespace platform
