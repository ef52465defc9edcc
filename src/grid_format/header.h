// The grid file's header: where each field lies and how it is stored, which data types each
// kind of grid admits, the layout of a grid held unquantised, and the option bits that
// grid-creating code sets in an open grid. Opening, saving and creating grids all read and
// write the header through this table, so each offset is written here and nowhere else.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "grid_format/little_endian.h"
#include "qorlex3.h"

namespace grid_format {

inline constexpr uint32_t kHeaderSize = 1024;

// Cells along a side of a grid: 2 (a spacing needs two centres) to 65535 (16-bit counts).
inline constexpr bool IsGridSide(uint64_t cells) {
  return cells >= QX_GRID_SIDE_MIN && cells <= QX_GRID_SIDE_MAX;
}
// The same for a count held as a double (an ESRI ASCII header's ncols): a whole number.
inline bool IsGridSide(double cells) {
  return cells >= QX_GRID_SIDE_MIN && cells <= QX_GRID_SIDE_MAX && cells == std::floor(cells);
}

// Whether the spacings along x and y of columns x rows cell centres over the extents agree
// within a relative 1e-10, as a grid's square cells must. Compared as products, so that no
// division rounds either spacing. Extents are increasing; sides at least 2.
inline bool SpacingsAgree(double xMin, double yMin, double xMax, double yMax, uint32_t columns,
                          uint32_t rows) {
  const double a = (xMax - xMin) * (rows - 1.0);
  const double b = (yMax - yMin) * (columns - 1.0);
  if (a == b) return true;
  return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b)) < 1e-10;
}

// A number of type T at a byte offset, stored little-endian.
template <class T>
struct Field {
  size_t offset;
  static constexpr size_t kWidth = sizeof(T);
};

// A run of bytes copied as they are, or a text kept with its zero byte inside the run (at
// most width - 1 characters).
struct Bytes {
  size_t offset;
  size_t width;
};

inline constexpr Bytes kMagic{0, 4};        // "HGPC"
inline constexpr Field<uint8_t> kKind{4};   // kKindContinuous or kKindClassified
inline constexpr Field<float> kVersion{5};  // 2.0
inline constexpr Field<uint16_t> kColumns{9};
inline constexpr Field<uint16_t> kRows{11};
inline constexpr Field<double> kXMin{13};  // outer cell centres
inline constexpr Field<double> kXMax{21};
inline constexpr Field<double> kYMin{29};
inline constexpr Field<double> kYMax{37};
inline constexpr Field<float> kCheckedZMin{45};  // the range opening checks
inline constexpr Field<float> kCheckedZMax{49};
inline constexpr Field<float> kZMin{53};  // the range decoding uses
inline constexpr Field<float> kZMax{57};
inline constexpr Bytes kHeaderLabel{61, 32};  // text
inline constexpr Bytes kValueLabel{93, 32};   // text
inline constexpr Bytes kKeptA{125, 131};      // kept by creating code, written back
inline constexpr Bytes kCoordSys{256, 256};   // text
inline constexpr Field<uint8_t> kValueAttribute{512};
inline constexpr Field<uint8_t> kHeaderFlags{513};  // GRX_HEADER_FLAG_PLANE
inline constexpr Field<uint16_t> kInflectionCount{516};
inline constexpr Bytes kInflections{518, 64 * sizeof(ColorInflection)};
inline constexpr Field<uint32_t> kWordA{966};
inline constexpr Field<uint32_t> kWordB{970};
inline constexpr Bytes kKeptB{974, 49};  // kept by creating code, written back
inline constexpr Field<uint8_t> kDataType{1023};

// Fields inside kKeptA that saving a continuous grid writes over the kept bytes.
inline constexpr Field<uint32_t> kExtWord1{128};
inline constexpr Field<uint32_t> kExtWord2{132};
inline constexpr Field<uint32_t> kExtWord3{136};
inline constexpr Field<uint32_t> kExtFlags{140};  // bit 0: the two bytes below are written
inline constexpr Field<uint8_t> kExtByte1{144};
inline constexpr Field<uint8_t> kExtByte2{145};

inline constexpr uint8_t kKindContinuous = '1';
inline constexpr uint8_t kKindClassified = '8';
inline constexpr uint32_t kMaxInflections = 64;

// The table of the fields, in file order, checked below: each lies after the one before it
// and inside the header.
namespace table {
struct Span {
  const char* name;
  size_t offset;
  size_t width;
};
template <class T>
constexpr Span Of(const char* name, Field<T> f) {
  return {name, f.offset, f.kWidth};
}
constexpr Span Of(const char* name, Bytes f) { return {name, f.offset, f.width}; }

inline constexpr Span kFields[] = {
    Of("magic", kMagic),
    Of("kind", kKind),
    Of("version", kVersion),
    Of("columns", kColumns),
    Of("rows", kRows),
    Of("xMin", kXMin),
    Of("xMax", kXMax),
    Of("yMin", kYMin),
    Of("yMax", kYMax),
    Of("checkedZMin", kCheckedZMin),
    Of("checkedZMax", kCheckedZMax),
    Of("zMin", kZMin),
    Of("zMax", kZMax),
    Of("headerLabel", kHeaderLabel),
    Of("valueLabel", kValueLabel),
    Of("keptA", kKeptA),
    Of("coordSys", kCoordSys),
    Of("valueAttribute", kValueAttribute),
    Of("headerFlags", kHeaderFlags),
    Of("inflectionCount", kInflectionCount),
    Of("inflections", kInflections),
    Of("wordA", kWordA),
    Of("wordB", kWordB),
    Of("keptB", kKeptB),
    Of("dataType", kDataType),
};
inline constexpr Span kExtFields[] = {
    Of("extWord1", kExtWord1), Of("extWord2", kExtWord2), Of("extWord3", kExtWord3),
    Of("extFlags", kExtFlags), Of("extByte1", kExtByte1), Of("extByte2", kExtByte2),
};

template <size_t N>
constexpr bool InOrder(const Span (&spans)[N], size_t begin, size_t end) {
  size_t at = begin;
  for (const Span& s : spans) {
    if (s.offset < at || s.offset + s.width > end) return false;
    at = s.offset + s.width;
  }
  return true;
}
static_assert(InOrder(kFields, 0, kHeaderSize));
static_assert(kFields[std::size(kFields) - 1].offset + 1 == kHeaderSize);
static_assert(InOrder(kExtFields, kKeptA.offset, kKeptA.offset + kKeptA.width));
}  // namespace table

inline const uint8_t* At(const uint8_t* image, Bytes f) { return image + f.offset; }
inline uint8_t* At(uint8_t* image, Bytes f) { return image + f.offset; }

template <class T>
T Load(const uint8_t* image, Field<T> f) {
  const uint8_t* p = image + f.offset;
  if constexpr (std::is_same_v<T, uint8_t>)
    return *p;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return LoadU16(p);
  else if constexpr (std::is_same_v<T, uint32_t>)
    return LoadU32(p);
  else if constexpr (std::is_same_v<T, float>)
    return LoadF32(p);
  else if constexpr (std::is_same_v<T, double>)
    return LoadF64(p);
  else
    static_assert(sizeof(T) == 0, "no such field type");
}

template <class T>
void Store(uint8_t* image, Field<T> f, std::type_identity_t<T> value) {
  uint8_t* p = image + f.offset;
  if constexpr (std::is_same_v<T, uint8_t>)
    *p = value;
  else if constexpr (std::is_same_v<T, uint16_t>)
    StoreU16(p, value);
  else if constexpr (std::is_same_v<T, uint32_t>)
    StoreU32(p, value);
  else if constexpr (std::is_same_v<T, float>)
    StoreF32(p, value);
  else if constexpr (std::is_same_v<T, double>)
    StoreF64(p, value);
  else
    static_assert(sizeof(T) == 0, "no such field type");
}

// Length of the text in a field: up to its first zero, at most width - 1 characters.
inline size_t TextLength(const uint8_t* image, Bytes f) {
  return strnlen(reinterpret_cast<const char*>(image + f.offset), f.width - 1);
}

// Copies a text with its zero byte into a field, cut to width - 1 characters so that a
// longer text cannot run into the fields behind it. Null leaves the field as it is.
inline void StoreText(uint8_t* image, Bytes f, const char* text) {
  if (text == nullptr) return;
  size_t length = strnlen(text, f.width - 1);
  std::memcpy(image + f.offset, text, length);
  image[f.offset + length] = 0;
}

// True when the text fits its field with its zero byte (null fits).
inline bool TextFits(Bytes f, const char* text) {
  return text == nullptr || std::strlen(text) < f.width;
}

// ---------------------------------------------------------------------------------------
// Data types (header byte kDataType).

// Continuous grids: 0 (2-byte codes) or 1 (4-byte codes). Classified grids: 0 and 2 (class
// records with labels), 16 and 18 (class records with 8-byte values).
inline bool DataTypeAllowed(bool continuous, uint8_t dataType) {
  if (continuous) return dataType == 0 || dataType == 1;
  return dataType == 0 || dataType == 2 || dataType == 16 || dataType == 18;
}

// Bytes a stored cell takes: 2 for types 0 and 16, 4 for type 1, 1 for 2, 18 and every type
// that opening refuses.
inline uint8_t BytesPerCell(uint8_t dataType) {
  switch (dataType) {
    case 0: return 2;
    case 1: return 4;
    case 16: return 2;
    default: return 1;
  }
}

// The data type of a continuous grid with codes of `codeWidth` bytes (2 or 4).
inline uint8_t ContinuousDataType(uint32_t codeWidth) { return codeWidth == 4 ? 1 : 0; }

// Class records carry an 8-byte value instead of a label.
inline bool ClassRecordsHaveValues(uint8_t dataType) { return (dataType & 0x10u) != 0; }

// ---------------------------------------------------------------------------------------
// The file behind the header.

// A grid held unquantised keeps a 4-byte value per cell, then (with the plane flag) one
// plane byte per cell; finishing maps both at once.
inline constexpr uint64_t kUnquantisedValueBytes = 4;
inline constexpr uint64_t kUnquantisedBytesPerCell = kUnquantisedValueBytes + 1;

// The size of the file of a grid held unquantised: the header, the values and, with the plane
// flag, the plane (no trailer: finishing writes it).
inline constexpr uint64_t UnquantisedFileSize(uint64_t cells, bool withPlane) {
  return kHeaderSize + kUnquantisedValueBytes * cells + (withPlane ? cells : 0);
}

// Four zero bytes behind the cells (and behind a classified grid's class records).
inline constexpr uint8_t kTrailer[4] = {0, 0, 0, 0};

// Option bits of grid-creating code (OpenGrid.createOptions).
// Either of the top two bits: codes have 4294967294 levels (4-byte codes) instead of 65534.
inline constexpr uint32_t kOptionWideLevels = 0xC0000000u;
// The bit this library's grid-creating code sets for 4-byte codes.
inline constexpr uint32_t kOptionWideLevelsSet = 0x40000000u;

// ContinuousInfo.flags bit 3, set by grid-creating code: finishing quantises over the range
// already held in zMin and zMax instead of the scanned one, when every value lies within it
// (a range chosen so that whole numbers get a code step of exactly a power of two). It is
// never read from or written to a file.
inline constexpr uint32_t kInfoFlagRangeGiven = 0x8u;

// The levels finishing quantises into: code 1 is the lowest value, code levels + 1 the top
// of the range (code 0 is null).
inline double QuantisationLevels(uint32_t createOptions) {
  return (createOptions & kOptionWideLevels) != 0 ? 4294967294.0 : 65534.0;
}
// The raster table of a grid held unquantised gets the two raster style lines.
inline constexpr uint32_t kOptionRasterStyle = 0x00800000u;
// The bits a classified grid's description passes on.
inline constexpr uint32_t kOptionsDescribedForClasses = 0xCC000000u;

}  // namespace grid_format
