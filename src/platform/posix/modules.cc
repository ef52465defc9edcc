// Modules on POSIX: shared libraries through the dynamic loader, with the conventions that
// stand in for DllMain, export ordinals and version resources (see platform.h).
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Loads made through LoadLibrary: the entry sees one attach and one detach per module, as
// DllMain does however often the library is loaded.
std::map<void*, int>& LoadCounts() {
  static auto* counts = new std::map<void*, int>;
  return *counts;
}

// A symbol of `module` itself: dlsym also searches the module's dependencies, GetProcAddress
// looks at the module's own exports only.
void* OwnSymbol(Module module, const char* name) {
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) return nullptr;
  struct link_map* own = nullptr;
  struct link_map* found = nullptr;
  Dl_info info;
  if (dlinfo(module, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 ||
      own != found) {
    return nullptr;
  }
  return symbol;
}

LibraryEntry EntryOf(Module module) {
  return reinterpret_cast<LibraryEntry>(OwnSymbol(module, kLibraryEntryName));
}

// The loaded module whose file name, without its folder, is `name` regardless of case (how
// GetModuleHandleA matches a bare name).
std::string LoadedPathByBaseName(const char* name) {
  struct Search {
    const char* name;
    std::string path;
  } search{name, {}};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* path = info->dlpi_name;
        if (path == nullptr || *path == '\0') return 0;
        const char* slash = std::strrchr(path, '/');
        const char* base = slash != nullptr ? slash + 1 : path;
        if (strcasecmp(base, s->name) != 0) return 0;
        s->path = path;
        return 1;
      },
      &search);
  return search.path;
}

// A loadable file: the size of its version record, or 0 with the last-error value set.
const VersionInfo* OpenVersionInfo(const char* path, void** library) {
  *library = nullptr;
  if (path == nullptr || access(path, F_OK) != 0) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  *library = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (*library == nullptr) {
    SetLastError(kErrorResourceTypeNotFound);
    return nullptr;
  }
  auto* info = static_cast<const VersionInfo*>(OwnSymbol(*library, kVersionInfoName));
  if (info == nullptr) {
    dlclose(*library);
    *library = nullptr;
    SetLastError(kErrorResourceTypeNotFound);
  }
  return info;
}

}  // namespace

Module FindLoadedModule(const char* name) {
  if (fault::Fires(Call::kModule)) return nullptr;
  void* module = nullptr;
  if (name == nullptr) {
    module = dlopen(nullptr, RTLD_LAZY);  // the program itself
  } else {
    module = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (module == nullptr && std::strchr(name, '/') == nullptr) {
      std::string path = LoadedPathByBaseName(name);
      if (!path.empty()) module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
  }
  if (module == nullptr) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  dlclose(module);  // a look-up takes no reference, as GetModuleHandleA
  return module;
}

bool ModuleFileName(Module module, char* buffer, uint32_t size) {
  if (fault::Fires(Call::kModule)) return false;
  std::string path;
  struct link_map* map = nullptr;
  if (module != nullptr && dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    char resolved[PATH_MAX];
    path = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
  } else if (module == nullptr || map != nullptr) {
    // The program itself (a null module, or the main program's empty link-map name).
    char resolved[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    if (n <= 0) {
      SetLastError(kErrorModNotFound);
      return false;
    }
    path.assign(resolved, static_cast<size_t>(n));
  } else {
    SetLastError(kErrorModNotFound);
    return false;
  }
  if (size == 0) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (path.size() + 1 > size) {
    // As GetModuleFileNameA: the truncated name, terminated, and a failure.
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

uint32_t FileVersionInfoSize(const char* path) {
  if (fault::Fires(Call::kVersion)) return 0;
  void* library;
  if (OpenVersionInfo(path, &library) == nullptr) return 0;
  dlclose(library);
  return sizeof(VersionInfo);
}

bool FileVersionInfo(const char* path, uint32_t size, void* block) {
  if (fault::Fires(Call::kVersion)) return false;
  void* library;
  const VersionInfo* info = OpenVersionInfo(path, &library);
  if (info == nullptr) return false;
  bool fits = size >= sizeof(VersionInfo);
  if (fits) std::memcpy(block, info, sizeof(VersionInfo));
  dlclose(library);
  if (!fits) SetLastError(kErrorInsufficientBuffer);
  return fits;
}

bool QueryProductVersion(const void* block, uint32_t* productVersionMS,
                         uint32_t* productVersionLS) {
  if (fault::Fires(Call::kVersion)) return false;
  VersionInfo info;
  if (block != nullptr) std::memcpy(&info, block, sizeof info);
  if (block == nullptr || info.signature != kVersionSignature) {
    SetLastError(kErrorResourceTypeNotFound);
    return false;
  }
  *productVersionMS = info.productVersionMS;
  *productVersionLS = info.productVersionLS;
  return true;
}

void* ProcByOrdinal(Module module, uint16_t ordinal) {
  if (fault::Fires(Call::kModule, kErrorProcNotFound)) return nullptr;
  std::string name = "QxOrdinal" + std::to_string(ordinal);
  void* proc = module != nullptr ? OwnSymbol(module, name.c_str()) : nullptr;
  if (proc == nullptr) SetLastError(kErrorProcNotFound);
  return proc;
}

void* ProcByName(Module module, const char* name) {
  if (fault::Fires(Call::kModule, kErrorProcNotFound)) return nullptr;
  void* proc = module != nullptr && name != nullptr ? OwnSymbol(module, name) : nullptr;
  if (proc == nullptr) SetLastError(kErrorProcNotFound);
  return proc;
}

Module LoadLibrary(const char* path) {
  if (fault::Fires(Call::kModule)) return nullptr;
  if (path == nullptr) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  int& loads = LoadCounts()[module];
  if (++loads > 1) return module;
  if (LibraryEntry entry = EntryOf(module);
      entry != nullptr && entry(module, kProcessAttach) == 0) {
    entry(module, kProcessDetach);
    LoadCounts().erase(module);
    dlclose(module);
    SetLastError(kErrorDllInitFailed);
    return nullptr;
  }
  return module;
}

bool FreeLibrary(Module module) {
  auto it = LoadCounts().find(module);
  if (it == LoadCounts().end()) {
    SetLastError(kErrorModNotFound);
    return false;
  }
  if (--it->second == 0) {
    LoadCounts().erase(it);
    if (LibraryEntry entry = EntryOf(module)) entry(module, kProcessDetach);
  }
  dlclose(module);
  return true;
}

}  // namespace platform
