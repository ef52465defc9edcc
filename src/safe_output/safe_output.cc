// Outputs written in a temporary folder beside their place and renamed into it when complete.
#include "safe_output/safe_output.h"

#include <algorithm>
#include <string_view>

#include "authoring/authoring.h"
#include "text/messages.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace authoring {

namespace {

constexpr std::string_view kFolderPrefix = ".qorlex3-";
constexpr std::string_view kBackupPrefix = ".replaced-";
constexpr size_t kPathBytes = 4096;

SafeOutput::StepHook stepHook = nullptr;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }
bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}
const char* FolderOrDot(const std::string& folder) { return folder.empty() ? "." : folder.c_str(); }

// Where the name of a path begins: after its last separator.
size_t NameStart(const std::string& path) {
  size_t cut = path.size();
  while (cut > 0 && !platform::IsPathSeparator(path[cut - 1])) --cut;
  return cut;
}

// The folder part of a path, without its last separator unless that is the root.
std::string FolderOf(const std::string& path) {
  size_t cut = NameStart(path);
  return path.substr(0, cut > 1 ? cut - 1 : cut);
}

void Collect(const char* name, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
}

}  // namespace

SafeOutput::~SafeOutput() { Discard(); }

void SafeOutput::SetStepHookForTests(StepHook hook) { stepHook = hook; }

bool SafeOutput::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

void SafeOutput::AddInput(const std::string& path) {
  platform::FileIdentity identity;
  if (platform::IdentifyFile(path.c_str(), &identity)) inputs_.push_back(identity);
}

bool SafeOutput::IsInput(const std::string& path) const {
  platform::FileIdentity identity;
  if (inputs_.empty() || !platform::IdentifyFile(path.c_str(), &identity)) return false;
  for (const platform::FileIdentity& input : inputs_)
    if (input == identity) return true;
  return false;
}

// Whether `path` (links followed; `given` as the caller named it) may take an output: nothing
// there, or a regular file that is none of the inputs.
bool SafeOutput::CheckPlace(const std::string& given, const std::string& path,
                            platform::PathKind kind, bool replacing) {
  const std::string verb = replacing ? "cannot replace " : "cannot write ";
  switch (kind) {
    case platform::PathKind::kMissing: return true;
    case platform::PathKind::kFile:
      if (IsInput(path))
        return Fail(Quoted(given) + " is an input of this command and cannot also be its output");
      return true;
    case platform::PathKind::kFolder: return Fail(Quoted(given) + " is a folder");
    case platform::PathKind::kSpecial:
      return Fail(verb + Quoted(given) +
                  ": it is not a regular file (a device, a FIFO or a socket), and only regular "
                  "files are replaced");
    case platform::PathKind::kUnknown: break;
  }
  return Fail(verb + Quoted(given) + ": " + SystemReason(platform::GetLastError()));
}

// Removes the temporary folders in `target` whose writer no longer runs: a live writer holds
// the lock of its folder, so a folder whose lock can be taken is a dead one's. A folder that
// holds a replaced file (a user's file that could not be put back) is left as it is. Runs
// with the lock of `target` held, so no writer is between making its folder and locking it.
void SafeOutput::RemoveStaleFolders(const std::string& target, char separator) {
  std::vector<std::string> names;
  platform::ListFolder(FolderOrDot(target), std::string(kFolderPrefix).c_str(), Collect, &names);
  for (const std::string& name : names) {
    if (name.size() != kFolderPrefix.size() + 6) continue;
    const std::string path = target.empty() ? name : target + separator + name;
    if (platform::QueryPath(path.c_str()) != platform::PathKind::kFolder) continue;
    platform::FolderLock lock = platform::LockFolder(path.c_str(), false);
    if (!platform::IsHeld(lock)) continue;  // a live writer's, or not ours to take
    std::vector<std::string> inside;
    bool listed = platform::ListFolder(path.c_str(), "", Collect, &inside);
    bool holdsUserFile = !listed;
    for (const std::string& file : inside) holdsUserFile |= StartsWith(file, kBackupPrefix);
    if (!holdsUserFile) {
      for (const std::string& file : inside)
        platform::DeleteFile((path + separator + file).c_str());
    }
    platform::UnlockFolder(lock);
    if (!holdsUserFile) platform::RemoveFolder(path.c_str());
  }
}

// The temporary folder inside `target`, made, locked and listed for interrupts on first use;
// npos on failure.
size_t SafeOutput::FolderFor(const std::string& target, char separator) {
  const std::string shown = Quoted(target.empty() ? "." : target);
  platform::FileIdentity identity;
  if (!platform::IdentifyFile(FolderOrDot(target), &identity)) {
    uint32_t error = platform::GetLastError();
    Fail(
        "cannot write in the folder " + shown + ": " +
        SystemReason(error == platform::kErrorFileNotFound ? platform::kErrorPathNotFound : error));
    return std::string::npos;
  }
  for (size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].identity == identity) return i;

  // Made and locked under the folder's lock, so that no other writer takes it for stale.
  platform::FolderLock folderLock = platform::LockFolder(FolderOrDot(target), true);
  if (!platform::IsHeld(folderLock)) {
    Fail("cannot write in the folder " + shown + ": " + SystemReason(platform::GetLastError()));
    return std::string::npos;
  }
  RemoveStaleFolders(target, separator);
  std::string prefix =
      target.empty() ? std::string(kFolderPrefix) : target + separator + std::string(kFolderPrefix);
  std::string made(prefix.size() + 7, '\0');
  if (!platform::MakeUniqueFolder(prefix.c_str(), made.data(), made.size())) {
    Fail("cannot write in the folder " + shown + ": " + SystemReason(platform::GetLastError()));
    platform::UnlockFolder(folderLock);
    return std::string::npos;
  }
  made.resize(prefix.size() + 6);
  Folder folder{made, target, identity, platform::LockFolder(made.c_str(), false), -1, false};
  uint32_t error = platform::GetLastError();
  if (platform::IsHeld(folder.lock)) {
    folder.slot = platform::ListForInterruptRemoval(made.c_str());
    error = platform::GetLastError();
  }
  platform::UnlockFolder(folderLock);
  if (folder.slot < 0) {
    platform::UnlockFolder(folder.lock);
    platform::RemoveFolder(made.c_str());
    Fail("cannot guard " + Quoted(made) +
         " against interrupts and other writers: " + SystemReason(error));
    return std::string::npos;
  }
  folders_.push_back(folder);
  return folders_.size() - 1;
}

// The path of the file `givenPath` names, links followed; false when it names a folder, a link
// to nothing or a loop of links.
bool SafeOutput::Resolve(const std::string& givenPath, std::string& finalPath) {
  std::string givenName = givenPath.substr(NameStart(givenPath));
  if (givenName.empty() || givenName == "." || givenName == "..")
    return Fail(Quoted(givenPath) + " names a folder, not a file");
  char resolved[kPathBytes];
  if (!platform::ResolveLinks(givenPath.c_str(), resolved, sizeof resolved)) {
    uint32_t error = platform::GetLastError();
    if (error == platform::kErrorFileNotFound)
      return Fail("cannot write " + Quoted(givenPath) +
                  ": it is a link to a file that does not exist");
    return Fail("cannot write " + Quoted(givenPath) + ": " + SystemReason(error));
  }
  finalPath = resolved;
  return true;
}

std::string SafeOutput::Add(const std::string& givenPath) {
  if (committed_) return Fail("the outputs are already in place"), std::string();
  std::string finalPath;
  if (!Resolve(givenPath, finalPath)) return std::string();
  const size_t cut = NameStart(finalPath);
  const std::string name = finalPath.substr(cut);
  if (StartsWith(name, kFolderPrefix))
    return Fail(Quoted(givenPath) + " is a name this program keeps for its temporary files"),
           std::string();
  if (!CheckPlace(givenPath, finalPath, platform::QueryPath(finalPath.c_str()), false))
    return std::string();
  const char separator = cut > 0 ? finalPath[cut - 1] : '/';
  size_t folder = FolderFor(FolderOf(finalPath), separator);
  if (folder == std::string::npos) return std::string();
  std::string tempPath = folders_[folder].path + separator + name;
  for (const Entry& e : entries_) {
    if (e.tempPath == tempPath) return Fail(Quoted(givenPath) + " is added twice"), std::string();
  }
  int slot = platform::ListForInterruptRemoval(tempPath.c_str());
  if (slot < 0)
    return Fail("cannot guard " + Quoted(tempPath) +
                " against interrupts: " + SystemReason(platform::GetLastError())),
           std::string();
  Entry entry;
  entry.givenPath = givenPath;
  entry.finalPath = finalPath;
  entry.tempPath = tempPath;
  entry.folder = folder;
  entry.slot = slot;
  entries_.push_back(std::move(entry));
  return tempPath;
}

std::string SafeOutput::AddGrid(const std::string& gridPath) {
  std::string grid;
  if (!Resolve(gridPath, grid)) return std::string();
  if (grid.size() < 5 || grid.size() - 4 < NameStart(grid) + 1 || grid[grid.size() - 4] != '.')
    return Fail(Quoted(gridPath) + " has no grid file extension"), std::string();
  const std::string table = TablePathOf(grid);
  // The library writes the table beside the grid: it cannot follow a link elsewhere.
  std::string tableTarget;
  if (!Resolve(table, tableTarget)) return std::string();
  if (tableTarget != table)
    return Fail("cannot write " + Quoted(table) +
                ": a grid's raster table file is written beside the grid, not through a link"),
           std::string();
  if (Add(table).empty()) return std::string();
  return Add(gridPath);
}

// Moves a replaced file aside (into the temporary folder) and the new one into its place.
bool SafeOutput::PutInPlace(Entry& entry, int& step) {
  const char* finalPath = entry.finalPath.c_str();
  const platform::PathKind kind = platform::QueryPath(finalPath);
  switch (kind) {
    case platform::PathKind::kMissing: break;
    case platform::PathKind::kFile: {
      if (!CheckPlace(entry.givenPath, entry.finalPath, kind, true)) return false;
      if (!platform::CopyAccess(finalPath, entry.tempPath.c_str()))
        return Fail(
            "cannot give " + Quoted(entry.givenPath) +
            " the permissions of the file it replaces: " + SystemReason(platform::GetLastError()));
      // Beside the new file: the temporary folder, its separator, the prefix and the name.
      size_t cut = folders_[entry.folder].path.size() + 1;
      std::string backup =
          entry.tempPath.substr(0, cut) + std::string(kBackupPrefix) + entry.tempPath.substr(cut);
      if (!platform::MoveFileReplacing(finalPath, backup.c_str()))
        return Fail("cannot replace " + Quoted(entry.givenPath) + ": " +
                    SystemReason(platform::GetLastError()));
      entry.backupPath = backup;
      if (stepHook != nullptr) stepHook(++step);
      break;
    }
    default:  // a folder, a special file, or a failed query: refused with its reason
      CheckPlace(entry.givenPath, entry.finalPath, kind, true);
      return false;
  }
  if (platform::MoveFileReplacing(entry.tempPath.c_str(), finalPath)) {
    if (stepHook != nullptr) stepHook(++step);
    return true;
  }
  Fail("cannot put " + Quoted(entry.givenPath) +
       " in place: " + SystemReason(platform::GetLastError()));
  if (!entry.backupPath.empty()) {
    if (platform::MoveFileReplacing(entry.backupPath.c_str(), finalPath)) {
      entry.backupPath.clear();
    } else {
      folders_[entry.folder].keep = true;
      error_ += "; the file that was there is kept as " + Quoted(entry.backupPath);
    }
  }
  return false;
}

// Undoes a PutInPlace that succeeded: the new file back to its temporary name, the replaced
// one back to its place.
void SafeOutput::PutBack(Entry& entry) {
  const char* finalPath = entry.finalPath.c_str();
  if (entry.backupPath.empty()) {
    if (!platform::MoveFileReplacing(finalPath, entry.tempPath.c_str()))
      error_ += "; " + Quoted(entry.givenPath) + " is new and could not be taken back";
    return;
  }
  if (platform::MoveFileReplacing(entry.backupPath.c_str(), finalPath)) {
    entry.backupPath.clear();
  } else {
    folders_[entry.folder].keep = true;
    error_ += "; the file that was at " + Quoted(entry.givenPath) + " is kept as " +
              Quoted(entry.backupPath);
  }
}

bool SafeOutput::Commit() {
  if (committed_) return Fail("the outputs are already in place");
  if (entries_.empty()) return Fail("there is nothing to put in place");
  // Flushed first, so that a crash after the renames cannot leave renamed but empty files.
  for (const Entry& e : entries_) {
    platform::Handle file =
        platform::OpenFile(e.tempPath.c_str(), platform::kAccessRead | platform::kAccessWrite,
                           platform::kShareRead, platform::Disposition::kOpenExisting);
    if (!platform::IsOpen(file))
      return Fail("cannot finish " + Quoted(e.givenPath) + ": " +
                  SystemReason(platform::GetLastError()));
    bool flushed = platform::FlushFile(file);
    uint32_t error = platform::GetLastError();
    platform::CloseFile(file);
    if (!flushed) return Fail("cannot write " + Quoted(e.givenPath) + ": " + SystemReason(error));
  }

  // One writer at a time puts its files in a folder; the folders are locked in the order of
  // their identities, so that two writers never wait for each other.
  std::vector<const Folder*> order;
  for (const Folder& folder : folders_) order.push_back(&folder);
  std::sort(order.begin(), order.end(),
            [](const Folder* a, const Folder* b) { return a->identity < b->identity; });
  std::vector<platform::FolderLock> locks;
  auto unlock = [&locks] {
    for (platform::FolderLock lock : locks) platform::UnlockFolder(lock);
    locks.clear();
  };
  for (const Folder* folder : order) {
    locks.push_back(platform::LockFolder(FolderOrDot(folder->target), true));
    if (!platform::IsHeld(locks.back())) {
      uint32_t error = platform::GetLastError();
      locks.pop_back();
      unlock();
      return Fail("cannot lock the folder " +
                  Quoted(folder->target.empty() ? "." : folder->target) +
                  " against other writers: " + SystemReason(error));
    }
  }

  platform::HoldInterrupts();
  size_t placed = 0;
  int step = 0;
  bool ok = true;
  while (ok && placed < entries_.size() && !platform::InterruptPending()) {
    ok = PutInPlace(entries_[placed], step);
    if (ok) ++placed;
  }
  if (ok && platform::InterruptPending()) {
    ok = Fail("interrupted; the files that were there are back in place");
  }
  if (!ok) {
    while (placed > 0) PutBack(entries_[--placed]);
    unlock();
    platform::ReleaseInterrupts();  // a pending interrupt ends the process here
    return false;
  }
  committed_ = true;
  error_.clear();
  // The renames are done: what follows only tidies up, and its failures change no output.
  for (const Folder& folder : folders_) platform::SyncFolder(FolderOrDot(folder.target));
  for (Entry& e : entries_) {
    if (!e.backupPath.empty() && !platform::DeleteFile(e.backupPath.c_str())) {
      folders_[e.folder].keep = true;
      error_ = "cannot remove " + Quoted(e.backupPath) +
               ", the file replaced: " + SystemReason(platform::GetLastError());
    }
  }
  unlock();
  platform::ReleaseInterrupts();
  Discard();
  return true;
}

void SafeOutput::Discard() {
  for (Entry& e : entries_) {
    if (!committed_) platform::DeleteFile(e.tempPath.c_str());  // fails when never written
    platform::UnlistForInterruptRemoval(e.slot);
    e.slot = -1;
  }
  for (Folder& folder : folders_) {
    // Unlocked first (on some systems the lock is a file inside); a later writer that takes
    // the empty folder for a dead one's and removes it first does no harm.
    platform::UnlockFolder(folder.lock);
    folder.lock = platform::kNoFolderLock;
    if (!folder.keep && !platform::RemoveFolder(folder.path.c_str()) && committed_ &&
        error_.empty()) {
      uint32_t error = platform::GetLastError();
      if (platform::QueryPath(folder.path.c_str()) != platform::PathKind::kMissing)
        error_ = "cannot remove the temporary folder " + Quoted(folder.path) + ": " +
                 SystemReason(error);
    }
    platform::UnlistForInterruptRemoval(folder.slot);
    folder.slot = -1;
  }
  entries_.clear();
  folders_.clear();
}

}  // namespace authoring
