// Shared by the fuzz targets: a private temporary folder, whole-file reads and writes, and
// checks that end the process (libFuzzer and the replayer both treat an abort as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace fuzz {

// Prints what failed and aborts. Used instead of assert so the checks stay in release builds.
[[noreturn]] void CheckFailed(const char* file, int line, const char* what);

#define QX_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::fuzz::CheckFailed(__FILE__, __LINE__, #condition))

// A path in the system's temporary folder whose file name is `name` behind a prefix of this
// process's own. Callers remove their files after each input.
std::string TempPath(const std::string& name);

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);
std::string ReadWholeFile(const std::string& path);
bool FileExists(const std::string& path);
void RemoveFile(const std::string& path);

// Handles and allocations of the platform layer at one moment; an input must leave both as
// it found them.
struct Resources {
  int handles = platform::OpenHandleCount();
  int allocations = platform::LiveAllocationCount();
};
void CheckReleased(const Resources& before, const char* after);

}  // namespace fuzz
