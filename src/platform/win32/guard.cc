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
#include <cstdlib>
#include <cstring>

#include "platform/float_state.h"
#include "platform/win32/win32.h"

namespace platform {
namespace {

// A 32-bit process receives an SSE fault under one of two codes and finds its cause in the
// MXCSR flags of the context: the fault kind (invalid operation, divide by zero, denormal
// operand) as multiple faults, the trap kind (overflow, underflow, inexact) as multiple
// traps. Wine reports every kind as multiple traps.
constexpr DWORD kStatusFloatMultipleFaults = 0xC00002B4u;
constexpr DWORD kStatusFloatMultipleTraps = 0xC00002B5u;
// MXCSR as FXSAVE stores it in the context's ExtendedRegisters.
constexpr size_t kMxcsrOffset = 24;

// The specific code of an SSE fault; any other code as it is, and an SSE fault as it is
// when its context has no MXCSR image or no unmasked flag in it: a cause is never guessed.
uint32_t ExceptionCode(const EXCEPTION_RECORD* record, const CONTEXT* context) {
  uint32_t code = record->ExceptionCode;
  if ((code != kStatusFloatMultipleFaults && code != kStatusFloatMultipleTraps) ||
      context == nullptr ||
      (context->ContextFlags & CONTEXT_EXTENDED_REGISTERS) != CONTEXT_EXTENDED_REGISTERS) {
    return code;
  }
  uint32_t mxcsr;
  std::memcpy(&mxcsr, context->ExtendedRegisters + kMxcsrOffset, sizeof mxcsr);
  uint32_t specific = fp::FloatExceptionCode(fp::SseTraps(mxcsr));
  return specific != 0 ? specific : code;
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
  fp::FloatState entryFloat;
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
      fp::LoadFloatState(guard->entryFloat);
      guard->unwind(guard->context);
    }
    return ExceptionContinueSearch;
  }
  uint32_t code = ExceptionCode(record, context);
  // The filter runs with the state the guard was entered with, never with a pending fault.
  fp::LoadFloatState(guard->entryFloat);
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

__attribute__((noinline)) bool GuardedCall(GuardBody body, GuardFilter filter, GuardUnwind unwind,
                                           void* context, uint32_t* code) {
  GuardRecord record;
  record.handler = &GuardHandler;
  record.filter = filter;
  record.unwind = unwind;
  record.context = context;
  record.entryFloat = fp::SaveFloatState();
  record.code = 0;
  GuardRecord* volatile self = &record;
  if (__builtin_setjmp(record.landing) == 0) {
    record.next = ChainHead();
    SetChainHead(&record);
    // Called through a volatile pointer: were the body inlined here, GCC could drop the
    // landing point it cannot see a jump to.
    void (*volatile run)(GuardBody, void*) noexcept = &RunBody;
    run(body, context);
    fp::AwaitX87Faults();
    SetChainHead(self->next);
    return true;
  }
  // Landed from the handler: the body is abandoned and its frames are unwound.
  GuardRecord* guard = self;
  fp::LoadFloatState(guard->entryFloat);
  SetChainHead(guard->next);
  if (code != nullptr) *code = guard->code;
  return false;
}

void RaiseNonContinuable(uint32_t code) {
  ::RaiseException(code, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();  // not reached: a non-continuable exception is never resumed
}

}  // namespace platform
