// Little-endian loads and stores at byte offsets of file images and packed records.
#pragma once

#include <bit>
#include <cstdint>

namespace grx {

inline uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t LoadU64(const uint8_t* p) {
  return uint64_t{LoadU32(p)} | (uint64_t{LoadU32(p + 4)} << 32);
}

inline float LoadF32(const uint8_t* p) { return std::bit_cast<float>(LoadU32(p)); }
inline double LoadF64(const uint8_t* p) { return std::bit_cast<double>(LoadU64(p)); }

}  // namespace grx
