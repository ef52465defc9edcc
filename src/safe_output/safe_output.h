// Writing a user's files so that a command that fails, is refused or is interrupted leaves
// every file that existed before exactly as it was.
//
// How a writer uses it: it names the files it reads (AddInput), adds each output it will make
// and writes it at the path Add returns, a file of the same name in a hidden temporary folder
// beside the output (on the same volume, so putting it in place is a rename). Commit puts the
// files in place in the order they were added: add last the file whose presence marks the set
// complete (AddGrid adds a grid's raster table, then the grid). Until Commit succeeds nothing
// outside the temporary folder is touched; the destructor (or an interrupt: SIGINT, SIGTERM,
// SIGHUP, Ctrl-C) removes the temporaries. A Commit that fails puts back every file it had
// replaced.
//
//   authoring::SafeOutput output;
//   output.AddInput("maps/dem.asc");                 // never replaced by an output
//   std::string grd = output.AddGrid("maps/dem.grd"); // "" on failure; error() says why
//   ... write grd (and its .tab); on a failure just return ...
//   if (!output.Commit()) Report(output.error());    // the old files are in place
//
// What it promises about the places it writes:
// - Only regular files are replaced. A folder, a device, a FIFO or a socket is refused.
// - A symbolic link is kept: the file it names is replaced, in that file's folder. A link to
//   nothing, or a loop of links, is refused.
// - A replaced file's permissions, owner and group pass to the new one, as far as the process
//   may set them (on Windows its read-only attribute); a new file gets the usual mode of the
//   process (its umask).
// - An output that is one of the inputs (the same file, by identity) is refused.
// - Writers of one folder put their sets in place one at a time (a lock of the folder held
//   for the renames), so two commands writing the same outputs leave one's whole set. A lock
//   held by another program is waited for a bounded time (SetLockWait), saying so.
// - An interrupt that arrives while a set is put in place puts the old files back before the
//   process ends by it; one that arrives once the old files are gone can no longer undo
//   anything: the command completes, saying that it came too late.
// - The temporary folder of a writer that no longer runs (killed outright) is removed by the
//   next writer in its folder, and a set it was putting in place is made whole again, as a
//   database recovers from its journal: the replaced files put back, or, when every new file
//   was in place, the commit finished. Only a folder the writer can prove its own is touched:
//   a real folder (no link, no junction) of the process's user, holding the marker it was made
//   with (naming that folder's identity) and nothing but regular files. Every folder operation
//   works on held folders (descriptors), never on a path that can be swapped in between.
//
// Putting a set in place is a series of renames (a replaced file is renamed aside first, as
// .qorlex3-replaced-N, so that a later failure can put it back), not one atomic step: between
// the two renames of a file its name is briefly missing. A journal written before the first
// rename lets the next writer (or qgrid check) recover a set whose writer died in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace authoring {

class SafeOutput {
 public:
  SafeOutput() = default;
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // A file the command reads: no output may be that file, under whatever name. A path that
  // names nothing is ignored (reading it fails on its own).
  void AddInput(const std::string& path);

  // The path to write the output at that is to end up at `finalPath` (or at the file it links
  // to). Empty on failure (the folder is missing or cannot be written, `finalPath` is no
  // regular file, a link to nothing, an input, or was added already), with error() saying
  // why. Failing leaves the outputs added before usable.
  std::string Add(const std::string& finalPath);

  // For a grid at `gridPath` (its name ends in a 4-character extension such as ".grd"): adds
  // its raster table file (".tab" beside the file the path names) and then the grid, and
  // returns the grid's temporary path; the library writes the table beside it.
  std::string AddGrid(const std::string& gridPath);

  // Flushes every added file and renames it into place, in the order added. False with
  // error() when a file is missing, one step failed or an interrupt arrived; every file
  // replaced so far is then put back. Interrupts wait while it runs. True with a non-empty
  // error() when the outputs are in place but a temporary could not be removed (say so; it
  // names what stayed).
  bool Commit();

  // Removes the temporary files and folders now (the destructor does it too).
  void Discard();

  const std::string& error() const { return error_; }

  // A file the command reads that is a grid: the grid and its raster table file both.
  void AddGridInput(const std::string& gridPath);

  // The path of a scratch file of the command's own beside the output `temporary` that Add
  // returned, numbered `n`: short whatever the output's name, removed with the folder.
  static std::string ScratchPath(const std::string& temporary, int n);

  // How long a writer waits for a folder's lock that another program holds (milliseconds;
  // platform::kWaitForever waits as long as it takes). For the whole process; 60 s at first.
  static void SetLockWait(uint32_t milliseconds);
  static constexpr uint32_t kDefaultLockWait = 60000;

  // Where notices go (waiting for a lock, a recovered set, an interrupt that came too late):
  // standard error unless a tool or test sets its own; nullptr puts back the default.
  using NoticeSink = void (*)(const std::string& notice);
  static void SetNoticeSink(NoticeSink sink);

  // For a program that ends once its outputs are in place (qgrid): a Commit that succeeds
  // keeps interrupts held from then on, so that one arriving while the program finishes never
  // ends it as interrupted with the new files in place. The program tells of such an interrupt
  // (TellOfALateInterrupt) and ends as it would have; ReleaseKeptInterrupts lets go of the
  // holds instead (a pending interrupt then ends the process), for in-process callers.
  static void KeepInterruptsHeldAfterCommit(bool keep);
  static void TellOfALateInterrupt();
  static void ReleaseKeptInterrupts();

  // Recovers what killed writers left in the folder of the file `path` names (links
  // followed): their temporary folders are removed and any set they were putting in place made
  // whole. What it did is told to the notice sink. Without `wait` it does nothing while a
  // writer holds the folder's lock. False with `error` when the folder cannot be held or
  // locked.
  static bool RecoverBeside(const std::string& path, bool wait, std::string& error);

  // For tests: called with 1, 2, ... after each rename that puts a file aside or in place,
  // with 0 once every file is in place (before the replaced ones are removed), and with -1
  // once the replaced ones are gone.
  using StepHook = void (*)(int step);
  static void SetStepHookForTests(StepHook hook);

 private:
  struct FolderReleaser {
    void operator()(platform::HeldFolder* folder) const { platform::ReleaseFolder(folder); }
  };
  using Held = std::unique_ptr<platform::HeldFolder, FolderReleaser>;

  struct Folder {
    std::string target;               // the folder the outputs go in ("" for the current folder)
    Held targetHeld;                  // that folder, held
    platform::FileIdentity identity;  // of the target
    std::string name;                 // of the temporary folder in the target
    std::string path;                 // the temporary folder's path
    Held temporary;                   // the temporary folder, held and locked while this lives
    int slot = -1;                    // its interrupt listing
    int markerSlot = -1;              // its marker's
    bool journal = false;             // a journal of the commit is in it
    bool keep = false;                // holds a file that could not be put back
  };
  struct Entry {
    std::string givenPath;  // as the caller named it, for messages
    std::string finalPath;  // links followed
    std::string name;       // of the file in its folder (and of the new one in the temporary)
    std::string tempPath;
    std::string setAside;  // the replaced file's name in the temporary folder during Commit
    size_t folder = 0;
    int slot = -1;
  };

  bool Fail(std::string message);
  bool Resolve(const std::string& givenPath, std::string& finalPath);
  bool CheckPlace(const std::string& given, platform::PathKind kind,
                  const platform::FileIdentity& identity, bool replacing);
  bool IsInput(const platform::FileIdentity& identity) const;
  size_t FolderFor(const std::string& target, char separator);
  bool WriteJournal(Folder& folder);
  void RemoveJournal(Folder& folder);
  bool PutInPlace(Entry& entry, int& step);
  void PutBack(Entry& entry);
  void PutAllBack(size_t placed);
  std::string AsidePath(const Entry& entry) const;

  std::vector<platform::FileIdentity> inputs_;
  std::vector<Folder> folders_;
  std::vector<Entry> entries_;
  bool committed_ = false;
  std::string error_;
};

}  // namespace authoring
