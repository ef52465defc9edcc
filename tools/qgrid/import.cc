// qgrid import: an ESRI ASCII grid, or raw f32 values, to a finished continuous grid.
#include <memory>

#include "authoring/authoring.h"
#include "common.h"
#include "formats/tiff_signature.h"
#include "gtiff_commands.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "import",
    "import IN OUT.grd [--codes 2|4] [--raw COLSxROWS --extent XMIN,YMIN,XMAX,YMAX\n"
    "       [--nodata V]] [--coordsys TEXT] [--header-label TEXT] [--value-label TEXT] [--quiet]",
    "Reads IN and writes OUT.grd as a finished continuous grid: the values are quantised\n"
    "over their range and the raster table file (OUT.tab) is written beside it.\n\n"
    "IN is an ESRI ASCII grid (ncols, nrows, xllcorner/xllcenter, yllcorner/yllcenter,\n"
    "cellsize, optional NODATA_value; rows from the top), a GeoTIFF (recognised by its\n"
    "content; one band of 8-, 16-, 32-bit integers or 32-, 64-bit floats, north up,\n"
    "equal x and y spacing; not in the Windows build), or with --raw a file of\n"
    "little-endian f32 values, top row first.\n\n"
    "  --codes 2|4          bytes per code: 2 (65534 levels, default) or 4\n"
    "  --raw COLSxROWS      IN holds COLS x ROWS raw f32 values\n"
    "  --extent X0,Y0,X1,Y1 with --raw: x and y of the outer cell centres (the spacing\n"
    "                       along x and y must agree)\n"
    "  --nodata V           with --raw or a GeoTIFF: the value that marks a null cell\n"
    "                       (for a GeoTIFF it replaces the file's nodata tag)\n"
    "  --band N             a GeoTIFF's band to import (default 1)\n"
    "  --coordsys TEXT      coordinate-system text (default: non-earth metres over the\n"
    "                       extents; for a GeoTIFF non-earth in its linear unit)\n"
    "  --header-label TEXT, --value-label TEXT   labels kept in the header (31 characters)\n"
    "  --quiet              no progress bar\n\n"
    "The grid and its raster table file are written under temporary names beside OUT.grd\n"
    "and put in place only when both are complete; a failed or interrupted import leaves\n"
    "the files that were there as they were.\n\n"
    "Exit codes: 0 ok, 1 the input was refused, 2 usage error, 3 the output could not be\n"
    "written (folder missing or read-only, disk full).\n"};

bool ParseExtent(const std::string& text, authoring::RawLayout& layout) {
  double v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t comma = text.find(',', start);
    if ((i < 3) != (comma != std::string::npos)) return false;
    if (!ParseDouble(text.substr(start, i < 3 ? comma - start : std::string::npos), &v[i])) {
      return false;
    }
    start = comma + 1;
  }
  layout.xMin = v[0];
  layout.yMin = v[1];
  layout.xMax = v[2];
  layout.yMax = v[3];
  return true;
}

}  // namespace

int Import(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args,
                           Joined({{"codes", true},
                            {"raw", true},
                            {"extent", true},
                            {"nodata", true},
                            {"coordsys", true},
                            {"header-label", true},
                            {"value-label", true},
                            {"quiet", false}}, kGeoTiffImportOptions),
                           kHelp, 2, 2, parsed, io);
      rc >= 0) {
    return rc;
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  authoring::ImportOptions options;
  if (parsed.Has("codes")) {
    uint64_t width = 0;
    if (!ParseUnsigned(parsed.Get("codes"), 2, 4, &width) || width == 3) {
      return UsageError(kHelp, "--codes is 2 or 4", io);
    }
    options.codeWidth = static_cast<uint32_t>(width);
  }
  if (parsed.Has("coordsys")) options.coordSys = parsed.Get("coordsys");
  if (parsed.Has("header-label")) options.headerLabel = parsed.Get("header-label");
  if (parsed.Has("value-label")) options.valueLabel = parsed.Get("value-label");

  const bool raw = parsed.Has("raw");
  if (!raw && formats::LooksLikeTiff(in)) return ImportGeoTiffFile(parsed, options, kHelp, io);
  if (parsed.Has("band")) return UsageError(kHelp, "--band goes with GeoTIFF input", io);
  if (!raw && (parsed.Has("extent") || parsed.Has("nodata"))) {
    return UsageError(kHelp, "--extent and --nodata go with --raw", io);
  }
  authoring::RawLayout layout;
  if (raw) {
    const std::string& size = parsed.Get("raw");
    size_t x = size.find_first_of("xX");
    uint64_t cols = 0, rows = 0;
    if (x == std::string::npos || !ParseUnsigned(size.substr(0, x), 2, 65535, &cols) ||
        !ParseUnsigned(size.substr(x + 1), 2, 65535, &rows)) {
      return UsageError(kHelp, "--raw wants COLSxROWS, each 2 to 65535", io);
    }
    layout.columns = static_cast<uint16_t>(cols);
    layout.rows = static_cast<uint16_t>(rows);
    if (!parsed.Has("extent") || !ParseExtent(parsed.Get("extent"), layout)) {
      return UsageError(kHelp, "--raw needs --extent XMIN,YMIN,XMAX,YMAX (four numbers)", io);
    }
    if (parsed.Has("nodata")) {
      double nodata = 0;
      if (!ParseDouble(parsed.Get("nodata"), &nodata)) {
        return UsageError(kHelp, "--nodata wants a number", io);
      }
      layout.hasNodata = true;
      layout.nodata = static_cast<float>(nodata);
    }
  }

  // The total is known only once the reader has seen the input's size.
  std::unique_ptr<Progress> bar;
  authoring::Progress report = [&](uint32_t done, uint32_t total) {
    if (!bar) bar = std::make_unique<Progress>(io, "importing " + in, total);
    bar->Update(done);
  };
  authoring::Outcome outcome = raw ? authoring::ImportRawFloat32(in, out, layout, options, report)
                                   : authoring::ImportAsciiGrid(in, out, options, report);
  bar.reset();
  if (!outcome) {
    PrintError(io, "import", outcome.message);
    return outcome.outputFailed ? kExitOutput : kExitGridFailed;
  }
  if (!outcome.note.empty()) PrintError(io, "import", outcome.note);
  io.out << "wrote " << out << "\n";
  return kExitOk;
}

}  // namespace qgrid
