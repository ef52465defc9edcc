// Loading and unloading the library: the companion check at load, closing the grids the
// host left open at unload.
#include "handler/companion.h"
#include "handler/entry_points.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace handler {
namespace {

constexpr uint32_t kModuleFileNameSize = 1024;
constexpr uint32_t kRequiredProductMajor = 2;

// The companion's product major version, read from the version resource of its file.
// False when it has none or it cannot be read.
bool CompanionProductMajor(platform::Module companion, uint32_t* major) {
  char fileName[kModuleFileNameSize] = {};
  if (!platform::ModuleFileName(companion, fileName, sizeof fileName)) return false;
  uint32_t size = platform::FileVersionInfoSize(fileName);
  if (size == 0) return false;
  void* block = platform::AllocZeroed(size);
  if (block == nullptr) return false;
  uint32_t productMS = 0;
  uint32_t productLS = 0;
  bool read = platform::FileVersionInfo(fileName, size, block) &&
              platform::QueryProductVersion(block, &productMS, &productLS);
  platform::FreeMemory(block);
  if (!read) return false;
  *major = productMS >> 16;
  return true;
}

// Accepts the load beside a companion of product version 2 or more; its file version does
// not count.
bool AcceptCompanion() {
  platform::Module companion = platform::FindLoadedModule(kCompanionModuleName);
  // Without the module there is no version to check, and a null module would name the
  // host's own file.
  if (companion == nullptr) return false;
  uint32_t major = 0;
  if (!CompanionProductMajor(companion, &major)) return false;
  if (major < kRequiredProductMajor) return false;
  return BindCompanion(companion);
}

}  // namespace

int32_t LibraryEntry(uint32_t reason) {
  switch (reason) {
    case platform::kProcessAttach: return AcceptCompanion() ? 1 : 0;
    case platform::kProcessDetach: GrxCloseAllGrids(); return 1;
    default: return 1;
  }
}

}  // namespace handler
