// Guards on Windows: SSE faults arrive as their specific codes (they come as "multiple
// faults" or "multiple traps", which the layer sorts out by the flags the faulting
// instruction raised: real faults under Wine, and every report Windows can make fed to the
// guard's handler directly), and an exception no guard takes ends the process the way
// Windows ends it.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

using namespace platform;

volatile double vBig = 1e300;
volatile double vTiny = 1e-300;
volatile double vDenormal = 1e-310;
volatile double vInfinity = std::numeric_limits<double>::infinity();
volatile double vZero = 0.0;
volatile double vOne = 1.0;
volatile double vThree = 3.0;
volatile double vResult;

FilterResult HandleAll(uint32_t) { return FilterResult::kHandle; }

// The code a guard that takes everything sees, or 0 when the body completes.
uint32_t CodeOf(void (*body)()) {
  uint32_t code = 0;
  bool completed = Guarded(
      body, HandleAll, [] {}, &code);
  return completed ? 0 : code;
}

struct FloatCase {
  const char* what;
  void (*compute)();
  uint32_t flag;  // the exception the operation raises
  uint32_t code;
};

class Win32FloatGuards : public ::testing::Test {
 protected:
  void TearDown() override { RestoreFloatExceptions(0); }

  // The case traps with its own exception unmasked and also with all six unmasked: an
  // overflow or underflow raises the inexact flag too and must still be reported as itself.
  static void ExpectCode(const FloatCase& c) {
    for (uint32_t unmasked : {c.flag, kFloatAll}) {
      SCOPED_TRACE(testing::Message() << c.what << ", unmasked 0x" << std::hex << unmasked);
      UnmaskFloatExceptions(unmasked);
      ASSERT_EQ(UnmaskedFloatExceptions(), unmasked);
      EXPECT_EQ(CodeOf(c.compute), c.code);
      EXPECT_EQ(UnmaskedFloatExceptions(), unmasked);  // the entry state is back
      RestoreFloatExceptions(0);
      EXPECT_EQ(CodeOf(c.compute), 0u);  // masked: a quiet result
    }
  }
};

TEST_F(Win32FloatGuards, SseFaultsArriveAsTheirSpecificCodes) {
  const FloatCase cases[] = {
      {"overflow", [] { vResult = vBig * vBig; }, kFloatOverflow, kExceptionFloatOverflow},
      {"underflow", [] { vResult = vTiny * vTiny; }, kFloatUnderflow, kExceptionFloatUnderflow},
      {"divide by zero", [] { vResult = vOne / vZero; }, kFloatDivideByZero,
       kExceptionFloatDivideByZero},
      {"infinity minus infinity", [] { vResult = vInfinity - vInfinity; }, kFloatInvalid,
       kExceptionFloatInvalid},
      {"zero times infinity", [] { vResult = vZero * vInfinity; }, kFloatInvalid,
       kExceptionFloatInvalid},
      {"denormal operand", [] { vResult = vDenormal * vOne; }, kFloatDenormal,
       kExceptionFloatDenormal},
      {"inexact quotient", [] { vResult = vOne / vThree; }, kFloatInexact, kExceptionFloatInexact},
  };
  for (const FloatCase& c : cases) ExpectCode(c);
}

// ---------------------------------------------------------------------------------------
// The guard's handler fed synthetic reports, as the system's dispatcher calls it: the code
// its filter receives for each exception code and MXCSR image of the context.

constexpr uint32_t kMultipleFaults = 0xC00002B4u;  // SSE invalid, divide by zero, denormal
constexpr uint32_t kMultipleTraps = 0xC00002B5u;   // SSE overflow, underflow, inexact; Wine: all
constexpr DWORD kWithMxcsr = CONTEXT_FULL | CONTEXT_EXTENDED_REGISTERS;

// MXCSR with `unmasked` exceptions unmasked and the `raised` flags set.
constexpr uint32_t Mxcsr(uint32_t unmasked, uint32_t raised) {
  return ((~unmasked & kFloatAll) << 7) | raised;
}

struct Report {
  const char* what;
  uint32_t code;
  DWORD contextFlags;
  uint32_t mxcsr;
  uint32_t filtered;  // what the filter sees
};

constexpr uint32_t kIE = kFloatInvalid, kZE = kFloatDivideByZero, kDE = kFloatDenormal;
constexpr uint32_t kOE = kFloatOverflow, kUE = kFloatUnderflow, kPE = kFloatInexact;

const Report kReports[] = {
    // Each flag alone, under the code Windows reports it with.
    {"invalid", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kIE), kExceptionFloatInvalid},
    {"divide by zero", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kZE),
     kExceptionFloatDivideByZero},
    {"denormal", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kDE), kExceptionFloatDenormal},
    {"overflow", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kOE), kExceptionFloatOverflow},
    {"underflow", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kUE), kExceptionFloatUnderflow},
    {"inexact", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kPE), kExceptionFloatInexact},
    // The fault kind as Wine reports it.
    {"Wine: invalid", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kIE), kExceptionFloatInvalid},
    {"Wine: divide by zero", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kZE),
     kExceptionFloatDivideByZero},
    {"Wine: denormal", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kDE), kExceptionFloatDenormal},
    // Flags together: the processor's order names the fault.
    {"invalid and divide by zero", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kIE | kZE),
     kExceptionFloatInvalid},
    {"divide by zero and denormal", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kZE | kDE),
     kExceptionFloatDivideByZero},
    {"invalid and denormal", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, kIE | kDE),
     kExceptionFloatInvalid},
    {"overflow with inexact", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kOE | kPE),
     kExceptionFloatOverflow},
    {"underflow with inexact", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kUE | kPE),
     kExceptionFloatUnderflow},
    {"overflow, underflow, inexact", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kOE | kUE | kPE),
     kExceptionFloatOverflow},
    {"all six", kMultipleTraps, kWithMxcsr, Mxcsr(kFloatAll, kFloatAll), kExceptionFloatInvalid},
    // Masked flags are left over from quiet results and name nothing.
    {"masked invalid beside divide by zero", kMultipleFaults, kWithMxcsr, Mxcsr(kZE, kIE | kZE),
     kExceptionFloatDivideByZero},
    {"masked invalid, denormal, inexact beside underflow", kMultipleTraps, kWithMxcsr,
     Mxcsr(kUE, kIE | kDE | kUE | kPE), kExceptionFloatUnderflow},
    {"only masked flags", kMultipleTraps, kWithMxcsr, Mxcsr(0, kIE | kOE), kMultipleTraps},
    {"no flag", kMultipleFaults, kWithMxcsr, Mxcsr(kFloatAll, 0), kMultipleFaults},
    // No MXCSR image: the code stays as reported, whatever the bytes hold.
    {"faults, no extended registers", kMultipleFaults, CONTEXT_FULL, Mxcsr(kFloatAll, kZE),
     kMultipleFaults},
    {"traps, no extended registers", kMultipleTraps, CONTEXT_FULL, Mxcsr(kFloatAll, kOE),
     kMultipleTraps},
    // Other codes pass as they are, whatever MXCSR holds.
    {"x87 divide by zero", kExceptionFloatDivideByZero, kWithMxcsr, Mxcsr(kFloatAll, kIE),
     kExceptionFloatDivideByZero},
    {"access violation", kExceptionAccessViolation, kWithMxcsr, Mxcsr(kFloatAll, kZE),
     kExceptionAccessViolation},
};

// The code the innermost guard's filter receives when its handler is called for `report`.
// The filter declines, so the handler returns and the body goes on.
uint32_t FilteredCode(const Report& report) {
  static EXCEPTION_RECORD record;
  static CONTEXT context;
  record = EXCEPTION_RECORD{};
  record.ExceptionCode = report.code;
  context = CONTEXT{};
  context.ContextFlags = report.contextFlags;
  std::memcpy(context.ExtendedRegisters + 24, &report.mxcsr, sizeof report.mxcsr);
  static uint32_t seen;
  seen = 0;
  uint32_t code = 0;
  bool completed = Guarded(
      [] {
        EXCEPTION_REGISTRATION_RECORD* guard;
        __asm__ volatile("movl %%fs:0, %0" : "=r"(guard));
        EXCEPTION_DISPOSITION disposition = guard->Handler(&record, guard, &context, nullptr);
        if (disposition != ExceptionContinueSearch) seen = 0xDEADu;
      },
      [](uint32_t c) {
        seen = c;
        return FilterResult::kContinueSearch;
      },
      [] {}, &code);
  return completed ? seen : 0xBADu;
}

TEST(Win32GuardFilter, ReportedCodesAndContexts) {
  for (const Report& r : kReports) {
    EXPECT_EQ(FilteredCode(r), r.filtered)
        << r.what << ": code 0x" << std::hex << r.code << ", MXCSR 0x" << r.mxcsr;
  }
}

// With no guard taking it, the system's unhandled-exception path ends the process with the
// exception code as its exit status (Wine passes on its low 8 bits to the host system; the
// test program sees the status as Windows reports it).
TEST(Win32GuardsDeathTest, UntakenExceptionEndsTheProcessWithItsCode) {
  EXPECT_EXIT(
      {
        uint32_t code;
        Guarded([] { RaiseNonContinuable(0xE0000042u); },
                [](uint32_t) { return FilterResult::kContinueSearch; }, [] {}, &code);
      },
      [](int status) { return static_cast<uint32_t>(status) == 0xE0000042u; }, "");
}

}  // namespace
