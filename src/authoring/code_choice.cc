// Choosing a created grid's codes from its values: whole numbers get a range whose code step
// is exactly a power of two, so that each comes back as written.
#include <cmath>
#include <cstdint>

#include "grid_format/header.h"
#include "sxAPI/decode.h"
#include "sxAPI/quantise.h"
#include "sxAPI/status.h"

namespace {

namespace gf = grid_format;

constexpr double kLevels2 = 65534.0;
constexpr double kLevels4 = 4294967294.0;
// The finest 2-byte step tried for whole numbers, 2^-16: a range just below 1.
constexpr int kFinestWholeStep2 = 16;

// A single is a whole number when it has no bits below its units: every one from 2^31 up is.
inline bool IsWhole(float v) {
  return !(std::fabs(v) < 2147483648.0f) || static_cast<float>(static_cast<int32_t>(v)) == v;
}

// Whether quantising over zMin .. zMax with `levels` levels and decoding with `width`-byte
// codes are both exact scalings by `step` and 1 / `step`: then a value zMin + n * step gets the
// code n + 1 and decodes to zMin + n * step again, with no rounding anywhere.
bool StepIsExact(float zMin, float zMax, double levels, uint32_t width, double step) {
  return grx::decode::StepOf(zMin, zMax, width) == step &&
         grx::quantise::ScaleOf(levels, zMin, zMax) == 1.0 / step;
}

// The largest single at or below `v`.
float SingleAtOrBelow(double v) {
  float f = static_cast<float>(v);
  return static_cast<double>(f) > v ? std::nextafter(f, -INFINITY) : f;
}

bool ChooseWholeRange(float minimum, float maximum, QxCodeChoice& choice) {
  const double span = static_cast<double>(maximum) - minimum;
  // 2-byte codes: 65534 levels of 2^-p from the smallest value, over the narrowest such range
  // that holds the values, so that the range (and the default colour ramp drawn over it) stays
  // within twice the values' span; values n apart get codes 2^p n apart.
  for (int p = kFinestWholeStep2; p >= 0 && span <= kLevels2; --p) {
    const double range = std::ldexp(kLevels2, -p);
    if (range < span) continue;
    const double top = static_cast<double>(minimum) + range;
    if (static_cast<double>(static_cast<float>(top)) == top &&
        StepIsExact(minimum, static_cast<float>(top), kLevels2, 2, std::ldexp(1.0, -p))) {
      choice = {2, QX_CODES_WHOLE_EXACT, 1, minimum, static_cast<float>(top)};
      return true;
    }
  }
  // 4-byte codes: a range of 2^p, the smallest that holds the values, decoded in steps of
  // 2^(p-32); values n steps apart get codes 2^(32-p) n apart.
  for (int p = 0; p <= 32; ++p) {
    const double range = std::ldexp(1.0, p);
    const float top = SingleAtOrBelow(static_cast<double>(minimum) + range);
    const double bottom = static_cast<double>(top) - range;
    if (static_cast<double>(static_cast<float>(bottom)) != bottom || bottom > minimum) continue;
    // The top code is 4294967295: n steps of 1 need n 2^(32-p) + 1 to stay below it.
    const double steps = static_cast<double>(maximum) - bottom;
    if (steps * std::ldexp(1.0, 32 - p) > kLevels4) continue;
    if (!StepIsExact(static_cast<float>(bottom), top, kLevels4, 4, std::ldexp(1.0, p - 32)))
      continue;
    choice = {4, QX_CODES_WHOLE_EXACT, 1, static_cast<float>(bottom), top};
    return true;
  }
  // One value too large for a range of steps: every cell gets code 1, the value itself.
  if (minimum == maximum) {
    choice = {2, QX_CODES_WHOLE_EXACT, 0, 0.0f, 0.0f};
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

void QxSummariseValues(QxValueSummary* summary, const float* values, uint64_t count) {
  if (summary == nullptr || values == nullptr) return;
  QxValueSummary s = *summary;
  for (uint64_t i = 0; i < count; ++i) {
    const float v = values[i];
    if (!grx::quantise::IsValue(v)) continue;
    if (s.count == 0) {
      s.minimum = v;
      s.maximum = v;
    }
    ++s.count;
    s.minimum = v < s.minimum ? v : s.minimum;
    s.maximum = v > s.maximum ? v : s.maximum;
    if (s.fractional == 0 && !IsWhole(v)) s.fractional = 1;
  }
  *summary = s;
}

void QxChooseCodes(const QxValueSummary* summary, QxCodeChoice* choice) {
  if (choice == nullptr) return;
  *choice = {2, QX_CODES_NO_VALUES, 0, 0.0f, 0.0f};
  if (summary == nullptr || summary->count == 0) return;
  if (summary->fractional != 0) {
    choice->reason = QX_CODES_FRACTIONS;
    return;
  }
  if (ChooseWholeRange(summary->minimum, summary->maximum, *choice)) return;
  *choice = {4, QX_CODES_WHOLE_WIDE, 0, 0.0f, 0.0f};
}

int32_t QxApplyCodeChoice(OpenGrid* grid, const QxCodeChoice* choice) {
  if (GrxFindGrid(grid) == nullptr || grid->kind != GRX_KIND_CONTINUOUS ||
      (grid->state & GRX_STATE_UNQUANTISED) == 0 ||
      (grid->continuous->flags & GRX_INFO_FLAG_QUANTISED) != 0) {
    grx::FailDirect(GRX_ERR_BAD_HANDLE);
    return 0;
  }
  if (choice == nullptr || (choice->codeWidth != 2 && choice->codeWidth != 4) ||
      (choice->rangeGiven != 0 && !(std::isfinite(choice->zMin) && std::isfinite(choice->zMax) &&
                                    choice->zMin < choice->zMax))) {
    grx::FailDirect(GRX_ERR_CANNOT_SAVE);
    return 0;
  }
  grid->bytesPerCell = static_cast<uint8_t>(choice->codeWidth);
  grid->dataType = gf::ContinuousDataType(choice->codeWidth);
  grid->createOptions = (grid->createOptions & ~gf::kOptionWideLevels) |
                        (choice->codeWidth == 4 ? gf::kOptionWideLevelsSet : 0);
  ContinuousInfo* info = grid->continuous;
  if (choice->rangeGiven != 0) {
    info->zMin = choice->zMin;
    info->zMax = choice->zMax;
    info->flags |= gf::kInfoFlagRangeGiven;
  } else {
    info->flags &= ~gf::kInfoFlagRangeGiven;
  }
  return 1;
}

}  // extern "C"
