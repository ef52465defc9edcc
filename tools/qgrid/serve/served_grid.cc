/*
 * Answers requests about one grid file from a snapshot of it, held by shared pointer. Requests go
 * through Acquire, which compares the file with the snapshot's stamp and, if they differ, replaces
 * the snapshot under the mutex. Cells are then read from the snapshot's Levels outside that lock,
 * and a second comparison after the read refuses, with 409, cells that may mix two states of the
 * file. Nulls travel as NaN, and the values of a classified grid are class order numbers, which
 * the snapshot's tables turn into codes and labels.
 */
#include "served_grid.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "common.h"
#include "info.h"
#include "levels.h"
#include "paint.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/registry.h"
#include "png_out.h"

namespace qgrid::serve {
namespace {

// Zoom levels past the deepest: up to 16 x 16 pixels a cell, for close-up views.
constexpr uint32_t kEnlargedLevels = 4;
// The most cells one request of /cells may ask for.
constexpr uint64_t kMostCells = 1000000;

// Walks back to the last separator: "maps/dem.grd" gives "dem.grd", and a path without a separator
// is returned whole.
std::string FileNameOf(const std::string& path) {
  size_t cut = path.size();
  while (cut > 0 && !platform::IsPathSeparator(path[cut - 1])) --cut;
  return path.substr(cut);
}

Answer Json(std::string body) { return {200, "application/json", std::move(body)}; }

}  // namespace

Answer Failure(int status, const std::string& message) {
  return {status, "application/json", "{\"error\": " + JsonString(message) + "}\n"};
}

// What one open of the file yielded. A request keeps its own shared pointer, so a snapshot that
// Acquire has replaced lives on until the last request using it ends.
struct ServedGrid::Opened {
  Grid grid;
  platform::FileStamp stamp;  // the file as the open validated it
  GridDescription description{};
  // JSON built once at the open and handed out as it is, so these two can only change with a
  // reopen.
  std::string info, summary;
  bool continuous = true;
  ColourScale scale{{}, 0, 1};
  ShadeGeometry geometry{};
  // The zoom at which one pixel is one cell; zoom z below it shows reduced level `deepest` - z.
  uint32_t deepest = 0;
  // Classified grids: the stored code and label of each class order number.
  std::vector<uint16_t> codeOfOrder;
  std::vector<std::string> labelOfOrder;
  bool labelled = false;
  std::unique_ptr<Levels> levels;  // after `grid`, so it goes first
};

// Only stores its arguments; Open must succeed before the grid is used. name_ is made from path_,
// so path_ has to stay declared before it.
ServedGrid::ServedGrid(std::string id, std::string path, size_t levelMemory)
    : id_(std::move(id)),
      path_(std::move(path)),
      name_(FileNameOf(path_)),
      levelMemory_(levelMemory) {}

ServedGrid::~ServedGrid() = default;

// The file is opened without the lock, which is taken only to publish the result. On failure
// current_ becomes null while lastSummary_ keeps its earlier text.
bool ServedGrid::Open(std::string* error) {
  std::shared_ptr<Opened> opened = OpenNow(error);
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = opened;
  if (opened) lastSummary_ = opened->summary;
  return opened != nullptr;
}

// Touches neither current_ nor the mutex: Acquire calls it with the mutex held, and locking that
// again here would deadlock. Each failure returns null, and the half-filled snapshot is released
// with its last pointer.
std::shared_ptr<ServedGrid::Opened> ServedGrid::OpenNow(std::string* error) const {
  auto o = std::make_shared<Opened>();
  uint32_t status = 0;
  if (!o->grid.Open(path_, &status)) {
    *error = "cannot open \"" + name_ + "\" (" + StatusText(status) + ")";
    return nullptr;
  }
  // Cells are read through a handle of the file the open validated, and every request
  // compares that file and the one at the path with the stamp the open took.
  if (!o->grid.AttachReadHandle() || !grx::registry::StampOf(o->grid.get(), &o->stamp)) {
    *error = "\"" + name_ + "\" changed while it was opened, or cannot be read";
    return nullptr;
  }
  OpenGrid* g = o->grid.get();
  if (!GrxGetGridInfo(g, &o->description)) {
    *error = "cannot describe \"" + name_ + "\" (" + StatusText(QxGetLastError()) + ")";
    return nullptr;
  }
  const GridDescription& d = o->description;
  o->continuous = g->kind == GRX_KIND_CONTINUOUS;
  const ColourTable table = ColourTableOf(g);
  o->scale = ColourScaleOf(g);
  o->geometry = ShadeGeometryOf(g);
  std::ostringstream info;
  WriteInfoJson(info, name_, g, d, table);
  o->info = info.str();
  if (!o->continuous && g->classes != nullptr && g->classes->entries != nullptr) {
    o->labelled = (g->dataType & 0x10) == 0;  // tables with 8-byte values carry no labels
    // Codes start at 1 because 0 in codeOfOrder marks an order number that no class has.
    for (uint32_t code = 1; code < g->classes->slotCount; ++code) {
      const ClassEntry* e = g->classes->entries[code];
      if (e == nullptr) continue;
      // Order numbers may come in any sequence and with gaps: if the first is 5, both tables grow
      // to 6 slots and 0 to 4 stay empty until a class claims them.
      if (o->codeOfOrder.size() <= e->order) {
        o->codeOfOrder.resize(e->order + 1u, 0);
        o->labelOfOrder.resize(e->order + 1u);
      }
      // If two classes share an order number, the one with the higher code stays.
      o->codeOfOrder[e->order] = static_cast<uint16_t>(code);
      o->labelOfOrder[e->order] = e->label ? e->label : "";
    }
  }
  o->deepest = DeepestZoom(g->columns, g->rows);
  o->levels = std::make_unique<Levels>(g, levelMemory_);
  // The text must end in its closing brace, which Summary cuts off to append an error. With
  // `deepest` 5 it gives nativeZoom 5 and maxZoom 9.
  o->summary = "{\"id\": " + JsonString(id_) + ", \"name\": " + JsonString(name_) +
               ", \"kind\": " + JsonString(KindName(d.kind)) +
               ", \"columns\": " + std::to_string(d.columns) +
               ", \"rows\": " + std::to_string(d.rows) + ", \"extent\": [" + JsonNum(d.xMin) +
               ", " + JsonNum(d.yMin) + ", " + JsonNum(d.xMax) + ", " + JsonNum(d.yMax) +
               "], \"cellSize\": " + JsonNum(d.cellSize) +
               ", \"maxZoom\": " + std::to_string(o->deepest + kEnlargedLevels) +
               ", \"nativeZoom\": " + std::to_string(o->deepest) + "}";
  return o;
}

// Two checks, as either alone misses a case: the stamp of the open handle shows a write to the
// file itself, while opening the path shows that another file has taken its name.
bool ServedGrid::Unchanged(const Opened& opened) const {
  // The file read has not been written since the open, and the path still names it.
  platform::FileStamp now;
  if (!platform::StampFile(platform::StoredHandle(opened.grid->file), &now) || now != opened.stamp)
    return false;
  uint32_t status = 0;
  platform::Handle atPath = grx::OpenCheckedFile(
      path_.c_str(), &opened.stamp, platform::kShareRead | platform::kShareWrite, &status);
  if (!platform::IsOpen(atPath)) return false;
  platform::CloseFile(atPath);
  return true;
}

// The mutex is held through the check and the reopen, so when many requests meet a changed file,
// one reopens it and the others find the new snapshot.
std::shared_ptr<ServedGrid::Opened> ServedGrid::Acquire(Answer* failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null current_ leads to a new attempt on each request, so a grid whose file comes back in
  // order is served again without a restart.
  if (current_ != nullptr && Unchanged(*current_)) return current_;
  // The file changed (or could not be opened before): what was read of it, reduced levels
  // included, goes, and the file is opened and checked again.
  current_.reset();
  std::string error;
  current_ = OpenNow(&error);
  if (current_ == nullptr) {
    *failure = Failure(409,
                       "the grid's file changed since it was opened and cannot be opened "
                       "again: " +
                           error);
    return nullptr;
  }
  // Kept for Summary, which lists this text if a later reopen fails.
  lastSummary_ = current_->summary;
  return current_;
}

std::string ServedGrid::Summary() {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o != nullptr) return o->summary;
  // Acquire has let go of the mutex by now, so it can be locked again here.
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry as last opened, and why it cannot be used now.
  std::string entry = lastSummary_;
  // Removes the closing brace so that one more member fits: {"id": "1"} becomes {"id": "1",
  // "error": ...}. This needs a non-empty lastSummary_, so Open must have succeeded once; AddGrids
  // keeps no grid for which it did not.
  entry.pop_back();
  return entry + ", \"error\": " + JsonString(failure.body) + "}";
}

Answer ServedGrid::Info() {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  return o ? Json(o->info) : failure;
}

Answer ServedGrid::Legend() {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o == nullptr) return failure;
  const Rgb n = kNullColour;
  std::string body = "{\"kind\": " + JsonString(KindName(o->description.kind)) +
                     ", \"null\": " + JsonString(HexColour(n[0], n[1], n[2]));
  if (o->continuous) {
    body += ", \"stops\": [";
    const auto& stops = o->scale.stops();
    for (size_t i = 0; i < stops.size(); ++i) {
      const Rgb& c = stops[i].colour;
      body += std::string(i ? ", " : "") + "{\"value\": " + JsonNum(stops[i].value) +
              ", \"colour\": " + JsonString(HexColour(c[0], c[1], c[2])) + "}";
    }
  } else {
    body += ", \"classes\": [";
    bool first = true;
    // Goes by order number, the index Tile also gives to ClassColour, so legend and map agree in
    // colour. Slots with code 0 are gaps and are left out.
    for (uint32_t order = 1; order < o->codeOfOrder.size(); ++order) {
      if (o->codeOfOrder[order] == 0) continue;
      const Rgb c = ClassColour(order);
      // A null label means the table carries no labels at all; a class that merely lacks one in a
      // labelled table gets an empty string.
      body += std::string(first ? "" : ", ") + "{\"order\": " + std::to_string(order) +
              ", \"code\": " + std::to_string(o->codeOfOrder[order]) +
              ", \"label\": " + (o->labelled ? JsonString(o->labelOfOrder[order]) : "null") +
              ", \"colour\": " + JsonString(HexColour(c[0], c[1], c[2])) + "}";
      first = false;
    }
  }
  return Json(body + "]}\n");
}

// Works out which cells lie under the tile, reads them as one block, colours them a row at a time
// and spreads the colours over the pixels.
Answer ServedGrid::Tile(uint32_t z, uint32_t x, uint32_t y, const TileOptions& options) {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o == nullptr) return failure;
  if (z > o->deepest + kEnlargedLevels) return Failure(404, "no such zoom level");
  // At the deepest zoom a cell is a pixel; above it a pixel is a cell of a reduced level,
  // below it a cell is enlarged to `scale` x `scale` pixels.
  const uint32_t level = z <= o->deepest ? o->deepest - z : 0;
  // With `deepest` 5, zoom 3 reads level 2 at one pixel a cell, and zoom 7 reads level 0 at 4 x 4
  // pixels a cell.
  const uint32_t scale = z > o->deepest ? 1u << (z - o->deepest) : 1;
  const uint32_t levelColumns = o->levels->Columns(level), levelRows = o->levels->Rows(level);
  // Computed in 64 bits, since columns times a scale of up to 16 can exceed 32.
  const uint64_t pixelsWide = uint64_t{levelColumns} * scale,
                 pixelsHigh = uint64_t{levelRows} * scale;
  if (uint64_t{x} * kTileSide >= pixelsWide || uint64_t{y} * kTileSide >= pixelsHigh)
    return Failure(404, "no such tile");
  const uint64_t left = uint64_t{x} * kTileSide, top = uint64_t{y} * kTileSide;
  const uint32_t c0 = static_cast<uint32_t>(left / scale);
  // The tile's last pixel may lie beyond the grid, so the cell is clamped to the last column. The
  // check above makes sure the tile's first pixel lies inside, so c1 is never below c0.
  const uint32_t c1 =
      static_cast<uint32_t>(std::min<uint64_t>(levelColumns - 1, (left + kTileSide - 1) / scale));
  const uint32_t r0 = static_cast<uint32_t>(top / scale);
  const uint32_t r1 =
      static_cast<uint32_t>(std::min<uint64_t>(levelRows - 1, (top + kTileSide - 1) / scale));
  // Classified grids are never shaded: their values are order numbers, not heights.
  const bool shade = options.hillshade && o->continuous;
  // The hillshade looks one cell beyond the tile: the block read holds that margin where the
  // grid has it, so that a tile's edge is shaded as the whole image is.
  const uint32_t b0 = shade && c0 > 0 ? c0 - 1 : c0;
  // a0 to a1 and b0 to b1 are the rows and columns read, r0 to r1 and c0 to c1 those shown. In a
  // level of 21 columns, c0 = 10 and c1 = 20 give b0 = 9 and b1 = 20, as there is no column 21, so
  // the block is 12 wide.
  const uint32_t b1 = shade && c1 + 1 < levelColumns ? c1 + 1 : c1;
  const uint32_t a0 = shade && r0 > 0 ? r0 - 1 : r0;
  const uint32_t a1 = shade && r1 + 1 < levelRows ? r1 + 1 : r1;
  const uint32_t blockColumns = b1 - b0 + 1, blockRows = a1 - a0 + 1;
  std::vector<float> block(size_t{blockColumns} * blockRows);
  uint32_t status = 0;
  if (!o->levels->Read(level, a0, b0, blockRows, blockColumns, block.data(), &status))
    return Failure(500, "cannot read the cells of \"" + name_ + "\" (" + StatusText(status) + ")");

  ShadeGeometry geometry = o->geometry;
  geometry.cellSize = o->geometry.cellSize * double(uint64_t{1} << level);
  // yTop moves to the centre of the first reduced row. At level 2 with cells of 10, that row
  // covers four rows centred 0, 10, 20 and 30 below the old yTop, so it moves down by (4 - 1) / 2
  // * 10 = 15. At level 0 nothing moves.
  geometry.yTop = o->geometry.yTop - (double(uint64_t{1} << level) - 1) / 2 * o->geometry.cellSize;
  geometry.rows = levelRows;
  // A tile always has its full size. Pixels beyond the grid's right or bottom edge are not written
  // below and stay 0, which is fully transparent.
  std::vector<uint8_t> pixels(size_t{kTileSide} * kTileSide * 4, 0);
  std::vector<Rgb> colours(blockColumns);
  std::vector<uint8_t> opaque(blockColumns);
  // No row has this number, so the first pass always colours its row.
  uint32_t colouredRow = UINT32_MAX;
  for (uint32_t py = 0; py < kTileSide && top + py < pixelsHigh; ++py) {
    const uint32_t r = static_cast<uint32_t>((top + py) / scale);
    if (r != colouredRow) {  // each cell's colour once per row of cells
      const float* mid = block.data() + size_t{r - a0} * blockColumns;
      // Null where the block has no such row. When shading, the margin makes that happen only at
      // the grid's own top and bottom edges.
      const float* up = r > a0 ? mid - blockColumns : nullptr;
      const float* down = r < a1 ? mid + blockColumns : nullptr;
      const CellGround ground = GroundAround(geometry, r);
      // Margin columns get no colour: they only feed Shade, and the pixel loop below never reaches
      // them. Indexes count from b0, the block's first column.
      for (uint32_t c = c0; c <= c1; ++c) {
        const uint32_t k = c - b0;
        const float v = mid[k];
        // The null colour is set in either case; only the alpha decides whether it shows.
        opaque[k] = std::isnan(v) && options.transparentNulls ? 0 : 255;
        if (std::isnan(v)) {
          colours[k] = kNullColour;
        } else if (o->continuous) {
          colours[k] = ShadedColour(
              o->scale, v, shade ? Shade(up, mid, down, k, blockColumns, ground, 1.0) : 1.0);
        } else {
          colours[k] = ClassColour(static_cast<uint32_t>(v));
        }
      }
      colouredRow = r;
    }
    uint8_t* line = pixels.data() + size_t{py} * kTileSide * 4;
    for (uint32_t px = 0; px < kTileSide && left + px < pixelsWide; ++px) {
      // From pixel to block column: at scale 4 and left 1024, pixels 0 to 3 fall in column 256, 4
      // to 7 in 257, less b0.
      const uint32_t k = static_cast<uint32_t>((left + px) / scale) - b0;
      line[4 * px] = colours[k][0];
      line[4 * px + 1] = colours[k][1];
      line[4 * px + 2] = colours[k][2];
      line[4 * px + 3] = opaque[k];
    }
  }
  // Cells read while the file changed are not shown.
  if (!Unchanged(*o)) return Failure(409, "the grid's file changed while it was read");
  Answer answer{200, "image/png", {}};
  if (!EncodePng(pixels.data(), kTileSide, kTileSide, 4, &answer.body))
    return Failure(503, "not enough memory to encode a tile");
  return answer;
}

Answer ServedGrid::ValueAtPoint(double x, double y) {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o == nullptr) return failure;
  const GridDescription& d = o->description;
  // The cell whose square, its centre plus or minus half a cell, holds the point.
  const double column = std::floor((x - d.xMin) / d.cellSize + 0.5);
  // Rows count downwards from yMax: with yMax 200 and cells of 10, y = 194 gives floor(0.6 + 0.5)
  // = row 1.
  const double row = std::floor((d.yMax - y) / d.cellSize + 0.5);
  // Written as a negated "inside" so that a NaN is refused too. It must come before the casts,
  // which are undefined for negative or huge values.
  if (!(column >= 0 && column < d.columns && row >= 0 && row < d.rows))
    return Failure(404, "the point lies outside the grid");
  // ValueAtCell acquires the grid anew and checks the range again, as the file may have been
  // reopened with other dimensions in between.
  return ValueAtCell(static_cast<uint64_t>(row), static_cast<uint64_t>(column));
}

Answer ServedGrid::ValueAtCell(uint64_t row, uint64_t column) {
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o == nullptr) return failure;
  const GridDescription& d = o->description;
  // Comes before the casts to 32 bits below, which could otherwise turn a huge row into a valid
  // one.
  if (row >= d.rows || column >= d.columns) return Failure(404, "the cell lies outside the grid");
  float v = 0;
  uint32_t status = 0;
  if (!o->levels->Read(0, uint32_t(row), uint32_t(column), 1, 1, &v, &status))
    return Failure(500, "cannot read the cells of \"" + name_ + "\" (" + StatusText(status) + ")");
  if (!Unchanged(*o)) return Failure(409, "the grid's file changed while it was read");
  // x and y are the centre of the cell, not the point that was asked for.
  std::string body = "{\"row\": " + std::to_string(row) + ", \"col\": " + std::to_string(column) +
                     ", \"x\": " + JsonNum(d.xMin + double(column) * d.cellSize) +
                     ", \"y\": " + JsonNum(d.yMax - double(row) * d.cellSize) +
                     ", \"value\": " + (std::isnan(v) ? "null" : JsonNum(v));
  if (!o->continuous) {
    // Order 0 stands for no class: a null cell, or an order number beyond the table, answers null
    // for both class and label.
    const uint32_t order = std::isnan(v) ? 0 : static_cast<uint32_t>(v);
    const bool known = order > 0 && order < o->codeOfOrder.size();
    body += ", \"class\": " + (known ? std::to_string(o->codeOfOrder[order]) : "null") +
            ", \"label\": " + (known && o->labelled ? JsonString(o->labelOfOrder[order]) : "null");
  }
  return Json(body + "}\n");
}

Answer ServedGrid::Cells(uint64_t row, uint64_t column, uint64_t rows, uint64_t columns) {
  if (rows == 0 || columns == 0 || rows * columns > kMostCells)
    return Failure(400, "rows and cols must be 1 or more, and at most 1000000 cells together");
  Answer failure;
  std::shared_ptr<Opened> o = Acquire(&failure);
  if (o == nullptr) return failure;
  const GridDescription& d = o->description;
  if (row + rows > d.rows || column + columns > d.columns)
    return Failure(404, "the block lies outside the grid");
  std::vector<float> values(rows * columns);
  uint32_t status = 0;
  if (!o->levels->Read(0, uint32_t(row), uint32_t(column), uint32_t(rows), uint32_t(columns),
                       values.data(), &status))
    return Failure(500, "cannot read the cells of \"" + name_ + "\" (" + StatusText(status) + ")");
  if (!Unchanged(*o)) return Failure(409, "the grid's file changed while it was read");
  std::string body = "{\"row\": " + std::to_string(row) + ", \"col\": " + std::to_string(column) +
                     ", \"values\": [";
  // Eight characters a cell is only an estimate to save reallocations; longer numbers still make
  // the string grow.
  body.reserve(body.size() + values.size() * 8);
  for (uint64_t r = 0; r < rows; ++r) {
    // One line of text per row of cells: a 2 x 2 block reads [1, 2], then [3, null] on the next
    // line.
    body += r ? ",\n[" : "\n[";
    for (uint64_t c = 0; c < columns; ++c) {
      const float v = values[r * columns + c];
      if (c) body += ", ";
      // JSON has no NaN, so null cells are written as null.
      body += std::isnan(v) ? "null" : JsonNum(v);
    }
    body += "]";
  }
  return Json(body + "]}\n");
}

// Does not go through Acquire, so asking never reopens the file. A replaced snapshot that a
// request still holds is not counted.
size_t ServedGrid::LevelBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ ? current_->levels->HeldBytes() : 0;
}

}  // namespace qgrid::serve
