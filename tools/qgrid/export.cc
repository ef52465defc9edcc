// qgrid export: a grid to an ESRI ASCII grid or a GeoTIFF.

#include "authoring/authoring.h"
#include "common.h"
#include "gtiff_commands.h"

namespace qgrid {
namespace {

// Turns the command line of an export into one conversion. Export parses the options, FormatOf
// settles the output format, and from there the paths part: a GeoTIFF goes to ExportGeoTiffFile
// with the parsed arguments, while an ASCII grid has its options filled in here and runs through
// RunConversion. The format must be known before the other options are judged, because some of
// them suit only one of the two. Usage errors found here return before the ASCII conversion
// starts, so they leave OUT untouched.
const CommandHelp kHelp = {
    "export",
    "export IN.grd OUT.asc|- [--format ascii] [--nodata V] [--quiet]\n"
    "       export IN OUT.tif [--format gtiff] [--compress none|deflate|lzw] [--epsg N]\n"
    "              [--nodata V] [--cog [--overview-resampling average|nearest]] [--threads N]\n"
    "              [--quiet]",
    "Writes the decoded values of a continuous grid as an ESRI ASCII grid: the lower-left\n"
    "corner, the cell size, rows from the top. Numbers are written in the shortest form that\n"
    "reads back as the same value (the cell size and corners as an import rebuilds the grid's\n"
    "extents from them), integers as integers. OUT \"-\" writes the ASCII grid to standard\n"
    "output.\n\n"
    "OUT ending in .tif or .tiff (or --format gtiff) writes a GeoTIFF instead (not in the\n"
    "Windows build): 256 x 256 tiles of f32 values exactly as read, the nodata tag, pixel\n"
    "scale and tie point (PixelIsArea) and the linear unit. A classified grid (IN.grc) is\n"
    "written as uint16 class order numbers (0 for null cells) with the class labels, one\n"
    "\"N=label\" line each, in the image description. A GeoTIFF is written with seeks, so it\n"
    "goes to a file, never to standard output.\n\n"
    "  --format F     ascii or gtiff; without it OUT's name decides (.asc or \"-\": ascii,\n"
    "                 .tif or .tiff: gtiff), and any other name is a usage error\n"
    "  --cog          GeoTIFF: cloud-optimised: 512 x 512 tiles, overviews each half the\n"
    "                 level before until one fits in a tile, every directory ahead of the\n"
    "                 tiles, the smallest overview's tiles first (for readers of byte ranges)\n"
    "  --compress C   GeoTIFF: none, deflate (default; with the floating-point predictor)\n"
    "                 or lzw\n"
    "  --epsg N       GeoTIFF: write EPSG code N as the projected system (geographic for\n"
    "                 4000 to 4999) for readers that need one; qgrid does not check it\n"
    "  --nodata V     the null marker, the ASCII grid's NODATA_value or the GeoTIFF's tag\n"
    "                 (default -9999, or below the grid's values when a cell holds -9999 or,\n"
    "                 with --cog, when -9999 lies among them; said on standard error); a\n"
    "                 cell holding V, or an overview mean falling on it, is refused\n"
    "  --overview-resampling R\n"
    "                 average (default: the mean of each 2 x 2 block's non-null cells) or\n"
    "                 nearest (its first non-null cell; always for classified grids)\n"
    "  --threads N    GeoTIFF: N threads compress the tiles (default: one per core); the\n"
    "                 file is the same for every N\n"
    "  --quiet        nothing on standard output or error unless the export fails\n"
    "  --wait S       how long to wait for another program's lock of OUT's folder before\n"
    "                 giving up (60)\n\n"
    "OUT is written under a temporary name beside it and put in place when complete;\n"
    "a failed or interrupted export leaves the file that was there as it was.\n\n"
    "A grid whose cells decode to NaN or infinity, or whose cell size or corner is not\n"
    "finite, is refused: those cannot be written as numbers.\n\n"
    "Exit codes: 0 ok, 1 the grid could not be read, is classified (ASCII), holds the\n"
    "--nodata value or what cannot be written as numbers, 2 usage error (also an OUT whose\n"
    "format is unknown, or a GeoTIFF to \"-\"), 3 OUT could not be written (folder missing or\n"
    "read-only, disk full).\n"};

// Decides which of the two paths Export takes; it is separate from the library's QX_FORMAT values,
// which FormatOf maps onto it.
enum class Format { kAscii, kGeoTiff };

// The format --format names, or OUT's name shows; false with the reason for anything else.
bool FormatOf(const ParsedArgs& parsed, const std::string& out, Format& format,
              std::string& error) {
  // An explicit --format wins over the name, so "--format gtiff" with OUT "x.asc" gives a GeoTIFF
  // under that name. The name is looked at only when the option is absent.
  if (parsed.Has("format")) {
    const std::string& name = parsed.Get("format");
    if (name != "ascii" && name != "gtiff") {
      error = "--format is ascii or gtiff, not \"" + name + "\"";
      return false;
    }
    // Just two names get past the check above, so whatever is not gtiff here is ascii.
    format = name == "gtiff" ? Format::kGeoTiff : Format::kAscii;
  } else if (formats::ExportFormatOf(out) == QX_FORMAT_ASCII) {
    format = Format::kAscii;
  } else if (formats::ExportFormatOf(out) == QX_FORMAT_GTIFF) {
    format = Format::kGeoTiff;
  } else {
    // Reached for a name such as "out.txt" without --format: the command asks instead of picking a
    // format.
    error = "cannot tell the format of " + out +
            " from its name (.asc, .tif or .tiff, or \"-\"); give --format ascii or gtiff";
    return false;
  }
  // Tested after both ways of choosing, since "--format gtiff" with OUT "-" gets this far without
  // the name having been consulted.
  if (format == Format::kGeoTiff && out == "-") {
    error = "a GeoTIFF cannot go to standard output (it is written with seeks); name a file";
    return false;
  }
  return true;
}

}  // namespace

int Export(const Args& args, Io& io) {
  ParsedArgs parsed;
  // One option list serves both formats, so the parser accepts GeoTIFF options before the format
  // is known; those that do not fit are turned down further on. Exactly two positionals are
  // required, which makes the two indexings below valid. A result of 0 or more is an exit code to
  // return, for --help or a usage error, and -1 means go on.
  if (int rc = ParseOrExit(args, Joined({{"quiet", false}, {"wait", true}}, kGeoTiffExportOptions),
                           kHelp, 2, 2, parsed, io);
      rc >= 0)
    return rc;
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  Format format = Format::kAscii;
  std::string error;
  if (!FormatOf(parsed, out, format, error)) return UsageError(kHelp, error, io);
  // Leaves before the ASCII option checks, so --compress, --cog and the like reach the GeoTIFF
  // code with the rest of the parsed arguments.
  if (format == Format::kGeoTiff) return ExportGeoTiffFile(parsed, kHelp, io);
  // Only ASCII output gets here. Options without meaning for it are a usage error, so that nobody
  // takes them to have had an effect.
  if (parsed.Has("compress") || parsed.Has("epsg") || parsed.Has("cog") ||
      parsed.Has("overview-resampling") || parsed.Has("threads"))
    return UsageError(kHelp, "--compress, --epsg, --cog and --threads go with GeoTIFF output", io);
  QxExportOptions options;
  // Must run before any field is set, as it fills the structure with its starting values.
  QxInitExportOptions(&options);
  options.format = QX_FORMAT_ASCII;
  // Stays null when io.out is the process's real standard output; the flush then keeps text
  // already buffered there ahead of the grid. Otherwise, when the caller has put another stream in
  // io.out, the conversion is handed that stream for an OUT of "-".
  std::ostream* standardOutput = nullptr;
  if (io.outIsStandardOutput) {
    io.out.flush();  // the text goes to standard output past the stream
  } else {
    standardOutput = &io.out;
  }
  if (parsed.Has("nodata")) {
    // A value beyond float's range, such as 1e39, ends here with exit code 2, before the grid is
    // opened.
    if (!ParseNullMarker(parsed.Get("nodata"), &options.nodata)) {
      return UsageError(
          kHelp, std::string(kNullMarkerRange) + ", not \"" + parsed.Get("nodata") + "\"", io);
    }
    // A separate flag tells a given marker from none, so "--nodata 0" counts as a choice.
    options.hasNodata = 1;
  }
  // The lambda captures locals by reference, which holds because RunConversion needs the
  // conversion's result before it can return its exit code. It also supplies the progress report,
  // prints the notes and turns a failure into the exit code.
  return RunConversion(io, "export", "exporting", in, out, [&](const authoring::Progress& report) {
    return formats::Export(in, out, options, standardOutput, report);
  });
}

}  // namespace qgrid
