// Floating-point masks: the same processor state under both backends.
#include "platform/float_state.h"

#include "platform/platform.h"

namespace platform {

// Adds to the set already unmasked and masks nothing: with 0x01 unmasked before and 0x04 asked
// for, 0x05 ends up unmasked and 0x01 is returned.
uint32_t UnmaskFloatExceptions(uint32_t exceptions) {
  fp::FloatState s = fp::SaveFloatState();
  uint32_t before = fp::UnmaskedIn(s);
  fp::LoadFloatState(fp::WithUnmasked(s, before | (exceptions & kFloatAll)));
  return before;
}

// Replaces the whole set, so exceptions unmasked since are masked again.
void RestoreFloatExceptions(uint32_t previouslyUnmasked) {
  fp::LoadFloatState(fp::WithUnmasked(fp::SaveFloatState(), previouslyUnmasked & kFloatAll));
}

uint32_t UnmaskedFloatExceptions() { return fp::UnmaskedIn(fp::SaveFloatState()); }

}  // namespace platform
