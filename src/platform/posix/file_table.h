// What the POSIX files, share modes, handle slots, per-thread descriptors and mappings share:
// the process's table of open files, handles, mappings and views, under one lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform::posix {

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

// The table's lock: held by every change to the table and every look-up of a handle's
// record, never by a read or write through a descriptor found in its slot.
extern std::mutex tableMutex;

inline bool Reads(uint32_t access) { return (access & kAccessRead) != 0; }
inline bool Writes(uint32_t access) { return (access & kAccessWrite) != 0; }

// Share modes (share_modes.cc), under tableMutex.
// Windows' share check: a user without data access neither conflicts nor constrains.
bool Conflicts(const ShareEntry& a, const ShareEntry& b);
FileNode* FindNode(const FileKey& key);
FileNode* NodeFor(const FileKey& key);  // made when the file has no user yet
void AddUser(FileNode* node, const ShareEntry* entry);
void RemoveUser(FileNode* node, const ShareEntry* entry);  // the last one removes the node

// Handle slots (handle_slots.cc). Register, Unregister, LiveHandle and CheckedHandle run
// under tableMutex; DescriptorWith does not.
// Gives the handle a slot and returns its value; kInvalidHandle when the table is full.
Handle Register(FileHandle* handle);
void Unregister(FileHandle* handle);
FileHandle* LiveHandle(Handle h);
// Looks up an open handle; sets kErrorInvalidHandle when it is not one of ours.
FileHandle* CheckedHandle(Handle h);
// The descriptor of an open handle that has `access`; -1 with the last-error value set for a
// handle that is not open or lacks the access.
int DescriptorWith(Handle file, uint32_t access);

// Per-thread descriptors (thread_descriptors.cc).
// The descriptor this thread reads the handle through; -1 with the last-error value set.
int ReadDescriptor(Handle file);
// Closes the handle's descriptors of other threads, under tableMutex as the handle closes.
void CloseThreadDescriptors(FileHandle* handle);

}  // namespace platform::posix
