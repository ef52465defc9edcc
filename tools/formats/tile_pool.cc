// The pool of compressing threads: workers take the oldest tile no one has started, and the
// caller's thread hands finished tiles to the sink strictly in the order they were queued.
#include "tile_pool.h"

#include <algorithm>

#include "tiff_support.h"

namespace formats::detail {

unsigned ThreadsFor(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

TilePool::TilePool(const TileLayout& layout, unsigned threads, size_t held)
    : layout_(layout), held_(std::max<size_t>(held, 2 * size_t{std::max(threads, 1u)})) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { Work(); });
}

TilePool::~TilePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::vector<uint8_t> TilePool::Cells() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      std::vector<uint8_t> cells = std::move(spare_.back());
      spare_.pop_back();
      return cells;
    }
  }
  return std::vector<uint8_t>(uint64_t{layout_.side} * layout_.side * layout_.bytes);
}

void TilePool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
    if (stopping_) return;
    // A deque keeps its elements in place as others come and go at its ends.
    Job& job = jobs_[next_++];
    lock.unlock();
    std::string why;
    const bool compressed =
        CompressTile(job.cells.data(), layout_.side, layout_.bytes, layout_.floating,
                     layout_.compression, layout_.predictor, job.compressed, why);
    lock.lock();
    job.failed = !compressed;
    job.error = std::move(why);
    job.done = true;
    finished_.notify_all();
  }
}

bool TilePool::TakeOldest(const Sink& sink) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return jobs_.front().done; });
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  --next_;
  lock.unlock();
  if (job.failed) {
    error_ = job.error;
    return false;
  }
  const bool taken = sink(job.key, job.compressed);
  lock.lock();
  spare_.push_back(std::move(job.cells));
  return taken;
}

bool TilePool::Put(uint64_t key, std::vector<uint8_t> cells, const Sink& sink) {
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting = jobs_.size();
  }
  // Only this thread adds or removes jobs, so the count cannot grow behind its back.
  if (waiting >= held_ && !TakeOldest(sink)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Job& job = jobs_.emplace_back();
    job.key = key;
    job.cells = std::move(cells);
  }
  queued_.notify_one();
  return true;
}

bool TilePool::Finish(const Sink& sink) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.empty()) return true;
    }
    if (!TakeOldest(sink)) return false;
  }
}

}  // namespace formats::detail
