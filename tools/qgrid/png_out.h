// Writing PNG images through stb_image_write, the same encoder in every build, so a render
// gives the same bytes on Linux and on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qgrid {

// The encoder takes the whole image at once: rows are collected in memory and the file is
// opened only by Finish, once the image is encoded, so a render that fails before that has
// not touched it.
class PngOut {
 public:
  // Starts an image of 8-bit RGB, or RGBA with `alpha`, for `path`. False when its pixels do
  // not fit in memory.
  bool Open(const std::string& path, uint32_t width, uint32_t height, bool alpha);
  // One row of width pixels of 3 (or 4) bytes each, top row first.
  bool WriteRow(const uint8_t* row);
  // Encodes the image and writes the file; false when anything failed on the way.
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  uint32_t width_ = 0, height_ = 0, channels_ = 0, rows_ = 0;
  std::vector<uint8_t> pixels_;
  std::string error_;
};

// Encodes an image of 8-bit RGB (3 channels) or RGBA (4) pixels, top row first, in memory;
// false when there is not enough memory.
bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
               std::string* png);

}  // namespace qgrid
