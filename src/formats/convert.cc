/*
 * Turns one options record into a call of the converter for its format, in either direction.
 * Import and Export first run the matching check, which judges the record (and the output name)
 * without opening a file. Then they settle an automatic format, copy the fields into the
 * converter's own options and wrap the resulting Outcome with a status and notes. Refusals travel
 * back as Conversion values, and a check that passes returns one with QX_CONVERT_OK. Without
 * QX_FORMATS_HAVE_GTIFF the GeoTIFF paths end in Unavailable.
 */
#include "formats/convert.h"

#include <cmath>
#include <limits>
#include <string>

#include "formats/ascii_raw.h"
#include "formats/coordsys_check.h"
#include "formats/tiff_signature.h"
#include "grid_format/header.h"
#if QX_FORMATS_HAVE_GTIFF
#include "formats/gtiff.h"
#endif

namespace formats {
namespace {

constexpr size_t kLabelLimit = 31;      // header fields of 32 bytes with their zero
constexpr size_t kCoordSysLimit = 255;  // the header's 256 bytes with the zero

Conversion Refusal(int32_t status, std::string reason) {
  Conversion c;
  c.status = status;
  c.outcome = authoring::Outcome::Failure(std::move(reason));
  return c;
}

Conversion BadOption(std::string reason) {
  return Refusal(QX_CONVERT_BAD_OPTIONS, std::move(reason));
}

// With GeoTIFF compiled in, no call to this remains, hence maybe_unused.
[[maybe_unused]] Conversion Unavailable() {
  return Refusal(QX_CONVERT_UNAVAILABLE,
                 "GeoTIFF is not available in this build (it has no libtiff); use an ESRI "
                 "ASCII grid");
}

// Only `text` is folded, so `end` must be given in lower case. "DEM.TIF" against ".tif" compares
// from index 3, and 'T' (84) + 32 gives 't' (116). Only A to Z are folded, whatever the locale.
bool EndsWithIgnoringCase(const std::string& text, const std::string& end) {
  // Without this the unsigned subtraction below would wrap for a name shorter than the ending.
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i) {
    char c = text[text.size() - end.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != end[i]) return false;
  }
  return true;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty text that
// ImportOptions takes as not given.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Cancellation is tested before a failed output, so an outcome with both flags set reports as
// cancelled.
int32_t StatusOf(const authoring::Outcome& outcome) {
  if (outcome.ok) return QX_CONVERT_OK;
  if (outcome.cancelled) return QX_CONVERT_CANCELLED;
  return outcome.outputFailed ? QX_CONVERT_OUTPUT_FAILED : QX_CONVERT_REFUSED;
}

Conversion Finished(authoring::Outcome outcome, std::vector<std::string> notes = {}) {
  Conversion c;
  // Read before the next line moves the outcome away.
  c.status = StatusOf(outcome);
  c.outcome = std::move(outcome);
  c.notes = std::move(notes);
  return c;
}

// The format of an import's input once QX_FORMAT_AUTO is decided.
int32_t ImportFormatOf(const std::string& src, const QxImportOptions& options) {
  // A named format wins without a look at the file. Otherwise whatever does not look like a TIFF
  // is taken as ASCII, so raw input is never detected and must be named.
  if (options.format != QX_FORMAT_AUTO) return options.format;
  return LooksLikeTiff(src) ? QX_FORMAT_GTIFF : QX_FORMAT_ASCII;
}

}  // namespace

int32_t ExportFormatOf(const std::string& dst) {
  if (dst == "-" || EndsWithIgnoringCase(dst, ".asc")) return QX_FORMAT_ASCII;
  if (EndsWithIgnoringCase(dst, ".tif") || EndsWithIgnoringCase(dst, ".tiff"))
    return QX_FORMAT_GTIFF;
  return QX_FORMAT_AUTO;
}

Conversion CheckImportOptions(const QxImportOptions& options) {
  // Comes first because the other fields mean nothing if the record is shorter than this code
  // expects. A larger size passes.
  if (options.size < sizeof(QxImportOptions))
    return BadOption("the import options were not set up by QxInitImportOptions");
  const int32_t format = options.format;
  if (format != QX_FORMAT_AUTO && format != QX_FORMAT_ASCII && format != QX_FORMAT_RAW &&
      format != QX_FORMAT_GTIFF)
    return BadOption("the import format is ASCII, raw or GeoTIFF (or chosen from the input)");
  if (options.codes != QX_CODES_AUTO && options.codes != 2 && options.codes != 4)
    return BadOption("codes are 2 or 4 bytes, or chosen from the values");
  // Lengths count bytes, not letters: a label of 31 bytes passes and one of 32 is refused, and an
  // accented letter in UTF-8 takes two or more.
  for (const char* label : {options.headerLabel, options.valueLabel}) {
    if (label != nullptr && std::string(label).size() > kLabelLimit)
      return BadOption("a label is " + std::to_string(std::string(label).size()) +
                       " characters; the header holds " + std::to_string(kLabelLimit));
  }
  if (options.coordSys != nullptr && std::string(options.coordSys).size() > kCoordSysLimit)
    return BadOption("the coordinate system is " +
                     std::to_string(std::string(options.coordSys).size()) +
                     " characters; the header holds " + std::to_string(kCoordSysLimit));
  // Only a GeoTIFF asked for by name is caught here. Under QX_FORMAT_AUTO the format depends on
  // the input's content, which this check does not read.
  if (format == QX_FORMAT_GTIFF) {
#if !QX_FORMATS_HAVE_GTIFF
    return Unavailable();
#endif
  } else if (options.band != 0 && format != QX_FORMAT_AUTO) {
    // An automatic format lets the band through, since the input may prove to be GeoTIFF; Import
    // repeats the test once it knows.
    return BadOption("a band goes with GeoTIFF input");
  }
  if (format == QX_FORMAT_RAW) {
    // Import narrows both counts to uint16_t, so they must be bounded before that.
    if (options.rawColumns < QX_GRID_SIDE_MIN || options.rawColumns > QX_GRID_SIDE_MAX ||
        options.rawRows < QX_GRID_SIDE_MIN || options.rawRows > QX_GRID_SIDE_MAX)
      return BadOption("a raw input's columns and rows are each " +
                       std::to_string(QX_GRID_SIDE_MIN) + " to " +
                       std::to_string(QX_GRID_SIDE_MAX));
    // The extents are outer cell centres, so an equal minimum and maximum is refused along with a
    // reversed pair. NaN and infinities fail the isfinite tests.
    if (!std::isfinite(options.xMin) || !std::isfinite(options.xMax) ||
        !std::isfinite(options.yMin) || !std::isfinite(options.yMax) ||
        !(options.xMax > options.xMin) || !(options.yMax > options.yMin))
      return BadOption(
          "a raw input's extent is finite and runs up from its minimum to its maximum");
    // Cells are square between outer cell centres: 11 columns from 0 to 100 lie 100 / 10 = 10
    // apart, so 6 rows need a y range of 5 * 10 = 50. The tests above ensure that the extents
    // passed here are finite and rising.
    if (!grid_format::SpacingsAgree(options.xMin, options.yMin, options.xMax, options.yMax,
                                    options.rawColumns, options.rawRows))
      return BadOption("a raw input's extent gives different spacings along x and y");
  } else if (options.bigEndian) {
    // Refused under QX_FORMAT_AUTO too, because detection never chooses raw.
    return BadOption("a byte order goes with raw input");
  }
  // A default Conversion carries QX_CONVERT_OK, which is what Import tests for.
  return {};
}

Conversion CheckExportOptions(const QxExportOptions& options, const std::string& dst) {
  if (options.size < sizeof(QxExportOptions))
    return BadOption("the export options were not set up by QxInitExportOptions");
  // A local copy, so that the later tests see the settled format while the caller's record stays
  // as it was.
  int32_t format = options.format;
  if (format != QX_FORMAT_AUTO && format != QX_FORMAT_ASCII && format != QX_FORMAT_GTIFF &&
      format != QX_FORMAT_COG)
    return BadOption("the export format is ASCII, GeoTIFF or cloud-optimised GeoTIFF");
  // A name never leads to QX_FORMAT_COG: ".tif" gives a plain GeoTIFF, and the cloud-optimised
  // form must be asked for. An unknown name comes back as QX_FORMAT_AUTO and is refused next.
  if (format == QX_FORMAT_AUTO) format = ExportFormatOf(dst);
  if (format == QX_FORMAT_AUTO)
    return BadOption("cannot tell the format of " + dst +
                     " from its name (.asc, .tif or .tiff, or \"-\")");
  // Reached with "-" only when the caller named a GeoTIFF format, as the automatic choice for "-"
  // is ASCII.
  if (format != QX_FORMAT_ASCII && dst == "-")
    return BadOption("a GeoTIFF cannot go to standard output (it is written with seeks)");
  if (options.compression != QX_COMPRESS_NONE && options.compression != QX_COMPRESS_DEFLATE &&
      options.compression != QX_COMPRESS_LZW)
    return BadOption("the compression is none, deflate or lzw");
  if (options.resampling != QX_RESAMPLE_DEFAULT && options.resampling != QX_RESAMPLE_AVERAGE &&
      options.resampling != QX_RESAMPLE_NEAREST)
    return BadOption("the overview resampling is average or nearest");
  // 0 stands for no code given and passes.
  if (options.epsg != 0 && (options.epsg < 1024 || options.epsg > 32766))
    return BadOption("an EPSG code is 1024 to 32766");
  // Tests the settled format, so a resampling with an automatic ".tif" output is refused as well.
  if (options.resampling != QX_RESAMPLE_DEFAULT && format != QX_FORMAT_COG)
    return BadOption("an overview resampling goes with cloud-optimised GeoTIFF output");
  if (format == QX_FORMAT_ASCII && options.epsg != 0)
    return BadOption("an EPSG code goes with GeoTIFF output");
  // The cells are floats: a larger marker would not be the one written.
  if (options.hasNodata &&
      !(std::fabs(options.nodata) <= static_cast<double>(std::numeric_limits<float>::max())))
    return BadOption("the null marker is a number a float holds (magnitude at most 3.4028235e38)");
#if !QX_FORMATS_HAVE_GTIFF
  // Last, so that a bad option is reported as such even in a build that could not write the format
  // anyway.
  if (format != QX_FORMAT_ASCII) return Unavailable();
#endif
  return {};
}

Conversion Import(const std::string& src, const std::string& dstGrd, const QxImportOptions& options,
                  const authoring::Progress& progress) {
  if (Conversion checked = CheckImportOptions(options); checked.status != QX_CONVERT_OK)
    return checked;
  const int32_t format = ImportFormatOf(src, options);
  // Catches the case the check had to let by: a band given with an automatic format that turned
  // out to be ASCII.
  if (format != QX_FORMAT_GTIFF && options.band != 0)
    return BadOption("a band goes with GeoTIFF input");
  if (format == QX_FORMAT_ASCII && options.hasNodata)
    return BadOption(
        "a null marker goes with raw or GeoTIFF input (an ESRI ASCII grid names its own)");
  // Finishing saves the header only behind the same check, so it is made before any file.
  std::vector<std::string> notes;
  if (options.coordSys != nullptr) {
    std::string reason;
    std::vector<std::string> said;
    // Null skips the parser, but an empty string still goes through it. Its remarks become notes
    // whether or not it accepts the text.
    const bool accepted = CoordSysAccepted(options.coordSys, &reason, &said);
    for (const std::string& note : said)
      notes.push_back("the coordinate-system parser says " + note);
    if (!accepted) {
      Conversion refused =
          Refusal(QX_CONVERT_REFUSED, std::string("the coordinate system \"") + options.coordSys +
                                          "\" is rejected: " + reason);
      // The notes go along with the refusal, so the parser's remarks reach the user beside the
      // reason.
      refused.notes = std::move(notes);
      return refused;
    }
  }
  ImportOptions grid;
  grid.codeWidth = options.codes;
  grid.coordSys = Text(options.coordSys);
  grid.headerLabel = Text(options.headerLabel);
  grid.valueLabel = Text(options.valueLabel);
  grid.threads = options.threads;
  if (format == QX_FORMAT_GTIFF) {
#if QX_FORMATS_HAVE_GTIFF
    GeoTiffImportOptions tiff;
    tiff.band = options.band;
    tiff.hasNodata = options.hasNodata != 0;
    tiff.nodata = options.nodata;
    // Kept apart from the call to Finished: as arguments of one call, `notes` could be moved away
    // before the importer had used it, since the order of evaluation is unspecified.
    authoring::Outcome outcome = ImportGeoTiff(src, dstGrd, tiff, grid, notes, progress);
    return Finished(std::move(outcome), std::move(notes));
#else
    return Unavailable();
#endif
  }
  if (format == QX_FORMAT_RAW) {
    RawLayout layout;
    layout.columns = static_cast<uint16_t>(options.rawColumns);
    layout.rows = static_cast<uint16_t>(options.rawRows);
    layout.xMin = options.xMin;
    layout.xMax = options.xMax;
    layout.yMin = options.yMin;
    layout.yMax = options.yMax;
    layout.hasNodata = options.hasNodata != 0;
    // Raw cells are floats and are compared for equality, so the marker is rounded the same way.
    // As a double, 0.1 would equal no cell; as a float it matches a cell stored as 0.1f.
    layout.nodata = static_cast<float>(options.nodata);
    layout.bigEndian = options.bigEndian != 0;
    return Finished(ImportRawFloat32(src, dstGrd, layout, grid, progress), std::move(notes));
  }
  // Only ASCII is left here, the check having refused unknown format numbers.
  return Finished(ImportAsciiGrid(src, dstGrd, grid, progress), std::move(notes));
}

Conversion Export(const std::string& srcGrid, const std::string& dst,
                  const QxExportOptions& options, std::ostream* standardOutput,
                  const authoring::Progress& progress) {
  if (Conversion checked = CheckExportOptions(options, dst); checked.status != QX_CONVERT_OK)
    return checked;
  // Settled again because the check changed only its own copy. QX_FORMAT_AUTO cannot come out, as
  // the check has refused such names.
  const int32_t format = options.format == QX_FORMAT_AUTO ? ExportFormatOf(dst) : options.format;
  if (format == QX_FORMAT_ASCII) {
    AsciiExportOptions ascii;
    // Left unset, the exporter picks the marker itself. The value stays a double here, unlike the
    // GeoTIFF one below.
    if (options.hasNodata) ascii.nodata = options.nodata;
    ascii.standardOutput = standardOutput;
    return Finished(ExportAsciiGrid(srcGrid, dst, ascii, progress));
  }
#if QX_FORMATS_HAVE_GTIFF
  GeoTiffExportOptions tiff;
  // The check has limited the values to three, so the last arm stands for deflate alone.
  tiff.compression = options.compression == QX_COMPRESS_NONE  ? TiffCompression::kNone
                     : options.compression == QX_COMPRESS_LZW ? TiffCompression::kLzw
                                                              : TiffCompression::kDeflate;
  tiff.epsg = options.epsg;
  tiff.threads = options.threads;
  tiff.hasNodata = options.hasNodata != 0;
  // With hasNodata set, the check has kept the marker within float range, so the cast can round
  // but not overflow.
  tiff.nodata = static_cast<float>(options.nodata);
  // Both GeoTIFF formats share one exporter, and this flag tells them apart.
  tiff.cloudOptimized = format == QX_FORMAT_COG;
  tiff.resampling = options.resampling == QX_RESAMPLE_AVERAGE   ? OverviewResampling::kAverage
                    : options.resampling == QX_RESAMPLE_NEAREST ? OverviewResampling::kNearest
                                                                : OverviewResampling::kDefault;
  std::vector<std::string> notes;
  authoring::Outcome outcome = ExportGeoTiff(srcGrid, dst, tiff, notes, progress);
  return Finished(std::move(outcome), std::move(notes));
#else
  return Unavailable();
#endif
}

}  // namespace formats
