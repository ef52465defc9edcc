// qgrid: the command-line tool for Quorvane Grid files.
//
// Each subcommand is a function over its arguments and two output streams, so tests run
// them in-process; main() only hands over the process's arguments and streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qgrid {

// Exit codes, the same for every subcommand.
enum ExitCode : int {
  kExitOk = 0,          // done
  kExitGridFailed = 1,  // a grid could not be opened, read or was refused; a text was rejected
  kExitUsage = 2,       // wrong arguments, or a feature this build does not have
  kExitOutput = 3,      // an output file could not be written
};

struct Io {
  std::ostream& out;
  std::ostream& err;
  // Progress bars go to `err` only when this is set (main sets it when standard error is a
  // terminal); --quiet clears it.
  bool progress = false;
  // --quiet: a command that succeeds prints nothing (no bar, notes or "wrote" line);
  // failures are still reported, and so is a temporary left on the disk.
  bool quiet = false;
  // `out` is the process's standard output (main sets it): data for it may be written to
  // the process's standard output directly, so that a failure there names its reason.
  bool outIsStandardOutput = false;
};

using Args = std::vector<std::string>;

// Runs "qgrid ARGS..." (args excludes the program name) and returns the exit code. Once a
// command's outputs are in place interrupts stay held, as the process is to end; a caller
// that goes on lets go of them with authoring::SafeOutput::ReleaseKeptInterrupts.
int Run(const Args& args, Io& io);

// The subcommands; `args` excludes the subcommand's own name.
int Info(const Args& args, Io& io);
int Cells(const Args& args, Io& io);
int Check(const Args& args, Io& io);
int CoordSys(const Args& args, Io& io);
int Render(const Args& args, Io& io);
int Import(const Args& args, Io& io);
int Export(const Args& args, Io& io);
int Demo(const Args& args, Io& io);
int Serve(const Args& args, Io& io);

}  // namespace qgrid
