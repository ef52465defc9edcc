// Per-thread descriptors: each thread after the first that reads a handle at an offset reads
// it through a descriptor of its own on the same file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/posix/file_table.h"

namespace platform::posix {
namespace {

// Positional reads from many threads through one descriptor all take and drop a reference to
// its one open-file object in the kernel, a shared counter that stops reads from scaling. So
// each thread after the first that reads a handle reads it through a descriptor of its own,
// opened on the same file through /proc/self/fd (which reaches it even after a rename or
// delete) the first time the thread reads it, and remembered by the thread and by the
// handle, which closes it. So that descriptors are not used up, a handle has at most
// kOwnPerHandle of them and the process kOwnInAll; beyond that, or where one cannot be
// opened, the handle's own descriptor serves.
struct ThreadDescriptor {
  uint32_t slot;
  uint32_t generation;  // 0: empty
  int fd;
};
constexpr size_t kThreadDescriptors = 8;
thread_local std::array<ThreadDescriptor, kThreadDescriptors> threadDescriptors{};
thread_local size_t nextThreadDescriptor = 0;
thread_local const char threadKey = 0;  // its address tells the live threads apart
constexpr size_t kOwnPerHandle = 16;
constexpr size_t kOwnInAll = 256;
size_t ownInAll = 0;  // under tableMutex

// A descriptor of the handle's file for this thread alone, or -1.
int OpenOwnDescriptor(FileHandle* handle) {
  for (const auto& [key, fd] : handle->threadDescriptors)
    if (key == &threadKey) return fd;
  if (handle->threadDescriptors.size() >= kOwnPerHandle || ownInAll >= kOwnInAll) return -1;
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle->fd);
  int own;
  do {
    own = open(link, O_RDONLY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  struct stat mine, theirs;
  if (own >= 0 && (fstat(own, &mine) != 0 || fstat(handle->fd, &theirs) != 0 ||
                   mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)) {
    close(own);
    own = -1;
  }
  if (own < 0) return -1;
  handle->threadDescriptors.emplace_back(&threadKey, own);
  ++ownInAll;
  return own;
}

}  // namespace

int ReadDescriptor(Handle file) {
  int shared = DescriptorWith(file, kAccessRead);
  if (shared < 0) return -1;
  const uint64_t value = reinterpret_cast<uintptr_t>(file);  // a live handle: checked above
  const uint32_t index = static_cast<uint32_t>(((value & 0xFFFFFFFFu) >> 4) - 1);
  const uint32_t generation = static_cast<uint32_t>(value >> 32);
  for (const ThreadDescriptor& d : threadDescriptors)
    if (d.generation == generation && d.slot == index) return d.fd;

  std::lock_guard lock(tableMutex);
  FileHandle* handle = LiveHandle(file);
  if (handle == nullptr) return shared;
  if (handle->firstReader == nullptr) handle->firstReader = &threadKey;
  int fd = handle->firstReader == &threadKey ? -1 : OpenOwnDescriptor(handle);
  if (fd < 0) fd = shared;
  threadDescriptors[nextThreadDescriptor] = ThreadDescriptor{index, generation, fd};
  nextThreadDescriptor = (nextThreadDescriptor + 1) % kThreadDescriptors;
  return fd;
}

void CloseThreadDescriptors(FileHandle* handle) {
  for (const auto& [key, fd] : handle->threadDescriptors) close(fd);
  ownInAll -= handle->threadDescriptors.size();
}

}  // namespace platform::posix
