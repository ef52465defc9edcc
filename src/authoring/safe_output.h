// Writing a user's files so that a command that fails, is refused or is interrupted leaves
// every file that existed before exactly as it was.
//
// How a writer uses it: it adds each output it will make and writes it at the path Add
// returns, a file of the same name in a hidden temporary folder beside the output (on the
// same volume, so putting it in place is a rename). Commit puts the files in place in the
// order they were added: add last the file whose presence marks the set complete (the grid
// of a grid and raster-table pair). Until Commit succeeds nothing outside the temporary
// folder is touched; the destructor (or an interrupt: SIGINT, SIGTERM, Ctrl-C) removes the
// temporaries. A Commit that fails puts back every file it had replaced.
//
//   authoring::SafeOutput output;
//   std::string tab = output.Add("maps/dem.tab");  // "" on failure; output.error() says why
//   std::string grd = output.Add("maps/dem.grd");
//   ... write grd and tab; on a failure just return ...
//   if (!output.Commit()) Report(output.error());   // the old files are in place
//
// Putting a set in place is a series of renames (a replaced file is renamed aside first, so
// that a later failure can put it back), not one atomic step: between the two renames of a
// file its name is briefly missing, and a crash of the machine during the series can leave
// the new first file beside the old second one, or a replaced file in the temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace authoring {

class SafeOutput {
 public:
  SafeOutput() = default;
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // The path to write the output at that is to end up at `finalPath`. Empty on failure (the
  // folder is missing or cannot be written, `finalPath` is a folder or was added already),
  // with error() saying why. Failing leaves the outputs added before usable.
  std::string Add(const std::string& finalPath);

  // Flushes every added file and renames it into place, in the order added. False with
  // error() when a file is missing or one step failed; every file replaced so far is then put
  // back. Interrupts wait while it runs. True with a non-empty error() when the outputs are in
  // place but a temporary could not be removed (say so; it names what stayed).
  bool Commit();

  // Removes the temporary files and folders now (the destructor does it too).
  void Discard();

  const std::string& error() const { return error_; }

 private:
  struct Folder {
    std::string path;    // the temporary folder
    std::string target;  // the folder it lies in, as given ("" for the current folder)
    int slot = -1;       // its interrupt listing
    bool keep = false;   // holds a file that could not be put back
  };
  struct Entry {
    std::string finalPath;
    std::string tempPath;
    std::string backupPath;  // the replaced file while Commit runs
    size_t folder = 0;
    int slot = -1;
  };

  bool Fail(std::string message);
  size_t FolderFor(const std::string& target, char separator);
  bool PutInPlace(Entry& entry);
  void PutBack(Entry& entry);

  std::vector<Folder> folders_;
  std::vector<Entry> entries_;
  bool committed_ = false;
  std::string error_;
};

// The reason of a system error number of the platform layer, for a person, with the
// system's own words and number: "the disk is full (No space left on device, errno 28)".
std::string SystemReason(uint32_t error);

// For a grid the library could not open with GRX_ERR_OPEN_FILE (its status says no more):
// ": " and the system's reason, found by opening the file for reading; otherwise "".
std::string WhyNotOpened(const std::string& path, uint32_t statusValue);

}  // namespace authoring
