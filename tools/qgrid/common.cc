/*
 * Supports the qgrid commands with argument parsing, conversion between numbers and text,
 * reporting of conversions, ownership of an open grid and a progress bar. A command first calls
 * ParseOrExit, which fills its ParsedArgs and records --quiet in the shared Io; Progress and
 * RunConversion read those flags later, so parsing has to come before any work. Grid keeps the one
 * pointer that GrxOpenGrid returned and closes it when it is destroyed or reassigned. Results go
 * to io.out, while errors, notes and the bar go to io.err.
 */
#include "common.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "safe_output/safe_output.h"
#include "text/messages.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"

namespace qgrid {

bool ParseArgs(const Args& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed,
               std::string& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything shorter than three characters counts as positional, so "-" and "-5" pass through as
    // arguments. "--" is caught by the same length test and ends the options.
    if (optionsEnded || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      parsed.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so a value may itself contain one: "--a=b=c" gives name "a" and
    // value "b=c".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (name == s.name) spec = &s;
    }
    // Handled before the lookup, so no command has to list it among its specs. Parsing goes on,
    // and a bad option elsewhere still yields the error instead of the help.
    if (name == "help") {
      parsed.options["help"] = "";
      continue;
    }
    if (spec == nullptr) {
      error = "unknown option --" + name;
      return false;
    }
    if (spec->takesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        error = "option --" + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, even when it begins with "--".
      value = args[++i];
    } else if (!spec->takesValue && hasValue) {
      error = "option --" + name + " takes no value";
      return false;
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    parsed.options[name] = value;
  }
  return true;
}

int UsageError(const CommandHelp& help, const std::string& message, Io& io) {
  io.err << "qgrid " << help.name << ": " << message << "\n"
         << "usage: qgrid " << help.usage << "\n"
         << "(qgrid " << help.name << " --help tells more)\n";
  return kExitUsage;
}

// Returns -1 when the command should go on, otherwise the exit code to leave with; callers test
// for >= 0. Help is answered before the positional arguments are counted, so "--help" alone works
// for commands that require files.
int ParseOrExit(const Args& args, const std::vector<OptionSpec>& specs, const CommandHelp& help,
                size_t minPositional, size_t maxPositional, ParsedArgs& parsed, Io& io) {
  std::string error;
  if (!ParseArgs(args, specs, parsed, error)) return UsageError(help, error, io);
  if (parsed.Has("help")) {
    io.out << "usage: qgrid " << help.usage << "\n\n" << help.details;
    return kExitOk;
  }
  if (parsed.positional.size() < minPositional) {
    return UsageError(help, "missing arguments", io);
  }
  if (parsed.positional.size() > maxPositional) {
    return UsageError(help, "too many arguments", io);
  }
  if (parsed.Has("quiet")) {
    io.progress = false;
    io.quiet = true;
  }
  if (parsed.Has("wait")) {
    uint64_t seconds = 0;
    if (!ParseUnsigned(parsed.Get("wait"), 0, 86400, &seconds))
      return UsageError(help, "--wait wants whole seconds from 0 to 86400", io);
    // The 86400 limit keeps the product at 86400000 at most, which fits the 32-bit argument.
    authoring::SafeOutput::SetLockWait(static_cast<uint32_t>(seconds * 1000));
  }
  return -1;
}

bool ParseUnsigned(const std::string& text, uint64_t lo, uint64_t hi, uint64_t* value) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars accepts neither blanks nor a sign, and the test on ptr refuses trailing text such
  // as "12a". Overflow shows up in ec. On failure *value stays as it was.
  if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text, and isfinite refuses "inf", "nan" and overflow such as
  // "1e999", which strtod turns into infinity.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseNullMarker(const std::string& text, double* value) {
  double v = 0;
  // Bounded by the float range as well: "1e39" is a finite double but is refused, because the
  // largest float is about 3.4e38.
  if (!ParseDouble(text, &v) || std::fabs(v) > std::numeric_limits<float>::max()) return false;
  *value = v;
  return true;
}

namespace {
// Plain digits for everyday magnitudes (500000, not 5e+05), exponents beyond them.
template <class T>
std::string Shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  T magnitude = std::fabs(value);
  bool plain = magnitude == 0 || (magnitude >= T(1e-5) && magnitude < T(1e16));
  auto [ptr, ec] =
      plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, ptr) : std::string("?");
}
}  // namespace

std::string Num(double value) { return Shortest(value); }
std::string Num(float value) { return Shortest(value); }

// JSON has no notation for NaN or infinity, hence null.
std::string JsonNum(double value) { return std::isfinite(value) ? Shortest(value) : "null"; }
std::string JsonNum(float value) { return std::isfinite(value) ? Shortest(value) : "null"; }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters here: where char is signed, bytes from 0x80 up would be negative and land in
  // the control-character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {  // Latin-1 to UTF-8
          // For example 0xE9 becomes 0xC3 0xA9: the top two bits go into the first byte, the low
          // six into the second.
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
  }
  return out + "\"";
}

std::string HexColour(uint8_t red, uint8_t green, uint8_t blue) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", red, green, blue);
  return buf;
}

void PrintError(Io& io, const char* command, const std::string& what) {
  io.err << "qgrid " << command << ": " << what << "\n";
}

// Runs `convert` with a callback that draws the bar, then turns its outcome into messages and an
// exit code. Notes appear under --quiet only if the conversion failed, whereas a leftover message
// is printed even then.
int RunConversion(Io& io, const char* command, const char* verb, const std::string& in,
                  const std::string& out,
                  const std::function<formats::Conversion(const authoring::Progress&)>& convert) {
  std::unique_ptr<Progress> bar;
  const formats::Conversion conversion = convert([&](uint32_t done, uint32_t total) {
    // Created on the first call, because the total is not known before it.
    if (!bar) bar = std::make_unique<Progress>(io, std::string(verb) + " " + in, total);
    bar->Update(done);
    return true;
  });
  // Destroying the bar wipes its line, so this must precede the messages below.
  bar.reset();
  const authoring::Outcome& outcome = conversion.outcome;
  if (!outcome || !io.quiet) {
    for (const std::string& note : conversion.notes)
      io.err << "qgrid " << command << ": note: " << note << "\n";
  }
  if (!outcome) {
    PrintError(io, command, outcome.message);
    switch (conversion.status) {
      case QX_CONVERT_OUTPUT_FAILED: return kExitOutput;
      case QX_CONVERT_BAD_OPTIONS:
      case QX_CONVERT_UNAVAILABLE: return kExitUsage;
      default: return kExitGridFailed;
    }
  }
  if (!outcome.leftover.empty()) PrintError(io, command, outcome.leftover);
  if (io.quiet) return kExitOk;
  if (!outcome.note.empty()) PrintError(io, command, outcome.note);
  if (out != "-") io.out << "wrote " << out << "\n";
  return kExitOk;
}

// ---------------------------------------------------------------------------------------

Grid::~Grid() {
  if (grid_ != nullptr) GrxCloseGrid(grid_, 0);
}

Grid& Grid::operator=(Grid&& other) noexcept {
  // Without this check a self-move would close the grid and lose it.
  if (this != &other) {
    if (grid_ != nullptr) GrxCloseGrid(grid_, 0);
    grid_ = other.grid_;
    other.grid_ = nullptr;
  }
  return *this;
}

// Whatever was open is closed first, so a failed open leaves the object empty. *statusValue is
// written only on failure.
bool Grid::Open(const std::string& path, uint32_t* statusValue) {
  *this = Grid();
  grid_ = GrxOpenGrid(path.c_str());
  if (grid_ == nullptr) *statusValue = QxGetLastError();
  return grid_ != nullptr;
}

// Does nothing when the record already holds an open handle, so repeated calls are harmless. A
// failed open leaves the stored handle unchanged.
bool Grid::AttachReadHandle() {
  if (grid_ == nullptr) return false;
  if (platform::IsOpen(platform::StoredHandle(grid_->file))) return true;
  uint32_t status = 0;
  platform::Handle h =
      grx::OpenValidatedFile(grid_, platform::kShareRead | platform::kShareWrite, &status);
  if (!platform::IsOpen(h)) return false;
  grid_->file = h;
  return true;
}

bool OpenGridOrPrintError(Io& io, const char* command, const std::string& path, Grid& grid) {
  uint32_t status = 0;
  if (grid.Open(path, &status)) return true;
  PrintError(io, command,
             "cannot open the grid file \"" + path + "\" (" + StatusText(status) + ")" +
                 authoring::WhyNotOpened(path, status));
  return false;
}

// Prefers the inflections already in the grid and has the default ramp built only when there are
// none. The handle opened for that is closed here and not stored in the grid.
ColourTable ColourTableOf(OpenGrid* grid) {
  ColourTable table;
  ContinuousInfo* info = grid->continuous;
  if (info == nullptr) return table;
  if (info->inflectionCount > 0) {
    table.source = "file";
  } else {
    uint32_t status = 0;
    platform::Handle h =
        grx::OpenValidatedFile(grid, platform::kShareRead | platform::kShareWrite, &status);
    if (platform::IsOpen(h)) {
      GrxBuildDefaultRamp(grid, h);
      platform::CloseFile(h);
    }
    // The count is read again, since only a ramp that produced inflections earns the source
    // "default".
    if (info->inflectionCount > 0) table.source = "default";
  }
  // At most 64 points are copied, whatever the count says.
  unsigned count = info->inflectionCount <= 64 ? info->inflectionCount : 64;
  table.points.assign(info->inflections, info->inflections + count);
  return table;
}

const char* KindName(int32_t kind) {
  switch (kind) {
    case GRX_KIND_CONTINUOUS: return "continuous";
    case GRX_KIND_CLASSIFIED: return "classified";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------------------

Progress::Progress(Io& io, std::string label, uint64_t total)
    : io_(io), label_(std::move(label)), total_(total) {}

Progress::~Progress() {
  // After the label the bar takes at most 38 characters (2 + 30 + 2 + 4 for "100%"), so 40 blanks
  // cover it.
  if (shown_ >= 0) io_.err << "\r" << std::string(label_.size() + 40, ' ') << "\r" << std::flush;
}

void Progress::Update(uint64_t done) {
  if (!io_.progress || total_ == 0) return;
  int percent = static_cast<int>(done >= total_ ? 100 : done * 100 / total_);
  // Redraws only when the whole percentage changes, so callers may report every row. With 1 of 3
  // done, percent is 33 and 9 of the 30 places are filled.
  if (percent == shown_) return;
  shown_ = percent;
  constexpr int kWidth = 30;
  int filled = percent * kWidth / 100;
  io_.err << "\r" << label_ << " [" << std::string(filled, '#') << std::string(kWidth - filled, ' ')
          << "] " << percent << "%" << std::flush;
}

}  // namespace qgrid
