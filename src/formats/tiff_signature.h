// Whether a file holds a TIFF, by its first four bytes. Header-only so that builds without
// libtiff still recognise GeoTIFF input and can say that they cannot read it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace formats {

// "II*\0" or "MM\0*" (classic TIFF), "II+\0" or "MM\0+" (BigTIFF). Only regular files are
// looked into: reading the start of a pipe would take it from the reader that follows, and
// a TIFF cannot be read from a pipe anyway (its directory may lie anywhere in the file).
inline bool LooksLikeTiff(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  unsigned char magic[4] = {};
  if (!file.read(reinterpret_cast<char*>(magic), 4)) return false;
  const bool little =
      magic[0] == 'I' && magic[1] == 'I' && magic[3] == 0 && (magic[2] == 42 || magic[2] == 43);
  const bool big =
      magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43);
  return little || big;
}

}  // namespace formats
