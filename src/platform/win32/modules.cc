// Modules and version resources through the Win32 API.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32/win32.h"

namespace platform {

Module FindLoadedModule(const char* name) {
  if (fault::Fires(Call::kModule)) return nullptr;
  return ::GetModuleHandleA(name);
}

bool ModuleFileName(Module module, char* buffer, uint32_t size) {
  if (fault::Fires(Call::kModule)) return false;
  DWORD length = ::GetModuleFileNameA(static_cast<HMODULE>(module), buffer, size);
  if (length == 0) return false;
  if (length >= size) {
    // Older Windows leaves a cut name unterminated and the error unset.
    buffer[size - 1] = '\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

uint32_t FileVersionInfoSize(const char* path) {
  if (fault::Fires(Call::kVersion)) return 0;
  DWORD unused;
  return ::GetFileVersionInfoSizeA(path, &unused);
}

bool FileVersionInfo(const char* path, uint32_t size, void* block) {
  if (fault::Fires(Call::kVersion)) return false;
  return ::GetFileVersionInfoA(path, 0, size, block) != FALSE;
}

bool QueryProductVersion(const void* block, uint32_t* productVersionMS,
                         uint32_t* productVersionLS) {
  if (fault::Fires(Call::kVersion)) return false;
  void* value = nullptr;
  UINT length = 0;
  // VerQueryValueA sets no error of its own; a block without a valid fixed record is
  // reported as a missing resource.
  if (block == nullptr || !::VerQueryValueA(block, "\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    ::SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  if (fixed.dwSignature != kVersionSignature) {
    ::SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  *productVersionMS = fixed.dwProductVersionMS;
  *productVersionLS = fixed.dwProductVersionLS;
  return true;
}

void* ProcByOrdinal(Module module, uint16_t ordinal) {
  if (fault::Fires(Call::kModule, kErrorProcNotFound)) return nullptr;
  return reinterpret_cast<void*>(
      ::GetProcAddress(static_cast<HMODULE>(module), MAKEINTRESOURCEA(ordinal)));
}

void* ProcByName(Module module, const char* name) {
  if (fault::Fires(Call::kModule, kErrorProcNotFound)) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

Module LoadLibrary(const char* path) {
  if (fault::Fires(Call::kModule)) return nullptr;
  // A library named with its folder finds the libraries it imports in that folder first,
  // as a plug-in beside its companion expects; that search rule needs backslashes.
  if (path != nullptr && std::strpbrk(path, "\\/:") != nullptr) {
    std::string native(path);
    std::replace(native.begin(), native.end(), '/', '\\');
    return ::LoadLibraryExA(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return ::LoadLibraryA(path);
}

bool FreeLibrary(Module module) { return ::FreeLibrary(static_cast<HMODULE>(module)) != FALSE; }

}  // namespace platform
