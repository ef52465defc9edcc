// The subcommand table and the top-level help.
#include <cstring>
#include <ostream>

#include "safe_output/safe_output.h"
#include "common.h"

namespace qgrid {
namespace {

// One row of the dispatch table: Run compares the name exactly and calls the function with the
// arguments after it.
struct Command {
  const char* name;
  int (*run)(const Args&, Io&);
  const char* summary;
};

// The order here is the order in the help; a new subcommand needs only its row here to be both
// listed and dispatched.
const Command kCommands[] = {
    {"info", Info, "what the library tells about a grid (text or --json)"},
    {"cells", Cells, "decoded values of a block of cells"},
    {"check", Check, "validate files and read every cell"},
    {"coordsys", CoordSys, "how a coordinate-system text is parsed"},
    {"render", Render, "draw a grid as a PNG image"},
    {"import", Import, "ESRI ASCII grid, GeoTIFF or raw f32 values to a grid"},
    {"export", Export, "a grid to an ESRI ASCII grid (continuous) or a GeoTIFF"},
    {"serve", Serve, "look at grids in a browser, through a local tile server"},
    {"demo", Demo, "a sample terrain, shown the way the host receives it"},
};

void TopHelp(std::ostream& o) {
  o << "usage: qgrid COMMAND [ARGS...]\n\n"
       "qgrid inspects, checks, renders, imports and exports Quorvane Grid files\n"
       "(.grd continuous, .grc classified).\n\ncommands:\n";
  for (const Command& c : kCommands) {
    // Pads names to a column of 10: "coordsys" has 8 letters and gets 2 spaces. The subtraction is
    // unsigned, so a name must not be longer than 10 characters.
    o << "  " << c.name << std::string(10 - std::strlen(c.name), ' ') << c.summary << "\n";
  }
  o << "\n\"qgrid COMMAND --help\" describes a command.\n\n"
       "exit codes:\n"
       "  0  done\n"
       "  1  a grid could not be opened or read, a check failed, a text was rejected\n"
       "  2  usage error, or a command this build does not have\n"
       "  3  an output file could not be written\n";
}

// Where the safe output's notices go while a command runs: that command's standard error.
std::ostream* noticeStream = nullptr;
// Shared, like noticeStream, by the whole process, so these two serve one running command at a
// time.
std::string noticeCommand;

// A plain function has no access to Run's arguments, so it finds the stream and the command's name
// in the two variables above.
void PrintNotice(const std::string& notice) {
  if (noticeStream != nullptr) *noticeStream << "qgrid " << noticeCommand << ": " << notice << "\n";
}

}  // namespace

int Run(const Args& args, Io& io) {
  if (args.empty()) {
    // With no arguments the help is an error message and goes to the error stream with the usage
    // code; when asked for, it goes to standard output with code 0.
    TopHelp(io.err);
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    TopHelp(io.out);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    // Set before the sink is installed, so that the first notice already finds its stream and
    // name.
    noticeStream = &io.err;
    noticeCommand = name;
    authoring::SafeOutput::SetNoticeSink(PrintNotice);
    authoring::SafeOutput::SetLockWait(
        authoring::SafeOutput::kDefaultLockWait);  // --wait sets it for this run
    // Once its outputs are in place a command has succeeded: an interrupt then is too late.
    authoring::SafeOutput::KeepInterruptsHeldAfterCommit(true);
    int rc = c.run(Args(args.begin() + 1, args.end()), io);
    authoring::SafeOutput::KeepInterruptsHeldAfterCommit(false);
    // Called while the sink is still installed, so that a notice it gives can reach this command's
    // error stream.
    authoring::SafeOutput::TellOfALateInterrupt();
    authoring::SafeOutput::SetNoticeSink(nullptr);
    // The pointer refers to the caller's stream, which may not outlive this call.
    noticeStream = nullptr;
    return rc;
  }
  io.err << "qgrid: unknown command \"" << name << "\" (qgrid --help lists them)\n";
  return kExitUsage;
}

}  // namespace qgrid
