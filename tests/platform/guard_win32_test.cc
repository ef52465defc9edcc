// Guards on Windows: floating-point faults of both units arrive as their specific codes
// (SSE faults come as one "multiple traps" code that the layer sorts out by the flags the
// faulting instruction raised), the x87 unit is usable again after a trap, and an
// exception no guard takes ends the process the way Windows ends it.
#include <cstdint>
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

volatile long double vHugeX87 = 0x1p16000L;  // its square is past the extended range
volatile long double vZeroX87 = 0.0L;
volatile long double vOneX87 = 1.0L;
volatile long double vResultX87;
volatile float vFloatResult;

FilterResult HandleAll(uint32_t) { return FilterResult::kHandle; }

// The code a guard that takes everything sees, or 0 when the body completes.
uint32_t CodeOf(void (*body)()) {
  uint32_t code = 0;
  bool completed = Guarded(body, HandleAll, [] {}, &code);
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
      {"inexact quotient", [] { vResult = vOne / vThree; }, kFloatInexact,
       kExceptionFloatInexact},
  };
  for (const FloatCase& c : cases) ExpectCode(c);
}

// After an x87 trap the fault stays pending in the unit until it is cleared; the guard
// clears it, so the next x87 instruction computes instead of trapping again.
TEST_F(Win32FloatGuards, X87FaultsArriveAsTheirCodesAndLeaveTheUnitUsable) {
  const FloatCase cases[] = {
      {"overflow", [] { vResultX87 = vHugeX87 * vHugeX87; }, kFloatOverflow,
       kExceptionFloatOverflow},
      {"divide by zero", [] { vResultX87 = vOneX87 / vZeroX87; }, kFloatDivideByZero,
       kExceptionFloatDivideByZero},
      {"zero divided by zero", [] { vResultX87 = vZeroX87 / vZeroX87; }, kFloatInvalid,
       kExceptionFloatInvalid},
      // The body's last x87 instruction faults: the unit reports it only at the next one,
      // which must not lie beyond the guard.
      {"overflow of the final store", [] { vFloatResult = static_cast<float>(vHugeX87); },
       kFloatOverflow, kExceptionFloatOverflow},
  };
  for (const FloatCase& c : cases) {
    ExpectCode(c);

    // Trapped twice in a row under the same guard state, then plain x87 arithmetic with
    // the exception still unmasked and no guard around it.
    SCOPED_TRACE(c.what);
    UnmaskFloatExceptions(c.flag);
    EXPECT_EQ(CodeOf(c.compute), c.code);
    EXPECT_EQ(CodeOf(c.compute), c.code);
    vResultX87 = vOneX87 + vOneX87;
    long double two = vResultX87;
    RestoreFloatExceptions(0);
    EXPECT_EQ(static_cast<double>(two), 2.0);
  }
}

// An SSE fault under an x87 fault's recovery and the other way round: each guard sees only
// its own fault.
TEST_F(Win32FloatGuards, FaultsOfTheTwoUnitsDoNotLeakIntoEachOther) {
  UnmaskFloatExceptions(kFloatOverflow | kFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 / vZeroX87; }), kExceptionFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResult = vBig * vBig; }), kExceptionFloatOverflow);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 / vZeroX87; }), kExceptionFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResult = vOne + vOne; }), 0u);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 + vOneX87; }), 0u);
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
