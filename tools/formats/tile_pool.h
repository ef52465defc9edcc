// Compression of GeoTIFF tiles on a pool of threads, each tile compressed by libtiff exactly as
// it would compress it into the file (codec and predictor), the results handed back in the
// order the tiles were given, so that the file comes out byte for byte the same whatever
// the number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace formats::detail {

// What every tile of a pool shares.
struct TileLayout {
  uint32_t side = 0;         // tiles are side x side samples
  uint32_t bytes = 4;        // per sample
  bool floating = true;      // f32 samples, else unsigned integers
  uint16_t compression = 1;  // libtiff's COMPRESSION_ value
  uint16_t predictor = 1;    // libtiff's PREDICTOR_ value (unused without compression)
};

// The threads a conversion uses for `asked` (0: one per core the machine has).
unsigned ThreadsFor(unsigned asked);

class TilePool {
 public:
  // Takes a compressed tile with the key it was given; false stops the work.
  using Sink = std::function<bool(uint64_t key, const std::vector<uint8_t>& compressed)>;

  // `threads` compressing threads; at most `held` tiles (at least two per thread) wait to be
  // compressed or to be taken, so memory stays near `held` tiles and their compressed forms.
  TilePool(const TileLayout& layout, unsigned threads, size_t held);
  ~TilePool();
  TilePool(const TilePool&) = delete;
  TilePool& operator=(const TilePool&) = delete;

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
    uint64_t key;
    std::vector<uint8_t> cells;
    std::vector<uint8_t> compressed;
    bool done = false;
    bool failed = false;
    std::string error;
  };

  void Work();
  bool TakeOldest(const Sink& sink);

  const TileLayout layout_;
  const size_t held_;
  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  std::deque<Job> jobs_;  // oldest first; jobs_[i] is sequence number taken_ + i
  size_t next_ = 0;       // index in jobs_ of the first job no thread has started
  bool stopping_ = false;
  std::vector<std::vector<uint8_t>> spare_;  // tile buffers to reuse
  std::string error_;
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace formats::detail
