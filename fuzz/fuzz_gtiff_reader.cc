// Opens the input as a GeoTIFF with the reader of qgrid import and, when it opens, reads every
// row. No input may crash or read outside its buffers; an input that opens must describe a
// grid that can exist (2 to 65535 cells a side, finite increasing extents), and every row
// must come out as values a grid can store, or be refused with a message naming the file.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "formats/gtiff.h"
#include "qorlex3.h"

namespace {

// Larger images are only opened: decoding millions of cells of one input slows the search
// for little gain, and a few hundred bytes of deflate can claim that many.
constexpr uint64_t kMaxCellsRead = uint64_t{1} << 20;

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("input.tif");
  fuzz::WriteWholeFile(path, data, size);
  {
    formats::GeoTiffReader reader;
    std::string error;
    // Band 2 when the last byte is odd, so band selection is reached as well.
    formats::GeoTiffImportOptions options;
    if (size > 0 && (data[size - 1] & 1)) options.band = 2;
    if (!reader.Open(path, options, true, error)) {
      QX_FUZZ_CHECK(!error.empty());
      QX_FUZZ_CHECK(error.find(path) != std::string::npos);
    } else {
      const formats::GeoTiffLayout& layout = reader.layout();
      QX_FUZZ_CHECK(layout.columns >= 2 && layout.columns <= 65535);
      QX_FUZZ_CHECK(layout.rows >= 2 && layout.rows <= 65535);
      QX_FUZZ_CHECK(std::isfinite(layout.xMin) && std::isfinite(layout.xMax));
      QX_FUZZ_CHECK(std::isfinite(layout.yMin) && std::isfinite(layout.yMax));
      QX_FUZZ_CHECK(layout.xMin < layout.xMax && layout.yMin < layout.yMax);
      QX_FUZZ_CHECK(layout.coordSys.size() <= 255);
      if (uint64_t{layout.columns} * layout.rows <= kMaxCellsRead) {
        std::vector<float> row(layout.columns);
        for (uint32_t r = 0; r < layout.rows; ++r) {
          if (!reader.ReadRow(r, row.data(), error)) {
            QX_FUZZ_CHECK(StartsWith(error, path + ": "));
            break;
          }
          for (float v : row)
            QX_FUZZ_CHECK(v == GRX_NULL_VALUE || (std::isfinite(v) && v > GRX_NULL_LIMIT));
        }
      }
    }
  }
  fuzz::RemoveFile(path);
  return 0;
}
