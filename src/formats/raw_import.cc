// Import of raw f32 values (little- or big-endian) with the size and extents given by the
// caller.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "formats/import.h"

namespace formats {

using authoring::Outcome;
using authoring::Progress;
using authoring::RowColumn;
using authoring::UnstorableReason;

// Checks that the file holds exactly the bytes the layout needs, then gives ImportRows a source
// that reads, converts and checks one row per call. Each call reads on from where the last one
// stopped and uses the row number only in messages, so rows must be asked for in file order, once
// each.
Outcome ImportRawFloat32(const std::string& in, const std::string& outGrd, const RawLayout& layout,
                         const ImportOptions& options, const Progress& progress) {
  std::ifstream file(in, std::ios::binary);
  if (!file) return OpenFailure(in);
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(in, error);
  // The 64-bit 4 comes first so that the whole product is 64-bit: 65535 x 65535 values need
  // 17179344900 bytes.
  const uint64_t expected = uint64_t{4} * layout.columns * layout.rows;
  if (error || size != expected)
    return Outcome::Failure(in + " holds " + std::to_string(size) + " bytes, " +
                            std::to_string(layout.columns) + " x " + std::to_string(layout.rows) +
                            " values need " + std::to_string(expected));

  QxGridSpec spec{};
  spec.columns = layout.columns;
  spec.rows = layout.rows;
  spec.xMin = layout.xMin;
  spec.xMax = layout.xMax;
  spec.yMin = layout.yMin;
  spec.yMax = layout.yMax;

  // NaN equals nothing, itself included, so a NaN marker needs its own test beside the comparison
  // below.
  const bool nodataIsNan = layout.hasNodata && std::isnan(layout.nodata);
  std::vector<char> bytes(size_t{4} * layout.columns);
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      message = "cannot read row " + std::to_string(row + 1) + " of " + in;
      return false;
    }
    if (layout.bigEndian) {
      // Reverses each value in place: 3F 80 00 00 becomes 00 00 80 3F, which is 1.0.
      for (size_t i = 0; i < bytes.size(); i += 4) {
        std::swap(bytes[i], bytes[i + 3]);
        std::swap(bytes[i + 1], bytes[i + 2]);
      }
    }
    std::memcpy(values, bytes.data(), bytes.size());  // both targets are little-endian
    for (uint16_t c = 0; c < layout.columns; ++c) {
      const float v = values[c];
      // Tested before IsStorable, so that a marker which could not itself be stored still becomes
      // null instead of ending the import.
      if (layout.hasNodata && (v == layout.nodata || (nodataIsNan && std::isnan(v)))) {
        values[c] = GRX_NULL_VALUE;
      } else if (!IsStorable(v)) {
        message = in + ", " + RowColumn(row, c) + ": " + UnstorableReason(v);
        return false;
      }
    }
    return true;
  };
  return ImportRows(in, outGrd, spec, options, source, progress);
}

}  // namespace formats
