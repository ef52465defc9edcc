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
//   may set them; a new file gets the usual mode of the process (its umask).
// - An output that is one of the inputs (the same file, by identity) is refused.
// - Writers of one folder put their sets in place one at a time (a lock of the folder held
//   for the renames), so two commands writing the same outputs leave one's whole set.
// - An interrupt that arrives while a set is put in place puts the old files back before the
//   process ends by it.
// - A temporary folder whose writer no longer runs (killed outright) is removed by the next
//   writer in its folder: each writer holds a lock on its own folder while it lives.
//
// Putting a set in place is a series of renames (a replaced file is renamed aside first, so
// that a later failure can put it back), not one atomic step: between the two renames of a
// file its name is briefly missing, and a crash of the machine during the series can leave
// the new first file beside the old second one, or a replaced file in the temporary folder
// (as .replaced-NAME; such a folder is never removed by a later writer).
#pragma once

#include <cstdint>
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

  // For tests: called with 1, 2, ... after each rename that puts a file aside or in place.
  using StepHook = void (*)(int step);
  static void SetStepHookForTests(StepHook hook);

 private:
  struct Folder {
    std::string path;                 // the temporary folder
    std::string target;               // the folder it lies in ("" for the current folder)
    platform::FileIdentity identity;  // of the target
    platform::FolderLock lock = platform::kNoFolderLock;  // held on `path` while this lives
    int slot = -1;                                        // its interrupt listing
    bool keep = false;                                    // holds a file that could not be put back
  };
  struct Entry {
    std::string givenPath;  // as the caller named it, for messages
    std::string finalPath;  // links followed
    std::string tempPath;
    std::string backupPath;  // the replaced file while Commit runs
    size_t folder = 0;
    int slot = -1;
  };

  bool Fail(std::string message);
  bool Resolve(const std::string& givenPath, std::string& finalPath);
  bool CheckPlace(const std::string& given, const std::string& path, platform::PathKind kind,
                  bool replacing);
  bool IsInput(const std::string& path) const;
  size_t FolderFor(const std::string& target, char separator);
  void RemoveStaleFolders(const std::string& target, char separator);
  bool PutInPlace(Entry& entry, int& step);
  void PutBack(Entry& entry);

  std::vector<platform::FileIdentity> inputs_;
  std::vector<Folder> folders_;
  std::vector<Entry> entries_;
  bool committed_ = false;
  std::string error_;
};

}  // namespace authoring
