// Guards: processor faults and raised exceptions delivered to filters by code, nesting,
// floating-point faults with exceptions unmasked.
#include <emmintrin.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "grid_fixture.h"
#include "leak_check.h"
#include "platform/platform.h"

namespace {

using namespace platform;

FilterResult HandleAll(uint32_t) { return FilterResult::kHandle; }

// Runs `body` under a guard that handles everything; the code, or 0 when none occurred.
template <class Body>
uint32_t CodeOf(Body&& body) {
  uint32_t code = 0;
  bool completed = Guarded(
      body, HandleAll, [] {}, &code);
  return completed ? 0 : code;
}

struct FaultingBuffer {
  explicit FaultingBuffer(size_t n) : size(n), bytes(static_cast<char*>(AllocFaultingBuffer(n))) {}
  ~FaultingBuffer() { FreeFaultingBuffer(bytes, size); }
  size_t size;
  char* bytes;
};

TEST(Guards, AccessViolationBeyondAFaultingBuffer) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(size);
    FaultingBuffer buffer(size);
    ASSERT_NE(buffer.bytes, nullptr);
    volatile char* p = buffer.bytes;
    EXPECT_EQ(CodeOf([&] {
                p[0] = 1;
                p[size - 1] = 2;
              }),
              0u);
    EXPECT_EQ(CodeOf([&] { p[size] = 3; }), kExceptionAccessViolation);
    EXPECT_EQ(CodeOf([&] { (void)p[size]; }), kExceptionAccessViolation);
    EXPECT_EQ(p[size - 1], 2);  // the buffer is intact after the fault
  }
}

TEST(Guards, FilterSeesTheCodeAndRaisesReachIt) {
  uint32_t seen = 0;
  uint32_t code = 0;
  bool completed = Guarded([] { RaiseNonContinuable(0xE0001234u); },
                           [&](uint32_t c) {
                             seen = c;
                             return FilterResult::kHandle;
                           },
                           [] {}, &code);
  EXPECT_FALSE(completed);
  EXPECT_EQ(seen, 0xE0001234u);
  EXPECT_EQ(code, 0xE0001234u);

  int ran = 0;
  EXPECT_TRUE(Guarded([&] { ++ran; }, HandleAll, [] {}, &code));
  EXPECT_EQ(ran, 1);
}

// An inner guard that passes the exception on runs its unwind before the outer guard's
// handler takes over; an inner guard that handles it lets the outer body go on.
TEST(Guards, NestedFiltersDecideHandleOrContinueSearch) {
  std::string events;
  uint32_t innerCode = 0;
  uint32_t outerCode = 0;
  FaultingBuffer buffer(16);
  volatile char* p = buffer.bytes;
  bool completed = Guarded(
      [&] {
        Guarded([&] { p[16] = 1; },
                [&](uint32_t c) {
                  events += c == kExceptionAccessViolation ? "f" : "?";
                  return FilterResult::kContinueSearch;
                },
                [&] { events += "u"; }, &innerCode);
        events += "!";  // never reached: the body is abandoned
      },
      [&](uint32_t c) {
        events += c == kExceptionAccessViolation ? "F" : "?";
        return FilterResult::kHandle;
      },
      [&] { events += "U"; }, &outerCode);
  EXPECT_FALSE(completed);
  EXPECT_EQ(outerCode, kExceptionAccessViolation);
  // The order of the outer filter and the inner unwind differs between systems; both run,
  // the inner filter first, and the outer guard's own unwind does not.
  ASSERT_EQ(events.size(), 3u) << events;
  EXPECT_EQ(events[0], 'f');
  EXPECT_NE(events.find('u'), std::string::npos);
  EXPECT_NE(events.find('F'), std::string::npos);

  events.clear();
  completed = Guarded(
      [&] {
        bool innerDone = Guarded([&] { RaiseNonContinuable(0xE0000007u); }, HandleAll,
                                 [&] { events += "u"; }, &innerCode);
        events += innerDone ? "done" : "handled";
      },
      [&](uint32_t) {
        events += "F";
        return FilterResult::kHandle;
      },
      [] {}, &outerCode);
  EXPECT_TRUE(completed);
  EXPECT_EQ(innerCode, 0xE0000007u);
  EXPECT_EQ(events, "handled");
}

// The pattern of a handler that reports and raises the same code again to its caller.
TEST(Guards, ReRaiseFromAHandlerReachesTheOuterGuard) {
  uint32_t outerCode = 0;
  bool completed = Guarded(
      [] {
        uint32_t code = 0;
        if (!Guarded([] { RaiseNonContinuable(kExceptionFloatOverflow); }, HandleAll, [] {},
                     &code)) {
          RaiseNonContinuable(code);
        }
      },
      [](uint32_t c) {
        return c == kExceptionFloatOverflow ? FilterResult::kHandle : FilterResult::kContinueSearch;
      },
      [] {}, &outerCode);
  EXPECT_FALSE(completed);
  EXPECT_EQ(outerCode, kExceptionFloatOverflow);
}

// Where the system lets a mapped file shrink behind the mapping's back, touching the lost
// bytes is the in-page error of a failed device read.
TEST(Guards, InPageErrorWhenAMappedFileLosesItsBytes) {
  fixture::TempDir dir;
  fixture::LeakCheck leaks;
  std::string path = dir.Write("shrinks.bin", fixture::Bytes(16, 1));
  Handle file = OpenFile(path.c_str(), kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                         Disposition::kOpenExisting);
  ASSERT_TRUE(IsOpen(file));
  MappingHandle mapping = CreateMapping(file, 65536);
  ASSERT_NE(mapping, nullptr);
  volatile char* view = static_cast<char*>(MapView(mapping, 65536));
  ASSERT_NE(view, nullptr);
  std::error_code error;
  std::filesystem::resize_file(path, 0, error);
  if (!error) {
    EXPECT_EQ(CodeOf([&] { (void)view[65535]; }), kExceptionInPageError);
  }
  UnmapView(const_cast<char*>(view));
  CloseMapping(mapping);
  CloseFile(file);
  if (error) GTEST_SKIP() << "the system keeps a mapped file at its size";
}

TEST(Guards, WorkOnAnotherThread) {
  uint32_t code = 0;
  std::thread worker([&] {
    FaultingBuffer buffer(8);
    volatile char* p = buffer.bytes;
    code = CodeOf([&] { p[8] = 1; });
  });
  worker.join();
  EXPECT_EQ(code, kExceptionAccessViolation);
}

// A fault outside every guard goes to whoever handled the signal before the layer: under
// AddressSanitizer that is its report.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kUnguardedFaultReport = "AddressSanitizer: SEGV";
#else
constexpr const char* kUnguardedFaultReport = "";
#endif

TEST(GuardsDeathTest, ExceptionNoGuardHandlesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        uint32_t code;
        Guarded([] { RaiseNonContinuable(0xE0000042u); },
                [](uint32_t) { return FilterResult::kContinueSearch; }, [] {}, &code);
      },
      "");
  EXPECT_DEATH(
      {
        FaultingBuffer buffer(8);
        volatile char* p = buffer.bytes;
        p[8] = 1;  // no guard at all
      },
      kUnguardedFaultReport);
}

// ---------------------------------------------------------------------------------------

volatile double vBig = 1e300;
volatile double vTiny = 1e-300;
volatile double vZero = 0.0;
volatile double vOne = 1.0;
volatile double vResult;
volatile double vDenormal = 1e-310;
volatile double vPacked[2];

void StorePacked(__m128d v) { _mm_storeu_pd(const_cast<double*>(vPacked), v); }

class FloatGuards : public ::testing::Test {
 protected:
  void TearDown() override { RestoreFloatExceptions(0); }
};

TEST_F(FloatGuards, UnmaskedFaultsArriveAsTheirCodes) {
  ASSERT_EQ(UnmaskedFloatExceptions(), 0u);
  const struct {
    const char* what;
    void (*compute)();
    uint32_t code;
  } cases[] = {
      {"overflow", [] { vResult = vBig * vBig; }, kExceptionFloatOverflow},
      {"underflow", [] { vResult = vTiny * vTiny; }, kExceptionFloatUnderflow},
      {"zero times infinity", [] { vResult = vZero * (vBig * vBig); }, kExceptionFloatInvalid},
      {"infinity minus infinity", [] { vResult = vBig * vBig - vBig * vBig; },
       kExceptionFloatInvalid},
      {"divide by zero", [] { vResult = vOne / vZero; }, kExceptionFloatDivideByZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The infinity of the invalid case is made with overflow masked.
    uint32_t unmasked = c.code == kExceptionFloatInvalid
                            ? kFloatInvalid
                            : kFloatOverflow | kFloatUnderflow | kFloatDivideByZero;
    uint32_t before = UnmaskFloatExceptions(unmasked);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(UnmaskedFloatExceptions(), unmasked);
    EXPECT_EQ(CodeOf(c.compute), c.code);
    // The mask at guard entry is back, with no fault left pending.
    EXPECT_EQ(UnmaskedFloatExceptions(), unmasked);
    EXPECT_EQ(CodeOf([] { vResult = vOne + vOne; }), 0u);
    RestoreFloatExceptions(before);
    EXPECT_EQ(UnmaskedFloatExceptions(), 0u);
    EXPECT_EQ(CodeOf(c.compute), 0u);  // masked: no exception
  }
}

// One packed SSE instruction that meets two conditions in different elements: both
// backends name the fault by the same one, the first in the processor's own order.
TEST_F(FloatGuards, PackedFaultWithTwoFlagsGivesTheSameCodeOnEverySystem) {
  const struct {
    const char* what;
    uint32_t unmasked;
    void (*compute)();
    uint32_t code;
  } cases[] = {
      {"0/0 and 1/0: invalid and divide by zero", kFloatInvalid | kFloatDivideByZero,
       [] { StorePacked(_mm_div_pd(_mm_set_pd(vZero, vOne), _mm_set_pd(vZero, vZero))); },
       kExceptionFloatInvalid},
      {"1/0 and denormal/1: divide by zero and denormal", kFloatDivideByZero | kFloatDenormal,
       [] { StorePacked(_mm_div_pd(_mm_set_pd(vOne, vDenormal), _mm_set_pd(vZero, vOne))); },
       kExceptionFloatDivideByZero},
      {"0/0 and denormal/1: invalid and denormal", kFloatInvalid | kFloatDenormal,
       [] { StorePacked(_mm_div_pd(_mm_set_pd(vZero, vDenormal), _mm_set_pd(vZero, vOne))); },
       kExceptionFloatInvalid},
      {"big*big and tiny*tiny: overflow and underflow", kFloatOverflow | kFloatUnderflow,
       [] { StorePacked(_mm_mul_pd(_mm_set_pd(vBig, vTiny), _mm_set_pd(vBig, vTiny))); },
       kExceptionFloatOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnmaskFloatExceptions(c.unmasked);
    EXPECT_EQ(CodeOf(c.compute), c.code);
    RestoreFloatExceptions(0);
    EXPECT_EQ(CodeOf(c.compute), 0u);  // masked: quiet results
  }
}

volatile long double vHugeX87 = 0x1p16000L;  // its square is past the extended range
volatile long double vZeroX87 = 0.0L;
volatile long double vOneX87 = 1.0L;
volatile long double vResultX87;
volatile float vFloatResult;

// After an x87 trap the fault stays pending in the unit until it is cleared; the guard
// clears it, so the next x87 instruction computes instead of trapping again.
TEST_F(FloatGuards, X87FaultsArriveAsTheirCodesAndLeaveTheUnitUsable) {
  const struct {
    const char* what;
    void (*compute)();
    uint32_t flag;
    uint32_t code;
  } cases[] = {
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
  for (const auto& c : cases) {
    // With its own exception unmasked and with all six: an overflow raises the inexact
    // flag too and is still reported as itself.
    for (uint32_t unmasked : {c.flag, kFloatAll}) {
      SCOPED_TRACE(testing::Message() << c.what << ", unmasked 0x" << std::hex << unmasked);
      UnmaskFloatExceptions(unmasked);
      EXPECT_EQ(CodeOf(c.compute), c.code);
      EXPECT_EQ(UnmaskedFloatExceptions(), unmasked);  // the entry state is back
      RestoreFloatExceptions(0);
      EXPECT_EQ(CodeOf(c.compute), 0u);  // masked: a quiet result
    }

    // Trapped more often in a row than the register stack has places (a fault may leave
    // operands on it), then plain x87 arithmetic with the exception still unmasked and no
    // guard around it.
    SCOPED_TRACE(c.what);
    UnmaskFloatExceptions(c.flag);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(CodeOf(c.compute), c.code);
    vResultX87 = vOneX87 + vOneX87;
    long double two = vResultX87;
    RestoreFloatExceptions(0);
    EXPECT_EQ(static_cast<double>(two), 2.0);
  }
}

// An SSE fault under an x87 fault's recovery and the other way round: each guard sees only
// its own fault.
TEST_F(FloatGuards, FaultsOfTheTwoUnitsDoNotLeakIntoEachOther) {
  UnmaskFloatExceptions(kFloatOverflow | kFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 / vZeroX87; }), kExceptionFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResult = vBig * vBig; }), kExceptionFloatOverflow);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 / vZeroX87; }), kExceptionFloatDivideByZero);
  EXPECT_EQ(CodeOf([] { vResult = vOne + vOne; }), 0u);
  EXPECT_EQ(CodeOf([] { vResultX87 = vOneX87 + vOneX87; }), 0u);
}

TEST_F(FloatGuards, GuardRestoresTheMaskOfItsEntry) {
  uint32_t code = 0;
  bool completed = Guarded(
      [] {
        UnmaskFloatExceptions(kFloatOverflow);
        vResult = vBig * vBig;
      },
      HandleAll, [] {}, &code);
  EXPECT_FALSE(completed);
  EXPECT_EQ(code, kExceptionFloatOverflow);
  EXPECT_EQ(UnmaskedFloatExceptions(), 0u);
  vResult = vBig * vBig;  // masked again: an infinity, no trap
  EXPECT_TRUE(std::isinf(vResult));
}

TEST_F(FloatGuards, FilterPassesOnCodesItDoesNotHandle) {
  UnmaskFloatExceptions(kFloatDivideByZero);
  uint32_t outer = 0;
  uint32_t inner = 0;
  bool completed = Guarded(
      [&] {
        Guarded([] { vResult = vOne / vZero; },
                [](uint32_t c) {
                  return c == kExceptionFloatOverflow || c == kExceptionFloatInvalid
                             ? FilterResult::kHandle
                             : FilterResult::kContinueSearch;
                },
                [] {}, &inner);
      },
      HandleAll, [] {}, &outer);
  EXPECT_FALSE(completed);
  EXPECT_EQ(outer, kExceptionFloatDivideByZero);
  EXPECT_EQ(inner, 0u);
}

// ---------------------------------------------------------------------------------------

int hookCalls = 0;
std::string hookText;
uint32_t hookStyle = 0;
int RecordingHook(Window, const char* text, const char* caption, uint32_t style) {
  ++hookCalls;
  hookText = std::string(caption == nullptr ? "(default)" : caption) + ": " + text;
  hookStyle = style;
  return 42;
}

TEST(MessageBox, HookAnswersInsteadOfTheSystem) {
  MessageBoxHook previous = SetMessageBoxHook(RecordingHook);
  EXPECT_EQ(ShowMessageBox(nullptr, "exception code c0000091", nullptr, kMbOk | kMbIconError), 42);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(hookText, "(default): exception code c0000091");
  EXPECT_EQ(hookStyle, kMbIconError);
  EXPECT_EQ(SetMessageBoxHook(previous), &RecordingHook);
}

TEST(Text, NextCharStepsBytesAndStopsAtTheEnd) {
  const char text[] = "a\xE9";
  EXPECT_EQ(NextChar(text), text + 1);
  EXPECT_EQ(NextChar(text + 1), text + 2);
  EXPECT_EQ(NextChar(text + 2), text + 2);
}

}  // namespace
