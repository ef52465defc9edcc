// Compression of GeoTIFF tiles on a pool of threads, each tile compressed by libtiff exactly as
// it would compress it into the file (codec and predictor), the results handed back in the
// order the tiles were given, so that the file comes out byte for byte the same whatever
// the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/ordered_pool.h"

namespace formats::detail {

// What every tile of a pool shares.
struct TileLayout {
  uint32_t side = 0;         // tiles are side x side samples
  uint32_t bytes = 4;        // per sample
  bool floating = true;      // f32 samples, else unsigned integers
  uint16_t compression = 1;  // libtiff's COMPRESSION_ value
  uint16_t predictor = 1;    // libtiff's PREDICTOR_ value (unused without compression)
};

class TilePool {
 public:
  // Takes a compressed tile with the key it was given; false stops the work.
  using Sink = std::function<bool(uint64_t key, const std::vector<uint8_t>& compressed)>;

  // `threads` compressing threads; at most `held` tiles (at least two per thread) wait to be
  // compressed or to be taken, so memory stays near `held` tiles and their compressed forms.
  TilePool(const TileLayout& layout, unsigned threads, size_t held);

  // A buffer of one tile's samples to fill (its contents are left over from an earlier tile).
  std::vector<uint8_t> Cells();
  // Queues the tile for compression under `key`. When the pool holds its limit, first hands
  // the oldest tile, once compressed, to `sink`. False when a compression or the sink failed.
  bool Put(uint64_t key, std::vector<uint8_t> cells, const Sink& sink);
  // Hands every remaining tile to `sink`, in order.
  bool Finish(const Sink& sink);
  // Why a compression failed ("" when none did, or only the sink did).
  const std::string& error() const { return error_; }

 private:
  struct Job {
    uint64_t key = 0;
    std::vector<uint8_t> cells;
    std::vector<uint8_t> compressed;
    bool failed = false;
    std::string error;
  };

  void Compress(Job& job) const;
  OrderedPool<Job>::Sink Handing(const Sink& sink);

  const TileLayout layout_;
  std::vector<std::vector<uint8_t>> spare_;  // tile buffers to reuse (the caller's thread's)
  std::string error_;
  OrderedPool<Job> pool_;  // last: its threads stop before the rest goes
};

}  // namespace formats::detail
