// One entry per direction over every format, taking the C interface's options records: what
// qgrid, C programs (through qorlex3_formats.h) and Python call, so they convert the same way.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "qorlex3_formats.h"

namespace formats {

struct Conversion {
  int32_t status = QX_CONVERT_OK;  // a QxConversionStatus
  authoring::Outcome outcome;      // its message on failure; note and leftover on success
  std::vector<std::string> notes;  // what the user should know (band chosen, unit, ...)
};

// The options' own checks, before any file is read: QX_CONVERT_BAD_OPTIONS with the reason
// in the outcome's message, or QX_CONVERT_UNAVAILABLE for a format this build lacks.
Conversion CheckImportOptions(const QxImportOptions& options);
Conversion CheckExportOptions(const QxExportOptions& options, const std::string& dst);

// Imports `src` into the grid `dstGrd` as the options say (their progress callback is not
// used: `progress` reports instead).
Conversion Import(const std::string& src, const std::string& dstGrd, const QxImportOptions& options,
                  const authoring::Progress& progress = {});

// Exports the grid `srcGrid` to `dst`. An ASCII grid to "-" goes to `standardOutput`, or,
// when that is null, to the process's standard output.
Conversion Export(const std::string& srcGrid, const std::string& dst,
                  const QxExportOptions& options, std::ostream* standardOutput = nullptr,
                  const authoring::Progress& progress = {});

// The format an export to `dst` takes under QX_FORMAT_AUTO: ASCII for ".asc" and "-",
// GeoTIFF for ".tif" and ".tiff" (any letter case), QX_FORMAT_AUTO for any other name.
int32_t ExportFormatOf(const std::string& dst);

}  // namespace formats
