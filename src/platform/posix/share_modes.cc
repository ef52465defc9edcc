// Windows' share modes among this process's handles and mapping objects: each file is a node
// that lists its users, and a new user that conflicts with one of them is refused.
#include "platform/posix/file_table.h"

namespace platform::posix {

// The process's table of open files, handles, mappings and views.
std::mutex tableMutex;

namespace {

std::map<FileKey, FileNode*>& Nodes() {
  static auto* nodes = new std::map<FileKey, FileNode*>;
  return *nodes;
}

}  // namespace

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

}  // namespace platform::posix
