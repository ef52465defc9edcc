// Outputs written in a temporary folder beside their place and renamed into it when complete.
#include "safe_output/safe_output.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string_view>

#include "authoring/authoring.h"
#include "text/messages.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace authoring {

namespace {

constexpr std::string_view kFolderPrefix = ".qorlex3-";
constexpr size_t kFolderNameSize = kFolderPrefix.size() + 6;
// Inside a temporary folder: names no output can have (the prefix is refused as an output).
constexpr const char* kMarkerName = ".qorlex3-marker";
constexpr const char* kJournalName = ".qorlex3-journal";
constexpr std::string_view kSetAsidePrefix = ".qorlex3-replaced-";
constexpr std::string_view kScratchPrefix = ".qorlex3-scratch-";
constexpr size_t kPathBytes = 4096;
constexpr size_t kJournalBytes = 1 << 16;

SafeOutput::StepHook stepHook = nullptr;
std::atomic<uint32_t> lockWait{SafeOutput::kDefaultLockWait};
std::atomic<SafeOutput::NoticeSink> noticeSink{nullptr};
std::atomic<bool> keepHoldAfterCommit{false};
std::atomic<int> keptHolds{0};

void Tell(const std::string& notice) {
  if (SafeOutput::NoticeSink sink = noticeSink.load()) return sink(notice);
  std::fprintf(stderr, "%s\n", notice.c_str());
  std::fflush(stderr);
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }
std::string Shown(const std::string& folder) { return Quoted(folder.empty() ? "." : folder); }
bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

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

std::string SetAsideName(size_t index) {
  return std::string(kSetAsidePrefix) + std::to_string(index);
}

// What a temporary folder's marker says: the identity of the folder it was made in, so that
// a copy of one (or a folder a person made) is never taken for ours.
std::string MarkerText(const platform::FileIdentity& identity) {
  return "qorlex3 temporary folder " + std::to_string(identity.volume) + ":" +
         std::to_string(identity.index) + "\n";
}

void Collect(const char* name, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(name);
}

bool TakeLock(platform::HeldFolder* folder, const std::string& target, std::string& error) {
  if (platform::LockHeldFolder(folder, 0)) return true;
  if (platform::GetLastError() == platform::kErrorSharingViolation) {
    const uint32_t wait = lockWait.load();
    Tell("waiting for the folder " + Shown(target) +
         ": another program holds its lock (Ctrl-C stops without changing anything" +
         (wait == platform::kWaitForever
              ? std::string(")")
              : "; giving up after " + std::to_string((wait + 999) / 1000) + " s)"));
    if (platform::LockHeldFolder(folder, wait)) return true;
  }
  const uint32_t reason = platform::GetLastError();
  error = "cannot write in the folder " + Shown(target) + ": " +
          (reason == platform::kErrorSharingViolation
               ? "another program held its lock for longer than the wait allowed"
               : SystemReason(reason));
  return false;
}

// One line of a journal: a file of the set, by the identity of the new file and its name.
struct JournalLine {
  platform::FileIdentity identity;
  std::string name;
};

std::string JournalText(const std::vector<JournalLine>& lines) {
  std::string text = "qorlex3 journal\n";
  for (const JournalLine& line : lines)
    text += std::to_string(line.identity.volume) + " " + std::to_string(line.identity.index) + " " +
            std::to_string(line.name.size()) + " " + line.name + "\n";
  return text + "end\n";  // so that a journal cut short is never taken for a whole one
}

bool ParseJournal(const std::string& text, std::vector<JournalLine>& lines) {
  const std::string head = "qorlex3 journal\n";
  if (text.compare(0, head.size(), head) != 0) return false;
  const std::string end = "end\n";
  if (text.size() < head.size() + end.size() ||
      text.compare(text.size() - end.size(), end.size(), end) != 0)
    return false;
  size_t at = head.size();
  while (at < text.size() - end.size()) {
    JournalLine line;
    unsigned long long volume = 0, index = 0;
    size_t length = 0;
    int used = 0;
    if (std::sscanf(text.c_str() + at, "%llu %llu %zu %n", &volume, &index, &length, &used) != 3)
      return false;
    at += static_cast<size_t>(used);
    if (length == 0 || at + length + 1 > text.size() - end.size() || text[at + length] != '\n')
      return false;
    line.identity = {volume, index};
    line.name = text.substr(at, length);
    at += length + 1;
    lines.push_back(std::move(line));
  }
  return true;
}

// Makes a dead writer's set whole again from its journal: when every new file is in place the
// commit is finished (the replaced files go), else each new file in place is taken back and
// each replaced file put back. Says what it did. False when a replaced file could not be put
// back, and the folder must stay.
bool Recover(platform::HeldFolder* target, const std::string& shownTarget,
             platform::HeldFolder* temporary, const std::vector<JournalLine>& lines) {
  std::vector<bool> placed(lines.size());
  bool allPlaced = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    platform::FileIdentity there;
    placed[i] =
        platform::QueryEntry(temporary, lines[i].name.c_str(), nullptr) ==
            platform::PathKind::kMissing &&
        platform::QueryEntry(target, lines[i].name.c_str(), &there) == platform::PathKind::kFile &&
        there == lines[i].identity;
    allPlaced = allPlaced && placed[i];
  }
  std::string names;
  for (const JournalLine& line : lines) names += (names.empty() ? "" : ", ") + Quoted(line.name);
  if (allPlaced) {
    Tell("finished a write in the folder " + shownTarget +
         " that was cut short after its files were in place: " + names + " stay");
    return true;  // the replaced files are removed with the folder
  }
  bool whole = true;
  for (size_t i = lines.size(); i-- > 0;) {
    const char* name = lines[i].name.c_str();
    if (placed[i] && !platform::MoveEntry(target, name, temporary, name)) whole = false;
    const std::string aside = SetAsideName(i);
    if (platform::QueryEntry(temporary, aside.c_str(), nullptr) != platform::PathKind::kFile)
      continue;
    if (platform::QueryEntry(target, name, nullptr) != platform::PathKind::kMissing ||
        !platform::MoveEntry(temporary, aside.c_str(), target, name))
      whole = false;
  }
  Tell(std::string(whole ? "put back" : "could not put back all of") + " the files in the folder " +
       shownTarget + " that a write cut short had begun to replace: " + names);
  return whole;
}

// Removes the temporary folders in `target` whose writer no longer runs and that are provably
// ours, recovering a set one was putting in place. A live writer holds the lock of its folder,
// so a folder whose lock can be taken is a dead one's. Runs with the lock of `target` held, so
// no writer is between making its folder and locking it.
void RemoveStaleFolders(platform::HeldFolder* target, const std::string& shownTarget) {
  std::vector<std::string> names;
  platform::ListEntries(target, std::string(kFolderPrefix).c_str(), Collect, &names);
  for (const std::string& name : names) {
    if (name.size() != kFolderNameSize) continue;
    platform::HeldFolder* candidate = platform::HoldOwnFolder(target, name.c_str());
    if (candidate == nullptr) continue;  // a link, a file, another user's folder
    bool removable = false;
    std::vector<std::string> inside;
    platform::FileIdentity identity;
    char marker[128];
    size_t markerSize = 0;
    const bool dead = platform::LockHeldFolder(candidate, 0) &&
                      platform::IdentifyFolder(candidate, &identity) &&
                      platform::ListEntries(candidate, "", Collect, &inside);
    const bool marked =
        dead && platform::ReadOwnFile(candidate, kMarkerName, marker, sizeof marker, &markerSize);
    const std::string expected = dead ? MarkerText(identity) : std::string();
    // A writer killed while it made and marked its folder leaves it empty, or with a marker
    // cut short: removing that loses nothing (a removal fails on anything put in it since).
    if (dead && (inside.empty() || (inside.size() == 1 && inside[0] == kMarkerName && marked &&
                                    expected.compare(0, markerSize, marker, markerSize) == 0))) {
      if (!inside.empty()) platform::RemoveEntry(candidate, kMarkerName);
      platform::ReleaseFolder(candidate);
      platform::RemoveSubfolder(target, name.c_str());
      continue;
    }
    if (marked && std::string(marker, markerSize) == expected) {
      // Ours holds regular files only; anything else means a person put it there.
      removable = std::all_of(inside.begin(), inside.end(), [&](const std::string& file) {
        return platform::QueryEntry(candidate, file.c_str(), nullptr) == platform::PathKind::kFile;
      });
      const bool journal = std::count(inside.begin(), inside.end(), kJournalName) > 0;
      bool replaced = std::any_of(inside.begin(), inside.end(), [](const std::string& file) {
        return StartsWith(file, kSetAsidePrefix);
      });
      if (removable && (journal || replaced)) {
        std::string text(kJournalBytes, '\0');
        size_t size = 0;
        std::vector<JournalLine> lines;
        // The renames begin once the journal is whole: a journal cut short by a kill means
        // that nothing was renamed yet, and the folder holds only new files.
        const bool whole =
            journal &&
            platform::ReadOwnFile(candidate, kJournalName, text.data(), text.size(), &size) &&
            ParseJournal(text.substr(0, size), lines);
        removable = whole ? Recover(target, shownTarget, candidate, lines) : journal && !replaced;
      }
      if (removable) {
        inside.clear();
        platform::ListEntries(candidate, "", Collect, &inside);
        for (const std::string& file : inside) {
          if (file != kMarkerName) removable &= platform::RemoveEntry(candidate, file.c_str());
        }
        removable = removable && platform::RemoveEntry(candidate, kMarkerName);
      }
    }
    platform::ReleaseFolder(candidate);  // and its lock: Windows cannot remove a held folder
    if (removable) platform::RemoveSubfolder(target, name.c_str());
  }
}

}  // namespace

SafeOutput::~SafeOutput() { Discard(); }

void SafeOutput::SetStepHookForTests(StepHook hook) { stepHook = hook; }
void SafeOutput::SetLockWait(uint32_t milliseconds) { lockWait = milliseconds; }
void SafeOutput::SetNoticeSink(NoticeSink sink) { noticeSink = sink; }

void SafeOutput::KeepInterruptsHeldAfterCommit(bool keep) { keepHoldAfterCommit = keep; }

void SafeOutput::TellOfALateInterrupt() {
  if (platform::TakePendingInterrupt())
    Tell(
        "an interrupt came after the new files were in place, too late to undo the write: it "
        "is complete");
}

void SafeOutput::ReleaseKeptInterrupts() {
  for (int holds = keptHolds.exchange(0); holds > 0; --holds) platform::ReleaseInterrupts();
}

std::string SafeOutput::ScratchPath(const std::string& temporary, int n) {
  return temporary.substr(0, NameStart(temporary)) + std::string(kScratchPrefix) +
         std::to_string(n);
}

bool SafeOutput::RecoverBeside(const std::string& path, bool wait, std::string& error) {
  char resolved[kPathBytes];
  if (!platform::ResolveLinks(path.c_str(), resolved, sizeof resolved)) {
    error = "cannot follow " + Quoted(path) + ": " + SystemReason(platform::GetLastError());
    return false;
  }
  const std::string folder = FolderOf(resolved);
  Held held{platform::HoldFolder(folder.c_str())};
  if (!held) {
    error = "cannot look into the folder " + Shown(folder) + ": " +
            SystemReason(platform::GetLastError());
    return false;
  }
  if (!wait && !platform::LockHeldFolder(held.get(), 0)) return true;  // a writer is at work
  if (wait && !TakeLock(held.get(), folder, error)) return false;
  RemoveStaleFolders(held.get(), Shown(folder));
  return true;
}

bool SafeOutput::Fail(std::string message) {
  error_ = std::move(message);
  return false;
}

void SafeOutput::AddInput(const std::string& path) {
  platform::FileIdentity identity;
  if (platform::IdentifyFile(path.c_str(), &identity)) inputs_.push_back(identity);
}

void SafeOutput::AddGridInput(const std::string& gridPath) {
  AddInput(gridPath);
  char resolved[kPathBytes];
  if (platform::ResolveLinks(gridPath.c_str(), resolved, sizeof resolved))
    AddInput(TablePathOf(resolved));
}

bool SafeOutput::IsInput(const platform::FileIdentity& identity) const {
  return std::find(inputs_.begin(), inputs_.end(), identity) != inputs_.end();
}

// Whether a place (`given` as the caller named it) may take an output: nothing there, or a
// regular file that is none of the inputs.
bool SafeOutput::CheckPlace(const std::string& given, platform::PathKind kind,
                            const platform::FileIdentity& identity, bool replacing) {
  const std::string verb = replacing ? "cannot replace " : "cannot write ";
  switch (kind) {
    case platform::PathKind::kMissing: return true;
    case platform::PathKind::kFile:
      if (IsInput(identity))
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

// The temporary folder inside `target`, made, marked, locked and listed for interrupts on
// first use; npos on failure.
size_t SafeOutput::FolderFor(const std::string& target, char separator) {
  Folder folder;
  folder.target = target;
  folder.targetHeld.reset(platform::HoldFolder(target.c_str()));
  if (!folder.targetHeld || !platform::IdentifyFolder(folder.targetHeld.get(), &folder.identity)) {
    uint32_t error = platform::GetLastError();
    Fail(
        "cannot write in the folder " + Shown(target) + ": " +
        SystemReason(error == platform::kErrorFileNotFound ? platform::kErrorPathNotFound : error));
    return std::string::npos;
  }
  for (size_t i = 0; i < folders_.size(); ++i)
    if (folders_[i].identity == folder.identity) return i;

  // Made and locked under the folder's lock, so that no other writer takes it for stale.
  platform::HeldFolder* held = folder.targetHeld.get();
  if (!TakeLock(held, target, error_)) return std::string::npos;
  RemoveStaleFolders(held, Shown(target));
  // Interrupts wait until the new folder is marked and listed for removal: one that came
  // between would leave a folder nothing can prove its writer's.
  platform::HoldInterrupts();
  char name[kFolderNameSize + 1];
  folder.temporary.reset(
      platform::MakeUniqueFolder(held, std::string(kFolderPrefix).c_str(), name, sizeof name));
  uint32_t error = platform::GetLastError();
  platform::FileIdentity identity;
  if (folder.temporary) {
    folder.name = name;
    folder.path = target.empty() ? folder.name : target + separator + folder.name;
    const std::string marker = folder.path + separator + kMarkerName;
    if (!platform::LockHeldFolder(folder.temporary.get(), 0) ||
        !platform::IdentifyFolder(folder.temporary.get(), &identity) ||
        (folder.slot = platform::ListForInterruptRemoval(folder.path.c_str())) < 0 ||
        (folder.markerSlot = platform::ListForInterruptRemoval(marker.c_str())) < 0 ||
        !platform::WriteNewFile(folder.temporary.get(), kMarkerName, MarkerText(identity).data(),
                                MarkerText(identity).size(), false)) {
      error = platform::GetLastError();
      platform::RemoveEntry(folder.temporary.get(), kMarkerName);
      folder.temporary.reset();
      platform::RemoveSubfolder(held, name);
      platform::UnlistForInterruptRemoval(folder.markerSlot);
      platform::UnlistForInterruptRemoval(folder.slot);
      platform::UnlockHeldFolder(held);
      platform::ReleaseInterrupts();
      Fail("cannot make a guarded temporary folder in " + Shown(target) + ": " +
           SystemReason(error));
      return std::string::npos;
    }
  }
  platform::UnlockHeldFolder(held);
  platform::ReleaseInterrupts();
  if (!folder.temporary) {
    Fail("cannot write in the folder " + Shown(target) + ": " + SystemReason(error));
    return std::string::npos;
  }
  folders_.push_back(std::move(folder));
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
  platform::FileIdentity identity;
  platform::PathKind kind = platform::QueryPath(finalPath.c_str());
  if (kind == platform::PathKind::kFile && !platform::IdentifyFile(finalPath.c_str(), &identity))
    kind = platform::PathKind::kUnknown;
  if (!CheckPlace(givenPath, kind, identity, false)) return std::string();
  const char separator = cut > 0 ? finalPath[cut - 1] : '/';
  size_t folder = FolderFor(FolderOf(finalPath), separator);
  if (folder == std::string::npos) return std::string();
  for (const Entry& e : entries_) {
    if (e.folder == folder && e.name == name)
      return Fail(Quoted(givenPath) + " is added twice"), std::string();
  }
  // A name the system refuses is found here, before anything is written.
  if (platform::QueryEntry(folders_[folder].temporary.get(), name.c_str(), nullptr) ==
      platform::PathKind::kUnknown)
    return Fail("cannot write " + Quoted(givenPath) + ": " +
                SystemReason(platform::GetLastError())),
           std::string();
  Entry entry;
  entry.givenPath = givenPath;
  entry.finalPath = finalPath;
  entry.name = name;
  entry.tempPath = folders_[folder].path + separator + name;
  entry.folder = folder;
  entry.slot = platform::ListForInterruptRemoval(entry.tempPath.c_str());
  if (entry.slot < 0)
    return Fail("cannot guard " + Quoted(entry.tempPath) +
                " against interrupts: " + SystemReason(platform::GetLastError())),
           std::string();
  entries_.push_back(std::move(entry));
  return entries_.back().tempPath;
}

std::string SafeOutput::AddGrid(const std::string& gridPath) {
  std::string grid;
  if (!Resolve(gridPath, grid)) return std::string();
  auto hasExtension = [](const std::string& path) {
    return path.size() >= 5 && path.size() - 4 >= NameStart(path) + 1 &&
           path[path.size() - 4] == '.';
  };
  if (!hasExtension(grid)) {
    if (!hasExtension(gridPath))
      return Fail(Quoted(gridPath) + " has no grid file extension"), std::string();
    // A link to what is no regular file (a device) says so; else its target is named.
    const platform::PathKind kind = platform::QueryPath(grid.c_str());
    if (kind != platform::PathKind::kMissing && kind != platform::PathKind::kFile)
      return CheckPlace(gridPath, kind, platform::FileIdentity{}, false), std::string();
    return Fail(Quoted(gridPath) + " is a link to " + Quoted(grid) +
                ", which has no grid file extension"),
           std::string();
  }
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

// The journal of a folder's part of the set, written before its first rename: the identity
// and name of each new file, in order (the Nth replaced file is set aside as
// .qorlex3-replaced-N).
bool SafeOutput::WriteJournal(Folder& folder) {
  std::vector<JournalLine> lines;
  for (const Entry& e : entries_) {
    if (&folders_[e.folder] != &folder) continue;
    JournalLine line;
    if (platform::QueryEntry(folder.temporary.get(), e.name.c_str(), &line.identity) !=
        platform::PathKind::kFile)
      return Fail("cannot finish " + Quoted(e.givenPath) + ": its temporary file is gone");
    line.name = e.name;
    lines.push_back(std::move(line));
  }
  const std::string text = JournalText(lines);
  if (text.size() > kJournalBytes ||
      !platform::WriteNewFile(folder.temporary.get(), kJournalName, text.data(), text.size(), true))
    return Fail("cannot write the journal of the outputs in " + Shown(folder.target) + ": " +
                SystemReason(text.size() > kJournalBytes ? platform::kErrorFilenameTooLong
                                                         : platform::GetLastError()));
  folder.journal = true;
  return true;
}

void SafeOutput::RemoveJournal(Folder& folder) {
  if (folder.journal && !folder.keep && platform::RemoveEntry(folder.temporary.get(), kJournalName))
    folder.journal = false;
}

// Moves a replaced file aside (into the temporary folder) and the new one into its place.
bool SafeOutput::PutInPlace(Entry& entry, int& step) {
  Folder& folder = folders_[entry.folder];
  platform::HeldFolder* target = folder.targetHeld.get();
  platform::HeldFolder* temporary = folder.temporary.get();
  platform::FileIdentity identity;
  const platform::PathKind kind = platform::QueryEntry(target, entry.name.c_str(), &identity);
  if (!CheckPlace(entry.givenPath, kind, identity, true)) return false;
  if (kind == platform::PathKind::kFile) {
    if (!platform::CopyAccess(entry.finalPath.c_str(), entry.tempPath.c_str()))
      return Fail(
          "cannot give " + Quoted(entry.givenPath) +
          " the permissions of the file it replaces: " + SystemReason(platform::GetLastError()));
    const std::string aside = SetAsideName(static_cast<size_t>(&entry - entries_.data()));
    if (!platform::MoveEntry(target, entry.name.c_str(), temporary, aside.c_str()))
      return Fail("cannot replace " + Quoted(entry.givenPath) + ": " +
                  SystemReason(platform::GetLastError()));
    entry.setAside = aside;
    if (stepHook != nullptr) stepHook(++step);
  }
  if (platform::MoveEntry(temporary, entry.name.c_str(), target, entry.name.c_str())) {
    if (stepHook != nullptr) stepHook(++step);
    return true;
  }
  Fail("cannot put " + Quoted(entry.givenPath) +
       " in place: " + SystemReason(platform::GetLastError()));
  if (!entry.setAside.empty()) {
    if (platform::MoveEntry(temporary, entry.setAside.c_str(), target, entry.name.c_str())) {
      entry.setAside.clear();
    } else {
      folder.keep = true;
      error_ += "; the file that was there is kept as " + Quoted(AsidePath(entry));
    }
  }
  return false;
}

// Undoes a PutInPlace that succeeded: the new file back to its temporary name, the replaced
// one back to its place.
void SafeOutput::PutBack(Entry& entry) {
  Folder& folder = folders_[entry.folder];
  platform::HeldFolder* target = folder.targetHeld.get();
  platform::HeldFolder* temporary = folder.temporary.get();
  const char* name = entry.name.c_str();
  if (entry.setAside.empty()) {
    if (!platform::MoveEntry(target, name, temporary, name))
      error_ += "; " + Quoted(entry.givenPath) + " is new and could not be taken back";
    return;
  }
  if (platform::MoveEntry(target, name, temporary, name) &&
      platform::MoveEntry(temporary, entry.setAside.c_str(), target, name)) {
    entry.setAside.clear();
  } else {
    folder.keep = true;
    error_ += "; the file that was at " + Quoted(entry.givenPath) + " is kept as " +
              Quoted(AsidePath(entry));
  }
}

std::string SafeOutput::AsidePath(const Entry& entry) const {
  return entry.tempPath.substr(0, NameStart(entry.tempPath)) + entry.setAside;
}

void SafeOutput::PutAllBack(size_t placed) {
  while (placed > 0) PutBack(entries_[--placed]);
  for (Folder& folder : folders_) RemoveJournal(folder);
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
  std::vector<Folder*> order;
  for (Folder& folder : folders_) order.push_back(&folder);
  std::sort(order.begin(), order.end(),
            [](const Folder* a, const Folder* b) { return a->identity < b->identity; });
  size_t locked = 0;
  auto unlock = [&] {
    while (locked > 0) platform::UnlockHeldFolder(order[--locked]->targetHeld.get());
  };
  for (Folder* folder : order) {
    if (!TakeLock(folder->targetHeld.get(), folder->target, error_)) {
      unlock();
      return false;
    }
    ++locked;
  }
  // Held from before the journals are written: an interrupt that ended the process between
  // would leave a journal (and its folder) behind.
  platform::HoldInterrupts();
  for (Folder* folder : order) {
    if (!WriteJournal(*folder)) {
      PutAllBack(0);
      unlock();
      platform::ReleaseInterrupts();
      return false;
    }
  }

  size_t placed = 0;
  int step = 0;
  bool ok = true;
  while (ok && placed < entries_.size() && !platform::InterruptPending()) {
    ok = PutInPlace(entries_[placed], step);
    if (ok) ++placed;
  }
  if (ok) {
    if (stepHook != nullptr) stepHook(0);
    for (Folder& folder : folders_) platform::SyncFolder(folder.targetHeld.get());
  }
  // Until the replaced files are removed, an interrupt can still be undone.
  if (ok && platform::InterruptPending())
    ok = Fail("interrupted; the files that were there are back in place");
  if (!ok) {
    PutAllBack(placed);
    unlock();
    platform::ReleaseInterrupts();  // a pending interrupt ends the process here
    return false;
  }
  committed_ = true;
  error_.clear();
  // The new files are in place: what follows only tidies up, and its failures change no
  // output.
  for (Entry& e : entries_) {
    Folder& folder = folders_[e.folder];
    if (!e.setAside.empty() && !platform::RemoveEntry(folder.temporary.get(), e.setAside.c_str())) {
      folder.keep = true;
      error_ = "cannot remove " + Quoted(AsidePath(e)) +
               ", the file replaced: " + SystemReason(platform::GetLastError());
    }
  }
  for (Folder& folder : folders_) RemoveJournal(folder);
  if (stepHook != nullptr) stepHook(-1);
  unlock();
  Discard();
  if (keepHoldAfterCommit) {
    ++keptHolds;  // let go of by ReleaseKeptInterrupts, or never: the program ends
    return true;
  }
  TellOfALateInterrupt();
  platform::ReleaseInterrupts();
  return true;
}

void SafeOutput::Discard() {
  for (Entry& e : entries_) {
    // Fails when never written.
    if (!committed_) platform::RemoveEntry(folders_[e.folder].temporary.get(), e.name.c_str());
    platform::UnlistForInterruptRemoval(e.slot);
    e.slot = -1;
  }
  for (Folder& folder : folders_) {
    bool gone = false;
    if (!folder.keep && !folder.journal &&
        platform::RemoveEntry(folder.temporary.get(), kMarkerName)) {
      // Let go first: Windows removes no folder that is held, and a later writer that takes the
      // empty folder for a dead one's finds no marker in it and leaves it.
      folder.temporary.reset();
      gone = platform::RemoveSubfolder(folder.targetHeld.get(), folder.name.c_str());
    }
    if (!gone && committed_ && error_.empty()) {
      uint32_t error = platform::GetLastError();
      error_ =
          "cannot remove the temporary folder " + Quoted(folder.path) + ": " + SystemReason(error);
    }
    platform::UnlistForInterruptRemoval(folder.markerSlot);
    platform::UnlistForInterruptRemoval(folder.slot);
  }
  entries_.clear();
  folders_.clear();
}

}  // namespace authoring
