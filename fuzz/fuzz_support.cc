#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace fuzz {
namespace {

// Parallel fuzzing jobs share the temporary folder, so each process names its files with a
// random prefix of its own. libFuzzer ends its processes without running destructors, so the
// targets remove their files after every input rather than at exit.
const std::string& ProcessPrefix() {
  static const std::string prefix = [] {
    std::random_device seed;
    return "qx-fuzz-" + std::to_string(seed()) + "-" + std::to_string(seed()) + "-";
  }();
  return prefix;
}

}  // namespace

void CheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (ProcessPrefix() + name)).string();
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  QX_FUZZ_CHECK(out.good());
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  QX_FUZZ_CHECK(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void CheckReleased(const Resources& before, const char* after) {
  const Resources now;
  if (now.handles != before.handles || now.allocations != before.allocations) {
    std::fprintf(stderr, "after %s: %d open handles (before %d), %d live allocations (before %d)\n",
                 after, now.handles, before.handles, now.allocations, before.allocations);
    CheckFailed(__FILE__, __LINE__, "resources released");
  }
}

}  // namespace fuzz
