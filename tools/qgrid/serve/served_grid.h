// One grid that qgrid serve offers: opened and checked once, reopened when its file changes,
// and what the API answers about it (description, tiles, values, blocks of cells).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qgrid::serve {

// An HTTP answer: status, content type and body.
struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
};

// A JSON answer {"error": message} with that status.
Answer Failure(int status, const std::string& message);

struct TileOptions {
  bool hillshade = false;
  bool transparentNulls = false;
};

class ServedGrid {
 public:
  // `levelMemory`: bytes of reduced levels this grid may hold.
  ServedGrid(std::string id, std::string path, size_t levelMemory);
  ~ServedGrid();
  ServedGrid(const ServedGrid&) = delete;
  ServedGrid& operator=(const ServedGrid&) = delete;

  // Opens and checks the file; false with the reason in *error.
  bool Open(std::string* error);

  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }

  // The entry of /api/grids.
  std::string Summary();
  Answer Info();
  Answer Legend();
  // Tile Z/X/Y: 404 outside the grid or the levels.
  Answer Tile(uint32_t z, uint32_t x, uint32_t y, const TileOptions& options);
  Answer ValueAtCell(uint64_t row, uint64_t column);
  Answer ValueAtPoint(double x, double y);
  Answer Cells(uint64_t row, uint64_t column, uint64_t rows, uint64_t columns);

  // Bytes of reduced levels held now.
  size_t LevelBytes();

 private:
  struct Opened;
  // The grid as opened from its file as it is now: reopened (and its reduced levels
  // dropped) when the file changed since. Null with an answer when it cannot be.
  std::shared_ptr<Opened> Acquire(Answer* failure);
  // Whether the file opened is as the open found it (not written, not cut) and the path
  // still names it.
  bool Unchanged(const Opened& opened) const;
  std::shared_ptr<Opened> OpenNow(std::string* error) const;

  const std::string id_, path_, name_;
  const size_t levelMemory_;
  std::mutex mutex_;
  std::shared_ptr<Opened> current_;
  std::string lastSummary_;  // listed while the file cannot be opened
};

}  // namespace qgrid::serve
