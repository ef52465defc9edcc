// Writing PNG images row by row through libpng (Linux builds only).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qgrid {

class PngOut {
 public:
  PngOut() = default;
  ~PngOut();
  PngOut(const PngOut&) = delete;
  PngOut& operator=(const PngOut&) = delete;

  // Creates the file and writes the header: 8-bit RGB, or RGBA with `alpha`.
  bool Open(const std::string& path, uint32_t width, uint32_t height, bool alpha);
  // One row of width pixels of 3 (or 4) bytes each, top row first.
  bool WriteRow(const uint8_t* row);
  // Ends the image and closes the file; false when anything failed on the way.
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  void Abandon();

  std::FILE* file_ = nullptr;
  void* png_ = nullptr;   // png_structp
  void* info_ = nullptr;  // png_infop
  std::string error_;
};

}  // namespace qgrid
