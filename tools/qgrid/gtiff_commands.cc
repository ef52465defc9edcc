// qgrid import and export of GeoTIFF files.
#include "gtiff_commands.h"

#if QGRID_HAVE_GTIFF
#include "formats/gtiff.h"
#endif

namespace qgrid {

const std::vector<OptionSpec> kGeoTiffImportOptions = {{"band", true}};
const std::vector<OptionSpec> kGeoTiffExportOptions = {
    {"format", true}, {"compress", true}, {"epsg", true},
    {"nodata", true}, {"cog", false},     {"overview-resampling", true},
    {"threads", true}};

std::vector<OptionSpec> Joined(std::vector<OptionSpec> specs, const std::vector<OptionSpec>& more) {
  specs.insert(specs.end(), more.begin(), more.end());
  return specs;
}

namespace {

#if !QGRID_HAVE_GTIFF
int Unavailable(const char* command, Io& io) {
  io.err << "qgrid " << command
         << ": GeoTIFF is not available in this build of qgrid (the Windows build has no "
            "libtiff); use the Linux build, or an ESRI ASCII grid\n";
  return kExitUsage;
}
#endif

}  // namespace

int ImportGeoTiffFile(const ParsedArgs& parsed, const authoring::ImportOptions& options,
                      const CommandHelp& help, Io& io) {
#if QGRID_HAVE_GTIFF
  formats::GeoTiffImportOptions tiff;
  if (parsed.Has("band")) {
    uint64_t band = 0;
    if (!ParseUnsigned(parsed.Get("band"), 1, 65535, &band))
      return UsageError(help, "--band wants a band number from 1", io);
    tiff.band = static_cast<uint32_t>(band);
  }
  if (parsed.Has("nodata")) {
    if (!ParseDouble(parsed.Get("nodata"), &tiff.nodata))
      return UsageError(help, "--nodata wants a number", io);
    tiff.hasNodata = true;
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  std::vector<std::string> notes;
  return RunConversion(io, "import", "importing", in, out, notes,
                       [&](const authoring::Progress& report) {
                         return formats::ImportGeoTiff(in, out, tiff, options, notes, report);
                       });
#else
  (void)parsed, (void)options, (void)help;
  return Unavailable("import", io);
#endif
}

int ExportGeoTiffFile(const ParsedArgs& parsed, const CommandHelp& help, Io& io) {
#if QGRID_HAVE_GTIFF
  formats::GeoTiffExportOptions options;
  if (parsed.Has("compress")) {
    const std::string& name = parsed.Get("compress");
    if (name == "none")
      options.compression = formats::TiffCompression::kNone;
    else if (name == "deflate")
      options.compression = formats::TiffCompression::kDeflate;
    else if (name == "lzw")
      options.compression = formats::TiffCompression::kLzw;
    else
      return UsageError(help, "--compress is none, deflate or lzw", io);
  }
  if (parsed.Has("epsg")) {
    uint64_t code = 0;
    if (!ParseUnsigned(parsed.Get("epsg"), 1024, 32766, &code))
      return UsageError(help, "--epsg wants an EPSG code from 1024 to 32766", io);
    options.epsg = static_cast<uint32_t>(code);
  }
  if (parsed.Has("nodata")) {
    double value = 0;
    if (!ParseNullMarker(parsed.Get("nodata"), &value))
      return UsageError(help, kNullMarkerRange, io);
    options.hasNodata = true;
    options.nodata = static_cast<float>(value);
  }
  if (parsed.Has("threads")) {
    uint64_t threads = 0;
    if (!ParseUnsigned(parsed.Get("threads"), 1, 1024, &threads))
      return UsageError(help, "--threads wants a number of threads from 1 to 1024", io);
    options.threads = static_cast<uint32_t>(threads);
  }
  options.cloudOptimized = parsed.Has("cog");
  if (parsed.Has("overview-resampling")) {
    const std::string& name = parsed.Get("overview-resampling");
    if (!options.cloudOptimized)
      return UsageError(help, "--overview-resampling goes with --cog", io);
    if (name == "average")
      options.resampling = formats::OverviewResampling::kAverage;
    else if (name == "nearest")
      options.resampling = formats::OverviewResampling::kNearest;
    else
      return UsageError(help, "--overview-resampling is average or nearest", io);
  }
  const std::string& in = parsed.positional[0];
  const std::string& out = parsed.positional[1];
  std::vector<std::string> notes;
  return RunConversion(io, "export", "exporting", in, out, notes,
                       [&](const authoring::Progress& report) {
                         return formats::ExportGeoTiff(in, out, options, notes, report);
                       });
#else
  (void)help;
  return Unavailable("export", io);
#endif
}

}  // namespace qgrid
