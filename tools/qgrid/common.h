// The small shared part of qgrid's subcommands: argument parsing, number and text output,
// status messages, open grids, progress bars.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "formats/convert.h"
#include "formats/coordsys_check.h"
#include "text/messages.h"
#include "qgrid.h"
#include "qorlex3.h"

namespace qgrid {

// ---------------------------------------------------------------------------------------
// Arguments: positionals, and options written "--name", "--name=value" or "--name value".
// "--" ends the options. Every subcommand knows "--help".
struct OptionSpec {
  const char* name;  // without the dashes
  bool takesValue;
};

struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  const std::string& Get(const std::string& name) const { return options.at(name); }
};

// False with a message in `error` for an unknown option or an option without its value.
bool ParseArgs(const Args& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed,
               std::string& error);

// Describes one subcommand for --help and usage errors.
struct CommandHelp {
  const char* name;
  const char* usage;    // "info FILE [--json]"
  const char* details;  // lines after the usage line
};

// Parses, answers --help (exit 0) and reports usage errors (exit 2). Returns -1 when the
// subcommand should go on, else the exit code to return.
int ParseOrExit(const Args& args, const std::vector<OptionSpec>& specs, const CommandHelp& help,
                size_t minPositional, size_t maxPositional, ParsedArgs& parsed, Io& io);
// Prints "qgrid NAME: message" and the usage line to err; returns kExitUsage.
int UsageError(const CommandHelp& help, const std::string& message, Io& io);

// Whole numbers within [lo, hi]; false when the text is not one.
bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value);
bool ParseDouble(const std::string& text, double* value);
// A null marker for an export's cells, which are floats: a number of at most float's
// largest magnitude (a larger one would not be the marker written).
bool ParseNullMarker(const std::string& text, double* value);
inline constexpr const char* kNullMarkerRange =
    "--nodata wants a number a float holds (magnitude at most 3.4028235e38)";

// ---------------------------------------------------------------------------------------
// Output.

// Shortest text that reads back as the same number ("0.1", "1e+30", "nan").
std::string Num(double value);
std::string Num(float value);
// A JSON string literal; bytes above 127 are taken as Latin-1 (the files' texts are
// single-byte), control characters are escaped.
std::string JsonString(const std::string& text);
// A JSON number, or null for NaN and infinities.
std::string JsonNum(double value);
std::string JsonNum(float value);
// "#RRGGBB".
std::string HexColour(uint8_t red, uint8_t green, uint8_t blue);

// "status 260 GRX_ERR_NOT_GRID: the file is not a valid grid file" from a status value.
using authoring::StatusText;

// "qgrid CMD: what" to err.
void PrintError(Io& io, const char* command, const std::string& what);

// Whether a coordinate-system text is one a grid's header takes (the conversions' check).
using formats::CoordSysAccepted;

// ---------------------------------------------------------------------------------------
// An open grid, closed without saving when the object goes.
class Grid {
 public:
  Grid() = default;
  ~Grid();
  Grid(Grid&& other) noexcept : grid_(other.grid_) { other.grid_ = nullptr; }
  Grid& operator=(Grid&& other) noexcept;
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  // Opens through GrxOpenGrid. On failure the grid is empty and *statusValue holds the
  // library's status value.
  bool Open(const std::string& path, uint32_t* statusValue);
  // Keeps a read handle open in the grid, as the host does, so cell reads do not open and
  // close the file each time. The grid owns the handle. False when the file cannot be
  // opened.
  bool AttachReadHandle();

  OpenGrid* get() const { return grid_; }
  OpenGrid* operator->() const { return grid_; }
  explicit operator bool() const { return grid_ != nullptr; }

 private:
  OpenGrid* grid_ = nullptr;
};

// Opens the grid for a subcommand, printing the failure; false when it failed.
bool OpenGridOrPrintError(Io& io, const char* command, const std::string& path, Grid& grid);

// The colour table the host would receive for a continuous grid: the file's, or else the
// default ramp, built through a read handle opened the way the host's open does it. The
// ramp is placed into the open grid (it is never saved: grids here close without saving).
struct ColourTable {
  const char* source = "none";  // "file", "default" (computed ramp) or "none"
  std::vector<ColorInflection> points;
};
ColourTable ColourTableOf(OpenGrid* grid);

// "continuous", "classified".
const char* KindName(int32_t kind);

// ---------------------------------------------------------------------------------------
// A progress bar on err, drawn only when io.progress is set; erased when done.
class Progress {
 public:
  Progress(Io& io, std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(uint64_t done);

 private:
  Io& io_;
  std::string label_;
  uint64_t total_;
  int shown_ = -1;  // percentage last drawn
};

// Runs one import or export: `convert` gets a progress report that draws a bar labelled
// "<verb> IN" once the converter knows its total. Then its notes, its failure or its note go
// to err, and "wrote OUT" to out unless OUT is "-" (standard output); with --quiet a success
// prints nothing but a temporary that could not be removed. Returns kExitOk, kExitOutput
// when an output could not be written, kExitUsage for options the conversion refused, else
// kExitGridFailed.
int RunConversion(Io& io, const char* command, const char* verb, const std::string& in,
                  const std::string& out,
                  const std::function<formats::Conversion(const authoring::Progress&)>& convert);

}  // namespace qgrid
