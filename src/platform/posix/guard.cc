// Floating-point control and structured-exception guards on POSIX.
//
// A guard is a frame on a thread-local stack holding a sigjmp_buf. Processor faults
// (SIGFPE, SIGSEGV, SIGBUS) and RaiseNonContinuable become Win32 exception codes and jump
// to the innermost frame; there, on the guard's own stack, the filter decides whether the
// guard handles the code or runs its unwind callback and passes the code outward. The
// jump buffer is taken without saving the signal mask (no system call per guard: the cell
// query runs under one); the handlers are installed with SA_NODEFER and an empty sa_mask,
// so leaving a handler by siglongjmp leaves the mask as it was.
#include <signal.h>
#include <setjmp.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"
#include "platform/float_state.h"

namespace platform {
namespace {

struct GuardFrame {
  sigjmp_buf env;
  GuardFrame* outer;
  GuardFilter filter;
  GuardUnwind unwind;
  void* context;
  fp::FloatState floatState;  // at entry, restored on landing
  uint32_t code;              // the exception being delivered
  int signal;                 // the signal it came from; 0 for a raise
};

thread_local GuardFrame* innermost = nullptr;

constexpr int kSignals[] = {SIGFPE, SIGSEGV, SIGBUS};
struct sigaction previousActions[3];

struct sigaction& PreviousAction(int signo) {
  for (int i = 0; i < 3; ++i)
    if (kSignals[i] == signo) return previousActions[i];
  return previousActions[0];
}

// The code of a floating-point fault from the register image the kernel saved: the
// unmasked flags of the unit that trapped, through the one order of both backends.
// 0 when the image says nothing (no image, other processors).
uint32_t FloatCodeFromContext(void* uc) {
#if defined(__x86_64__)
  auto* context = static_cast<ucontext_t*>(uc);
  if (context == nullptr || context->uc_mcontext.fpregs == nullptr) return 0;
  const auto* regs = context->uc_mcontext.fpregs;
  constexpr greg_t kX87Trap = 16, kSseTrap = 19;  // #MF, #XM
  greg_t trap = context->uc_mcontext.gregs[REG_TRAPNO];
  uint32_t sse = fp::SseTraps(regs->mxcsr);
  uint32_t x87 = fp::X87Traps(regs->swd, regs->cwd);
  if (trap == kX87Trap || (trap != kSseTrap && x87 != 0)) {
    if ((x87 & kFloatInvalid) && (regs->swd & fp::kX87StackFault)) return kExceptionFloatStackCheck;
    return fp::FloatExceptionCode(x87);
  }
  return fp::FloatExceptionCode(sse);
#else
  (void)uc;
  return 0;
#endif
}

uint32_t ExceptionCode(int signo, const siginfo_t* info, void* uc) {
  if (signo == SIGSEGV) return kExceptionAccessViolation;
  if (signo == SIGBUS) return kExceptionInPageError;
  int kind = info != nullptr ? info->si_code : 0;
  if (kind == FPE_INTDIV) return kExceptionIntDivideByZero;
  if (kind == FPE_INTOVF) return 0xC0000095u;  // integer overflow
  if (kind == FPE_FLTSUB) return 0xC000008Cu;  // array bounds exceeded
  if (uint32_t code = FloatCodeFromContext(uc); code != 0) return code;
  // No register image to read: the kernel's own choice.
  switch (kind) {
    case FPE_FLTDIV: return kExceptionFloatDivideByZero;
    case FPE_FLTOVF: return kExceptionFloatOverflow;
    case FPE_FLTUND: return kExceptionFloatUnderflow;
    case FPE_FLTRES: return kExceptionFloatInexact;
    default: return kExceptionFloatInvalid;
  }
}

// A signal with no guard on this thread goes where it would have gone without us.
void Chain(int signo, siginfo_t* info, void* uc) {
  const struct sigaction& previous = PreviousAction(signo);
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signo, info, uc);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signo);
    return;
  }
  // Default action: a fault of an instruction comes back when the handler returns; a signal
  // sent by someone is sent again.
  signal(signo, SIG_DFL);
  if (info == nullptr || info->si_code <= 0) raise(signo);
}

[[noreturn]] void JumpTo(GuardFrame* frame, uint32_t code, int signo) {
  frame->code = code;
  frame->signal = signo;
  siglongjmp(frame->env, 1);
}

void OnSignal(int signo, siginfo_t* info, void* uc) {
  GuardFrame* frame = innermost;
  if (frame == nullptr) {
    Chain(signo, info, uc);
    return;
  }
  JumpTo(frame, ExceptionCode(signo, info, uc), signo);
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previousActions[i]);
  });
}

// An alternate signal stack for this thread, unless someone (a sanitizer) gave it one, so a
// fault is delivered even when the thread's own stack is what overflowed.
struct AltStack {
  void* memory = nullptr;
  size_t size = 0;
  AltStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    long minimum = sysconf(_SC_SIGSTKSZ);
    size = 65536 + static_cast<size_t>(minimum > 0 ? minimum : 0);
    memory = std::malloc(size);
    if (memory == nullptr) return;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
    }
  }
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t stack = {};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    std::free(memory);
  }
};

// The end of an exception that no guard handled: as an unhandled exception on Windows, the
// process ends.
[[noreturn]] void Unhandled(uint32_t code, int signo) {
  std::fprintf(stderr, "unhandled exception 0x%08x\n", code);
  std::fflush(stderr);
  if (signo != 0) {
    signal(signo, SIG_DFL);
    raise(signo);
  }
  std::abort();
}

[[noreturn]] void PassOutward(uint32_t code, int signo) {
  if (GuardFrame* frame = innermost) JumpTo(frame, code, signo);
  Unhandled(code, signo);
}

}  // namespace

bool GuardedCall(GuardBody body, GuardFilter filter, GuardUnwind unwind, void* context,
                 uint32_t* code) {
  InstallHandlers();
  thread_local AltStack altStack;
  (void)altStack;

  GuardFrame frame;
  frame.outer = innermost;
  frame.filter = filter;
  frame.unwind = unwind;
  frame.context = context;
  frame.floatState = fp::SaveFloatState();
  frame.code = 0;
  frame.signal = 0;
  GuardFrame* volatile self = &frame;
  innermost = self;
  if (sigsetjmp(frame.env, 0) == 0) {
    // Called through a volatile pointer so the body is never inlined into this frame.
    GuardBody volatile callee = body;
    callee(context);
    fp::AwaitX87Faults();
    innermost = self->outer;
    return true;
  }
  // Landed: the body is abandoned. Pending flags and the handler's floating-point state
  // are replaced by the state at entry before anything else runs.
  fp::LoadFloatState(self->floatState);
  innermost = self->outer;
  uint32_t exception = self->code;
  if (self->filter(exception, self->context) == FilterResult::kHandle) {
    if (code != nullptr) *code = exception;
    return false;
  }
  if (self->unwind != nullptr) self->unwind(self->context);
  PassOutward(exception, self->signal);
}

void RaiseNonContinuable(uint32_t code) { PassOutward(code, 0); }

}  // namespace platform
