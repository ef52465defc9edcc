// Files and file mappings on POSIX, with the Windows rules the library relies on:
// share modes among this process's handles, mappings that grow the file and keep it in
// use, SetEndOfFile refused while a mapping exists, and Win32 error numbers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/posix/errors.h"

namespace platform {
namespace {

using FileKey = std::pair<dev_t, ino_t>;

// What one user of a file (a file handle or a mapping object) may do and lets others do.
struct ShareEntry {
  uint32_t access;
  uint32_t share;
};

struct Mapping;

// A file as the share rules see it: every handle and mapping object of it.
struct FileNode {
  FileKey key;
  std::vector<const ShareEntry*> users;
  int mappings = 0;  // mapping objects alive (a handle open or a view mapped)
};

struct FileHandle {
  int fd;
  ShareEntry entry;
  FileNode* node;
  uint32_t slot = 0;  // its place in the table of handles
  // The first thread to read the handle reads through `fd`; later ones through descriptors
  // of the same file of their own (see ReadDescriptor), kept by the thread's key and closed
  // with the handle.
  const void* firstReader = nullptr;
  std::vector<std::pair<const void*, int>> threadDescriptors;
};

struct Mapping {
  int fd;  // our own descriptor: the mapping outlives its file handle
  ShareEntry entry;
  FileNode* node;
  uint64_t size;
  bool handleOpen = true;
  int views = 0;
};

struct View {
  Mapping* mapping;
  uint64_t size;
};

// The process's table of open files, handles, mappings and views.
std::mutex tableMutex;
std::map<FileKey, FileNode*>& Nodes() {
  static auto* nodes = new std::map<FileKey, FileNode*>;
  return *nodes;
}

bool Reads(uint32_t access) { return (access & kAccessRead) != 0; }
bool Writes(uint32_t access) { return (access & kAccessWrite) != 0; }

// A Handle is a number, not an address: a slot of the table below and the slot's
// generation, which changes each time the slot is given out again. Reads and writes find
// their descriptor by one atomic load of the slot, without the table's lock (they run once
// per block row, from many threads at once), and still refuse a closed or made-up handle.
// Like a Win32 handle, one must not be closed while another thread is using it.
static_assert(sizeof(uintptr_t) == 8, "handles carry a 32-bit generation beside the slot");
constexpr uint32_t kSlotsPerChunk = 4096;
constexpr uint32_t kChunks = 1024;
constexpr uint64_t kLive = uint64_t{1} << 31;
constexpr uint64_t kMayRead = uint64_t{1} << 30;
constexpr uint64_t kMayWrite = uint64_t{1} << 29;
constexpr uint64_t kDescriptorBits = kMayWrite - 1;

struct Slot {
  // generation << 32 | kLive | kMayRead | kMayWrite | descriptor; 0 while the slot is free.
  std::atomic<uint64_t> word{0};
  FileHandle* handle = nullptr;  // the fields below are used under tableMutex
  uint32_t generation = 0;
};

// Chunks are made as handles are opened and never freed, so a slot found stays valid.
std::array<std::atomic<Slot*>, kChunks> chunks{};
uint32_t slotsMade = 0;               // under tableMutex
std::vector<uint32_t>& FreeSlots() {  // under tableMutex
  static auto* slots = new std::vector<uint32_t>;
  return *slots;
}

Handle HandleValue(uint32_t slot, uint32_t generation) {
  return reinterpret_cast<Handle>((uint64_t{generation} << 32) | (uint64_t{slot} + 1) << 4);
}

// The slot a handle names and the generation it carries; nullptr for no handle of ours.
Slot* SlotOf(Handle h, uint32_t* generation) {
  uint64_t value = reinterpret_cast<uintptr_t>(h);
  uint64_t number = (value & 0xFFFFFFFFu) >> 4;
  if ((value & 0xF) != 0 || number == 0 || number > uint64_t{kChunks} * kSlotsPerChunk)
    return nullptr;
  uint32_t slot = static_cast<uint32_t>(number - 1);
  Slot* chunk = chunks[slot / kSlotsPerChunk].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  *generation = static_cast<uint32_t>(value >> 32);
  return &chunk[slot % kSlotsPerChunk];
}

// Gives the handle a slot and returns its value; kInvalidHandle when the table is full.
Handle Register(FileHandle* handle) {
  uint32_t slot;
  if (!FreeSlots().empty()) {
    slot = FreeSlots().back();
    FreeSlots().pop_back();
  } else {
    if (slotsMade == kChunks * kSlotsPerChunk) return kInvalidHandle;
    slot = slotsMade++;
    if (slot % kSlotsPerChunk == 0)
      chunks[slot / kSlotsPerChunk].store(new Slot[kSlotsPerChunk], std::memory_order_release);
  }
  Slot& s = chunks[slot / kSlotsPerChunk].load(std::memory_order_relaxed)[slot % kSlotsPerChunk];
  if (++s.generation == 0) s.generation = 1;
  s.handle = handle;
  handle->slot = slot;
  uint64_t word = uint64_t{s.generation} << 32 | kLive | static_cast<uint64_t>(handle->fd);
  if (Reads(handle->entry.access)) word |= kMayRead;
  if (Writes(handle->entry.access)) word |= kMayWrite;
  s.word.store(word, std::memory_order_release);
  return HandleValue(slot, s.generation);
}

void Unregister(FileHandle* handle) {
  Slot& s = chunks[handle->slot / kSlotsPerChunk].load(
      std::memory_order_relaxed)[handle->slot % kSlotsPerChunk];
  s.word.store(0, std::memory_order_release);
  s.handle = nullptr;
  FreeSlots().push_back(handle->slot);
}
std::set<Mapping*>& Mappings() {
  static auto* mappings = new std::set<Mapping*>;
  return *mappings;
}
std::map<uintptr_t, View>& Views() {
  static auto* views = new std::map<uintptr_t, View>;
  return *views;
}

// Windows' share check: a user without data access neither conflicts nor constrains.
bool Conflicts(const ShareEntry& a, const ShareEntry& b) {
  if ((a.access & (kAccessRead | kAccessWrite)) == 0) return false;
  if ((b.access & (kAccessRead | kAccessWrite)) == 0) return false;
  return (Reads(a.access) && !(b.share & kShareRead)) ||
         (Writes(a.access) && !(b.share & kShareWrite)) ||
         (Reads(b.access) && !(a.share & kShareRead)) ||
         (Writes(b.access) && !(a.share & kShareWrite));
}

FileNode* FindNode(const FileKey& key) {
  auto it = Nodes().find(key);
  return it == Nodes().end() ? nullptr : it->second;
}

FileNode* NodeFor(const FileKey& key) {
  FileNode*& node = Nodes()[key];
  if (node == nullptr) node = new FileNode{key, {}, 0};
  return node;
}

void AddUser(FileNode* node, const ShareEntry* entry) { node->users.push_back(entry); }

void RemoveUser(FileNode* node, const ShareEntry* entry) {
  auto& users = node->users;
  for (auto it = users.begin(); it != users.end(); ++it) {
    if (*it == entry) {
      users.erase(it);
      break;
    }
  }
  if (users.empty()) {
    Nodes().erase(node->key);
    delete node;
  }
}

FileHandle* LiveHandle(Handle h) {
  uint32_t generation = 0;
  Slot* slot = SlotOf(h, &generation);
  if (slot == nullptr || slot->handle == nullptr || slot->generation != generation) return nullptr;
  return slot->handle;
}

// Looks up an open handle; sets kErrorInvalidHandle when it is not one of ours.
FileHandle* CheckedHandle(Handle h) {
  FileHandle* handle = LiveHandle(h);
  if (handle == nullptr) SetLastError(kErrorInvalidHandle);
  return handle;
}

void DestroyMapping(Mapping* mapping) {
  close(mapping->fd);
  --mapping->node->mappings;
  RemoveUser(mapping->node, &mapping->entry);
  Mappings().erase(mapping);
  delete mapping;
}

// The Win32 number for a failed path operation: Windows tells a missing file from a
// missing folder on the way to it.
uint32_t PathError(int error, const char* path) {
  if (error != ENOENT) return posix::Win32Error(error, kErrorAccessDenied);
  std::string parent(path);
  size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos) return kErrorFileNotFound;
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kErrorFileNotFound
                                                               : kErrorPathNotFound;
}

}  // namespace

Handle OpenFile(const char* path, uint32_t access, uint32_t share, Disposition disposition) {
  if (fault::Fires(Call::kOpen)) return kInvalidHandle;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return kInvalidHandle;
  }
  bool create = disposition == Disposition::kCreateAlways;
  int flags = O_CLOEXEC;
  if (create || Writes(access)) {
    flags |= Reads(access) || create ? O_RDWR : O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(PathError(errno, path));
    return kInvalidHandle;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // CreateFileA of a folder without backup semantics is refused.
    close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidHandle;
  }
  std::lock_guard lock(tableMutex);
  auto* handle =
      new FileHandle{fd, {access, share & (kShareRead | kShareWrite)}, nullptr, 0, nullptr, {}};
  FileKey key{st.st_dev, st.st_ino};
  if (FileNode* node = FindNode(key)) {
    for (const ShareEntry* user : node->users) {
      if (Conflicts(handle->entry, *user)) {
        close(fd);
        delete handle;
        SetLastError(kErrorSharingViolation);
        return kInvalidHandle;
      }
    }
    if (create && node->mappings > 0) {
      close(fd);
      delete handle;
      SetLastError(kErrorUserMappedFile);
      return kInvalidHandle;
    }
  }
  if (create && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    int error = errno;
    close(fd);
    delete handle;
    SetLastError(posix::Win32Error(error, kErrorAccessDenied));
    return kInvalidHandle;
  }
  Handle value = Register(handle);
  if (value == kInvalidHandle) {
    close(fd);
    delete handle;
    SetLastError(kErrorTooManyOpenFiles);
    return kInvalidHandle;
  }
  handle->node = NodeFor(key);
  AddUser(handle->node, &handle->entry);
  fault::HandleOpened();
  return value;
}

namespace {

// The descriptor of an open handle that has `access`; -1 with the last-error value set for a
// handle that is not open or lacks the access.
// Without the table's lock: see Slot.
int DescriptorWith(Handle file, uint32_t access) {
  uint32_t generation = 0;
  Slot* slot = SlotOf(file, &generation);
  uint64_t word = slot != nullptr ? slot->word.load(std::memory_order_acquire) : 0;
  if ((word & kLive) == 0 || (word >> 32) != generation) {
    SetLastError(kErrorInvalidHandle);
    return -1;
  }
  if ((Reads(access) && (word & kMayRead) == 0) || (Writes(access) && (word & kMayWrite) == 0)) {
    SetLastError(kErrorAccessDenied);
    return -1;
  }
  return static_cast<int>(word & kDescriptorBits);
}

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

// Reads until `size` bytes, the end of the file or an error, retrying interrupted reads.
// `readSome(to, count, done)` is one read(2) or pread(2), `done` bytes into the request.
template <typename ReadSome>
bool ReadAll(ReadSome readSome, char* out, uint32_t size, uint32_t* transferred) {
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = readSome(out + done, size - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (transferred != nullptr) *transferred = done;
      SetLastError(posix::Win32Error(errno, kErrorReadFault));
      return false;
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  if (transferred != nullptr) *transferred = done;
  return true;
}

}  // namespace

bool ReadFile(Handle file, void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = DescriptorWith(file, kAccessRead);
  if (fd < 0) return false;
  return ReadAll([fd](char* to, uint32_t count, uint32_t) { return read(fd, to, count); },
                 static_cast<char*>(buffer), size, transferred);
}

bool ReadFileAt(Handle file, void* buffer, uint32_t size, uint64_t offset, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = ReadDescriptor(file);
  if (fd < 0) return false;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) {
    SetLastError(kErrorInvalidParameter);  // Windows reads the offset as signed
    return false;
  }
  auto readAt = [fd, offset](char* to, uint32_t count, uint32_t done) {
    return pread(fd, to, count, static_cast<off_t>(offset + done));
  };
  return ReadAll(readAt, static_cast<char*>(buffer), size, transferred);
}

bool ReadFileAtScattered(Handle file, const BufferPiece* pieces, uint32_t count, uint64_t offset,
                         uint64_t* transferred) {
  *transferred = 0;
  if (fault::Fires(Call::kRead)) return false;
  int fd = ReadDescriptor(file);
  if (fd < 0) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - total) {
    SetLastError(kErrorInvalidParameter);  // Windows reads the offset as signed
    return false;
  }
  // preadv takes at most IOV_MAX pieces and may stop early; go on after what it delivered.
  constexpr uint32_t kBatch = 64;
  iovec batch[kBatch];
  uint32_t piece = 0;
  uint32_t into = 0;  // bytes of `piece` already filled
  uint64_t done = 0;
  while (piece < count) {
    uint32_t n = 0;
    for (uint32_t i = piece; i < count && n < kBatch; ++i, ++n) {
      uint32_t skip = i == piece ? into : 0;
      batch[n] = {static_cast<char*>(pieces[i].data) + skip, size_t{pieces[i].size} - skip};
    }
    ssize_t got = preadv(fd, batch, static_cast<int>(n), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *transferred = done;
      SetLastError(posix::Win32Error(errno, kErrorReadFault));
      return false;
    }
    if (got == 0) break;  // end of file
    done += static_cast<uint64_t>(got);
    for (uint64_t left = static_cast<uint64_t>(got); left > 0 && piece < count;) {
      uint64_t rest = pieces[piece].size - into;
      if (left < rest) {
        into += static_cast<uint32_t>(left);
        left = 0;
      } else {
        left -= rest;
        ++piece;
        into = 0;
      }
    }
    while (piece < count && pieces[piece].size == 0) ++piece;
  }
  *transferred = done;
  return true;
}

bool WriteFile(Handle file, const void* buffer, uint32_t size, uint32_t* transferred) {
  if (transferred != nullptr) *transferred = 0;
  if (fault::Fires(Call::kWrite)) return false;
  int fd = DescriptorWith(file, kAccessWrite);
  if (fd < 0) return false;
  auto* in = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, in + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (transferred != nullptr) *transferred = done;
      SetLastError(n == 0 ? kErrorDiskFull : posix::Win32Error(errno, kErrorWriteFault));
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  if (transferred != nullptr) *transferred = done;
  return true;
}

bool SeekFile(Handle file, uint64_t offset) {
  if (fault::Fires(Call::kSeek)) return false;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(kErrorNegativeSeek);  // Windows reads the offset as signed
    return false;
  }
  if (lseek(handle->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidParameter));
    return false;
  }
  return true;
}

bool GetFileSize(Handle file, uint64_t* size) {
  if (fault::Fires(Call::kSize)) return false;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  struct stat st;
  if (fstat(handle->fd, &st) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorInvalidHandle));
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SetEndOfFile(Handle file) {
  if (fault::Fires(Call::kSetEnd)) return false;
  std::lock_guard lock(tableMutex);
  FileHandle* handle = CheckedHandle(file);
  if (handle == nullptr) return false;
  if (!Writes(handle->entry.access)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (handle->node->mappings > 0) {
    SetLastError(kErrorUserMappedFile);
    return false;
  }
  off_t position = lseek(handle->fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(handle->fd, position) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorDiskFull));
    return false;
  }
  return true;
}

bool FlushFile(Handle file) {
  if (fault::Fires(Call::kFlush)) return false;
  int fd = DescriptorWith(file, kAccessWrite);  // FlushFileBuffers needs write access
  if (fd < 0) return false;
  if (fsync(fd) != 0) {
    SetLastError(posix::Win32Error(errno, kErrorWriteFault));
    return false;
  }
  return true;
}

bool CloseFile(Handle file) {
  bool injected = fault::Fires(Call::kClose);
  std::lock_guard lock(tableMutex);
  FileHandle* handle = LiveHandle(file);
  if (handle == nullptr) {
    if (!injected) SetLastError(kErrorInvalidHandle);
    return false;
  }
  Unregister(handle);
  RemoveUser(handle->node, &handle->entry);
  for (const auto& [key, fd] : handle->threadDescriptors) close(fd);
  ownInAll -= handle->threadDescriptors.size();
  close(handle->fd);
  delete handle;
  fault::HandleClosed();
  return !injected;
}

namespace posix {

bool HeldOpen(uint64_t volume, uint64_t index) {
  std::lock_guard lock(tableMutex);
  return FindNode({static_cast<dev_t>(volume), static_cast<ino_t>(index)}) != nullptr;
}

}  // namespace posix

bool DeleteFile(const char* path) {
  if (fault::Fires(Call::kRemove)) return false;
  if (path == nullptr || *path == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::lock_guard lock(tableMutex);
  struct stat st;
  if (stat(path, &st) == 0 && FindNode({st.st_dev, st.st_ino}) != nullptr) {
    SetLastError(kErrorSharingViolation);  // in use by a handle without delete sharing
    return false;
  }
  if (unlink(path) != 0) {
    SetLastError(PathError(errno == EISDIR ? EACCES : errno, path));
    return false;
  }
  return true;
}

bool MoveFileReplacing(const char* from, const char* to) {
  if (fault::Fires(Call::kMove)) return false;
  if (from == nullptr || *from == '\0' || to == nullptr || *to == '\0') {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::lock_guard lock(tableMutex);
  struct stat st;
  if (stat(from, &st) == 0 && FindNode({st.st_dev, st.st_ino}) != nullptr) {
    SetLastError(kErrorSharingViolation);  // open without delete sharing
    return false;
  }
  if (stat(to, &st) == 0 && (S_ISDIR(st.st_mode) || FindNode({st.st_dev, st.st_ino}))) {
    SetLastError(kErrorAccessDenied);  // MoveFileEx does not replace these
    return false;
  }
  if (rename(from, to) != 0) {
    SetLastError(PathError(errno, errno == ENOENT && stat(from, &st) != 0 ? from : to));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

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
  return mapping;
}

void* MapView(MappingHandle m, uint64_t size) {
  if (fault::Fires(Call::kMapView)) return nullptr;
  std::lock_guard lock(tableMutex);
  auto* mapping = static_cast<Mapping*>(m);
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
  auto* mapping = static_cast<Mapping*>(m);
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
