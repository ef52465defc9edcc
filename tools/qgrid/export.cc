// qgrid export: a continuous grid to an ESRI ASCII grid.

#include "authoring/authoring.h"
#include "common.h"
#include "gtiff_commands.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "export",
    "export IN.grd OUT.asc|- [--nodata V] [--quiet]\n"
    "       export IN OUT.tif [--format gtiff] [--compress none|deflate|lzw] [--epsg N]\n"
    "              [--nodata V] [--cog [--overview-resampling average|nearest]]",
    "Writes the decoded values of a continuous grid as an ESRI ASCII grid: the lower-left\n"
    "corner, the cell size, rows from the top. Numbers are written in the shortest form that\n"
    "reads back as the same value (the cell size and corners as an import rebuilds the grid's\n"
    "extents from them), integers as integers. OUT \"-\" writes the ASCII grid to standard\n"
    "output.\n\n"
    "OUT ending in .tif or .tiff (or --format gtiff) writes a GeoTIFF instead (not in the\n"
    "Windows build): 256 x 256 tiles of f32 values exactly as read, the nodata tag, pixel\n"
    "scale and tie point (PixelIsArea) and the linear unit. A classified grid (IN.grc) is\n"
    "written as uint16 class order numbers (0 for null cells) with the class labels, one\n"
    "\"N=label\" line each, in the image description.\n\n"
    "  --cog          a cloud-optimised GeoTIFF: 512 x 512 tiles, overviews each half the\n"
    "                 level before until one fits in a tile, every directory ahead of the\n"
    "                 tiles, the smallest overview's tiles first (for readers of byte ranges)\n"
    "  --compress C   none, deflate (default; with the floating-point predictor) or lzw\n"
    "  --epsg N       write EPSG code N as the projected system (geographic for 4000 to\n"
    "                 4999) for readers that need one; qgrid does not check it\n"
    "  --nodata V     the null marker, the ASCII grid's NODATA_value or the GeoTIFF's tag\n"
    "                 (default -9999, or below the grid's values when a cell holds -9999 or,\n"
    "                 with --cog, when -9999 lies among them; said on standard error); a\n"
    "                 cell holding V, or an overview mean falling on it, is refused\n"
    "  --overview-resampling R\n"
    "                 average (default: the mean of each 2 x 2 block's non-null cells) or\n"
    "                 nearest (its first non-null cell; always for classified grids)\n"
    "  --quiet        no progress bar\n\n"
    "OUT is written under a temporary name beside it and put in place when complete;\n"
    "a failed or interrupted export leaves the file that was there as it was.\n\n"
    "A grid whose cells decode to NaN or infinity, or whose cell size or corner is not\n"
    "finite, is refused: those cannot be written as numbers.\n\n"
    "Exit codes: 0 ok, 1 the grid could not be read, is classified (ASCII), holds the\n"
    "--nodata value or what cannot be written as numbers, 2 usage error, 3 OUT could not be\n"
    "written (folder missing or read-only, disk full).\n"};

}  // namespace

int Export(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, Joined({{"quiet", false}}, kGeoTiffExportOptions), kHelp, 2, 2,
                           parsed, io);
      rc >= 0)
    return rc;
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  if (IsGeoTiffExport(parsed, out) || parsed.Has("format"))
    return ExportGeoTiffFile(parsed, kHelp, io);
  if (parsed.Has("compress") || parsed.Has("epsg") || parsed.Has("cog") ||
      parsed.Has("overview-resampling"))
    return UsageError(kHelp, "--compress, --epsg and --cog go with GeoTIFF output", io);
  authoring::ExportOptions options;
  options.standardOutput = &io.out;
  if (parsed.Has("nodata")) {
    double nodata = 0;
    if (!ParseDouble(parsed.Get("nodata"), &nodata)) {
      return UsageError(kHelp, "--nodata wants a number, not \"" + parsed.Get("nodata") + "\"", io);
    }
    options.nodata = nodata;
  }
  return RunConversion(io, "export", "exporting", in, out, {},
                       [&](const authoring::Progress& report) {
                         return authoring::ExportAsciiGrid(in, out, options, report);
                       });
}

}  // namespace qgrid
