// Outputs written in a temporary folder beside their place and renamed into it when complete.
#include "authoring/safe_output.h"

#include <string_view>

#include "platform/platform.h"
#include "qorlex3.h"

namespace authoring {

namespace {

// Gives each output a temporary path in a uniquely named folder beside its final place, then
// renames the finished files in. Add finds or makes that folder through FolderFor and records an
// entry; the caller writes the file; Commit flushes the entries, runs PutInPlace on them in turn
// and, when one fails, undoes the earlier ones with PutBack. Discard clears what is left and
// serves both Commit and the destructor. Recorded folders and temporary paths hold an interrupt
// slot until Discard, and the members report failures through error_.
constexpr std::string_view kFolderPrefix = ".qorlex3-";
constexpr std::string_view kBackupPrefix = ".replaced-";

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

// A number without a case becomes "a system error", and the brackets are dropped when the system
// has no words for it. Callers must fetch the number before another platform call can change it.
std::string SystemReason(uint32_t error) {
  const char* text = nullptr;
  switch (error) {
    case platform::kErrorFileNotFound: text = "the file does not exist"; break;
    case platform::kErrorPathNotFound: text = "the folder does not exist"; break;
    case platform::kErrorTooManyOpenFiles: text = "too many files are open"; break;
    case platform::kErrorAccessDenied: text = "permission denied"; break;
    case platform::kErrorInvalidHandle: text = "the file is not open"; break;
    case platform::kErrorNotEnoughMemory: text = "not enough memory"; break;
    case platform::kErrorNotSameDevice: text = "the paths lie on different volumes"; break;
    case platform::kErrorWriteFault: text = "the device could not be written"; break;
    case platform::kErrorReadFault: text = "the device could not be read"; break;
    case platform::kErrorSharingViolation: text = "the file is in use"; break;
    case platform::kErrorHandleEof: text = "the file ended early"; break;
    case platform::kErrorInvalidParameter: text = "an invalid request"; break;
    case platform::kErrorDiskFull: text = "the disk is full"; break;
    case platform::kErrorDirNotEmpty: text = "the folder is not empty"; break;
    case platform::kErrorAlreadyExists: text = "it already exists"; break;
    case platform::kErrorFilenameTooLong: text = "the path is too long"; break;
    case platform::kErrorUserMappedFile: text = "the file is mapped into memory"; break;
    default: text = "a system error"; break;
  }
  // Our words say what the number means here; the system's own words and number follow.
  const std::string system = platform::DescribeSystemError(error);
  return system.empty() ? std::string(text) : std::string(text) + " (" + system + ")";
}

// Only the low 12 bits of the status are compared with the error code. The file is then opened
// again just to learn the system's reason; if that succeeds the cause can no longer be told, and
// the result is empty.
std::string WhyNotOpened(const std::string& path, uint32_t statusValue) {
  if ((statusValue & 0xFFFu) != GRX_ERR_OPEN_FILE) return {};
  platform::Handle probe = platform::OpenFile(path.c_str(), platform::kAccessRead,
                                              platform::kShareRead | platform::kShareWrite,
                                              platform::Disposition::kOpenExisting);
  if (!platform::IsOpen(probe)) return ": " + SystemReason(platform::GetLastError());
  platform::CloseFile(probe);
  return {};
}

// After a successful Commit the lists are already empty, so this does nothing; on any other path
// it removes the temporaries.
SafeOutput::~SafeOutput() { Discard(); }

// Returns false so that a bool function can report and leave in one statement; functions returning
// a string use the comma operator to give back an empty one instead.
bool SafeOutput::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

// The temporary folder inside `target`, made and listed for interrupts on first use; npos on
// failure.
size_t SafeOutput::FolderFor(const std::string& target, char separator) {
  // Outputs bound for the same folder share one temporary folder. Targets are compared as spelled,
  // so "maps" and "./maps" get one each.
  for (size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].target == target) return i;
  std::string prefix =
      target.empty() ? std::string(kFolderPrefix) : target + separator + std::string(kFolderPrefix);
  // Room for the prefix, six characters that make the name unique, and the zero. For "maps" the
  // prefix "maps/.qorlex3-" has 14 characters, so the buffer takes 21 and the name is cut to 20
  // below.
  std::string made(prefix.size() + 7, '\0');
  if (!platform::MakeUniqueFolder(prefix.c_str(), made.data(), made.size())) {
    Fail("cannot write in the folder " + Quoted(target.empty() ? "." : target) + ": " +
         SystemReason(platform::GetLastError()));
    return std::string::npos;
  }
  made.resize(prefix.size() + 6);
  int slot = platform::ListForInterruptRemoval(made.c_str());
  if (slot < 0) {
    // Saved first, because removing the folder may overwrite the last error.
    uint32_t error = platform::GetLastError();
    platform::RemoveFolder(made.c_str());
    Fail("cannot guard " + Quoted(made) + " against interrupts: " + SystemReason(error));
    return std::string::npos;
  }
  folders_.push_back(Folder{made, target, slot, false});
  return folders_.size() - 1;
}

std::string SafeOutput::Add(const std::string& finalPath) {
  if (committed_) return Fail("the outputs are already in place"), std::string();
  // Splits at the last separator: "maps/dem.grd" gives cut 5, name "dem.grd" and target "maps";
  // "dem.grd" gives cut 0 and an empty target, the current folder.
  size_t cut = finalPath.size();
  while (cut > 0 && !platform::IsPathSeparator(finalPath[cut - 1])) --cut;
  std::string name = finalPath.substr(cut);
  if (name.empty() || name == "." || name == "..")
    return Fail(Quoted(finalPath) + " names a folder, not a file"), std::string();
  // The folder part, without its last separator unless that is the root.
  std::string target = finalPath.substr(0, cut > 1 ? cut - 1 : cut);
  char separator = cut > 0 ? finalPath[cut - 1] : '/';

  // Refuses a hopeless destination before the caller spends time writing. A missing path and an
  // existing file both pass; PutInPlace asks again, since the answer may change before Commit.
  switch (platform::QueryPath(finalPath.c_str())) {
    case platform::PathKind::kFolder:
      return Fail(Quoted(finalPath) + " is a folder"), std::string();
    case platform::PathKind::kUnknown:
      return Fail("cannot write " + Quoted(finalPath) + ": " +
                  SystemReason(platform::GetLastError())),
             std::string();
    default: break;
  }
  size_t folder = FolderFor(target, separator);
  if (folder == std::string::npos) return std::string();
  std::string tempPath = folders_[folder].path + separator + name;
  for (const Entry& e : entries_) {
    if (e.tempPath == tempPath) return Fail(Quoted(finalPath) + " is added twice"), std::string();
  }
  // Listed before the caller learns the path, so an interrupt during the writing already knows the
  // file. Nothing is created here: a file the caller fails to write is noticed when Commit opens
  // it.
  int slot = platform::ListForInterruptRemoval(tempPath.c_str());
  if (slot < 0)
    return Fail("cannot guard " + Quoted(tempPath) +
                " against interrupts: " + SystemReason(platform::GetLastError())),
           std::string();
  Entry entry;
  entry.finalPath = finalPath;
  entry.tempPath = tempPath;
  entry.folder = folder;
  entry.slot = slot;
  entries_.push_back(std::move(entry));
  return tempPath;
}

// Moves a replaced file aside (into the temporary folder) and the new one into its place.
bool SafeOutput::PutInPlace(Entry& entry) {
  const char* finalPath = entry.finalPath.c_str();
  switch (platform::QueryPath(finalPath)) {
    case platform::PathKind::kMissing: break;
    case platform::PathKind::kFile: {
      // Beside the new file: the temporary folder, its separator, the prefix and the name.
      size_t cut = folders_[entry.folder].path.size() + 1;
      // The prefix keeps the old file from colliding with the new one, which has the same name in
      // the same folder: "dem.grd" is set aside as ".replaced-dem.grd".
      std::string backup =
          entry.tempPath.substr(0, cut) + std::string(kBackupPrefix) + entry.tempPath.substr(cut);
      if (!platform::MoveFileReplacing(finalPath, backup.c_str()))
        return Fail("cannot replace " + Quoted(entry.finalPath) + ": " +
                    SystemReason(platform::GetLastError()));
      // Recorded only once the old file has really moved; a non-empty backupPath is what tells the
      // later steps that there is something to restore or delete.
      entry.backupPath = backup;
      break;
    }
    case platform::PathKind::kFolder: return Fail(Quoted(entry.finalPath) + " is a folder");
    case platform::PathKind::kUnknown:
      return Fail("cannot replace " + Quoted(entry.finalPath) + ": " +
                  SystemReason(platform::GetLastError()));
  }
  if (platform::MoveFileReplacing(entry.tempPath.c_str(), finalPath)) return true;
  Fail("cannot put " + Quoted(entry.finalPath) +
       " in place: " + SystemReason(platform::GetLastError()));
  // The entry that failed cleans up after itself here, because Commit calls PutBack only for the
  // entries before it.
  if (!entry.backupPath.empty()) {
    if (platform::MoveFileReplacing(entry.backupPath.c_str(), finalPath)) {
      entry.backupPath.clear();
    } else {
      // The folder now holds the only copy of the user's old file, so Discard must leave it alone;
      // the message says where to find it.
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
  // No backup means that nothing was at the final path before, so undoing is moving the new file
  // away again.
  if (entry.backupPath.empty()) {
    if (!platform::MoveFileReplacing(finalPath, entry.tempPath.c_str()))
      error_ += "; " + Quoted(entry.finalPath) + " is new and could not be taken back";
    return;
  }
  // One rename restores the old file over the new one. The new contents are not kept, so the
  // output must be written again before another Commit.
  if (platform::MoveFileReplacing(entry.backupPath.c_str(), finalPath)) {
    entry.backupPath.clear();
  } else {
    folders_[entry.folder].keep = true;
    error_ += "; the file that was at " + Quoted(entry.finalPath) + " is kept as " +
              Quoted(entry.backupPath);
  }
}

bool SafeOutput::Commit() {
  if (committed_) return Fail("the outputs are already in place");
  if (entries_.empty()) return Fail("there is nothing to put in place");
  // Flushed first, so that a crash after the renames cannot leave renamed but empty files.
  for (const Entry& e : entries_) {
    // An output that was never written fails here, while no final path has been touched yet.
    platform::Handle file =
        platform::OpenFile(e.tempPath.c_str(), platform::kAccessRead | platform::kAccessWrite,
                           platform::kShareRead, platform::Disposition::kOpenExisting);
    if (!platform::IsOpen(file))
      return Fail("cannot finish " + Quoted(e.finalPath) + ": " +
                  SystemReason(platform::GetLastError()));
    bool flushed = platform::FlushFile(file);
    // Read before CloseFile, which may change the last error.
    uint32_t error = platform::GetLastError();
    platform::CloseFile(file);
    if (!flushed) return Fail("cannot write " + Quoted(e.finalPath) + ": " + SystemReason(error));
  }

  platform::HoldInterrupts();
  size_t placed = 0;
  while (placed < entries_.size() && PutInPlace(entries_[placed])) ++placed;
  // Undone from the last placed to the first: if the third of three fails, placed is 2 and entries
  // 1 and 0 are put back. PutBack appends to the message PutInPlace left, so the first cause stays
  // in front.
  if (placed < entries_.size()) {
    while (placed > 0) PutBack(entries_[--placed]);
    platform::ReleaseInterrupts();
    return false;
  }
  // From here Discard leaves the temporary names alone and may report trouble. The old message is
  // cleared so that a non-empty error_ after success speaks only of tidying up.
  committed_ = true;
  error_.clear();
  // The renames are done: what follows only tidies up, and its failures change no output.
  for (const Folder& folder : folders_)
    platform::SyncFolder(folder.target.empty() ? "." : folder.target.c_str());
  for (Entry& e : entries_) {
    // Old files are deleted only after all renames have succeeded; until then each is needed for
    // PutBack.
    if (!e.backupPath.empty() && !platform::DeleteFile(e.backupPath.c_str())) {
      folders_[e.folder].keep = true;
      error_ = "cannot remove " + Quoted(e.backupPath) +
               ", the file replaced: " + SystemReason(platform::GetLastError());
    }
  }
  platform::ReleaseInterrupts();
  Discard();
  return true;
}

// Files go before folders, since a folder must be empty to be removed. Clearing the lists at the
// end makes a second call harmless.
void SafeOutput::Discard() {
  for (Entry& e : entries_) {
    if (!committed_) platform::DeleteFile(e.tempPath.c_str());  // fails when never written
    platform::UnlistForInterruptRemoval(e.slot);
    e.slot = -1;
  }
  for (Folder& folder : folders_) {
    // A folder that cannot be removed is reported only after a successful Commit and when nothing
    // else was, so it does not hide the reason of a failure.
    if (!folder.keep && !platform::RemoveFolder(folder.path.c_str()) && committed_ &&
        error_.empty()) {
      error_ = "cannot remove the temporary folder " + Quoted(folder.path) + ": " +
               SystemReason(platform::GetLastError());
    }
    platform::UnlistForInterruptRemoval(folder.slot);
    folder.slot = -1;
  }
  entries_.clear();
  folders_.clear();
}

}  // namespace authoring
