/*
 * Serves rectangles of cells from any level of a grid's pyramid. Level 0 is read straight from the
 * grid; a request for a higher level is pieced together from cached tiles, and a missing tile is
 * built by reading its block from the level below, which may in turn build tiles there. One mutex
 * guards the cache, the use list and the set of tiles under construction, but it is released while
 * a tile is built.
 */
#include "levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "formats/block_reduce.h"

namespace qgrid::serve {
namespace {

constexpr float kNull = std::numeric_limits<float>::quiet_NaN();

// Packs the level above two fields of 24 bits, so keys are distinct as long as both tile numbers
// stay below 2^24.
uint64_t Key(uint32_t level, uint32_t tx, uint32_t ty) {
  return (uint64_t{level} << 48) | (uint64_t{tx} << 24) | ty;
}

}  // namespace

// For a side of 1000 the covered width goes 256, 512, 1024 and the result is 2; a side of 256 or
// less gives 0.
uint32_t DeepestZoom(uint32_t columns, uint32_t rows) {
  const uint64_t side = std::max(columns, rows);
  uint32_t z = 0;
  while ((uint64_t{kTileSide} << z) < side) ++z;
  return z;
}

Levels::Levels(OpenGrid* grid, size_t memoryBound)
    : grid_(grid), classified_(grid->kind != GRX_KIND_CONTINUOUS), bound_(memoryBound) {
  const uint32_t deepest = DeepestZoom(grid->columns, grid->rows);
  Size size{grid->columns, grid->rows};
  for (uint32_t level = 0; level <= deepest; ++level) {
    sizes_.push_back(size);
    // Halving rounds up, so an odd last row or column keeps a cell of its own: 5 columns become 3.
    size = {(size.columns + 1) / 2, (size.rows + 1) / 2};
  }
}

size_t Levels::HeldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldBytes_;
}

// Runs without mutex_ held, so several threads may be reading the grid here at once.
bool Levels::ReadGrid(uint32_t row, uint32_t column, uint32_t rows, uint32_t columns, float* out,
                      uint32_t* status) {
  // Classified codes come as 16-bit order numbers; they are widened in place from the back.
  static_assert(sizeof(float) >= sizeof(uint16_t));
  if (!GrxReadCells(grid_, out, static_cast<uint16_t>(row), static_cast<uint16_t>(column),
                    static_cast<uint16_t>(columns), static_cast<uint16_t>(rows), columns)) {
    *status = QxGetLastError();
    return false;
  }
  const size_t n = size_t{rows} * columns;
  if (classified_) {
    const uint16_t* orders = reinterpret_cast<const uint16_t*>(out);
    // Float i covers the bytes of orders 2i and 2i + 1. Going backwards, those have already been
    // read; going forwards, they would be overwritten first.
    for (size_t i = n; i-- > 0;) {
      const uint16_t order = orders[i];
      out[i] = order == 0 ? kNull : static_cast<float>(order);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      // The negated test turns NaN cells into nulls too.
      if (!(out[i] > GRX_NULL_LIMIT)) out[i] = kNull;
    }
  }
  return true;
}

bool Levels::Read(uint32_t level, uint32_t row, uint32_t column, uint32_t rows, uint32_t columns,
                  float* out, uint32_t* status) {
  if (level == 0) return ReadGrid(row, column, rows, columns, out, status);
  const Size size = sizes_[level];
  // Visits each tile the rectangle touches and copies the overlap: rows 200 to 299 take 200 to 255
  // from tile row 0 and the rest from tile row 1.
  for (uint32_t ty = row / kTileSide; ty * kTileSide < row + rows; ++ty) {
    for (uint32_t tx = column / kTileSide; tx * kTileSide < column + columns; ++tx) {
      // The shared pointer keeps the tile alive during the copy, even if another thread evicts it
      // from the cache meanwhile.
      std::shared_ptr<const Tile> tile = TileAt(level, tx, ty, status);
      if (tile == nullptr) return false;
      // Tiles at the right edge are stored at their own width, which is therefore their row
      // stride: with 600 columns the third tile is 88 wide.
      const uint32_t tileColumns = std::min(kTileSide, size.columns - tx * kTileSide);
      const uint32_t r0 = std::max(row, ty * kTileSide);
      const uint32_t r1 = std::min(row + rows, ty * kTileSide + kTileSide);
      const uint32_t c0 = std::max(column, tx * kTileSide);
      const uint32_t c1 = std::min(column + columns, tx * kTileSide + kTileSide);
      for (uint32_t r = r0; r < r1; ++r) {
        const float* from =
            tile->data() + size_t{r - ty * kTileSide} * tileColumns + (c0 - tx * kTileSide);
        std::copy(from, from + (c1 - c0), out + size_t{r - row} * columns + (c0 - column));
      }
    }
  }
  return true;
}

std::shared_ptr<const Levels::Tile> Levels::TileAt(uint32_t level, uint32_t tx, uint32_t ty,
                                                   uint32_t* status) {
  const uint64_t key = Key(level, tx, ty);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    auto it = held_.find(key);
    if (it != held_.end()) {
      // Splicing moves the list node without invalidating the iterator kept in the Held entry.
      uses_.splice(uses_.begin(), uses_, it->second.use);
      return it->second.tile;
    }
    // Another thread building the same tile: wait for it rather than read its cells twice.
    // Tiles wait only on tiles of lower levels, so waits cannot go round in a circle.
    if (building_.count(key) == 0) break;
    // The loop looks again after waking, as the other thread may have failed or its tile may be
    // evicted already; this thread then builds it itself.
    built_.wait(lock);
  }
  building_.insert(key);
  // Build comes back into this function for lower levels and would deadlock on the mutex if it
  // were still held.
  lock.unlock();
  std::shared_ptr<const Tile> tile = Build(level, tx, ty, status);
  lock.lock();
  building_.erase(key);
  // A failed build stores nothing, so the next request tries again.
  if (tile != nullptr) {
    uses_.push_front(key);
    held_[key] = {tile, uses_.begin()};
    heldBytes_ += tile->size() * sizeof(float);
    // Evicts from the least recently used end. A new tile larger than the whole bound is itself
    // dropped, yet the caller still gets it through its own pointer.
    while (heldBytes_ > bound_ && !uses_.empty()) {
      auto last = held_.find(uses_.back());
      heldBytes_ -= last->second.tile->size() * sizeof(float);
      held_.erase(last);
      uses_.pop_back();
    }
  }
  // One condition serves all keys, so every waiter has to wake and check its own.
  built_.notify_all();
  return tile;
}

// Needs a level of at least 1, since it reads from the level below.
std::shared_ptr<const Levels::Tile> Levels::Build(uint32_t level, uint32_t tx, uint32_t ty,
                                                  uint32_t* status) {
  const Size size = sizes_[level];
  const Size below = sizes_[level - 1];
  const uint32_t columns = std::min(kTileSide, size.columns - tx * kTileSide);
  const uint32_t rows = std::min(kTileSide, size.rows - ty * kTileSide);
  // The block of the level below: twice the size, less an odd right or bottom edge.
  const uint32_t sourceRow = 2 * ty * kTileSide, sourceColumn = 2 * tx * kTileSide;
  const uint32_t sourceRows = std::min(2 * rows, below.rows - sourceRow);
  // With 5 columns below and 3 here, twice 3 would reach past the edge, so 5 are read.
  const uint32_t sourceColumns = std::min(2 * columns, below.columns - sourceColumn);
  std::vector<float> source(size_t{sourceRows} * sourceColumns);
  if (!Read(level - 1, sourceRow, sourceColumn, sourceRows, sourceColumns, source.data(), status))
    return nullptr;
  auto tile = std::make_shared<Tile>(size_t{rows} * columns);
  for (uint32_t r = 0; r < rows; ++r) {
    const float* upper = source.data() + size_t{2 * r} * sourceColumns;
    // With an odd number of source rows the last blocks have no lower row, which the null pointer
    // says.
    const float* lower = 2 * r + 1 < sourceRows ? upper + sourceColumns : nullptr;
    for (uint32_t c = 0; c < columns; ++c) {
      (*tile)[size_t{r} * columns + c] = formats::ReduceBlock(
          upper, lower, 2 * c, sourceColumns, [](float v) { return std::isnan(v); }, kNull,
          !classified_);
    }
  }
  return tile;
}

}  // namespace qgrid::serve
