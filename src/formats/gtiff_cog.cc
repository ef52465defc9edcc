// Cloud-optimised GeoTIFF export: the full resolution and its overviews, laid out so that a
// reader fetching byte ranges reads the directories in one request and a level's tiles in few.
//
// Why the file is assembled here and not by libtiff: libtiff puts each directory after the
// data written before it, and its deferred tile arrays (TIFFDeferStrileArrayWriting) still
// end up behind the tiles. So one pass over the grid computes every level at once, holding a
// band of 512 rows per level; a pool of threads has libtiff compress the tiles (the codec and
// predictor of the plain export, byte for byte), which are written in their order into a
// scratch TIFF per level in the output's temporary folder. Once every level is done each
// tile's compressed size is known, so the header, every directory, their tag data and every
// tile offset are laid out exactly and
// written first, and the tiles are copied behind them from the scratch files, the smallest
// level first. Knowing the size in advance also makes the choice of BigTIFF exact.
#include <geotiff.h>
#include <geovalues.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/block_reduce.h"
#include "formats/import.h"
#include "safe_output/safe_output.h"
#include "formats/gtiff.h"
#include "formats/gtiff_write.h"
#include "formats/tile_pool.h"
#include "platform/platform.h"

namespace formats {

using authoring::Outcome;
using detail::TiffFailure;

namespace {

constexpr uint32_t kTile = kCloudTile;

// TIFF field types and the tags written.
enum FieldType : uint16_t { kAscii = 2, kShort = 3, kLong = 4, kDouble = 12, kLong8 = 16 };
constexpr uint16_t kTagNewSubfileType = 254, kTagImageWidth = 256, kTagImageLength = 257,
                   kTagBitsPerSample = 258, kTagCompression = 259, kTagPhotometric = 262,
                   kTagImageDescription = 270, kTagSamplesPerPixel = 277, kTagPlanarConfig = 284,
                   kTagSoftware = 305, kTagPredictor = 317, kTagTileWidth = 322,
                   kTagTileLength = 323, kTagTileOffsets = 324, kTagTileByteCounts = 325,
                   kTagSampleFormat = 339, kTagPixelScale = 33550, kTagTiepoint = 33922,
                   kTagGeoKeyDirectory = 34735, kTagGeoDoubleParams = 34736,
                   kTagGeoAsciiParams = 34737,
                   kTagNodata = 42113;  // the null marker, as text
constexpr uint16_t kReducedImage = 1;   // NewSubfileType: a reduced-resolution copy

// A scratch file in the output's temporary folder, removed when done or on an interrupt.
class ScratchFile {
 public:
  explicit ScratchFile(std::string path)
      : path_(std::move(path)), slot_(platform::ListForInterruptRemoval(path_.c_str())) {}
  ~ScratchFile() {
    platform::DeleteFile(path_.c_str());
    platform::UnlistForInterruptRemoval(slot_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }
  bool listed() const { return slot_ >= 0; }

 private:
  std::string path_;
  int slot_;
};

// One level: its band of rows being filled, and its tiles compressed into a scratch TIFF.
struct Level {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> band;  // kTile rows of `width` samples
  uint32_t bandFirst = 0;     // the level row that the band's first row is
  uint32_t filled = 0;        // rows held in the band
  uint32_t reduced = 0;       // rows of the next level made from this one's
  std::unique_ptr<ScratchFile> scratch;
  detail::TiffMessages messages;  // before `tif`: libtiff reports into it until closed
  TIFF* tif = nullptr;
  std::vector<uint64_t> offsets, counts;  // of each tile in the scratch file

  ~Level() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Each level half the one before, rounded up, until a level fits in one tile.
std::vector<std::pair<uint32_t, uint32_t>> LevelSizes(uint32_t width, uint32_t height) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{width, height}};
  while (width > kTile || height > kTile) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
    sizes.emplace_back(width, height);
  }
  return sizes;
}

// A cell of the level above from the 2 x 2 block whose top-left cell is upper[c], nulls being
// the marker `null` (0 for class order numbers).
template <class T>
T Reduce(const T* upper, const T* lower, uint32_t c, uint32_t width, T null, bool average) {
  return ReduceBlock(
      upper, lower, c, width, [null](T value) { return value == null; }, null, average);
}

// Little-endian bytes of a field's values.
struct Field {
  uint16_t tag;
  uint16_t type;
  uint64_t count;
  std::vector<uint8_t> bytes;
};

template <class T>
void Append(std::vector<uint8_t>& bytes, T value) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof value);  // the platforms we build for are little-endian
  bytes.insert(bytes.end(), raw, raw + sizeof raw);
}

Field Shorts(uint16_t tag, const std::vector<uint16_t>& values) {
  Field f{tag, kShort, values.size(), {}};
  for (uint16_t v : values) Append(f.bytes, v);
  return f;
}
Field Long(uint16_t tag, uint32_t value) {
  Field f{tag, kLong, 1, {}};
  Append(f.bytes, value);
  return f;
}
Field Doubles(uint16_t tag, const std::vector<double>& values) {
  Field f{tag, kDouble, values.size(), {}};
  for (double v : values) Append(f.bytes, v);
  return f;
}
Field Ascii(uint16_t tag, const std::string& text) {
  Field f{tag, kAscii, text.size() + 1, {}};
  f.bytes.assign(text.begin(), text.end());
  f.bytes.push_back(0);
  return f;
}
// Tile offsets or byte counts: LONG in classic TIFF, LONG8 in BigTIFF.
Field Offsets(uint16_t tag, const std::vector<uint64_t>& values, bool big) {
  Field f{tag, big ? kLong8 : kLong, values.size(), {}};
  for (uint64_t v : values) big ? Append(f.bytes, v) : Append(f.bytes, static_cast<uint32_t>(v));
  return f;
}

// Bytes of a directory's entries: their count, the entries and the next directory's offset.
uint64_t EntriesSize(const std::vector<Field>& fields, bool big) {
  return (big ? 8 : 2) + fields.size() * (big ? 20 : 12) + (big ? 8 : 4);
}

// Bytes of a directory's tag data that does not fit in an entry, each value word aligned.
uint64_t DataSize(const std::vector<Field>& fields, bool big) {
  const uint64_t inEntry = big ? 8 : 4;
  uint64_t size = 0;
  for (const Field& f : fields)
    if (f.bytes.size() > inEntry) size += (f.bytes.size() + 1) & ~uint64_t{1};
  return size;
}

// The entries of a directory (fields in ascending tag order) to `out`, pointing to the next
// directory at `next` (0: the last), and its tag data to `data`, which goes at file offset
// `dataAt`.
void WriteDirectory(std::vector<uint8_t>& out, std::vector<uint8_t>& data,
                    const std::vector<Field>& fields, uint64_t dataAt, uint64_t next, bool big) {
  const uint64_t inEntry = big ? 8 : 4;
  big ? Append(out, uint64_t{fields.size()}) : Append(out, static_cast<uint16_t>(fields.size()));
  for (const Field& f : fields) {
    Append(out, f.tag);
    Append(out, f.type);
    big ? Append(out, f.count) : Append(out, static_cast<uint32_t>(f.count));
    if (f.bytes.size() <= inEntry) {
      std::vector<uint8_t> value = f.bytes;
      value.resize(inEntry, 0);
      out.insert(out.end(), value.begin(), value.end());
    } else {
      big ? Append(out, dataAt + data.size())
          : Append(out, static_cast<uint32_t>(dataAt + data.size()));
      data.insert(data.end(), f.bytes.begin(), f.bytes.end());
      if (data.size() % 2 != 0) data.push_back(0);
    }
  }
  big ? Append(out, next) : Append(out, static_cast<uint32_t>(next));
}

bool WriteAll(platform::Handle file, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(size, uint32_t{1} << 30));
    uint32_t written = 0;
    if (!platform::WriteFile(file, data, part, &written) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

struct HandleCloser {
  platform::Handle file;
  ~HandleCloser() {
    if (platform::IsOpen(file)) platform::CloseFile(file);
  }
};

class CloudWriter {
 public:
  CloudWriter(detail::ExportSource& source, const GeoTiffExportOptions& options, bool average,
              const std::string& outTif)
      : source_(source), options_(options), average_(average), outTif_(outTif) {
    compression_ = COMPRESSION_ADOBE_DEFLATE;
    if (options.compression == TiffCompression::kNone) compression_ = COMPRESSION_NONE;
    if (options.compression == TiffCompression::kLzw) compression_ = COMPRESSION_LZW;
    predictor_ = source.classified ? PREDICTOR_HORIZONTAL : PREDICTOR_FLOATINGPOINT;
  }

  Outcome Write(const std::string& temporary, const authoring::Progress& progress) {
    if (Outcome o = OpenLevels(temporary); !o) return o;
    Level& full = *levels_.front();
    for (uint32_t y0 = 0; y0 < full.height; y0 += kTile) {
      const uint32_t n = std::min(kTile, full.height - y0);
      if (Outcome o = detail::ReadExportRows(source_, y0, n, full.band.data()); !o) return o;
      full.filled = n;
      if (Outcome o = Advance(0); !o) return o;
      if (progress && !progress(y0 + n, full.height)) return Outcome::Cancelled();
    }
    if (Outcome o = AllBandsWritten(); !o) return o;
    for (auto& level : levels_) {
      if (Outcome o = FinishLevel(*level); !o) return o;
    }
    return Assemble(temporary);
  }

 private:
  Outcome OpenLevels(const std::string& temporary) {
    for (const auto& [width, height] : LevelSizes(source_.columns, source_.rows)) {
      auto level = std::make_unique<Level>();
      level->width = width;
      level->height = height;
      level->band.resize(uint64_t{kTile} * width * source_.bytes);
      level->scratch = std::make_unique<ScratchFile>(
          authoring::SafeOutput::ScratchPath(temporary, static_cast<int>(levels_.size())));
      if (!level->scratch->listed())
        return Outcome::OutputFailure("cannot write " + outTif_ +
                                      ": its scratch files cannot be listed for removal (" +
                                      authoring::SystemReason(platform::GetLastError()) + ")");
      // BigTIFF whatever the size: a scratch file is never seen by a reader.
      level->tif = detail::CreateTiff(level->scratch->path(), "w8", level->messages);
      if (level->tif == nullptr)
        return Outcome::OutputFailure(TiffFailure("cannot create " + outTif_, level->messages));
      TIFF* tif = level->tif;
      detail::SetTiledLayout(tif, width, height, kTile, source_.bytes, !source_.classified,
                             compression_, predictor_);
      levels_.push_back(std::move(level));
    }
    // Enough tiles held for the pool to compress a band of the full resolution while the
    // next one is read, and a few per thread besides.
    const unsigned threads = ThreadsFor(options_.threads);
    const size_t across = (source_.columns + kTile - 1) / kTile;
    pool_ = std::make_unique<detail::TilePool>(
        detail::TileLayout{kTile, source_.bytes, !source_.classified, compression_, predictor_},
        threads, across + 2 * size_t{threads});
    return {};
  }

  // Level k's band holds new rows: make the rows of level k + 1 they complete, then write
  // the band's tiles once it is full or holds the level's last row.
  Outcome Advance(size_t k) {
    Level& level = *levels_[k];
    const uint32_t held = level.bandFirst + level.filled;  // rows of level k seen so far
    if (k + 1 < levels_.size()) {
      Level& above = *levels_[k + 1];
      while (2 * level.reduced < level.height) {
        const uint32_t top = 2 * level.reduced;
        const bool hasLower = top + 1 < level.height;
        if (top + (hasLower ? 1 : 0) >= held) break;
        const uint64_t rowBytes = uint64_t{level.width} * source_.bytes;
        const uint8_t* upper = level.band.data() + (top - level.bandFirst) * rowBytes;
        uint8_t* out = above.band.data() + uint64_t{above.filled} * above.width * source_.bytes;
        if (source_.classified) {
          ReduceRow<uint16_t>(level, upper, hasLower ? upper + rowBytes : nullptr, 0, out);
        } else if (!ReduceRow<float>(level, upper, hasLower ? upper + rowBytes : nullptr,
                                     source_.nodata, out)) {
          return Clash(k + 1, above.bandFirst + above.filled, out);
        }
        ++level.reduced;
        ++above.filled;
        if (Outcome o = Advance(k + 1); !o) return o;
      }
    }
    if (level.filled == kTile || held == level.height) {
      if (Outcome o = WriteBand(k, level.bandFirst, level.filled); !o) return o;
      level.bandFirst = held;
      level.filled = 0;
    }
    return {};
  }

  // False when a mean falls on the null marker (a marker the user chose within the values).
  template <class T>
  bool ReduceRow(const Level& level, const uint8_t* upperBytes, const uint8_t* lowerBytes, T null,
                 uint8_t* outBytes) {
    const T* upper = reinterpret_cast<const T*>(upperBytes);
    const T* lower = reinterpret_cast<const T*>(lowerBytes);
    T* out = reinterpret_cast<T*>(outBytes);
    const uint32_t width = (level.width + 1) / 2;
    bool clear = true;
    for (uint32_t c = 0; c < width; ++c) {
      out[c] = Reduce<T>(upper, lower, 2 * c, level.width, null, average_);
      // A mean is null only when every cell of its block is.
      if (out[c] == null && Reduce<T>(upper, lower, 2 * c, level.width, null, false) != null)
        clear = false;
    }
    return clear;
  }

  Outcome Clash(size_t k, uint32_t row, const uint8_t* outBytes) {
    const float* out = reinterpret_cast<const float*>(outBytes);
    const Level& below = *levels_[k - 1];
    uint32_t column = 0;
    const uint64_t rowBytes = uint64_t{below.width} * source_.bytes;
    const uint8_t* upper = below.band.data() + (2 * row - below.bandFirst) * rowBytes;
    const bool hasLower = 2 * row + 1 < below.height;
    for (uint32_t c = 0; c < levels_[k]->width; ++c) {
      const float first =
          Reduce<float>(reinterpret_cast<const float*>(upper),
                        hasLower ? reinterpret_cast<const float*>(upper + rowBytes) : nullptr,
                        2 * c, below.width, source_.nodata, false);
      if (out[c] == source_.nodata && first != source_.nodata) {
        column = c;
        break;
      }
    }
    return Outcome::Failure("the mean at row " + std::to_string(row + 1) + ", column " +
                            std::to_string(column + 1) + " of overview " + std::to_string(k) +
                            " of " + source_.path + " is " + source_.nodataText +
                            ", the null marker chosen; choose another with --nodata");
  }

  // `rows` rows of a band of level k, the first being level row `first`, cut into tiles
  // (edge tiles padded with nulls) that the pool compresses; each is written to its level's
  // scratch TIFF as it comes back.
  Outcome WriteBand(size_t k, uint32_t first, uint32_t rows) {
    Level& level = *levels_[k];
    for (uint32_t x0 = 0; x0 < level.width; x0 += kTile) {
      std::vector<uint8_t> tile = pool_->Cells();
      detail::CutTile(level.band.data(), level.width, x0, rows, source_, kTile, tile.data());
      const uint64_t key = (uint64_t{k} << 32) | TIFFComputeTile(level.tif, x0, first, 0, 0);
      if (!pool_->Put(key, std::move(tile), sink_)) return PoolFailure();
    }
    return {};
  }

  // Every tile still in the pool, written.
  Outcome AllBandsWritten() {
    if (!pool_->Finish(sink_)) return PoolFailure();
    return {};
  }

  Outcome PoolFailure() {
    if (!pool_->error().empty())
      return Outcome::OutputFailure("cannot compress a tile of " + outTif_ +
                                    " (libtiff: " + pool_->error() + ")");
    return Outcome::OutputFailure(
        TiffFailure("cannot write " + outTif_, levels_[failedLevel_]->messages));
  }

  // Puts a compressed tile, keyed by level and index, in its level's scratch TIFF.
  bool WriteTile(uint64_t key, const std::vector<uint8_t>& data) {
    const size_t k = static_cast<size_t>(key >> 32);
    const bool written = TIFFWriteRawTile(levels_[k]->tif, static_cast<ttile_t>(key & 0xFFFFFFFFu),
                                          const_cast<uint8_t*>(data.data()),
                                          static_cast<tmsize_t>(data.size())) >= 0;
    if (!written) failedLevel_ = k;
    return written;
  }

  // Closes the level's scratch TIFF, keeping where each tile lies in it.
  Outcome FinishLevel(Level& level) {
    // Asked before the directory is written: writing it starts a new, empty one.
    TIFF* tif = level.tif;
    const uint32_t tiles = TIFFNumberOfTiles(tif);
    for (uint32_t t = 0; t < tiles; ++t) {
      level.offsets.push_back(TIFFGetStrileOffset(tif, t));
      level.counts.push_back(TIFFGetStrileByteCount(tif, t));
      if (level.counts.back() == 0)
        return Outcome::OutputFailure(TiffFailure("cannot write " + outTif_, level.messages));
    }
    const bool flushed = TIFFFlush(tif) != 0;
    TIFFClose(tif);
    level.tif = nullptr;
    if (!flushed)
      return Outcome::OutputFailure(TiffFailure("cannot write " + outTif_, level.messages));
    if (!level.messages.error.empty())
      return Outcome::OutputFailure(TiffFailure("cannot write " + outTif_, level.messages));
    return {};
  }

  // The fields of level k's directory, ascending by tag, with its tiles at `tileOffsets`.
  std::vector<Field> Fields(size_t k, const std::vector<uint64_t>& tileOffsets, bool big) const {
    const Level& level = *levels_[k];
    const bool full = k == 0;
    std::vector<Field> f;
    if (!full) f.push_back(Long(kTagNewSubfileType, kReducedImage));
    f.push_back(Long(kTagImageWidth, level.width));
    f.push_back(Long(kTagImageLength, level.height));
    f.push_back(Shorts(kTagBitsPerSample, {static_cast<uint16_t>(source_.bytes * 8)}));
    f.push_back(Shorts(kTagCompression, {compression_}));
    f.push_back(Shorts(kTagPhotometric, {PHOTOMETRIC_MINISBLACK}));
    if (full && source_.classified) f.push_back(Ascii(kTagImageDescription, source_.description));
    f.push_back(Shorts(kTagSamplesPerPixel, {1}));
    f.push_back(Shorts(kTagPlanarConfig, {PLANARCONFIG_CONTIG}));
    if (full) f.push_back(Ascii(kTagSoftware, "qgrid"));
    if (compression_ != COMPRESSION_NONE) f.push_back(Shorts(kTagPredictor, {predictor_}));
    f.push_back(Shorts(kTagTileWidth, {kTile}));
    f.push_back(Shorts(kTagTileLength, {kTile}));
    f.push_back(Offsets(kTagTileOffsets, tileOffsets, big));
    f.push_back(Offsets(kTagTileByteCounts, level.counts, big));
    f.push_back(Shorts(
        kTagSampleFormat,
        {static_cast<uint16_t>(source_.classified ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP)}));
    if (full) {
      f.push_back(Doubles(kTagPixelScale, {source_.cellX, source_.cellY, 0}));
      f.push_back(Doubles(kTagTiepoint, {0, 0, 0, source_.cornerX, source_.cornerY, 0}));
      // The key directory: version 1, revision 1.0, the number of keys, then each key with
      // its value in place, its index among the double parameters, or its offset and length
      // among the ASCII parameters (each text ended by "|").
      std::vector<uint16_t> directory = {1, 1, 0, static_cast<uint16_t>(source_.keys.size())};
      std::vector<double> doubles;
      std::string texts;
      for (const detail::GeoKeyValue& key : source_.keys) {
        if (!key.text.empty()) {
          directory.insert(directory.end(),
                           {key.key, kTagGeoAsciiParams, static_cast<uint16_t>(key.text.size() + 1),
                            static_cast<uint16_t>(texts.size())});
          texts += key.text + "|";
        } else if (key.isDouble) {
          directory.insert(directory.end(), {key.key, kTagGeoDoubleParams, 1,
                                             static_cast<uint16_t>(doubles.size())});
          doubles.push_back(key.doubleValue);
        } else {
          directory.insert(directory.end(), {key.key, 0, 1, key.shortValue});
        }
      }
      f.push_back(Shorts(kTagGeoKeyDirectory, directory));
      if (!doubles.empty()) f.push_back(Doubles(kTagGeoDoubleParams, doubles));
      if (!texts.empty()) f.push_back(Ascii(kTagGeoAsciiParams, texts));
    }
    f.push_back(Ascii(kTagNodata, source_.nodataText));
    return f;
  }

  // Every directory's entries in level order, then their tag data, then the tiles, the
  // smallest level's data and tiles first. The entries take a few hundred bytes a level, so
  // all directories lie within the first 16 KiB whatever the grid's size; the full
  // resolution's tile tables, which grow with it, come last. Returns the file's size; fills
  // `directories` with the bytes before the first tile.
  uint64_t Layout(bool big, std::vector<uint8_t>& directories) const {
    const uint64_t header = big ? 16 : 8;
    const size_t n = levels_.size();
    std::vector<uint64_t> entriesAt(n), dataAt(n);
    uint64_t at = header;
    for (size_t k = 0; k < n; ++k) {
      entriesAt[k] = at;
      at += EntriesSize(Fields(k, levels_[k]->counts, big), big);
    }
    for (size_t k = n; k-- > 0;) {
      dataAt[k] = at;
      at += DataSize(Fields(k, levels_[k]->counts, big), big);
    }
    std::vector<std::vector<uint64_t>> offsets(n);
    for (size_t k = n; k-- > 0;) {
      for (uint64_t count : levels_[k]->counts) {
        offsets[k].push_back(at);
        at += count;
      }
    }
    directories.assign(2, 'I');  // little-endian
    if (big) {
      Append(directories, uint16_t{43});
      Append(directories, uint16_t{8});  // bytes per offset
      Append(directories, uint16_t{0});
      Append(directories, header);
    } else {
      Append(directories, uint16_t{42});
      Append(directories, static_cast<uint32_t>(header));
    }
    std::vector<std::vector<uint8_t>> data(n);
    for (size_t k = 0; k < n; ++k) {
      const uint64_t next = k + 1 < n ? entriesAt[k + 1] : 0;
      WriteDirectory(directories, data[k], Fields(k, offsets[k], big), dataAt[k], next, big);
    }
    for (size_t k = n; k-- > 0;)
      directories.insert(directories.end(), data[k].begin(), data[k].end());
    return at;
  }

  Outcome Assemble(const std::string& temporary) {
    std::vector<uint8_t> directories;
    // BigTIFF exactly when a classic file would pass 4 GiB.
    const bool big = options_.bigTiff || Layout(false, directories) > uint64_t{0xFFFFFFFF};
    const uint64_t size = Layout(big, directories);
    auto failed = [&] {
      return Outcome::OutputFailure("cannot write " + outTif_ + ": " +
                                    authoring::SystemReason(platform::GetLastError()));
    };
    HandleCloser out{platform::OpenFile(temporary.c_str(), platform::kAccessWrite,
                                        platform::kShareNone,
                                        platform::Disposition::kCreateAlways)};
    if (!platform::IsOpen(out.file)) return failed();
    if (!WriteAll(out.file, directories.data(), directories.size())) return failed();
    uint64_t written = directories.size();
    std::vector<uint8_t> buffer;
    constexpr uint64_t kFlushAt = uint64_t{4} << 20;
    for (size_t k = levels_.size(); k-- > 0;) {
      const Level& level = *levels_[k];
      HandleCloser in{platform::OpenFile(level.scratch->path().c_str(), platform::kAccessRead,
                                         platform::kShareRead,
                                         platform::Disposition::kOpenExisting)};
      if (!platform::IsOpen(in.file)) return failed();
      for (size_t t = 0; t < level.counts.size(); ++t) {
        const uint64_t count = level.counts[t];
        const size_t start = buffer.size();
        buffer.resize(start + count);
        uint32_t got = 0;
        if (!platform::ReadFileAt(in.file, buffer.data() + start, static_cast<uint32_t>(count),
                                  level.offsets[t], &got))
          return failed();
        if (got != count)
          return Outcome::OutputFailure("cannot write " + outTif_ +
                                        ": a scratch file of its tiles was cut short");
        if (buffer.size() >= kFlushAt) {
          if (!WriteAll(out.file, buffer.data(), buffer.size())) return failed();
          written += buffer.size();
          buffer.clear();
        }
      }
    }
    if (!WriteAll(out.file, buffer.data(), buffer.size())) return failed();
    written += buffer.size();
    if (written != size)
      return Outcome::OutputFailure("cannot write " + outTif_ + ": its layout came out at " +
                                    std::to_string(written) + " bytes, not " +
                                    std::to_string(size));
    if (!platform::CloseFile(out.file)) return failed();
    out.file = platform::kInvalidHandle;
    return {};
  }

  detail::ExportSource& source_;
  const GeoTiffExportOptions& options_;
  const bool average_;
  const std::string& outTif_;
  uint16_t compression_, predictor_;
  std::vector<std::unique_ptr<Level>> levels_;
  size_t failedLevel_ = 0;  // the level whose scratch TIFF refused a tile
  const detail::TilePool::Sink sink_ = [this](uint64_t key, const std::vector<uint8_t>& data) {
    return WriteTile(key, data);
  };
  // Last, so destroyed first: its threads stop before anything they might see goes.
  std::unique_ptr<detail::TilePool> pool_;
};

}  // namespace

Outcome ExportCloudGeoTiff(const std::string& inGrd, const std::string& outTif,
                           const GeoTiffExportOptions& options, std::vector<std::string>& notes,
                           const authoring::Progress& progress) {
  const bool averageAsked = options.resampling == OverviewResampling::kAverage;
  detail::ExportSource source;
  // The marker is chosen clear of every mean only when means are made; the kind of grid
  // is known once it is open, so a classified grid asked for means is refused after.
  const bool averageIfContinuous = options.resampling != OverviewResampling::kNearest;
  if (Outcome opened = detail::OpenExportSource(inGrd, options, averageIfContinuous, notes, source);
      !opened)
    return opened;
  if (source.classified && averageAsked)
    return Outcome::Failure(inGrd +
                            " is classified: a mean of class numbers is no class, so its "
                            "overviews take each block's first cell (--overview-resampling "
                            "nearest)");
  const bool average = !source.classified && averageIfContinuous;

  authoring::SafeOutput output;
  output.AddGridInput(inGrd);
  const std::string temporary = output.Add(outTif);
  if (temporary.empty()) return Outcome::OutputFailure(output.error());
  {
    CloudWriter writer(source, options, average, outTif);
    if (Outcome written = writer.Write(temporary, progress); !written) return written;
  }  // the scratch files are gone before the temporary folder is put away
  if (!output.Commit()) return Outcome::OutputFailure(output.error());
  Outcome done;
  done.leftover = output.error();  // the file is in place, but a temporary stayed
  return done;
}

}  // namespace formats
