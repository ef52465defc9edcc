// A grid's cells at every level of a tile pyramid: level 0 is the grid itself, each level
// above halves the resolution (a cell is the mean of the non-null cells of its 2 x 2 block
// below, or for classified grids the first non-null one in row order, as the cloud-optimised
// export reduces). Reduced levels are built lazily, a tile of 256 x 256 cells at a time from
// the four tiles below it, and kept in memory up to a bound, least recently used going first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "qorlex3.h"

namespace qgrid::serve {

inline constexpr uint32_t kTileSide = 256;

// The smallest Z at which 256 * 2^Z covers the grid's larger side: the number of reduced
// levels, and the zoom at which one cell is one pixel.
uint32_t DeepestZoom(uint32_t columns, uint32_t rows);

class Levels {
 public:
  // `grid` must stay open while this lives; `memoryBound` is in bytes.
  Levels(OpenGrid* grid, size_t memoryBound);

  uint32_t Count() const { return static_cast<uint32_t>(sizes_.size()); }
  uint32_t Columns(uint32_t level) const { return sizes_[level].columns; }
  uint32_t Rows(uint32_t level) const { return sizes_[level].rows; }

  // Reads rows [row, row + rows) and columns [column, column + columns) of a level, all
  // within it, as floats: NaN for null, class order numbers for classified grids. False with
  // the library's status value when the grid cannot be read.
  bool Read(uint32_t level, uint32_t row, uint32_t column, uint32_t rows, uint32_t columns,
            float* out, uint32_t* status);

  // Bytes of reduced tiles held now (for tests and benchmarks).
  size_t HeldBytes() const;

 private:
  struct Size {
    uint32_t columns, rows;
  };
  using Tile = std::vector<float>;
  struct Held {
    std::shared_ptr<const Tile> tile;
    std::list<uint64_t>::iterator use;
  };

  bool ReadGrid(uint32_t row, uint32_t column, uint32_t rows, uint32_t columns, float* out,
                uint32_t* status);
  std::shared_ptr<const Tile> TileAt(uint32_t level, uint32_t tx, uint32_t ty, uint32_t* status);
  std::shared_ptr<const Tile> Build(uint32_t level, uint32_t tx, uint32_t ty, uint32_t* status);

  OpenGrid* grid_;
  bool classified_;
  size_t bound_;
  std::vector<Size> sizes_;

  mutable std::mutex mutex_;
  std::condition_variable built_;
  std::unordered_map<uint64_t, Held> held_;
  std::list<uint64_t> uses_;  // most recent first
  std::set<uint64_t> building_;
  size_t heldBytes_ = 0;
};

}  // namespace qgrid::serve
