// File mappings on POSIX, with the Windows rules the library relies on: mappings that grow
// the file and keep it in use after its handle is closed, views that keep their mapping.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"
#include "platform/posix/file_table.h"

namespace platform {
using namespace posix;
namespace {

std::set<Mapping*>& Mappings() {
  static auto* mappings = new std::set<Mapping*>;
  return *mappings;
}
std::map<uintptr_t, View>& Views() {
  static auto* views = new std::map<uintptr_t, View>;
  return *views;
}

void DestroyMapping(Mapping* mapping) {
  close(mapping->fd);
  --mapping->node->mappings;
  RemoveUser(mapping->node, &mapping->entry);
  Mappings().erase(mapping);
  delete mapping;
}

}  // namespace

MappingHandle CreateMapping(Handle file, uint64_t size) {
  if (fault::Fires(Call::kCreateMapping)) return nullptr;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return nullptr;
  if (!Reads(handle->entry.access) || !Writes(handle->entry.access)) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  struct stat st;
  if (fstat(handle->fd, &st) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidHandle));
    return nullptr;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (size == 0) size = fileSize;  // as Windows: the whole file
  if (size == 0) {
    SetLastError(kErrorFileInvalid);
    return nullptr;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(kErrorDiskFull);
    return nullptr;
  }
  int fd = dup(handle->fd);
  if (fd < 0) {
    SetLastError(posix::Win32Error(errno, kErrorNotEnoughMemory));
    return nullptr;
  }
  if (fileSize < size) {
    int rc;
    do {
      rc = ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int error = errno;
      close(fd);
      SetLastError(posix::Win32Error(error, kErrorDiskFull));
      return nullptr;
    }
  }
  // The mapping uses the file with its handle's access and shares it fully: it keeps others
  // from opening the file without sharing that access, also after the handle is closed.
  ShareEntry entry{handle->entry.access, kShareRead | kShareWrite};
  auto* mapping = new Mapping{fd, entry, handle->node, size};
  ++mapping->node->mappings;
  AddUser(mapping->node, &mapping->entry);
  Mappings().insert(mapping);
  fault::HandleOpened();
  return reinterpret_cast<MappingHandle>(mapping);
}

void* MapView(MappingHandle m, uint64_t size) {
  if (fault::Fires(Call::kMapView)) return nullptr;
  std::lock_guard lock(tableMutex);
  auto* mapping = reinterpret_cast<Mapping*>(m);
  if (!Mappings().count(mapping) || !mapping->handleOpen) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  if (size == 0) size = mapping->size;
  if (size > mapping->size || size > std::numeric_limits<size_t>::max()) {
    SetLastError(kErrorAccessDenied);  // as MapViewOfFile beyond the mapping object
    return nullptr;
  }
  void* view =
      mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mapping->fd, 0);
  if (view == MAP_FAILED) {
    SetLastError(posix::Win32Error(errno, kErrorNotEnoughMemory));
    return nullptr;
  }
  ++mapping->views;
  Views()[reinterpret_cast<uintptr_t>(view)] = View{mapping, size};
  fault::HandleOpened();
  return view;
}

bool FlushView(void* view, uint64_t size) {
  if (fault::Fires(Call::kFlushView)) return false;
  std::lock_guard lock(tableMutex);
  // Any address inside a view will do, as with FlushViewOfFile; size 0 means to its end.
  auto address = reinterpret_cast<uintptr_t>(view);
  auto it = Views().upper_bound(address);
  if (it == Views().begin()) {
    SetLastError(kErrorInvalidAddress);
    return false;
  }
  --it;
  uintptr_t base = it->first;
  uint64_t viewSize = it->second.size;
  if (address >= base + viewSize) {
    SetLastError(kErrorInvalidAddress);
    return false;
  }
  uint64_t end = size == 0 || size > base + viewSize - address ? base + viewSize : address + size;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = address & ~(page - 1);
  if (msync(reinterpret_cast<void*>(start), static_cast<size_t>(end - start), MS_SYNC) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorWriteFault));
    return false;
  }
  return true;
}

void StartViewWriteBack(void* view, uint64_t offset, uint64_t size) {
  // Under the lock, so that the mapping's descriptor stays open while it is used.
  std::lock_guard lock(tableMutex);
  auto it = Views().find(reinterpret_cast<uintptr_t>(view));
  if (it == Views().end() || offset > it->second.size || size > it->second.size - offset ||
      size == 0)
    return;
  // A view starts at file offset 0; the system rounds the range out to whole pages.
  sync_file_range(it->second.mapping->fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                  SYNC_FILE_RANGE_WRITE);
}

bool UnmapView(void* view) {
  bool injected = fault::Fires(Call::kUnmap);
  std::lock_guard lock(tableMutex);
  auto it = Views().find(reinterpret_cast<uintptr_t>(view));
  if (it == Views().end()) {
    if (!injected) SetLastError(kErrorInvalidAddress);
    return false;
  }
  View v = it->second;
  Views().erase(it);
  munmap(view, static_cast<size_t>(v.size));
  fault::HandleClosed();
  if (--v.mapping->views == 0 && !v.mapping->handleOpen) DestroyMapping(v.mapping);
  return !injected;
}

bool CloseMapping(MappingHandle m) {
  bool injected = fault::Fires(Call::kCloseMapping);
  std::lock_guard lock(tableMutex);
  auto* mapping = reinterpret_cast<Mapping*>(m);
  if (!Mappings().count(mapping) || !mapping->handleOpen) {
    if (!injected) SetLastError(kErrorInvalidHandle);
    return false;
  }
  mapping->handleOpen = false;
  fault::HandleClosed();
  // A view keeps the mapping object, and with it the file's use, alive.
  if (mapping->views == 0) DestroyMapping(mapping);
  return !injected;
}

}  // namespace platform
namespace platform {
namespace {

// The file's length now, or false with the last-error value set.
bool LengthOf(int fd, uint64_t* length) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidHandle));
    return false;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

bool MapReadView(Handle file, uint64_t offset, uint64_t size, ReadView* view) {
  *view = ReadView{};
  if (fault::Fires(Call::kMapRead)) return false;
  int fd = posix::ReadDescriptor(file);
  if (fd < 0) return false;
  uint64_t length = 0;
  if (!LengthOf(fd, &length)) return false;
  if (size == 0 || offset > length || size > length - offset) {
    SetLastError(size == 0 ? kErrorInvalidParameter : kErrorHandleEof);
    return false;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset & ~(page - 1);
  const uint64_t mapped = offset + size - start;
  if (mapped > std::numeric_limits<size_t>::max()) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  void* base = mmap(nullptr, static_cast<size_t>(mapped), PROT_READ, MAP_SHARED, fd,
                    static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    SetLastError(posix::Win32Error(errno, kErrorNotEnoughMemory));
    return false;
  }
  *view = ReadView{static_cast<const uint8_t*>(base) + (offset - start), base, mapped,
                   offset + size, file};
  fault::HandleOpened();
  return true;
}

bool UnmapReadView(ReadView* view) {
  if (view->base == nullptr) {
    SetLastError(kErrorInvalidAddress);
    return false;
  }
  // Checked before the view goes: a file cut short under it turned the bytes of its last
  // page beyond the new end into zeros without a fault.
  uint64_t length = 0;
  int fd = posix::ReadDescriptor(view->file);
  bool whole = fd >= 0 && LengthOf(fd, &length);
  if (whole && length < view->end) {
    SetLastError(kErrorHandleEof);
    whole = false;
  }
  munmap(view->base, static_cast<size_t>(view->length));
  fault::HandleClosed();
  *view = ReadView{};
  return whole;
}

}  // namespace platform
