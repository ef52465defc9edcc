// Status values of the grid file store: composing them and storing them as the thread's
// last-error value.
#pragma once

#include <cstdint>

#include "qorlex3.h"

namespace grx {

// The values of qorlex3.h's GRX_FRAMED_VALUE and GRX_DIRECT_VALUE, typed.
constexpr uint32_t FramedValue(uint32_t status) { return GRX_FRAMED_VALUE(status); }
constexpr uint32_t DirectValue(uint32_t status) { return GRX_DIRECT_VALUE(status); }

// Stores the value as the thread's last-error value. A failing operation stores it after
// all it releases through the registry or the C++ runtime: the first use of a function-local
// static or of the thread library in a process may clear the last-error value (on Windows
// the runtime's first static guard does).
void StoreStatusValue(uint32_t value);

// A direct setter's failure: stores DirectValue(status) and returns it.
uint32_t FailDirect(uint32_t status);

}  // namespace grx
