// Little-endian loads and stores at byte offsets of file images and packed records.
#pragma once

#include <bit>
#include <cstdint>

namespace grid_format {

// The bytes are joined as int and then narrowed: 34 12 in memory gives 0x1234.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
  // reach the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t LoadU64(const uint8_t* p) {
  return uint64_t{LoadU32(p)} | (uint64_t{LoadU32(p + 4)} << 32);
}

// Reinterprets the 32 bits with no numeric conversion: bytes 00 00 80 3F load as 1.0f.
inline float LoadF32(const uint8_t* p) { return std::bit_cast<float>(LoadU32(p)); }
inline double LoadF64(const uint8_t* p) { return std::bit_cast<double>(LoadU64(p)); }

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void StoreU64(uint8_t* p, uint64_t v) {
  // The low half goes first, to match LoadU64, which takes the high half from p + 4.
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void StoreF32(uint8_t* p, float v) { StoreU32(p, std::bit_cast<uint32_t>(v)); }
inline void StoreF64(uint8_t* p, double v) { StoreU64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace grid_format
