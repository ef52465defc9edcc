// Work on a pool of threads, handed back in the order it was given: conversions that cut their
// input into pieces (tiles to compress, blocks of text to parse) do the pieces on every core
// and still write their output exactly as one thread would.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace formats {

// The threads a conversion uses for `asked` (0: one per core the machine has).
inline unsigned ThreadsFor(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Jobs are given by one thread (the caller's), done by the pool's threads, and handed to the
// caller's sink on the caller's thread in the order they were given. At most `held` jobs
// (at least two per thread) are given and not yet handed back, which bounds the memory.
template <class Job>
class OrderedPool {
 public:
  using Work = std::function<void(Job&)>;  // on a pool thread
  using Sink = std::function<bool(Job&)>;  // on the caller's thread; false stops the work

  OrderedPool(unsigned threads, size_t held, Work work)
      : work_(std::move(work)), held_(std::max<size_t>(held, 2 * size_t{std::max(threads, 1u)})) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~OrderedPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Queues `job`; when the pool holds its limit, first hands the oldest job, once done, to
  // `sink`. False when the sink refused a job.
  bool Put(Job job, const Sink& sink) {
    // Only the caller's thread adds or removes jobs, so the count cannot grow behind it.
    if (Held() >= held_ && !HandOldest(sink)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(Entry{std::move(job), false});
    }
    queued_.notify_one();
    return true;
  }

  // Hands every job still held to `sink`, in order.
  bool Finish(const Sink& sink) {
    while (Held() > 0)
      if (!HandOldest(sink)) return false;
    return true;
  }

  // The jobs given and not yet handed back, and the most it holds.
  size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }
  size_t limit() const { return held_; }

  // Waits for the oldest job held (there must be one) and hands it to `sink`: for callers
  // that take results as they need them rather than as room is needed.
  bool HandOldest(const Sink& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return jobs_.front().done; });
    Job job = std::move(jobs_.front().job);
    jobs_.pop_front();
    --next_;
    lock.unlock();
    return sink(job);
  }

 private:
  struct Entry {
    Job job;
    bool done;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return stopping_ || next_ < jobs_.size(); });
      if (stopping_) return;
      // A deque keeps its elements in place while others come and go at its ends.
      Entry& entry = jobs_[next_++];
      lock.unlock();
      work_(entry.job);
      lock.lock();
      entry.done = true;
      finished_.notify_all();
    }
  }

  const Work work_;
  const size_t held_;
  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  std::deque<Entry> jobs_;  // oldest first; the pool's threads have started the first next_
  size_t next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace formats
