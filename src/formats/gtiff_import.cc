// GeoTIFF import: libtiff decodes a band of rows at a time (a row of tiles, or whole strips),
// on a pool of threads when there are several, libgeotiff gives the keys, and the rows go to
// the grid-creating calls in order.
#include <geo_normalize.h>
#include <geotiff.h>
#include <geovalues.h>
#include <proj.h>
#include <xtiffio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "text/messages.h"
#include "text/number_text.h"
#include "formats/import.h"
#include "grid_format/header.h"
#include "coordsys/epsg.h"
#include "formats/gtiff.h"
#include "formats/ordered_pool.h"
#include "formats/tiff_support.h"

namespace formats {

using authoring::FromFile;
using authoring::ShortestText;

namespace {

// One tile or scanline may hold at most this; the rows of a tile row, as f32, at most
// kMaxRowBuffer. Both far above real files, far below what a hostile header may claim.
constexpr uint64_t kMaxTileBytes = uint64_t{256} << 20;
constexpr uint64_t kMaxRowBuffer = uint64_t{1} << 30;
// Decoded samples of a file come to at most kMaxExpansion times its size (deflate reaches
// about 1032, LZW some 1400 on runs of one byte); below kBufferFloor any file may ask.
constexpr uint64_t kMaxExpansion = 4096;
constexpr uint64_t kBufferFloor = uint64_t{16} << 20;
// Strips are decoded in bands of whole strips of at least kBandCells cells, so that a band is
// worth handing to a thread; a band of strips too large to hold as f32 in kMaxStripBand is
// not made: such files are read a scanline at a time on the reader's thread.
constexpr uint64_t kBandCells = uint64_t{1} << 16;
constexpr uint64_t kMaxStripBand = uint64_t{16} << 20;

enum class SampleType { kU8, kI8, kU16, kI16, kU32, kI32, kF32, kF64 };

// Converts `count` samples `stride` samples apart to f32, nodata samples to the null value.
// Integer and f64 samples are compared with the nodata value as they are; f32 samples with
// it rounded to f32, as writers that store f32 nodata in text expect. Returns the index of
// the first other sample a grid cannot store (NaN, infinite or beyond single precision, a
// magnitude of 1e37 or more, or in the range that reads as null), or `count` when there is
// none.
template <class T>
uint32_t ConvertAs(const uint8_t* source, uint32_t count, uint32_t stride, bool hasNodata,
                   double nodata, float* out) {
  const bool nanNodata = hasNodata && std::isnan(nodata);
  const T* samples = reinterpret_cast<const T*>(source);
  uint32_t unstorable = count;
  for (uint32_t i = 0; i < count; ++i) {
    T sample;
    std::memcpy(&sample, samples + size_t{i} * stride, sizeof sample);
    bool isNull = false;
    if (hasNodata) {
      if constexpr (std::is_floating_point_v<T>) {
        isNull = nanNodata ? std::isnan(sample) : sample == static_cast<T>(nodata);
      } else {
        isNull = static_cast<double>(sample) == nodata;
      }
    }
    const float value = static_cast<float>(sample);
    out[i] = isNull ? GRX_NULL_VALUE : value;
    if constexpr (std::is_floating_point_v<T>) {  // every integer fits
      if (!isNull && unstorable == count && !IsStorable(value)) unstorable = i;
    }
  }
  return unstorable;
}

uint32_t Convert(SampleType type, const uint8_t* source, uint32_t count, uint32_t stride,
                 bool hasNodata, double nodata, float* out) {
  switch (type) {
    case SampleType::kU8: return ConvertAs<uint8_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kI8: return ConvertAs<int8_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kU16:
      return ConvertAs<uint16_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kI16: return ConvertAs<int16_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kU32:
      return ConvertAs<uint32_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kI32: return ConvertAs<int32_t>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kF32: return ConvertAs<float>(source, count, stride, hasNodata, nodata, out);
    case SampleType::kF64: return ConvertAs<double>(source, count, stride, hasNodata, nodata, out);
  }
  return count;
}

bool ParseNumber(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::string ValueText(float value) {
  if (std::isnan(value)) return "NaN";
  return ShortestText(static_cast<double>(value));
}

// libgeotiff reports a GeoKey directory it cannot parse here; the user data is a string that
// keeps the first error. Its warnings (a newer key revision, say) leave the keys readable.
void KeepGeoKeyError(GTIF* gtif, int level, const char* format, ...) {
  auto* first = static_cast<std::string*>(GTIFGetUserData(gtif));
  if (level != LIBGEOTIFF_ERROR || first == nullptr || !first->empty()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  *first = text;
}

struct GeoKeysDeleter {
  void operator()(GTIF* gtif) const { GTIFFree(gtif); }
};
using GeoKeys = std::unique_ptr<GTIF, GeoKeysDeleter>;

struct ProjContextDeleter {
  void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
using ProjContext = std::unique_ptr<PJ_CONTEXT, ProjContextDeleter>;

std::string TypeName(tagtype_t type) {
  switch (type) {
    case TYPE_SHORT: return "SHORT";
    case TYPE_DOUBLE: return "DOUBLE";
    case TYPE_ASCII: return "ASCII";
    default: return "type " + std::to_string(static_cast<int>(type));
  }
}

// Reads a GeoKey that holds one SHORT (`T` uint16_t) or one DOUBLE (`T` double); an absent
// key leaves `value` as it is. A key stored with another type or count is refused with the
// reason in `why`: libgeotiff copies as many bytes as the stored type holds, whatever the
// destination.
template <class T>
bool ReadGeoKey(GTIF* gtif, geokey_t key, T& value, std::string& why) {
  static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, double>);
  constexpr tagtype_t kWanted = std::is_same_v<T, double> ? TYPE_DOUBLE : TYPE_SHORT;
  int size = 0;
  tagtype_t type = TYPE_UNKNOWN;
  const int count = GTIFKeyInfo(gtif, key, &size, &type);
  if (count == 0) return true;
  if (type != kWanted || count != 1 || size != static_cast<int>(sizeof(T))) {
    why = std::string(GTIFKeyName(key)) + " holds " + std::to_string(count) + " value" +
          (count == 1 ? "" : "s") + " of " + TypeName(type) + " where one " + TypeName(kWanted) +
          " belongs";
    return false;
  }
  if (GTIFKeyGet(gtif, key, &value, 0, 1) != 1) {
    why = std::string(GTIFKeyName(key)) + " cannot be read";
    return false;
  }
  return true;
}

// The general citation key's text, or "" when there is none or it is no text.
std::string ReadCitation(GTIF* gtif) {
  int size = 0;
  tagtype_t type = TYPE_UNKNOWN;
  const int count = GTIFKeyInfo(gtif, GTCitationGeoKey, &size, &type);
  if (count <= 0 || type != TYPE_ASCII) return "";
  std::string text(static_cast<size_t>(count) + 1, '\0');
  if (GTIFKeyGet(gtif, GTCitationGeoKey, text.data(), 0, count) <= 0) return "";
  text.resize(std::strlen(text.c_str()));
  while (!text.empty() && text.back() == '|') text.pop_back();
  return text;
}

}  // namespace

struct GeoTiffReader::State {
  detail::TiffMessages messages;
  TIFF* tif = nullptr;
  std::string path;
  SampleType type = SampleType::kU8;
  uint32_t bytesPerSample = 1;
  uint32_t width = 0, height = 0;
  uint32_t samplesPerPixel = 1;
  uint32_t band = 0;      // 0-based
  bool separate = false;  // planar configuration 2: one plane per band
  bool tiled = false;
  uint32_t tileWidth = 0, tileLength = 0;
  // The rows decoded at a time: a row of tiles, or whole strips; 0 for strips too large to
  // hold, read a scanline at a time.
  uint32_t bandRows = 0;
  bool hasNodata = false;
  double nodata = 0;
  std::vector<uint8_t> raw;  // one scanline or one tile as libtiff decodes it
  std::vector<float> rows;   // the rows of one band, converted
  uint32_t rowsFirst = std::numeric_limits<uint32_t>::max();  // first row held in `rows`
  // The first cell of the rows held that a grid cannot store, in row order; the first row
  // of them that could not be decoded, and why.
  uint32_t unstorableRow = std::numeric_limits<uint32_t>::max(), unstorableColumn = 0;
  uint32_t failedRow = std::numeric_limits<uint32_t>::max();
  std::string failure;

  // A handle of its own on the file for a decoding thread, with its messages and a tile's
  // buffer.
  struct Decoder {
    detail::TiffMessages messages;  // before `tif`: libtiff reports into it until closed
    TIFF* tif = nullptr;
    std::vector<uint8_t> raw;
    ~Decoder() {
      if (tif != nullptr) TIFFClose(tif);
    }
  };

  // A band of rows decoded: its rows converted, the first cell of them a grid cannot store,
  // and the first row that could not be decoded (the rows before it stand) with the reason.
  struct Band {
    uint32_t index = 0;
    std::vector<float> rows;
    uint32_t unstorableRow = std::numeric_limits<uint32_t>::max(), unstorableColumn = 0;
    uint32_t failedRow = std::numeric_limits<uint32_t>::max();
    std::string error;
  };

  // With several threads: the decoders not in use, and the pool decoding the bands ahead of
  // the one being read.
  std::mutex decodersMutex;
  std::vector<std::unique_ptr<Decoder>> freeDecoders;
  uint32_t nextBand = 0;  // the next band to queue
  std::vector<std::vector<float>> spareRows;
  std::unique_ptr<OrderedPool<Band>> pool;  // last: its threads stop before the rest goes

  ~State() {
    pool.reset();
    if (tif != nullptr) TIFFClose(tif);
  }

  // "IN: what", with libtiff's message behind it when it gave one.
  std::string Failure(const std::string& what, const detail::TiffMessages& of) const {
    std::string text = path + ": " + what;
    if (!of.error.empty()) text += " (libtiff: " + of.error + ")";
    return text;
  }
  std::string Failure(const std::string& what) const { return Failure(what, messages); }

  // False with the reason when libtiff warned that what it read may be wrong.
  bool ReadAsMeant(const detail::TiffMessages& of, std::string& error) const {
    if (of.dataWarning.empty()) return true;
    error = path + ": libtiff may not read it as it was written (libtiff: " + of.dataWarning + ")";
    return false;
  }
  bool ReadAsMeant(std::string& error) const { return ReadAsMeant(messages, error); }

  bool CheckStripsOrTiles(uint16_t compression, std::string& error) const;
  // Decode band.index through `with` (with its messages and tile or scanline buffer) into
  // band.rows, keeping the first cell a grid cannot store in `band`'s fields.
  bool DecodeTileRow(TIFF* with, const detail::TiffMessages& of, std::vector<uint8_t>& buffer,
                     Band& band, std::string& error) const;
  void DecodeStrips(TIFF* with, const detail::TiffMessages& of, std::vector<uint8_t>& buffer,
                    Band& band) const;
  void DecodeBand(TIFF* with, detail::TiffMessages& of, std::vector<uint8_t>& buffer,
                  Band& band) const;
  bool LoadBand(uint32_t index, std::string& error);
  void UseThreads(unsigned threads);
};

// The rows of each strip, as libtiff reads them (a missing or zero tag: one strip).
uint32_t RowsPerStrip(TIFF* tif, uint32_t height) {
  uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  return rowsPerStrip == 0 ? height : std::min(rowsPerStrip, height);
}

// The byte ranges of the file's header and of every directory in its chain: what no strip or
// tile may overlap. A chain that cannot be followed ends the list (libtiff refused such a
// file at its open already, as far as it reads the chain).
std::vector<std::pair<uint64_t, uint64_t>> StructureRanges(TIFF* tif, uint64_t fileSize) {
  const bool big = TIFFIsBigTIFF(tif) != 0;
  const thandle_t file = TIFFClientdata(tif);
  auto read = [&](uint64_t at, void* into, size_t size) {
    return at <= fileSize && size <= fileSize - at &&
           TIFFGetSeekProc(tif)(file, static_cast<toff_t>(at), SEEK_SET) == at &&
           TIFFGetReadProc(tif)(file, into, static_cast<tmsize_t>(size)) ==
               static_cast<tmsize_t>(size);
  };
  auto number = [&](const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const size_t at = TIFFIsBigEndian(tif) ? i : size - 1 - i;
      value = value << 8 | bytes[at];
    }
    return value;
  };
  const size_t offsetSize = big ? 8 : 4, countSize = big ? 8 : 2, entrySize = big ? 20 : 12;
  std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, big ? 16 : 8}};
  uint8_t bytes[8];
  uint64_t next = read(big ? 8 : 4, bytes, offsetSize) ? number(bytes, offsetSize) : 0;
  for (int directories = 0; next != 0 && directories < 4096; ++directories) {
    if (!read(next, bytes, countSize)) break;
    const uint64_t end = next + countSize + number(bytes, countSize) * entrySize;
    ranges.emplace_back(next, end + offsetSize);
    if (!read(end, bytes, offsetSize)) break;
    next = number(bytes, offsetSize);
    for (const auto& [start, stop] : ranges)
      if (next == start) next = 0;  // a loop
  }
  return ranges;
}

// Every strip or tile must lie within the file, outside its header and directories, and
// hold data, and an uncompressed one all of its bytes: libtiff reads an uncompressed tile
// whole from its offset whatever its byte count says, and leaves tiles missing from a short
// table at offset 0 with no bytes.
bool GeoTiffReader::State::CheckStripsOrTiles(uint16_t compression, std::string& error) const {
  const uint64_t fileSize = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
  const auto structure = StructureRanges(tif, fileSize);
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint32_t rowsPerStrip = tiled ? height : RowsPerStrip(tif, height);
  const uint32_t stripsPerPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
  const char* unit = tiled ? "tile " : "strip ";
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif, i), bytes = TIFFGetStrileByteCount(tif, i);
    if (bytes == 0) {
      error = path + ": its " + unit + std::to_string(i) + " has no data (a byte count of 0)";
      return false;
    }
    if (offset > fileSize || bytes > fileSize - offset) {
      error = path + ": its " + unit + std::to_string(i) + " lies beyond the end of the file";
      return false;
    }
    for (const auto& [start, end] : structure) {
      if (offset < end && start < offset + bytes) {
        error = path + ": its " + unit + std::to_string(i) + " at offset " +
                std::to_string(offset) + " overlaps the file's " +
                (start == 0 ? "header" : "directory at offset " + std::to_string(start));
        return false;
      }
    }
    if (compression != COMPRESSION_NONE) continue;
    const uint32_t first = (i % stripsPerPlane) * rowsPerStrip;
    const uint64_t needed =
        tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, std::min(rowsPerStrip, height - first));
    if (bytes < needed) {
      error = path + ": its uncompressed " + unit + std::to_string(i) + " holds " +
              std::to_string(bytes) + " bytes of the " + std::to_string(needed) + " it needs";
      return false;
    }
  }
  return true;
}

GeoTiffReader::GeoTiffReader() : state_(new State) {}
GeoTiffReader::~GeoTiffReader() { delete state_; }

bool GeoTiffReader::Open(const std::string& path, const GeoTiffImportOptions& options,
                         bool needCoordSys, std::string& error) {
  State& s = *state_;
  s.path = path;
  if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // "m": read with read(), not a mapping of the whole file, so memory stays one row of tiles.
  s.tif = detail::OpenTiff(path, "rm", s.messages);
  if (s.tif == nullptr) {
    error = s.Failure("not a TIFF file libtiff can read");
    return false;
  }
  TIFF* tif = s.tif;

  uint32_t width = 0, height = 0;
  uint16_t bits = 1, format = SAMPLEFORMAT_UINT, spp = 1, planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);

  if (!grid_format::IsGridSide(uint64_t{width}) || !grid_format::IsGridSide(uint64_t{height})) {
    error = path + ": the image is " + std::to_string(width) + " x " + std::to_string(height) +
            " cells; a grid holds " + std::to_string(QX_GRID_SIDE_MIN) + " to " +
            std::to_string(QX_GRID_SIDE_MAX) + " along each side";
    return false;
  }
  if (spp == 0) {
    error = path + ": the image has no samples per pixel";
    return false;
  }
  if (!TIFFIsCODECConfigured(compression)) {
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    error =
        path + ": compressed with " +
        (codec != nullptr ? std::string(codec->name) : "scheme " + std::to_string(compression)) +
        ", which this libtiff cannot decode";
    return false;
  }
  struct Kind {
    uint16_t format, bits;
    SampleType type;
  };
  static const Kind kKinds[] = {
      {SAMPLEFORMAT_UINT, 8, SampleType::kU8},     {SAMPLEFORMAT_INT, 8, SampleType::kI8},
      {SAMPLEFORMAT_UINT, 16, SampleType::kU16},   {SAMPLEFORMAT_INT, 16, SampleType::kI16},
      {SAMPLEFORMAT_UINT, 32, SampleType::kU32},   {SAMPLEFORMAT_INT, 32, SampleType::kI32},
      {SAMPLEFORMAT_IEEEFP, 32, SampleType::kF32}, {SAMPLEFORMAT_IEEEFP, 64, SampleType::kF64}};
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (k.format == format && k.bits == bits) kind = &k;
  if (kind == nullptr) {
    error = path + ": holds " + std::to_string(bits) + "-bit samples of sample format " +
            std::to_string(format) +
            "; 8-, 16- and 32-bit integers and 32- and 64-bit floating point are read";
    return false;
  }
  if (orientation != ORIENTATION_TOPLEFT) {
    error = path + ": its rows are stored in orientation " + std::to_string(orientation) +
            "; only top-left (rows from the top, columns from the left) is read";
    return false;
  }
  if (options.band > spp) {
    error = path + ": has " + std::to_string(spp) + " band" + (spp == 1 ? "" : "s") + "; --band " +
            std::to_string(options.band) + " names none of them";
    return false;
  }
  s.type = kind->type;
  s.bytesPerSample = bits / 8;
  s.width = width;
  s.height = height;
  s.samplesPerPixel = spp;
  s.band = options.band == 0 ? 0 : options.band - 1;
  s.separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  if (options.band == 0 && spp > 1)
    notes_.push_back(path + " has " + std::to_string(spp) +
                     " bands; band 1 is imported (--band N chooses another)");

  s.tiled = TIFFIsTiled(tif) != 0;
  // What may be decoded at a time: a tile row decodes from the file's bytes, which no codec
  // we meet expands beyond kMaxExpansion times.
  const uint64_t fileSize = TIFFGetSizeProc(tif)(TIFFClientdata(tif));
  const uint64_t bufferLimit = std::max(kBufferFloor, fileSize * kMaxExpansion);
  uint64_t rawBytes = 0;
  uint64_t rowBuffer = 0;
  if (s.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &s.tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &s.tileLength);
    rawBytes = TIFFTileSize64(tif);
    s.bandRows = s.tileLength;
    rowBuffer = uint64_t{s.tileLength} * width * 4;
    if (s.tileWidth == 0 || s.tileLength == 0 || rawBytes == 0 || rawBytes > kMaxTileBytes ||
        rowBuffer > kMaxRowBuffer) {
      error = s.Failure("its tiles of " + std::to_string(s.tileWidth) + " x " +
                        std::to_string(s.tileLength) + " cells cannot be streamed");
      return false;
    }
    // TIFF tiles are multiples of 16 on each side; libtiff reads others only with a warning.
    if (s.tileWidth % 16 != 0 || s.tileLength % 16 != 0) {
      error = path + ": its tiles of " + std::to_string(s.tileWidth) + " x " +
              std::to_string(s.tileLength) + " cells are not multiples of 16 on each side";
      return false;
    }
  } else {
    rawBytes = TIFFScanlineSize64(tif);
    if (rawBytes == 0 || rawBytes > kMaxTileBytes) {
      error = s.Failure("its scanlines cannot be read");
      return false;
    }
    // Whole strips to a band, as many as make it worth a thread's while; none where the
    // file's bytes could not fill one, which it reads a scanline at a time as before.
    const uint64_t stripRows = RowsPerStrip(tif, height);
    const uint64_t strips = (kBandCells + stripRows * width - 1) / (stripRows * width);
    const uint64_t bandRows = std::min<uint64_t>(height, stripRows * strips);
    if (bandRows * width * 4 <= kMaxStripBand && rawBytes + bandRows * width * 4 <= bufferLimit) {
      s.bandRows = static_cast<uint32_t>(bandRows);
      rowBuffer = bandRows * width * 4;
    }
  }
  // A scanline or tile must hold the samples we take from it.
  const uint64_t pixelsPerUnit = s.tiled ? uint64_t{s.tileWidth} * s.tileLength : width;
  const uint64_t samplesPerUnit = pixelsPerUnit * (s.separate ? 1 : spp);
  if (samplesPerUnit * s.bytesPerSample > rawBytes) {
    error = s.Failure("its strips or tiles are smaller than its image size says");
    return false;
  }
  if (!s.CheckStripsOrTiles(compression, error)) return false;
  // The declared sizes against the file, before anything is allocated for them.
  const uint64_t buffers = rawBytes + rowBuffer;
  if (buffers > bufferLimit) {
    error = path + ": its " + (s.tiled ? "tiles" : "scanlines") + " declare " +
            std::to_string(buffers) + " bytes of samples at a time, more than its " +
            std::to_string(fileSize) + " bytes can hold";
    return false;
  }
  s.raw.resize(rawBytes);
  s.rows.resize(uint64_t{s.bandRows} * width);
  // The directory is read: a warning of libtiff's so far means that a tag was read otherwise
  // than written (the checks above give their own, clearer reasons).
  if (!s.ReadAsMeant(error)) return false;

  // The null marker: --nodata, else the nodata tag (text).
  if (options.hasNodata) {
    s.hasNodata = true;
    s.nodata = options.nodata;
  } else if (char* text = nullptr; TIFFGetField(tif, detail::kNodataTag, &text) && text) {
    if (!ParseNumber(text, s.nodata)) {
      error = path + ": its nodata tag \"" + FromFile(text) +
              "\" is not a number (--nodata V gives the null marker)";
      return false;
    }
    s.hasNodata = true;
  }
  // A finite marker that 32-bit samples can only hold as infinity would turn infinite
  // samples, which a grid refuses, into null cells.
  if (s.hasNodata && s.type == SampleType::kF32 && std::isfinite(s.nodata) &&
      !std::isfinite(static_cast<float>(s.nodata))) {
    error = path + ": the null marker " + ShortestText(s.nodata) +
            (options.hasNodata ? " (--nodata)" : " (its nodata tag)") +
            " lies beyond single precision, so its 32-bit samples cannot hold it";
    return false;
  }

  // Georeferencing: where raster point (0, 0) lies, and the spacing along x and y.
  double originX = 0, originY = 0, scaleX = 0, scaleY = 0;
  uint16_t count = 0;
  double* values = nullptr;
  double* tie = nullptr;
  uint16_t tieCount = 0;
  const bool withTie = TIFFGetField(tif, TIFFTAG_GEOTIEPOINTS, &tieCount, &tie) && tieCount >= 6;
  if (TIFFGetField(tif, TIFFTAG_GEOTRANSMATRIX, &count, &values) && count >= 16) {
    if (values[1] != 0 || values[4] != 0) {
      error = path +
              ": its ModelTransformation is rotated or sheared; a grid's rows run "
              "along x (rotate the image first)";
      return false;
    }
    // The last row of an affine transformation is 0 0 0 1; any other makes a perspective.
    if (values[12] != 0 || values[13] != 0 || values[14] != 0 || values[15] != 1) {
      error = path + ": its ModelTransformation is not affine (its last row is " +
              ShortestText(values[12]) + " " + ShortestText(values[13]) + " " +
              ShortestText(values[14]) + " " + ShortestText(values[15]) + ", not 0 0 0 1)";
      return false;
    }
    scaleX = values[0];
    scaleY = -values[5];
    originX = values[3];
    originY = values[7];
    // A tie point with a pixel scale beside it must place the image in the same way.
    double* pixelScale = nullptr;
    uint16_t scaleCount = 0;
    if (withTie && TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &scaleCount, &pixelScale) &&
        scaleCount >= 2) {
      auto near = [](double a, double b) {
        return std::fabs(a - b) <= 1e-9 * std::max({std::fabs(a), std::fabs(b), 1.0});
      };
      const double tieX = tie[3] - tie[0] * pixelScale[0];
      const double tieY = tie[4] + tie[1] * pixelScale[1];
      if (!near(scaleX, pixelScale[0]) || !near(scaleY, pixelScale[1]) || !near(originX, tieX) ||
          !near(originY, tieY)) {
        error = path + ": its ModelTransformation (cells of " + ShortestText(scaleX) + " by " +
                ShortestText(scaleY) + " from " + ShortestText(originX) + ", " +
                ShortestText(originY) + ") and its tie point with pixel scale (cells of " +
                ShortestText(pixelScale[0]) + " by " + ShortestText(pixelScale[1]) + " from " +
                ShortestText(tieX) + ", " + ShortestText(tieY) + ") disagree";
        return false;
      }
    }
  } else if (withTie) {
    if (!TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &count, &values) || count < 2) {
      error = path +
              ": it holds tie points but no pixel scale (ground control points are "
              "not a regular grid)";
      return false;
    }
    scaleX = values[0];
    scaleY = values[1];
    originX = tie[3] - tie[0] * scaleX;
    originY = tie[4] + tie[1] * scaleY;
  } else {
    error = path +
            ": it has no georeferencing (ModelPixelScale with ModelTiepoint, or "
            "ModelTransformation)";
    return false;
  }
  if (!std::isfinite(scaleX) || !std::isfinite(scaleY) || !std::isfinite(originX) ||
      !std::isfinite(originY) || !(scaleX > 0) || scaleY == 0) {
    error = path + ": its georeferencing gives no positive finite cell size";
    return false;
  }
  if (!(scaleY > 0)) {
    error = path + ": its rows run from south to north (the y spacing is " + ShortestText(-scaleY) +
            "); a grid's first row is its northern edge";
    return false;
  }
  if (std::fabs(scaleX - scaleY) > 1e-9 * scaleX) {
    error = path + ": its cells are " + ShortestText(scaleX) + " by " + ShortestText(scaleY) +
            "; a grid has one cell size, equal along x and y";
    return false;
  }

  // A file without GeoKeys gets libgeotiff's empty directory; one it cannot parse none. A
  // broken directory is refused: its defaults would silently drop PixelIsPoint, say, and
  // shift the grid by half a cell.
  uint16_t rasterType = RasterPixelIsArea, modelType = 0, linearUnit = 0, angularUnit = 0;
  uint16_t projected = 0, geographic = 0;
  double unitSize = 0;
  std::string citation;
  {
    std::string geoKeyError;
    const GeoKeys keys(GTIFNewEx(tif, KeepGeoKeyError, &geoKeyError));
    if (keys == nullptr || !geoKeyError.empty()) {
      error = path + ": its GeoKey directory is malformed" +
              (geoKeyError.empty() ? "" : " (libgeotiff: " + geoKeyError + ")");
      return false;
    }
    std::string why;
    GTIF* g = keys.get();
    if (!ReadGeoKey(g, GTRasterTypeGeoKey, rasterType, why) ||
        !ReadGeoKey(g, GTModelTypeGeoKey, modelType, why) ||
        !ReadGeoKey(g, ProjLinearUnitsGeoKey, linearUnit, why) ||
        !ReadGeoKey(g, ProjLinearUnitSizeGeoKey, unitSize, why) ||
        !ReadGeoKey(g, ProjectedCSTypeGeoKey, projected, why) ||
        !ReadGeoKey(g, GeographicTypeGeoKey, geographic, why) ||
        !ReadGeoKey(g, GeogAngularUnitsGeoKey, angularUnit, why)) {
      error = path + ": its GeoKey directory is malformed: " + why;
      return false;
    }
    citation = ReadCitation(g);
  }
  // Our extents are cell centres: with PixelIsArea raster point (0, 0) is the outer corner
  // of the first cell, with PixelIsPoint its centre.
  const bool point = rasterType == RasterPixelIsPoint;
  const detail::CellCentres centres =
      detail::CentresOf(originX, originY, scaleX, scaleY, width, height, point ? 0.0 : 0.5);
  if (!std::isfinite(centres.xMax) || !std::isfinite(centres.yMin)) {
    error = path + ": its extents lie beyond the range of numbers";
    return false;
  }
  // The grid derives its cell size from the extents; with coordinates too large for the
  // cell size that would no longer be the file's.
  const double derivedX = (centres.xMax - centres.xMin) / (width - 1.0);
  const double derivedY = (centres.yMax - centres.yMin) / (height - 1.0);
  if (!(std::fabs(derivedX - scaleX) <= 1e-6 * scaleX) ||
      !(std::fabs(derivedY - scaleY) <= 1e-6 * scaleY)) {
    error = path + ": its coordinates are too large for its cell size of " + ShortestText(scaleX) +
            " to keep the cells apart";
    return false;
  }
  layout_.columns = width;
  layout_.rows = height;
  layout_.xMin = centres.xMin;
  layout_.xMax = centres.xMax;
  layout_.yMin = centres.yMin;
  layout_.yMax = centres.yMax;
  layout_.cellX = scaleX;
  layout_.cellY = scaleY;
  layout_.cornerX = point ? originX - scaleX / 2 : originX;
  layout_.cornerY = point ? originY + scaleY / 2 : originY;

  if (!needCoordSys) return true;
  const uint16_t epsg = projected != 0 && projected != KvUserDefined     ? projected
                        : geographic != 0 && geographic != KvUserDefined ? geographic
                                                                         : 0;
  // A code of the translation table, or our own text in the citation, gives the system.
  const ImportSystem chosen = ChooseImportSystem(
      {epsg, citation, projected != 0 && projected != KvUserDefined ? linearUnit : angularUnit});
  if (!chosen.coordSys.empty()) {
    layout_.coordSys = chosen.coordSys;
    layout_.keptEpsg = chosen.keptEpsg;
    return true;
  }
  const std::string epsgText = epsg != 0 ? " (EPSG:" + std::to_string(epsg) + ")" : "";
  // Why the file's code gave no system: outside the table, or its unit key contradicts it.
  const std::string unmatched = coordsys::CoordSysOfEpsg(epsg).empty()
                                    ? "a system without an EPSG code of ours (those are "
                                      "longitude/latitude and UTM on WGS 84)"
                                    : "a code whose unit the file's unit key contradicts";
  if (modelType == ModelTypeGeographic || modelType == ModelTypeGeocentric ||
      (modelType == 0 && projected == 0 && geographic != 0)) {
    error = path + ": it is in " +
            (modelType == ModelTypeGeocentric ? "geocentric" : "geographic") + " coordinates" +
            epsgText + ", " + unmatched + "; give its system with --coordsys";
    return false;
  }
  const detail::LengthUnit* unit = nullptr;
  std::string unitSource;
  if (linearUnit == KvUserDefined) {
    unit = detail::UnitByMetres(unitSize);
    unitSource = "a user-defined linear unit of " + ShortestText(unitSize) + " m";
  } else if (linearUnit != 0) {
    unit = detail::UnitByEpsg(linearUnit);
    unitSource = "linear unit EPSG:" + std::to_string(linearUnit);
  } else if (projected != 0 && projected != KvUserDefined) {
    // libgeotiff looks the code up in the EPSG database of its PROJ library, which prints
    // what it cannot find unless given a context of ours that logs nothing.
    short unitCode = 0;
    const ProjContext context(proj_context_create());
    if (context != nullptr) proj_log_level(context.get(), PJ_LOG_NONE);
    if (GTIFGetPCSInfoEx(context.get(), projected, nullptr, nullptr, &unitCode, nullptr) &&
        unitCode > 0) {
      unit = detail::UnitByEpsg(unitCode);
      unitSource = "the linear unit EPSG:" + std::to_string(unitCode) +
                   " of EPSG:" + std::to_string(projected);
    }
  }
  if (unit == nullptr && unitSource.empty()) {
    unit = detail::UnitByName("m");
    notes_.push_back(path + " names no linear unit; its coordinates are taken as metres");
  }
  if (unit == nullptr) {
    error = path + ": " + unitSource +
            " has no counterpart among the grid's units; give the system with --coordsys";
    return false;
  }
  if (epsg != 0) {
    layout_.keptEpsg = chosen.keptEpsg;
    notes_.push_back(path + " names EPSG:" + std::to_string(epsg) + ", " + unmatched +
                     "; the grid is non-earth, in \"" + unit->name +
                     "\", and keeps the code for export (--coordsys gives the earth system)");
  }
  const double h = scaleX / 2;
  layout_.coordSys = std::string("coordsys nonearth units \"") + unit->name + "\" bounds ( " +
                     ShortestText(layout_.xMin - h) + ", " + ShortestText(layout_.yMin - h) +
                     " ) ( " + ShortestText(layout_.xMax + h) + ", " +
                     ShortestText(layout_.yMax + h) + " )";
  return true;
}

bool GeoTiffReader::State::DecodeTileRow(TIFF* with, const detail::TiffMessages& of,
                                         std::vector<uint8_t>& buffer, Band& band,
                                         std::string& error) const {
  const uint32_t y0 = band.index * tileLength;
  const uint32_t rowCount = std::min(tileLength, height - y0);
  const uint32_t stride = separate ? 1 : samplesPerPixel;
  const uint32_t offset = separate ? 0 : this->band;
  for (uint32_t x0 = 0; x0 < width; x0 += tileWidth) {
    const ttile_t tile =
        TIFFComputeTile(with, x0, y0, 0, static_cast<uint16_t>(separate ? this->band : 0));
    if (TIFFReadEncodedTile(with, tile, buffer.data(), static_cast<tmsize_t>(buffer.size())) < 0) {
      error = Failure(
          "cannot decode the tile at row " + std::to_string(y0) + ", column " + std::to_string(x0),
          of);
      return false;
    }
    if (!ReadAsMeant(of, error)) return false;
    const uint32_t columns = std::min(tileWidth, width - x0);
    for (uint32_t r = 0; r < rowCount; ++r) {
      const uint8_t* source =
          buffer.data() + (uint64_t{r} * tileWidth * stride + offset) * bytesPerSample;
      const uint32_t bad = Convert(type, source, columns, stride, hasNodata, nodata,
                                   band.rows.data() + uint64_t{r} * width + x0);
      if (bad < columns && (y0 + r < band.unstorableRow ||
                            (y0 + r == band.unstorableRow && x0 + bad < band.unstorableColumn))) {
        band.unstorableRow = y0 + r;
        band.unstorableColumn = x0 + bad;
      }
    }
  }
  return true;
}

void GeoTiffReader::State::DecodeStrips(TIFF* with, const detail::TiffMessages& of,
                                        std::vector<uint8_t>& buffer, Band& band) const {
  const uint32_t y0 = band.index * bandRows;
  const uint32_t rowCount = std::min(bandRows, height - y0);
  const uint16_t sample = static_cast<uint16_t>(separate ? this->band : 0);
  const uint32_t stride = separate ? 1 : samplesPerPixel;
  const uint8_t* first = buffer.data() + size_t{separate ? 0 : this->band} * bytesPerSample;
  for (uint32_t r = 0; r < rowCount; ++r) {
    // A band starts a strip, so its rows decode as they do read in one pass.
    if (TIFFReadScanline(with, buffer.data(), y0 + r, sample) < 0) {
      band.error = Failure("cannot decode row " + std::to_string(y0 + r), of);
      band.failedRow = y0 + r;
      return;
    }
    if (!ReadAsMeant(of, band.error)) {
      band.failedRow = y0 + r;
      return;
    }
    const uint32_t bad = Convert(type, first, width, stride, hasNodata, nodata,
                                 band.rows.data() + uint64_t{r} * width);
    if (bad < width && band.unstorableRow == std::numeric_limits<uint32_t>::max()) {
      band.unstorableRow = y0 + r;
      band.unstorableColumn = bad;
    }
  }
}

// Each band starts with the handle's messages cleared, so that a refusal names what went
// wrong in that band alone, whichever handle decoded the bands before it.
void GeoTiffReader::State::DecodeBand(TIFF* with, detail::TiffMessages& of,
                                      std::vector<uint8_t>& buffer, Band& band) const {
  of.error.clear();
  of.dataWarning.clear();
  band.unstorableRow = std::numeric_limits<uint32_t>::max();
  band.failedRow = std::numeric_limits<uint32_t>::max();
  if (!tiled) {
    DecodeStrips(with, of, buffer, band);
  } else if (!DecodeTileRow(with, of, buffer, band, band.error)) {
    band.failedRow = band.index * tileLength;
  }
}

// The decoding threads each get a handle of their own on the file, opened as the reader's
// was; when one cannot be opened the reader decodes on its own thread.
void GeoTiffReader::State::UseThreads(unsigned threads) {
  if (bandRows == 0 || threads < 2) return;
  for (unsigned i = 0; i < threads; ++i) {
    auto decoder = std::make_unique<Decoder>();
    decoder->tif = detail::OpenTiff(path, "rm", decoder->messages);
    if (decoder->tif == nullptr) {
      freeDecoders.clear();
      return;
    }
    decoder->raw.resize(raw.size());
    freeDecoders.push_back(std::move(decoder));
  }
  pool = std::make_unique<OrderedPool<Band>>(threads, 2 * size_t{threads}, [this](Band& band) {
    std::unique_ptr<Decoder> decoder;
    {
      std::lock_guard<std::mutex> lock(decodersMutex);
      decoder = std::move(freeDecoders.back());
      freeDecoders.pop_back();
    }
    DecodeBand(decoder->tif, decoder->messages, decoder->raw, band);
    std::lock_guard<std::mutex> lock(decodersMutex);
    freeDecoders.push_back(std::move(decoder));
  });
}

bool GeoTiffReader::State::LoadBand(uint32_t index, std::string& error) {
  Band band;
  if (pool == nullptr) {
    band.index = index;
    band.rows = std::move(rows);
    DecodeBand(tif, messages, raw, band);
  } else {
    // Rows are asked for in order: the pool decodes the bands ahead, and this one is the
    // oldest it holds.
    const uint32_t bands = (height + bandRows - 1) / bandRows;
    while (nextBand < bands && pool->Held() < pool->limit()) {
      Band ahead;
      ahead.index = nextBand++;
      if (spareRows.empty()) {
        ahead.rows.resize(uint64_t{bandRows} * width);
      } else {
        ahead.rows = std::move(spareRows.back());
        spareRows.pop_back();
      }
      pool->Put(std::move(ahead), [](Band&) { return true; });
    }
    pool->HandOldest([&](Band& oldest) {
      band = std::move(oldest);
      return true;
    });
    if (band.index != index) {
      error = path + ": bands of rows were asked for out of order";
      return false;
    }
    spareRows.push_back(std::move(rows));
  }
  rows = std::move(band.rows);
  unstorableRow = band.unstorableRow;
  unstorableColumn = band.unstorableColumn;
  failedRow = band.failedRow;
  failure = std::move(band.error);
  rowsFirst = index * bandRows;
  return true;
}

void GeoTiffReader::UseThreads(unsigned threads) { state_->UseThreads(threads); }

bool GeoTiffReader::ReadRow(uint32_t row, float* values, std::string& error) {
  State& s = *state_;
  if (row >= s.height) {
    error = s.path + ": row " + std::to_string(row) + " is outside the image";
    return false;
  }
  uint32_t unstorable = s.width;
  if (s.bandRows != 0) {
    if (s.rowsFirst == std::numeric_limits<uint32_t>::max() || row < s.rowsFirst ||
        row >= s.rowsFirst + s.bandRows) {
      if (!s.LoadBand(row / s.bandRows, error)) return false;
    }
    if (row >= s.failedRow) {
      error = s.failure;
      return false;
    }
    std::memcpy(values, s.rows.data() + uint64_t{row - s.rowsFirst} * s.width,
                sizeof(float) * s.width);
    if (row == s.unstorableRow) unstorable = s.unstorableColumn;
  } else {
    const uint16_t sample = static_cast<uint16_t>(s.separate ? s.band : 0);
    if (TIFFReadScanline(s.tif, s.raw.data(), row, sample) < 0) {
      error = s.Failure("cannot decode row " + std::to_string(row));
      return false;
    }
    if (!s.ReadAsMeant(error)) return false;
    const uint32_t stride = s.separate ? 1 : s.samplesPerPixel;
    unstorable = Convert(s.type, s.raw.data() + size_t{s.separate ? 0 : s.band} * s.bytesPerSample,
                         s.width, stride, s.hasNodata, s.nodata, values);
  }
  if (unstorable < s.width) {
    const float v = values[unstorable];
    const std::string why = std::isnan(v)   ? "is NaN (--nodata nan makes NaN cells null)"
                            : std::isinf(v) ? "is infinite or beyond single precision"
                            : v < 0         ? "lies in the range that marks null cells (-1e37 "
                                              "and below)"
                                    : "is beyond what a grid stores (magnitudes below 1e37)";
    error = s.path + ": the value at row " + std::to_string(row + 1) + ", column " +
            std::to_string(unstorable + 1) + " (" + ValueText(v) + ") " + why +
            "; a grid cannot store it";
    return false;
  }
  return true;
}

authoring::Outcome ImportGeoTiff(const std::string& in, const std::string& outGrd,
                                 const GeoTiffImportOptions& tiff, const ImportOptions& options,
                                 std::vector<std::string>& notes,
                                 const authoring::Progress& progress) {
  GeoTiffReader reader;
  std::string error;
  const bool ok = reader.Open(in, tiff, options.coordSys.empty(), error);
  notes = reader.notes();
  if (!ok) return authoring::Outcome::Failure(error);
  reader.UseThreads(ThreadsFor(options.threads));
  const GeoTiffLayout& layout = reader.layout();
  QxGridSpec spec{};
  spec.columns = static_cast<uint16_t>(layout.columns);
  spec.rows = static_cast<uint16_t>(layout.rows);
  spec.xMin = layout.xMin;
  spec.xMax = layout.xMax;
  spec.yMin = layout.yMin;
  spec.yMax = layout.yMax;
  // The file's own cell size and corner, for an export that gives them back unchanged.
  std::string metadata;
  auto add = [&](const std::string& text) { metadata.append(text).push_back('\0'); };
  add(detail::kPixelScaleKey);
  add(layout.cellX == layout.cellY ? ShortestText(layout.cellX)
                                   : ShortestText(layout.cellX) + " " + ShortestText(layout.cellY));
  add(detail::kCornerKey);
  add(ShortestText(layout.cornerX) + " " + ShortestText(layout.cornerY));
  if (layout.keptEpsg != 0) {
    add(detail::kEpsgKey);
    add(std::to_string(layout.keptEpsg));
  }
  add("");
  spec.metadata = metadata.c_str();
  ImportOptions withSystem = options;
  if (withSystem.coordSys.empty()) withSystem.coordSys = layout.coordSys;
  RowSource source = [&](uint16_t row, float* values, std::string& message) {
    return reader.ReadRow(row, values, message);
  };
  return ImportRows(in, outGrd, spec, withSystem, source, progress);
}

}  // namespace formats
