// The pool of compressing threads over the ordered pool: the tiles' buffers are reused once
// their compressed forms are written.
#include "formats/tile_pool.h"

#include <new>

#include "formats/tiff_support.h"

namespace formats::detail {

// Compresses tiles on the pool's threads and passes the results to the sink on the caller's
// thread. A failure travels inside its job and reaches error_ only when that job is handed back,
// so error_ and spare_ stay with the caller's thread and need no lock.
TilePool::TilePool(const TileLayout& layout, unsigned threads, size_t held)
    : layout_(layout), pool_(threads, held, [this](Job& job) { Compress(job); }) {}

void TilePool::Compress(Job& job) const {
  // An exception leaving a pool thread would end the process, so running out of memory becomes a
  // failed job.
  try {
    job.failed = !CompressTile(job.cells.data(), layout_.side, layout_.bytes, layout_.floating,
                               layout_.compression, layout_.predictor, job.compressed, job.error);
  } catch (const std::bad_alloc&) {
    job.failed = true;
    job.error = "out of memory";
  }
}

std::vector<uint8_t> TilePool::Cells() {
  if (spare_.empty())
    return std::vector<uint8_t>(uint64_t{layout_.side} * layout_.side * layout_.bytes);
  std::vector<uint8_t> cells = std::move(spare_.back());
  spare_.pop_back();
  return cells;
}

OrderedPool<TilePool::Job>::Sink TilePool::Handing(const Sink& sink) {
  // Holds the caller's sink by reference, so the result must not outlive the Put or Finish call it
  // is made for.
  return [this, &sink](Job& job) {
    if (job.failed) {
      error_ = job.error;
      return false;
    }
    const bool taken = sink(job.key, job.compressed);
    spare_.push_back(std::move(job.cells));
    return taken;
  };
}

bool TilePool::Put(uint64_t key, std::vector<uint8_t> cells, const Sink& sink) {
  Job job;
  job.key = key;
  job.cells = std::move(cells);
  return pool_.Put(std::move(job), Handing(sink));
}

bool TilePool::Finish(const Sink& sink) { return pool_.Finish(Handing(sink)); }

}  // namespace formats::detail
