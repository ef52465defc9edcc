// The ESRI ASCII grid and raw f32 converters, and the options every importer takes.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "authoring/authoring.h"

namespace formats {

// A code width chosen from the values (QxChooseCodes): whole numbers come back exactly
// wherever the file format can hold them so.
inline constexpr uint32_t kCodesAuto = 0;

struct ImportOptions {
  uint32_t codeWidth = kCodesAuto;  // 2 or 4 bytes per code, or kCodesAuto
  std::string coordSys;             // empty: non-earth metres over the extents
  std::string headerLabel;
  std::string valueLabel;
  std::vector<std::string> inputs;  // files read beside the input: no output may be one of them
  uint32_t threads = 0;  // threads parsing or decoding the input; 0: one per core. The grid is
                         // the same for every number.
};

// ESRI ASCII grid ("ncols", "nrows", "xllcorner"/"xllcenter", "yllcorner"/"yllcenter",
// "cellsize" or equal "dx" and "dy", optional "NODATA_value", -9999 without it; keys in any
// letter case, each once) to a finished continuous grid. The format places the lower-left
// corner (or centre) and stores rows from the top; a corner is half a cell outside the outer
// cell centres the grid keeps. A value that cannot be stored (NaN, infinite, a magnitude of
// 1e37 or more) is refused with its row and column. The values are parsed in blocks of 1 MiB
// of text on `threads` threads; memory: two blocks per thread and two more, with their values.
authoring::Outcome ImportAsciiGrid(const std::string& in, const std::string& outGrd,
                                   const ImportOptions& options,
                                   const authoring::Progress& progress = {});

struct AsciiExportOptions {
  std::optional<double> nodata;  // the null marker; a cell holding it is refused
  // Where an output named "-" goes; null for the process's standard output itself, written
  // through the platform layer so that a failure names the system's reason.
  std::ostream* standardOutput = nullptr;
};

// A continuous grid to an ESRI ASCII grid: the shortest cell size and corners from which an
// import rebuilds the grid's extents exactly; values in their shortest round-trip form,
// integers in plain digits; nulls as NODATA_value: the chosen one, or -9999 unless a cell
// holds it, else a value below every cell (said in Outcome::note). Memory: one row, and a
// band of about 4 MiB of cells while it looks for a cell holding -9999.
authoring::Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                                   const AsciiExportOptions& options,
                                   const authoring::Progress& progress = {});
authoring::Outcome ExportAsciiGrid(const std::string& inGrd, const std::string& outAsc,
                                   const authoring::Progress& progress = {});

// Raw f32 values, row 0 (the top row) first, with size and extents given.
struct RawLayout {
  uint16_t columns = 0;
  uint16_t rows = 0;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;  // outer cell centres
  bool hasNodata = false;
  float nodata = 0;  // values equal to it (or NaN values, for a NaN) become nulls
  bool bigEndian = false;
};
authoring::Outcome ImportRawFloat32(const std::string& in, const std::string& outGrd,
                                    const RawLayout& layout, const ImportOptions& options,
                                    const authoring::Progress& progress = {});

}  // namespace formats
