// Failing each platform call of one kind that an operation makes, in turn.
//
//   uint32_t failed = fixture::ForEachFailingCall(
//       platform::Call::kWrite,
//       [&] { return GrxSaveHeader(grid); },
//       [&](uint32_t result, bool faulted) {
//         if (faulted) EXPECT_EQ(result, fixture::Direct(GRX_ERR_WRITE));
//       });
//
// Run N makes call N of the kind fail (that call alone), `act` runs the operation and
// returns what the checks need, and `check(result, faulted)` checks the state the operation
// promises. The runs end with the first in which the armed call is never reached (faulted is
// false: the operation ran clean, and is checked like the others), so every call of the kind
// has failed once. `prepare`, when given, runs before the fault is armed: fixtures whose
// making takes platform calls of their own. Each run is traced with the call's name and
// number. With `persistent`, every call of the kind from call N on fails (a disk that stays
// full). `check` may ask platform::FirstInjectedFaultKind() which call failed first. Returns
// the number of runs in which the fault fired.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace fixture {

template <class Act, class Check>
uint32_t ForEachFailingCall(platform::Call kind, Act&& act, Check&& check,
                            const std::function<void()>& prepare = {}, uint32_t limit = 100,
                            bool persistent = false) {
  for (uint32_t nth = 1;; ++nth) {
    SCOPED_TRACE(testing::Message() << "failing " << platform::CallName(kind) << " call " << nth);
    if (prepare) prepare();
    platform::InjectFault(kind, nth, persistent);
    auto result = act();
    const bool faulted = platform::InjectedFaultCount() > 0;
    platform::ClearFault();
    check(result, faulted);
    if (!faulted) return nth - 1;
    if (nth >= limit) {
      ADD_FAILURE() << "the operation still reaches the failing call after " << limit << " runs";
      return nth;
    }
  }
}

}  // namespace fixture
