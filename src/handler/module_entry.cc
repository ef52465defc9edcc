// The load and unload entry as the platform's loader calls it. Only the library itself
// carries it; tests call handler::LibraryEntry directly.
#include "handler/entry_points.h"
#include "platform/platform.h"

#if defined(_WIN32)

// DllMain(instance, reason, reserved): reasons 1 attach and 0 detach of the process, 2 and 3
// of a thread.
extern "C" int __attribute__((stdcall)) DllMain(void*, uint32_t reason, void*) {
  return handler::LibraryEntry(reason);
}

#else

#include <type_traits>

extern "C" QX_ENTRY_EXPORT int QxLibraryEntry(platform::Module, uint32_t reason) {
  return handler::LibraryEntry(reason);
}
static_assert(std::is_same_v<decltype(&QxLibraryEntry), platform::LibraryEntry>);

#endif
