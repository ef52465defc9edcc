// The exact quantisation loops, and the entries that choose between them and the vector
// loops. File order, and only valid values take part in any comparison or arithmetic, so the
// floating-point faults that reach a caller who unmasked exceptions are those of the
// arithmetic as written.
#include "sxAPI/quantise.h"

#include <cstring>

namespace grx::quantise {
namespace {

Range ScanRangeExact(const uint8_t* area, size_t cells) {
  Range range;
  for (size_t i = 0; i < cells; ++i) {
    float v;
    std::memcpy(&v, area + 4 * i, 4);
    if (!IsValue(v)) continue;
    if (v < range.zMin) range.zMin = v;
    if (v > range.zMax) range.zMax = v;
  }
  return range;
}

uint32_t CodeOf(float v, float zMin, float zMax, double scale) {
  if (!IsValue(v) || v < zMin || v > zMax) return 0;
  return CodeFromLevel((static_cast<double>(v) - static_cast<double>(zMin)) * scale + 1.5);
}

void QuantiseExact(uint8_t* area, size_t first, size_t end, uint32_t bytesPerCell, float zMin,
                   float zMax, double scale) {
  for (size_t i = first; i < end; ++i) {
    float v;
    std::memcpy(&v, area + 4 * i, 4);
    uint32_t code = CodeOf(v, zMin, zMax, scale);
    if (bytesPerCell == 4) {
      std::memcpy(area + 4 * i, &code, 4);
    } else {
      // Ascending order packs the codes into the first half without touching a value
      // that is still to be read.
      uint16_t low = static_cast<uint16_t>(code);
      std::memcpy(area + 2 * i, &low, 2);
    }
  }
}

}  // namespace

Range ScanRange(Path path, const uint8_t* area, size_t count) {
  if (path == Path::kVector)
    return vector::ScanRange(reinterpret_cast<const uint32_t*>(area), count);
  return ScanRangeExact(area, count);
}

void Quantise(Path path, uint8_t* area, size_t first, size_t end, uint32_t bytesPerCell, float zMin,
              float zMax, double scale) {
  if (path == Path::kExact)
    QuantiseExact(area, first, end, bytesPerCell, zMin, zMax, scale);
  else if (bytesPerCell == 4)
    vector::Quantise32(reinterpret_cast<uint32_t*>(area) + first, end - first, zMin, zMax, scale);
  else
    vector::Quantise16(area, first, end, zMin, zMax, scale);
}

}  // namespace grx::quantise

extern "C" int32_t QxIsStorableValue(float value) {
  return grx::quantise::IsStorable(value) ? 1 : 0;
}

extern "C" uint32_t QxFindUnstorableValue(const float* values, uint32_t count) {
  if (values == nullptr) return 0;
  // Blocks tested without a branch per value (the loop vectorises), then the first refused
  // value looked for in the block that holds one.
  constexpr uint32_t kBlock = 64;
  uint32_t start = 0;
  for (; count - start >= kBlock; start += kBlock) {
    bool refused = false;
    for (uint32_t i = start; i < start + kBlock; ++i)
      refused |= !grx::quantise::IsStorable(values[i]);
    if (refused) break;
  }
  for (uint32_t i = start; i < count; ++i)
    if (!grx::quantise::IsStorable(values[i])) return i;
  return count;
}
