// Status values of the grid file store: composing them and storing them as the thread's
// last-error value.
#pragma once

#include <cstdint>

#include "qorlex3.h"

namespace grx {

// Framed operations (open, close, read cells, description, finish) or their status into
// 0x28000000, so a direct setter's value passed up (0x20000102) composes to the same value
// as the bare status (258).
constexpr uint32_t FramedValue(uint32_t status) { return GRX_STATUS_FRAMED | status; }

// Direct setters (header save, header write, raster table) store and return this.
constexpr uint32_t DirectValue(uint32_t status) { return GRX_STATUS_DIRECT + status; }

// Stores the value as the thread's last-error value. A failing operation stores it after
// all it releases through the registry or the C++ runtime: the first use of a function-local
// static or of the thread library in a process may clear the last-error value (on Windows
// the runtime's first static guard does).
void StoreStatusValue(uint32_t value);

// A direct setter's failure: stores DirectValue(status) and returns it.
uint32_t FailDirect(uint32_t status);

}  // namespace grx
