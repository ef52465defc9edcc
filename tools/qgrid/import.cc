// qgrid import: an ESRI ASCII grid, or raw f32 values, to a finished continuous grid.
#include <cmath>
#include <cstring>
#include <string>

#include "authoring/authoring.h"
#include "common.h"
#include "formats/tiff_signature.h"
#include "grid_format/header.h"
#include "gtiff_commands.h"

namespace qgrid {
namespace {

// The 31 characters named for labels repeat kLabelLimit, so the two must change together.
// ImportGeoTiffFile gets this same help for its own usage errors.
const CommandHelp kHelp = {
    "import",
    "import IN OUT.grd [--codes auto|2|4] [--raw COLSxROWS --extent XMIN,YMIN,XMAX,YMAX\n"
    "       [--nodata V] [--byte-order little|big]] [--coordsys TEXT] [--header-label TEXT]\n"
    "       [--value-label TEXT] [--threads N] [--quiet]\n"
    "       import IN.tif OUT.grd [--band N] [--nodata V] [--codes auto|2|4] [--coordsys TEXT] ...",
    "Reads IN and writes OUT.grd as a finished continuous grid: the values are quantised\n"
    "over their range and the raster table file (OUT.tab) is written beside it.\n\n"
    "IN is an ESRI ASCII grid (ncols, nrows, xllcorner/xllcenter, yllcorner/yllcenter,\n"
    "cellsize or equal dx and dy, optional NODATA_value; keys in any letter case; rows from\n"
    "the top), a GeoTIFF (recognised by its content; one band of 8-, 16-, 32-bit integers or\n"
    "32-, 64-bit floats, north up, equal x and y spacing; not in the Windows build), or with\n"
    "--raw a file of f32 values, top row first. An ASCII grid without NODATA_value marks\n"
    "null cells with -9999. Values that a grid cannot store (NaN other than the null marker,\n"
    "infinities, magnitudes of 1e37 or more as single-precision numbers) are refused with\n"
    "their row and column.\n\n"
    "  --codes auto|2|4     bytes per code: 2 (65534 levels) or 4; auto (default): whole\n"
    "                       numbers get codes that give them back exactly (2 when they\n"
    "                       span at most 65534, else 4), other values 2\n"
    "  --raw COLSxROWS      IN holds COLS x ROWS raw f32 values\n"
    "  --extent X0,Y0,X1,Y1 with --raw: x and y of the outer cell centres (the spacing\n"
    "                       along x and y must agree)\n"
    "  --nodata V           with --raw or a GeoTIFF: the value that marks a null cell (may\n"
    "                       be nan; for a GeoTIFF it replaces the file's nodata tag)\n"
    "  --byte-order B       with --raw: little (default) or big\n"
    "  --band N             a GeoTIFF's band to import (default 1)\n"
    "  --coordsys TEXT      coordinate-system text, checked by the library's parser\n"
    "                       (default: non-earth metres over the extents; for a GeoTIFF\n"
    "                       non-earth in its linear unit)\n"
    "  --header-label TEXT, --value-label TEXT   labels kept in the header (31 characters)\n"
    "  --threads N          N threads parse an ASCII grid's values or decode a tiled\n"
    "                       GeoTIFF's tiles (default: one per core); the grid is the same\n"
    "                       for every N\n"
    "  --quiet              nothing on standard output or error unless the import fails\n"
    "  --wait SECONDS       how long to wait for another program's lock of OUT's folder\n"
    "                       before giving up (60)\n\n"
    "The grid and its raster table file are written under temporary names beside OUT.grd\n"
    "and put in place only when both are complete; a failed or interrupted import leaves\n"
    "the files that were there as they were.\n\n"
    "Exit codes: 0 ok, 1 the input was refused, 2 usage error, 3 the output could not be\n"
    "written (folder missing or read-only, disk full).\n"};

constexpr size_t kLabelLimit = 31;      // header fields of 32 bytes with their zero
constexpr size_t kCoordSysLimit = 255;  // the header's 256 bytes with the zero

// "--extent" as four numbers; false with the reason.
bool ParseExtent(const std::string& text, QxImportOptions& layout, std::string& error) {
  // The order is XMIN, YMIN, XMAX, YMAX, so v[axis] and v[axis + 2] are the two ends of one axis.
  // `layout` is written only after both loops have passed; a failure leaves it as it was.
  double v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t comma = text.find(',', start);
    // The first three numbers must have a comma after them and the fourth must not. "0,0,10" fails
    // at i = 2, where no comma is left, and "0,0,10,20,5" fails at i = 3, where one still is.
    if ((i < 3) != (comma != std::string::npos) ||
        !ParseDouble(text.substr(start, i < 3 ? comma - start : std::string::npos), &v[i])) {
      error = "--extent wants XMIN,YMIN,XMAX,YMAX (four numbers), not \"" + text + "\"";
      return false;
    }
    // After the fourth number `comma` is npos and the sum wraps to 0, which does no harm since the
    // loop ends there.
    start = comma + 1;
  }
  for (int axis = 0; axis < 2; ++axis) {
    const char* name = axis == 0 ? "X" : "Y";
    // Written as a negated "greater than" so that a NaN bound would fail too. "10,0,10,5" is
    // refused as empty along X, "0,5,10,2" as reversed along Y.
    if (!(v[axis + 2] > v[axis])) {
      error = "--extent " + text + ": " + name + "MIN " + Num(v[axis]) + " is " +
              (v[axis + 2] == v[axis] ? "equal to " : "above ") + name + "MAX " + Num(v[axis + 2]) +
              (v[axis + 2] == v[axis] ? " (the extent is empty)" : " (the extent is reversed)");
      return false;
    }
  }
  layout.xMin = v[0];
  layout.yMin = v[1];
  layout.xMax = v[2];
  layout.yMax = v[3];
  return true;
}

// Five characters are the least, so a bare ".grd" is refused and "a.grd" is the shortest name
// taken. Only the letters A to Z are folded, whatever the locale: "A.GRD" passes.
bool EndsWithGrd(const std::string& path) {
  if (path.size() < 5) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return end == ".grd";
}

}  // namespace

// Works from the general to the particular: the output's name, the options that every input
// shares, the choice of input format, then the layout of raw values. Each refusal returns before
// RunConversion, so no output has been started by then.
int Import(const Args& args, Io& io) {
  ParsedArgs parsed;
  // A result of 0 or more is the exit code of a command that ends here; a negative one means go
  // on. The pair 2, 2 asks for exactly two positional arguments, which is why they are indexed
  // below without a check.
  if (int rc = ParseOrExit(args,
                           Joined({{"codes", true},
                                   {"raw", true},
                                   {"extent", true},
                                   {"nodata", true},
                                   {"byte-order", true},
                                   {"coordsys", true},
                                   {"header-label", true},
                                   {"value-label", true},
                                   {"threads", true},
                                   {"quiet", false},
                                   {"wait", true}},
                                  kGeoTiffImportOptions),
                           kHelp, 2, 2, parsed, io);
      rc >= 0) {
    return rc;
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  if (!EndsWithGrd(out)) return UsageError(kHelp, "OUT must be a .grd file, not " + out, io);
  QxImportOptions options;
  QxInitImportOptions(&options);
  if (parsed.Has("codes")) {
    uint64_t width = 0;
    // "auto" is compared first because it is no number. The range 2 to 4 still lets 3 through, so
    // that width is turned away by hand.
    if (parsed.Get("codes") == "auto") {
      options.codes = QX_CODES_AUTO;
    } else if (!ParseUnsigned(parsed.Get("codes"), 2, 4, &width) || width == 3) {
      return UsageError(kHelp, "--codes is auto, 2 or 4", io);
    } else {
      options.codes = static_cast<uint32_t>(width);
    }
  }
  // size() counts bytes, not letters: a letter encoded in two bytes counts twice. A label of 31
  // bytes passes and one of 32 is refused, as its closing zero would not fit.
  for (const char* label : {"header-label", "value-label"}) {
    if (parsed.Has(label) && parsed.Get(label).size() > kLabelLimit) {
      return UsageError(kHelp,
                        std::string("--") + label + " is " +
                            std::to_string(parsed.Get(label).size()) +
                            " characters; the header holds " + std::to_string(kLabelLimit),
                        io);
    }
  }
  // Parsed ahead of the choice of format because ImportGeoTiffFile does not look at --threads
  // itself; it gets the number through `options`.
  if (parsed.Has("threads")) {
    uint64_t threads = 0;
    if (!ParseUnsigned(parsed.Get("threads"), 1, 1024, &threads))
      return UsageError(kHelp, "--threads wants a number of threads from 1 to 1024", io);
    options.threads = static_cast<uint32_t>(threads);
  }
  // Both labels have passed the length check by now. One that was not given keeps what
  // QxInitImportOptions set.
  if (parsed.Has("header-label")) options.headerLabel = parsed.Get("header-label").c_str();
  if (parsed.Has("value-label")) options.valueLabel = parsed.Get("value-label").c_str();
  if (parsed.Has("coordsys")) {
    const std::string& text = parsed.Get("coordsys");
    if (text.size() > kCoordSysLimit) {
      return UsageError(kHelp,
                        "--coordsys is " + std::to_string(text.size()) +
                            " characters; the header holds " + std::to_string(kCoordSysLimit),
                        io);
    }
    // Finishing saves the header only behind the same check, so it is made before any file.
    std::string reason;
    std::vector<std::string> notes;
    // Text that is too long is a usage error, but text the parser rejects counts as refused input
    // and so returns kExitGridFailed.
    if (!CoordSysAccepted(text, &reason, &notes)) {
      PrintError(io, "import", "--coordsys \"" + text + "\" is rejected: " + reason);
      return kExitGridFailed;
    }
    // Its notes come with the conversion's, which makes the same check.
    options.coordSys = text.c_str();
  }

  // --raw outranks the file's content: the TIFF signature is not looked at then, so raw values
  // that happen to begin like a TIFF are still read as raw.
  const bool raw = parsed.Has("raw");
  // Stands before the GeoTIFF branch so that --byte-order is refused for GeoTIFF and ASCII input
  // alike.
  if (!raw && parsed.Has("byte-order"))
    return UsageError(kHelp, "--byte-order goes with --raw", io);
  // GeoTIFF input leaves here with its --band and --nodata unread. Below this line the input is
  // either raw or ASCII, and the next two checks depend on that.
  if (!raw && formats::LooksLikeTiff(in)) return ImportGeoTiffFile(parsed, options, kHelp, io);
  if (parsed.Has("band")) return UsageError(kHelp, "--band goes with GeoTIFF input", io);
  // Only ASCII input can fail this test. Its position comes from its own header, and its null
  // marker from NODATA_value or the default -9999.
  if (!raw && (parsed.Has("extent") || parsed.Has("nodata"))) {
    return UsageError(kHelp, "--extent and --nodata go with --raw", io);
  }
  if (raw) {
    options.format = QX_FORMAT_RAW;
    // Another name for `options`, not a copy: what is written through it reaches the conversion at
    // the end.
    QxImportOptions& layout = options;
    const std::string& size = parsed.Get("raw");
    // "300x200" gives x = 3, so the columns are "300" and the rows "200". Without a separator the
    // npos test must come first, since x + 1 would wrap to 0 and the whole text would pass as the
    // rows.
    size_t x = size.find_first_of("xX");
    uint64_t cols = 0, rows = 0;
    if (x == std::string::npos ||
        !ParseUnsigned(size.substr(0, x), QX_GRID_SIDE_MIN, QX_GRID_SIDE_MAX, &cols) ||
        !ParseUnsigned(size.substr(x + 1), QX_GRID_SIDE_MIN, QX_GRID_SIDE_MAX, &rows)) {
      return UsageError(kHelp,
                        "--raw wants COLSxROWS, each " + std::to_string(QX_GRID_SIDE_MIN) + " to " +
                            std::to_string(QX_GRID_SIDE_MAX),
                        io);
    }
    layout.rawColumns = static_cast<uint32_t>(cols);
    layout.rawRows = static_cast<uint32_t>(rows);
    // Raw values carry no header, so nothing but this option can place them.
    if (!parsed.Has("extent")) {
      return UsageError(kHelp, "--raw needs --extent XMIN,YMIN,XMAX,YMAX (four numbers)", io);
    }
    std::string error;
    if (!ParseExtent(parsed.Get("extent"), layout, error)) return UsageError(kHelp, error, io);
    // The grid's cells are square: the spacings along x and y must agree as the library
    // checks them when it opens the grid.
    if (!grid_format::SpacingsAgree(layout.xMin, layout.yMin, layout.xMax, layout.yMax,
                                    layout.rawColumns, layout.rawRows)) {
      // The extent runs between the centres of the outer cells, so it spans one spacing fewer than
      // there are cells: 0 to 100 over 101 columns is a spacing of 1, not 100/101. These two
      // figures serve the message only; SpacingsAgree has already decided.
      const double dx = (layout.xMax - layout.xMin) / (layout.rawColumns - 1);
      const double dy = (layout.yMax - layout.yMin) / (layout.rawRows - 1);
      return UsageError(kHelp,
                        "--extent gives a spacing of " + Num(dx) + " along x and " + Num(dy) +
                            " along y over " + size + " cells; they must agree",
                        io);
    }
    if (parsed.Has("nodata")) {
      const std::string& text = parsed.Get("nodata");
      double nodata = 0;
      // These three spellings are matched before ParseDouble sees the text; any other mix of case,
      // such as "Nan", is left to it.
      if (text == "nan" || text == "NaN" || text == "NAN") {
        nodata = std::nan("");
      } else if (!ParseDouble(text, &nodata)) {
        return UsageError(kHelp, "--nodata wants a number or nan, not \"" + text + "\"", io);
      }
      // NaN is itself a valid marker here, so `nodata` alone could not show whether one was given.
      layout.hasNodata = 1;
      layout.nodata = nodata;
    }
    // Once every other word is refused, "not big" can only mean little. Without the option,
    // bigEndian keeps its initial value.
    if (parsed.Has("byte-order")) {
      const std::string& order = parsed.Get("byte-order");
      if (order != "little" && order != "big") {
        return UsageError(kHelp, "--byte-order is little or big, not \"" + order + "\"", io);
      }
      layout.bigEndian = order == "big" ? 1 : 0;
    }
  }

  // The total is known only once the reader has seen the input's size.
  if (!raw) options.format = QX_FORMAT_ASCII;
  // Raw and ASCII input share this call and are told apart by options.format. What RunConversion
  // returns is the command's exit code.
  return RunConversion(io, "import", "importing", in, out, [&](const authoring::Progress& report) {
    return formats::Import(in, out, options, report);
  });
}

}  // namespace qgrid
