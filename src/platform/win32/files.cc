// Files and file mappings through the Win32 API.
#include <cstdint>

#include "platform/win32/win32.h"

namespace platform {
namespace {

// An injected failure of a release still releases (so leak checks hold on error paths); the
// release call must not overwrite the injected error.
bool ReleaseResult(bool released, bool injected, DWORD injectedError) {
  if (released) fault::HandleClosed();
  if (injected) ::SetLastError(injectedError);
  return released && !injected;
}

}  // namespace

Handle OpenFile(const char* path, uint32_t access, uint32_t share, Disposition disposition) {
  if (fault::Fires(Call::kOpen)) return kInvalidHandle;
  DWORD creation = disposition == Disposition::kCreateAlways ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE file =
      ::CreateFileA(path, access, share, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
  fault::HandleOpened();
  return static_cast<Handle>(file);
}

Handle OpenRegularFile(const char* path, uint32_t share, bool) {
  Handle file = OpenFile(path, kAccessRead, share, Disposition::kOpenExisting);
  if (file == kInvalidHandle) return kInvalidHandle;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    fault::HandleClosed();
    ::SetLastError(kErrorBadFileType);
    return kInvalidHandle;
  }
  return file;
}

bool KeepsFilesOpen() { return false; }

Handle ReopenKeptFile(Handle) {
  ::SetLastError(ERROR_NOT_SUPPORTED);  // nothing is kept here
  return kInvalidHandle;
}

bool StampFile(Handle file, FileStamp* stamp) {
  if (fault::Fires(Call::kSize)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return false;
  stamp->volume = info.dwVolumeSerialNumber;
  stamp->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->written = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  return true;
}

bool ReadFile(Handle file, void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  DWORD done = 0;  // ReadFile needs the count without an OVERLAPPED
  BOOL ok = ::ReadFile(file, buffer, size, &done, nullptr);
  if (transferred != nullptr) *transferred = done;
  return ok != FALSE;
}

bool ReadFileAt(Handle file, void* buffer, uint32_t size, uint64_t offset, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  BOOL ok = ::ReadFile(file, buffer, size, &done, &at);
  if (transferred != nullptr) *transferred = done;
  // A read at an offset reports the end of the file as a failure; without one it is a
  // success that delivers fewer bytes. Keep the second meaning.
  if (!ok && ::GetLastError() == ERROR_HANDLE_EOF) return true;
  return ok != FALSE;
}

bool ReadFileAtScattered(Handle file, const BufferPiece* pieces, uint32_t count, uint64_t offset,
                         uint64_t* transferred) {
  *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  // ReadFileScatter wants unbuffered handles and whole pages: one positional read per piece.
  for (uint32_t i = 0; i < count; ++i) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset + *transferred);
    at.OffsetHigh = static_cast<DWORD>((offset + *transferred) >> 32);
    DWORD done = 0;
    BOOL ok = ::ReadFile(file, pieces[i].data, pieces[i].size, &done, &at);
    *transferred += done;
    if (!ok && ::GetLastError() == ERROR_HANDLE_EOF) return true;
    if (!ok) return false;
    if (done < pieces[i].size) return true;  // the end of the file
  }
  return true;
}

bool WriteFile(Handle file, const void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kWrite)) return false;
  DWORD done = 0;
  BOOL ok = ::WriteFile(file, buffer, size, &done, nullptr);
  if (transferred != nullptr) *transferred = done;
  return ok != FALSE;
}

bool SeekFile(Handle file, uint64_t offset) {
  if (fault::Fires(Call::kSeek)) return false;
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);  // above 2^63: a negative seek, refused
  return ::SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}

bool GetFileSize(Handle file, uint64_t* size) {
  if (fault::Fires(Call::kSize)) return false;
  LARGE_INTEGER bytes;
  if (!::GetFileSizeEx(file, &bytes)) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool SetEndOfFile(Handle file) {
  if (fault::Fires(Call::kSetEnd)) return false;
  return ::SetEndOfFile(file) != FALSE;
}

bool FlushFile(Handle file) {
  if (fault::Fires(Call::kFlush)) return false;
  return ::FlushFileBuffers(file) != FALSE;
}

bool CloseFile(Handle file) {
  bool injected = fault::Fires(Call::kClose);
  DWORD injectedError = ::GetLastError();
  // CloseHandle of the value -1 (the current-process pseudo handle) would succeed.
  if (!IsOpen(file)) {
    if (!injected) ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ReleaseResult(::CloseHandle(file) != FALSE, injected, injectedError);
}

bool DeleteFile(const char* path) {
  if (fault::Fires(Call::kRemove)) return false;
  return ::DeleteFileA(path) != FALSE;
}

bool MoveFileReplacing(const char* from, const char* to) {
  if (fault::Fires(Call::kMove)) return false;
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// ---------------------------------------------------------------------------------------

MappingHandle CreateMapping(Handle file, uint64_t size) {
  if (fault::Fires(Call::kCreateMapping)) return nullptr;
  // With INVALID_HANDLE_VALUE, CreateFileMappingA would map paging-file memory instead.
  if (!IsOpen(file)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE mapping =
      ::CreateFileMappingA(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                           static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return nullptr;
  fault::HandleOpened();
  return static_cast<MappingHandle>(mapping);
}

void* MapView(MappingHandle mapping, uint64_t size) {
  if (fault::Fires(Call::kMapView)) return nullptr;
  if (size > SIZE_MAX) {  // more than the address space holds
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) return nullptr;
  fault::HandleOpened();
  return view;
}

bool FlushView(void* view, uint64_t size) {
  if (fault::Fires(Call::kFlushView)) return false;
  // FlushViewOfFile takes 0 for "to the end of the view"; so does a size beyond it.
  SIZE_T bytes = size > SIZE_MAX ? 0 : static_cast<SIZE_T>(size);
  return ::FlushViewOfFile(view, bytes) != FALSE;
}

// Windows writes a mapped view's changes back by itself and offers no call that only
// starts it.
void StartViewWriteBack(void*, uint64_t, uint64_t) {}

bool UnmapView(void* view) {
  bool injected = fault::Fires(Call::kUnmap);
  DWORD injectedError = ::GetLastError();
  return ReleaseResult(::UnmapViewOfFile(view) != FALSE, injected, injectedError);
}

bool MapReadView(Handle file, uint64_t offset, uint64_t size, ReadView* view) {
  *view = ReadView{};
  if (fault::Fires(Call::kMapRead)) return false;
  LARGE_INTEGER length;
  if (!IsOpen(file) || ::GetFileSizeEx(file, &length) == FALSE) {
    if (!IsOpen(file)) ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const uint64_t fileLength = static_cast<uint64_t>(length.QuadPart);
  if (size == 0 || offset > fileLength || size > fileLength - offset) {
    ::SetLastError(size == 0 ? ERROR_INVALID_PARAMETER : ERROR_HANDLE_EOF);
    return false;
  }
  SYSTEM_INFO system;
  ::GetSystemInfo(&system);
  const uint64_t start = offset - offset % system.dwAllocationGranularity;
  const uint64_t mapped = offset + size - start;
  if (mapped > SIZE_MAX) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The view keeps the mapping object alive; its handle is not needed beyond the call.
  HANDLE mapping = ::CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start), static_cast<SIZE_T>(mapped));
  DWORD error = ::GetLastError();
  ::CloseHandle(mapping);
  if (base == nullptr) {
    ::SetLastError(error);
    return false;
  }
  *view = ReadView{static_cast<const uint8_t*>(base) + (offset - start), base, mapped,
                   offset + size, file};
  fault::HandleOpened();
  return true;
}

// Windows keeps a mapped file at its length, so the view's bytes stayed the file's.
bool UnmapReadView(ReadView* view) {
  if (view->base == nullptr) {
    ::SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  bool unmapped = ::UnmapViewOfFile(view->base) != FALSE;
  fault::HandleClosed();
  *view = ReadView{};
  return unmapped;
}

bool CloseMapping(MappingHandle mapping) {
  bool injected = fault::Fires(Call::kCloseMapping);
  DWORD injectedError = ::GetLastError();
  if (mapping == nullptr || mapping == reinterpret_cast<MappingHandle>(kInvalidHandle)) {
    if (!injected) ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ReleaseResult(::CloseHandle(mapping) != FALSE, injected, injectedError);
}

}  // namespace platform
