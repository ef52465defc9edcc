// Import of raw little-endian f32 values with the size and extents given by the caller.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "authoring/import.h"

namespace authoring {

// Turns a file of bare 4-byte floats into a grid: it checks the file's size against the layout,
// builds a spec from the layout's size and extents, and hands ImportRows a source that reads one
// row per call. The source does not seek, so it depends on ImportRows asking for the rows in order
// from row 0.
Outcome ImportRawFloat32(const std::string& in, const std::string& outGrd,
                         const RawLayout& layout, const ImportOptions& options,
                         const Progress& progress) {
  std::ifstream file(in, std::ios::binary);
  if (!file) return Outcome::Failure("cannot open " + in);
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(in, error);
  // Widened to 64 bits before multiplying: 40000 x 40000 values need 6,400,000,000 bytes, more
  // than 32 bits can hold.
  const uint64_t expected = uint64_t{4} * layout.columns * layout.rows;
  if (error || size != expected)
    return Outcome::Failure(in + " holds " + std::to_string(size) + " bytes, " +
                            std::to_string(layout.columns) + " x " +
                            std::to_string(layout.rows) + " values need " +
                            std::to_string(expected));

  QxGridSpec spec{};
  spec.columns = layout.columns;
  spec.rows = layout.rows;
  spec.xMin = layout.xMin;
  spec.xMax = layout.xMax;
  spec.yMin = layout.yMin;
  spec.yMax = layout.yMax;

  std::vector<char> bytes(size_t{4} * layout.columns);
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      message = "cannot read row " + std::to_string(row) + " of " + in;
      return false;
    }
    std::memcpy(values, bytes.data(), bytes.size());  // both targets are little-endian
    // Done before the row is handed over, so that ImportRows receives the library's null and not
    // the caller's marker.
    if (layout.hasNodata) {
      for (uint16_t c = 0; c < layout.columns; ++c)
        if (values[c] == layout.nodata) values[c] = GRX_NULL_VALUE;
    }
    return true;
  };
  return ImportRows(outGrd, spec, options, source, progress);
}

}  // namespace authoring
