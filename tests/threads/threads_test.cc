// The grid file store used from many threads at once: opening, describing, reading and
// closing the same grid and different grids. Every block a thread reads is compared with
// the same block read before the threads started; a close racing reads of its grid must
// leave every read either correct or refused as a bad handle, never anything in between.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "status_values.h"
#include "grid_fixture.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "store_test.h"
#include "sxAPI/ExGrx.h"
#include "formats/ordered_pool.h"

namespace {

using fixture::Bytes;

constexpr int kThreads = 8;

// One grid file and its cells as a single-threaded whole-grid read gives them, in 4-byte
// elements (a classified grid's 2-byte orders are widened on the way).
struct Reference {
  std::string path;
  uint16_t columns = 0;
  uint16_t rows = 0;
  int32_t kind = 0;
  std::vector<uint32_t> cells;
};

// A block of a grid, read through `grid`, as 4-byte elements.
bool ReadBlock(OpenGrid* grid, int32_t kind, uint16_t row, uint16_t column, uint16_t columns,
               uint16_t rows, std::vector<uint32_t>* out) {
  out->assign(size_t{columns} * rows, 0);
  if (kind == GRX_KIND_CONTINUOUS)
    return GrxReadCells(grid, out->data(), row, column, columns, rows, columns) == 1;
  std::vector<uint16_t> orders(out->size());
  if (GrxReadCells(grid, orders.data(), row, column, columns, rows, columns) != 1) return false;
  for (size_t i = 0; i < orders.size(); ++i) (*out)[i] = orders[i];
  return true;
}

bool MatchesReference(const Reference& ref, const std::vector<uint32_t>& block, uint16_t row,
                      uint16_t column, uint16_t columns, uint16_t rows) {
  for (uint16_t i = 0; i < rows; ++i)
    if (std::memcmp(&block[size_t{i} * columns],
                    &ref.cells[(size_t{row} + i) * ref.columns + column], size_t{columns} * 4) != 0)
      return false;
  return true;
}

// A random block inside the grid, from one cell to a few whole rows.
struct Block {
  uint16_t row, column, columns, rows;
};
Block RandomBlock(std::mt19937& random, const Reference& ref) {
  Block b;
  b.rows = static_cast<uint16_t>(1 + random() % 8);
  b.columns = static_cast<uint16_t>(1 + random() % ref.columns);
  b.row = static_cast<uint16_t>(random() % (ref.rows - b.rows + 1));
  b.column = static_cast<uint16_t>(random() % (ref.columns - b.columns + 1));
  return b;
}

class Threads : public fixture::StoreTest {
 protected:
  void SetUp() override {
    fixture::StoreTest::SetUp();
    std::mt19937 random(16);
    std::vector<uint16_t> codes16(300 * 90);
    for (uint16_t& c : codes16) c = static_cast<uint16_t>(random() % 65536);  // 0: null
    std::vector<uint32_t> codes32(120 * 70);
    for (uint32_t& c : codes32) c = static_cast<uint32_t>(random());
    std::vector<uint8_t> classes(200 * 60);
    for (uint8_t& c : classes) c = static_cast<uint8_t>(random() % 14);  // 3, 7, 12 are classes
    Add("c16.grd", fixture::GridBytes(fixture::ContinuousHeader(300, 90).Z(-50, 1200),
                                      fixture::Codes16(codes16)));
    Add("c32.grd", fixture::GridBytes(fixture::ContinuousHeader(120, 70, 1).Z(-3.5f, 8848),
                                      fixture::Codes32(codes32)));
    Add("k8.grc",
        fixture::GridBytes(fixture::ClassifiedHeader(200, 60, 2), fixture::Codes8(classes),
                           fixture::ClassTableBytes({{3, "a"}, {7, "b"}, {12, "c"}}, false)));
  }

  void Add(const std::string& name, const Bytes& bytes) {
    Reference ref;
    ref.path = dir_.Write(name, bytes);
    OpenGrid* grid = GrxOpenGrid(ref.path.c_str());
    ASSERT_NE(nullptr, grid) << name;
    ref.columns = grid->columns;
    ref.rows = grid->rows;
    ref.kind = grid->kind;
    ASSERT_TRUE(ReadBlock(grid, ref.kind, 0, 0, ref.columns, ref.rows, &ref.cells));
    EXPECT_EQ(1, GrxCloseGrid(grid, 0));
    refs_.push_back(ref);
  }

  // Opens a grid and gives it a read handle of its own, as the host's open does.
  OpenGrid* OpenWithHandle(const Reference& ref) {
    OpenGrid* grid = GrxOpenGrid(ref.path.c_str());
    if (grid != nullptr)
      grid->file = platform::OpenFile(grid->path, platform::kAccessRead, platform::kShareRead,
                                      platform::Disposition::kOpenExisting);
    return grid;
  }

  fixture::TempDir dir_;
  std::vector<Reference> refs_;
};

// Eight threads at once: each reads random blocks of grids that stay open throughout (one
// with a read handle all threads share, one without, which each read opens for itself), and
// meanwhile opens, describes, reads and closes grids of its own, of the same files.
TEST_F(Threads, ManyThreadsOpenReadAndCloseTheSameAndDifferentGrids) {
  std::vector<OpenGrid*> shared;
  for (const Reference& ref : refs_) {
    shared.push_back(OpenWithHandle(ref));
    shared.push_back(GrxOpenGrid(ref.path.c_str()));
  }
  for (OpenGrid* grid : shared) ASSERT_NE(nullptr, grid);

  std::atomic<int> wrong{0}, failed{0}, reads{0};
  auto work = [&](int t) {
    std::mt19937 random(100 + t);
    std::vector<uint32_t> block;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 6; ++i) {
        size_t which = random() % shared.size();
        const Reference& ref = refs_[which / 2];
        Block b = RandomBlock(random, ref);
        if (!ReadBlock(shared[which], ref.kind, b.row, b.column, b.columns, b.rows, &block))
          ++failed;
        else if (!MatchesReference(ref, block, b.row, b.column, b.columns, b.rows))
          ++wrong;
        ++reads;
      }
      const Reference& ref = refs_[(t + round) % refs_.size()];
      OpenGrid* own = round % 2 == 0 ? GrxOpenGrid(ref.path.c_str()) : OpenWithHandle(ref);
      if (own == nullptr) {
        ++failed;
        continue;
      }
      GridDescription description;
      if (GrxGetGridInfo(own, &description) != 1 || description.columns != ref.columns ||
          description.rows != ref.rows)
        ++wrong;
      Block b = RandomBlock(random, ref);
      if (!ReadBlock(own, ref.kind, b.row, b.column, b.columns, b.rows, &block))
        ++failed;
      else if (!MatchesReference(ref, block, b.row, b.column, b.columns, b.rows))
        ++wrong;
      if (GrxCloseGrid(own, 0) != 1) ++failed;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load()) << "of " << reads.load() << " reads of the shared grids";
  // Only the shared grids are left, in the order they were opened.
  OpenGrid* g = grx::RegistryHead();
  for (OpenGrid* grid : shared) {
    EXPECT_EQ(grid, g);
    if (g != nullptr) g = g->next;
  }
  EXPECT_EQ(nullptr, g);
  for (OpenGrid* grid : shared) EXPECT_EQ(1, GrxCloseGrid(grid, 0));
}

// Closes racing reads of the same grid, with and without a handle of the grid's: every read
// either gives the right cells or fails with GRX_ERR_BAD_HANDLE, and once a reader has seen
// the grid closed it stays closed. Two closes race as well: exactly one of them closes it.
// (No grid is opened meanwhile, so the closed grid's address cannot come back as a handle.)
TEST_F(Threads, ACloseWaitsForTheReadsOfItsGridAndLaterReadsAreRefused) {
  for (bool withHandle : {true, false}) {
    SCOPED_TRACE(withHandle ? "grid's handle" : "handle per read");
    const Reference& ref = refs_[0];
    OpenGrid* grid = withHandle ? OpenWithHandle(ref) : GrxOpenGrid(ref.path.c_str());
    ASSERT_NE(nullptr, grid);

    std::atomic<int> wrong{0}, unexpected{0}, reopened{0}, started{0}, closes{0};
    auto read = [&](int t) {
      std::mt19937 random(200 + t);
      std::vector<uint32_t> block;
      bool closed = false;
      for (int after = 0; after < 20;) {
        Block b = RandomBlock(random, ref);
        platform::SetLastError(0);
        bool ok = ReadBlock(grid, ref.kind, b.row, b.column, b.columns, b.rows, &block);
        if (ok) {
          if (closed) ++reopened;
          if (!MatchesReference(ref, block, b.row, b.column, b.columns, b.rows)) ++wrong;
        } else if (platform::GetLastError() != fixture::Framed(GRX_ERR_BAD_HANDLE)) {
          ++unexpected;
        } else {
          closed = true;
        }
        if (closed) ++after;
        ++started;
      }
    };
    auto close = [&] {
      while (started.load() < 200) std::this_thread::yield();
      if (GrxCloseGrid(grid, 0) == 1) ++closes;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads - 2; ++t) threads.emplace_back(read, t);
    threads.emplace_back(close);
    threads.emplace_back(close);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(1, closes.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, reopened.load());
    EXPECT_EQ(nullptr, GrxFindGrid(grid));
    EXPECT_EQ(handles_, platform::OpenHandleCount());
  }
}

// The pool the conversions compress and parse on: jobs of uneven length on many threads come
// back in the order they were given, with every job's own result; a sink that refuses stops
// the work, and the pool goes with jobs still held (its threads finish theirs and stop).
TEST(OrderedPool, HandsJobsBackInOrderAndStopsWhereTheSinkRefuses) {
  struct Job {
    uint32_t index = 0;
    uint64_t result = 0;
  };
  auto work = [](Job& job) {
    uint64_t x = job.index;
    for (uint32_t k = 0; k < 1000 * (job.index % 7); ++k) x = x * 6364136223846793005u + 1;
    job.result = x;
  };
  auto expected = [&](uint32_t index) {
    Job job;
    job.index = index;
    work(job);
    return job.result;
  };
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    uint32_t next = 0;
    formats::OrderedPool<Job>::Sink sink = [&](Job& job) {
      EXPECT_EQ(job.index, next);
      EXPECT_EQ(job.result, expected(job.index));
      ++next;
      return true;
    };
    {
      formats::OrderedPool<Job> pool(threads, 5, work);
      for (uint32_t i = 0; i < 500; ++i) {
        Job job;
        job.index = i;
        ASSERT_TRUE(pool.Put(job, sink));
        EXPECT_LE(pool.Held(), pool.limit());
      }
      ASSERT_TRUE(pool.Finish(sink));
    }
    EXPECT_EQ(next, 500u);

    uint32_t handed = 0;
    formats::OrderedPool<Job>::Sink refusing = [&](Job& job) {
      ++handed;
      return job.index < 10;
    };
    formats::OrderedPool<Job> pool(threads, 2 * threads, work);
    bool stopped = false;
    for (uint32_t i = 0; i < 100 && !stopped; ++i) {
      Job job;
      job.index = i;
      stopped = !pool.Put(job, refusing);
    }
    EXPECT_TRUE(stopped || !pool.Finish(refusing));
    EXPECT_EQ(handed, 11u);
  }
}

}  // namespace
