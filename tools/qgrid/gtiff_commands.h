// qgrid's GeoTIFF import and export: the options, messages and exit codes around the
// GeoTIFF adapter. Builds without libtiff keep the options and say the format is missing.
#pragma once

#include <string>
#include <vector>

#include "authoring/authoring.h"
#include "common.h"

namespace qgrid {

// Options the GeoTIFF paths add to import (--band) and export (--format, --compress, --epsg,
// --nodata, --cog, --overview-resampling).
extern const std::vector<OptionSpec> kGeoTiffImportOptions;
extern const std::vector<OptionSpec> kGeoTiffExportOptions;

// `specs` followed by `more`.
std::vector<OptionSpec> Joined(std::vector<OptionSpec> specs, const std::vector<OptionSpec>& more);

// Import of a file that holds a TIFF (the caller has checked its signature).
int ImportGeoTiffFile(const ParsedArgs& parsed, QxImportOptions options, const CommandHelp& help,
                      Io& io);

// Export to a GeoTIFF (the caller has chosen the format).
int ExportGeoTiffFile(const ParsedArgs& parsed, const CommandHelp& help, Io& io);

}  // namespace qgrid
