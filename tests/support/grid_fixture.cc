/*
 * Builds grid files in memory, byte by byte, and puts them on disk for tests to open. The Header
 * setters each write one field at a fixed offset and return the header, so calls chain in any
 * order and a later call overwrites an earlier one. GridBytes then joins header, cells and an
 * optional tail, and TempDir::Write stores the result in a directory that lives as long as the
 * TempDir object. Nothing checks that the parts agree, so a test can produce a malformed file on
 * purpose.
 */
#include "grid_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.h"

namespace fixture {

// Grows the buffer with zeros when the write ends past it, and never shrinks it. The data must not
// point into the same buffer, since growing may move it.
void PutBytes(Bytes& bytes, size_t offset, const void* data, size_t size) {
  if (bytes.size() < offset + size) bytes.resize(offset + size, 0);
  std::memcpy(bytes.data() + offset, data, size);
}

// Writes the terminating zero too, but applies no length limit: a header label at 61 has room for
// 31 characters before it reaches the value label at 93.
void PutText(Bytes& bytes, size_t offset, const std::string& text) {
  PutBytes(bytes, offset, text.c_str(), text.size() + 1);
}

Header& Header::Magic(const char* four) {
  PutBytes(bytes, 0, four, 4);
  return *this;
}
Header& Header::Kind(char kind) {
  // Plain indexing does not grow the buffer as PutBytes does, so the header must already have its
  // full length; DataType needs at least 1024 bytes.
  bytes[4] = static_cast<uint8_t>(kind);
  return *this;
}
Header& Header::Version(float version) {
  Put(bytes, 5, version);
  return *this;
}
Header& Header::Size(uint16_t columns, uint16_t rows) {
  Put(bytes, 9, columns);
  Put(bytes, 11, rows);
  return *this;
}
Header& Header::Extents(double xMin, double xMax, double yMin, double yMax) {
  Put(bytes, 13, xMin);
  Put(bytes, 21, xMax);
  Put(bytes, 29, yMin);
  Put(bytes, 37, yMax);
  return *this;
}
Header& Header::CheckedZ(float zMin, float zMax) {
  Put(bytes, 45, zMin);
  Put(bytes, 49, zMax);
  return *this;
}
Header& Header::Z(float zMin, float zMax) {
  Put(bytes, 53, zMin);
  Put(bytes, 57, zMax);
  return *this;
}
Header& Header::HeaderLabel(const std::string& text) {
  PutText(bytes, 61, text);
  return *this;
}
Header& Header::ValueLabel(const std::string& text) {
  PutText(bytes, 93, text);
  return *this;
}
Header& Header::CoordSys(const std::string& text) {
  PutText(bytes, 256, text);
  return *this;
}
Header& Header::ValueAttribute(uint8_t value) {
  bytes[512] = value;
  return *this;
}
Header& Header::HeaderFlags(uint8_t flags) {
  bytes[513] = flags;
  return *this;
}
Header& Header::Inflections(uint16_t count) {
  Put(bytes, 516, count);
  return *this;
}
Header& Header::Inflection(int i, float value, uint8_t red, uint8_t green, uint8_t blue) {
  // Entries are 7 bytes: the value, then red, green and blue. Index 2 starts at 532, and index 63
  // is the last that ends before the words at 966. The count is set separately by Inflections.
  size_t at = 518 + 7 * static_cast<size_t>(i);
  Put(bytes, at, value);
  bytes[at + 4] = red;
  bytes[at + 5] = green;
  bytes[at + 6] = blue;
  return *this;
}
Header& Header::Words(uint32_t a, uint32_t b) {
  Put(bytes, 966, a);
  Put(bytes, 970, b);
  return *this;
}
Header& Header::DataType(uint8_t type) {
  bytes[1023] = type;
  return *this;
}

// Extents put columns and rows one unit apart: 4 columns run from 0 to 3.
Header ContinuousHeader(uint16_t columns, uint16_t rows, uint8_t dataType) {
  Header h;
  h.Magic("HGPC")
      .Kind('1')
      .Version(2.0f)
      .Size(columns, rows)
      .Extents(0, columns - 1.0, 0, rows - 1.0)
      .CheckedZ(0, 100)
      .Z(0, 100)
      .CoordSys("coordsys earth projection 1, 104")
      .DataType(dataType);
  return h;
}

Header ClassifiedHeader(uint16_t columns, uint16_t rows, uint8_t dataType) {
  Header h;
  h.Magic("HGPC")
      .Kind('8')
      .Version(2.0f)
      .Size(columns, rows)
      .Extents(0, columns - 1.0, 0, rows - 1.0)
      .CoordSys("coordsys earth projection 1, 104")
      .DataType(dataType);
  return h;
}

int BytesPerCell(uint8_t dataType) {
  switch (dataType) {
    case 0: return 2;
    case 1: return 4;
    case 16: return 2;
    default: return 1;
  }
}

// Records follow a 16-bit count and vary in length with their labels, which are stored with a
// length and no terminating zero. Labels "ab", "" and "xyz" give records at 2, 13 and 22 and a
// table of 34 bytes; with values, every record takes 15.
Bytes ClassTableBytes(const std::vector<ClassRecord>& records, bool withValues) {
  Bytes out;
  Put(out, 0, static_cast<uint16_t>(records.size()));
  for (const ClassRecord& r : records) {
    size_t at = out.size();
    Put(out, at, r.code);
    PutBytes(out, at + 2, r.attributes, 5);
    if (withValues) {
      PutBytes(out, at + 7, r.value, 8);
    } else {
      Put(out, at + 7, static_cast<uint16_t>(r.label.size()));
      if (!r.label.empty()) PutBytes(out, at + 9, r.label.data(), r.label.size());
    }
  }
  return out;
}

Bytes GridBytes(const Header& header, const Bytes& cells, const Bytes& tail) {
  Bytes out = header.bytes;
  out.insert(out.end(), cells.begin(), cells.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

template <class T>
static Bytes Raw(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
Bytes Codes16(const std::vector<uint16_t>& codes) { return Raw(codes); }
Bytes Codes32(const std::vector<uint32_t>& codes) { return Raw(codes); }
Bytes Codes8(const std::vector<uint8_t>& codes) { return Raw(codes); }
Bytes Floats(const std::vector<float>& values) { return Raw(values); }

TempDir::TempDir() {
  // Keeps names apart within one process, even across threads; the random part and the clock
  // separate processes running at once.
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = "qx-test-" + std::to_string(seed()) + "-" + std::to_string(stamp % 1000000) +
                     "-" + std::to_string(counter++);
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::PathOf(const std::string& name) const { return (path_ / name).string(); }

std::string TempDir::Write(const std::string& name, const Bytes& bytes) const {
  std::string p = PathOf(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return p;
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ShrinkFile(const std::string& path, uint64_t size) {
  platform::Handle file = platform::OpenFile(path.c_str(), platform::kAccessWrite,
                                             platform::kShareRead | platform::kShareWrite,
                                             platform::Disposition::kOpenExisting);
  if (!platform::IsOpen(file)) return false;
  // The end of file is set at the current position, so the seek must come first.
  bool cut = platform::SeekFile(file, size) && platform::SetEndOfFile(file);
  // Closing comes first in the condition so that the handle is released even when the cut failed.
  return platform::CloseFile(file) && cut;
}

}  // namespace fixture
