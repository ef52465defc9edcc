// qgrid import and export of GeoTIFF files.
#include "gtiff_commands.h"

namespace qgrid {

// The flag beside a name tells whether the option takes a value: "band" is read with Get below,
// while "cog" is a bare switch that is tested only with Has. Import joins this list to its own
// options in builds with and without libtiff, so --band is always parsed.
const std::vector<OptionSpec> kGeoTiffImportOptions = {{"band", true}};
const std::vector<OptionSpec> kGeoTiffExportOptions = {
    {"format", true}, {"compress", true}, {"epsg", true},
    {"nodata", true}, {"cog", false},     {"overview-resampling", true},
    {"threads", true}};

// `specs` is a copy, so appending to it leaves the caller's list alone. Nothing removes
// duplicates: a name that stands in both lists comes out twice.
std::vector<OptionSpec> Joined(std::vector<OptionSpec> specs, const std::vector<OptionSpec>& more) {
  specs.insert(specs.end(), more.begin(), more.end());
  return specs;
}

namespace {

#if !QGRID_HAVE_GTIFF
// Stands in for both commands in a build without libtiff. It opens no file and returns the usage
// code, not one that blames the grid.
int Unavailable(const char* command, Io& io) {
  io.err << "qgrid " << command
         << ": GeoTIFF is not available in this build of qgrid (the Windows build has no "
            "libtiff); use the Linux build, or an ESRI ASCII grid\n";
  return kExitUsage;
}
#endif

}  // namespace

// `options` is a copy that Import has already filled with codes, labels, threads and coordinate
// system; only format, band and nodata are settled here.
int ImportGeoTiffFile(const ParsedArgs& parsed, QxImportOptions options, const CommandHelp& help,
                      Io& io) {
#if QGRID_HAVE_GTIFF
  options.format = QX_FORMAT_GTIFF;
  if (parsed.Has("band")) {
    uint64_t band = 0;
    if (!ParseUnsigned(parsed.Get("band"), 1, 65535, &band))
      return UsageError(help, "--band wants a band number from 1", io);
    options.band = static_cast<uint32_t>(band);
  }
  // The flag goes beside the value because 0 is a possible marker and so cannot mean "not given".
  if (parsed.Has("nodata")) {
    if (!ParseDouble(parsed.Get("nodata"), &options.nodata))
      return UsageError(help, "--nodata wants a number", io);
    options.hasNodata = 1;
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  // The lambda borrows `in`, `out` and `options` from this frame, so it may run only until this
  // function returns.
  return RunConversion(io, "import", "importing", in, out, [&](const authoring::Progress& report) {
    return formats::Import(in, out, options, report);
  });
#else
  (void)parsed, (void)options, (void)help;
  return Unavailable("import", io);
#endif
}

// Each option overrides one field of the defaults. The checks all return before RunConversion, so
// a wrong option ends the command with nothing written.
int ExportGeoTiffFile(const ParsedArgs& parsed, const CommandHelp& help, Io& io) {
#if QGRID_HAVE_GTIFF
  QxExportOptions options;
  QxInitExportOptions(&options);
  if (parsed.Has("compress")) {
    const std::string& name = parsed.Get("compress");
    if (name == "none")
      options.compression = QX_COMPRESS_NONE;
    else if (name == "deflate")
      options.compression = QX_COMPRESS_DEFLATE;
    else if (name == "lzw")
      options.compression = QX_COMPRESS_LZW;
    else
      return UsageError(help, "--compress is none, deflate or lzw", io);
  }
  if (parsed.Has("epsg")) {
    uint64_t code = 0;
    if (!ParseUnsigned(parsed.Get("epsg"), 1024, 32766, &code))
      return UsageError(help, "--epsg wants an EPSG code from 1024 to 32766", io);
    options.epsg = static_cast<uint32_t>(code);
  }
  // The marker is parsed into a local first, so `options` changes only once ParseNullMarker has
  // accepted it.
  if (parsed.Has("nodata")) {
    double value = 0;
    if (!ParseNullMarker(parsed.Get("nodata"), &value))
      return UsageError(help, kNullMarkerRange, io);
    options.hasNodata = 1;
    options.nodata = value;
  }
  if (parsed.Has("threads")) {
    uint64_t threads = 0;
    if (!ParseUnsigned(parsed.Get("threads"), 1, 1024, &threads))
      return UsageError(help, "--threads wants a number of threads from 1 to 1024", io);
    options.threads = static_cast<uint32_t>(threads);
  }
  // The format must be settled before the next block, which refuses --overview-resampling unless
  // it is QX_FORMAT_COG.
  options.format = parsed.Has("cog") ? QX_FORMAT_COG : QX_FORMAT_GTIFF;
  if (parsed.Has("overview-resampling")) {
    const std::string& name = parsed.Get("overview-resampling");
    if (options.format != QX_FORMAT_COG)
      return UsageError(help, "--overview-resampling goes with --cog", io);
    if (name == "average")
      options.resampling = QX_RESAMPLE_AVERAGE;
    else if (name == "nearest")
      options.resampling = QX_RESAMPLE_NEAREST;
    else
      return UsageError(help, "--overview-resampling is average or nearest", io);
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  // Means asked for a classified grid is a wrong option, not a failure of the grid: said
  // before anything is written (a grid that does not open is the export's to report).
  if (parsed.Has("overview-resampling") && options.resampling == QX_RESAMPLE_AVERAGE) {
    // Opened only to learn the kind, and only when average was asked for by name: --cog alone, or
    // with nearest, skips this. The object is gone at the end of the block, before the export
    // starts.
    Grid grid;
    uint32_t status = 0;
    // The kind is read only after a successful Open; a failed one falls through to the export.
    if (grid.Open(in, &status) && grid->kind == GRX_KIND_CLASSIFIED)
      return UsageError(help,
                        in + " is classified: a mean of class numbers is no class, so its "
                             "overviews take each block's first cell (--overview-resampling "
                             "nearest)",
                        io);
  }
  return RunConversion(io, "export", "exporting", in, out, [&](const authoring::Progress& report) {
    return formats::Export(in, out, options, nullptr, report);
  });
#else
  (void)help;
  return Unavailable("export", io);
#endif
}

}  // namespace qgrid
