// Status values as the library composes them, for the tests' expectations.
#pragma once

#include <cstdint>

#include "qorlex3.h"

namespace fixture {

// What a framed operation (open, close, read cells, description, finish) leaves.
constexpr uint32_t Framed(uint32_t status) { return GRX_FRAMED_VALUE(status); }
// What a direct setter (header save and write, raster table) returns and leaves.
constexpr uint32_t Direct(uint32_t status) { return GRX_DIRECT_VALUE(status); }

}  // namespace fixture
