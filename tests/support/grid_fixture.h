// Grid files built byte by byte, so a test states the bytes it means.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<uint8_t>;

// Little-endian stores into a byte vector at an offset (the vector grows as needed).
void PutBytes(Bytes& bytes, size_t offset, const void* data, size_t size);
template <class T>
void Put(Bytes& bytes, size_t offset, T value) {
  PutBytes(bytes, offset, &value, sizeof value);  // x86 is little-endian on both targets
}
void PutText(Bytes& bytes, size_t offset, const std::string& text);
template <class T>
T Get(const Bytes& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A 1024-byte header image with every field of the format at its offset.
struct Header {
  Bytes bytes = Bytes(1024, 0);

  Header& Magic(const char* four);
  Header& Kind(char kind);  // '1' continuous, '8' classified
  Header& Version(float version);
  Header& Size(uint16_t columns, uint16_t rows);
  Header& Extents(double xMin, double xMax, double yMin, double yMax);
  Header& CheckedZ(float zMin, float zMax);  // offsets 45 and 49
  Header& Z(float zMin, float zMax);         // offsets 53 and 57 (decoding range)
  Header& HeaderLabel(const std::string& text);
  Header& ValueLabel(const std::string& text);
  Header& CoordSys(const std::string& text);
  Header& ValueAttribute(uint8_t value);
  Header& HeaderFlags(uint8_t flags);
  Header& Inflections(uint16_t count);  // count only; entries via Inflection()
  Header& Inflection(int i, float value, uint8_t red, uint8_t green, uint8_t blue);
  Header& Words(uint32_t a, uint32_t b);  // 966 and 970
  Header& DataType(uint8_t type);
};

// A valid continuous header: columns x rows, extents 0..columns-1 by 0..rows-1 (spacing 1),
// z 0..100 in both pairs, coordinate system `coordsys earth projection 1, 104`.
Header ContinuousHeader(uint16_t columns, uint16_t rows, uint8_t dataType = 0);
// A valid classified header of the same geometry, z all zero.
Header ClassifiedHeader(uint16_t columns, uint16_t rows, uint8_t dataType = 0);

int BytesPerCell(uint8_t dataType);

// One class record of the file.
struct ClassRecord {
  uint16_t code;
  std::string label;  // used when the table carries labels
  uint8_t attributes[5] = {1, 2, 3, 4, 5};
  uint8_t value[8] = {0};  // used when the table carries 8-byte values
};
// The class table: u16 count, then the records; `withValues` for dataType bit 4.
Bytes ClassTableBytes(const std::vector<ClassRecord>& records, bool withValues);

// Header, then `cells` (raw bytes), then `tail` (class table, plane, trailer, ...).
Bytes GridBytes(const Header& header, const Bytes& cells, const Bytes& tail = {});
// Cells of 2-byte or 4-byte codes, or 1-byte class codes, as raw bytes.
Bytes Codes16(const std::vector<uint16_t>& codes);
Bytes Codes32(const std::vector<uint32_t>& codes);
Bytes Codes8(const std::vector<uint8_t>& codes);
Bytes Floats(const std::vector<float>& values);

// A folder of its own under the system's temporary folder, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes to a file of that name in the folder; returns its path as text.
  std::string Write(const std::string& name, const Bytes& bytes) const;
  std::string PathOf(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

Bytes ReadWholeFile(const std::string& path);

// Cuts a file to `size` bytes through a handle of its own that shares reading and writing,
// as another program would while the library holds the file open. True on success.
bool ShrinkFile(const std::string& path, uint64_t size);

}  // namespace fixture
