// A library built for the module tests: a load entry (which refuses the load when built
// with QX_TESTLIB_REFUSE=1), an operation exported by name and by ordinal 7, and a version
// record with product version 2.3.4.5. Each entry call is reported to the test program
// through its exported QxTestRecordEntry.
#include <cstdint>

#include "platform/platform.h"

namespace {

void Record(uint32_t reason) {
  using Recorder = void (*)(const char* tag, uint32_t reason);
  platform::Module program = platform::FindLoadedModule(nullptr);
  auto record = reinterpret_cast<Recorder>(platform::ProcByName(program, "QxTestRecordEntry"));
  if (record != nullptr) record(QX_TESTLIB_TAG, reason);
}

int Entry(uint32_t reason) {
  if (reason != platform::kProcessAttach && reason != platform::kProcessDetach) return 1;
  Record(reason);
  return QX_TESTLIB_REFUSE && reason == platform::kProcessAttach ? 0 : 1;
}

}  // namespace

#if defined(_WIN32)
// Exported through test_library.def (by name and at ordinal 7); the version resource comes
// from test_library.rc.
extern "C" int QxTestAdd(int a, int b) { return a + b; }
extern "C" int __stdcall DllMain(void*, unsigned long reason, void*) {
  return Entry(static_cast<uint32_t>(reason));
}
#else
#define QX_TEST_EXPORT extern "C" __attribute__((visibility("default")))
QX_TEST_EXPORT int QxTestAdd(int a, int b) { return a + b; }
QX_TEST_EXPORT int QxOrdinal7(int a, int b) __attribute__((alias("QxTestAdd")));
QX_TEST_EXPORT int QxLibraryEntry(platform::Module, uint32_t reason) { return Entry(reason); }
QX_TEST_EXPORT const platform::VersionInfo QxVersionInfo = {
    platform::kVersionSignature, 0x00020003u, 0x00040005u, 0x00010000u, 0u};
#endif
