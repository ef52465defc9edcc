// Floating-point control and structured-exception guards on POSIX.
#include "platform/platform.h"
#include "platform/posix/float_state.h"

namespace platform {

uint32_t UnmaskFloatExceptions(uint32_t exceptions) {
  posix::FloatState s = posix::SaveFloatState();
  uint32_t before = posix::UnmaskedIn(s);
  posix::LoadFloatState(posix::WithUnmasked(s, before | exceptions));
  return before;
}

void RestoreFloatExceptions(uint32_t previouslyUnmasked) {
  posix::LoadFloatState(posix::WithUnmasked(posix::SaveFloatState(), previouslyUnmasked));
}

uint32_t UnmaskedFloatExceptions() { return posix::UnmaskedIn(posix::SaveFloatState()); }

}  // namespace platform
