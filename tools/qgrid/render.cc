// qgrid render: a grid as a PNG image, coloured by its colour table, optionally hillshaded.
#include "render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "paint.h"
#include "safe_output/safe_output.h"
#include "png_out.h"

namespace qgrid {
namespace {

// The 4096 in this text repeats kDefaultMaxSide by hand, so a change of that constant has to be
// made here too.
const CommandHelp kHelp = {
    "render",
    "render FILE OUT.png [--size WxH] [--hillshade [--z-factor=F]] [--transparent-nulls] [--quiet]",
    "Draws the grid as an image, row 0 (the high-y edge) at the top. Continuous grids are\n"
    "coloured by their colour table, or by the default ramp when the file has none,\n"
    "linearly between the table's points and with the end colours beyond them.\n"
    "Classified grids get a fixed palette by class order number. Null cells are white.\n\n"
    "  --size WxH            image size (default: the grid's size, at most 4096 on the\n"
    "                        longer side); cells are sampled nearest-neighbour\n"
    "  --hillshade           shade by the local slope, light from azimuth 315 degrees at\n"
    "                        altitude 45 degrees (a flat cell keeps 71% of its colour).\n"
    "                        On a grid in degrees z is taken as metres and each cell as\n"
    "                        the ground distance of its degrees at its row's latitude\n"
    "  --z-factor=F          with --hillshade: z multiplier for the slope (default 1)\n"
    "  --transparent-nulls   null cells transparent (RGBA image)\n"
    "  --quiet               nothing on standard output or error unless it fails\n"
    "  --wait SECONDS        how long to wait for another program's lock of the image's\n"
    "                        folder before giving up (60)\n\n"
    "OUT.png is written under a temporary name beside it and put in place when complete;\n"
    "a failed or interrupted render leaves the file that was there as it was.\n\n"
    "Exit codes: 0 ok, 1 the grid could not be opened or read, 2 usage error, 3 the image\n"
    "could not be written.\n"};

// Grid rows as floats (NaN for null; classified grids give their order numbers), read on
// demand and kept for the three rows around the row being drawn.
class RowCache {
 public:
  // Only classified grids read through raw_: their 16-bit order numbers land there and are widened
  // into the slot, while continuous cells are read straight into it.
  explicit RowCache(OpenGrid* grid) : grid_(grid), raw_(grid->columns) {
    for (auto& r : rows_) r.resize(grid->columns);
  }

  // Null when the row cannot be read; *status then holds the status value.
  const float* Row(uint32_t r, uint32_t* status) {
    // Any three consecutive rows have different remainders, so reading one never overwrites the
    // other two: rows 4, 5 and 6 go to slots 1, 2 and 0. A returned pointer holds its row until
    // another row with the same remainder is read.
    size_t slot = r % 3;
    if (index_[slot] == r) return rows_[slot].data();
    std::vector<float>& out = rows_[slot];
    bool continuous = grid_->kind == GRX_KIND_CONTINUOUS;
    void* buffer = continuous ? static_cast<void*>(out.data()) : raw_.data();
    if (!GrxReadCells(grid_, buffer, static_cast<uint16_t>(r), 0, grid_->columns, 1,
                      grid_->columns)) {
      *status = QxGetLastError();
      // The failed read may have changed the buffer, so the slot must not go on claiming the row
      // it held before.
      index_[slot] = kNone;
      return nullptr;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t c = 0; c < out.size(); ++c) {
      if (continuous) {
        // Written as a negated comparison so that a NaN cell, for which every comparison is false,
        // becomes null along with the values at or below the limit.
        if (!(out[c] > GRX_NULL_LIMIT)) out[c] = nan;
      } else {
        // Order number 0 means null. A float holds every 16-bit integer exactly, so the cast back
        // to an integer in RenderGrid loses nothing.
        out[c] = raw_[c] == 0 ? nan : static_cast<float>(raw_[c]);
      }
    }
    index_[slot] = r;
    return out.data();
  }

 private:
  // Marks an empty slot; it lies far above any row number that fits the 16-bit row argument of
  // GrxReadCells.
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  OpenGrid* grid_;
  std::vector<uint16_t> raw_;
  std::array<std::vector<float>, 3> rows_;
  std::array<uint32_t, 3> index_ = {kNone, kNone, kNone};
};

// Splits at the first x of either case, so "800x600" gives 800 and 600. The outputs are assigned
// only when both parts are valid, and so keep their old values on failure.
bool ParseSize(const std::string& text, uint32_t* w, uint32_t* h) {
  size_t x = text.find_first_of("xX");
  uint64_t a = 0, b = 0;
  if (x == std::string::npos || !ParseUnsigned(text.substr(0, x), 1, 16384, &a) ||
      !ParseUnsigned(text.substr(x + 1), 1, 16384, &b)) {
    return false;
  }
  *w = static_cast<uint32_t>(a);
  *h = static_cast<uint32_t>(b);
  return true;
}

}  // namespace

// Settles size, colours and geometry once, then draws one image row at a time from the top: choose
// the source row, read it with its neighbours if shading, colour the line and hand it to PngOut.
// Every failure before Commit returns with only the temporary name involved.
int RenderGrid(Io& io, const char* command, Grid& grid, const std::string& outPath,
               const RenderOptions& options) {
  OpenGrid* g = grid.get();
  const uint32_t cols = g->columns, rows = g->rows;
  uint32_t width = options.width, height = options.height;
  // A zero in either dimension selects the default size for both.
  if (width == 0 || height == 0) {
    // The factor is capped at 1, so a small grid is not enlarged. A grid of 10000 x 5000 gives
    // 0.4096 and an image of 4096 x 2048; one of 10000 x 1 would round to height 0, hence the
    // minimum of 1 below.
    double scale = std::min(1.0, double(kDefaultMaxSide) / std::max(cols, rows));
    width = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(cols * scale)));
    height = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(rows * scale)));
  }
  const bool continuous = g->kind == GRX_KIND_CONTINUOUS;
  // Order numbers are labels without a slope, so the option has no effect on a classified grid.
  const bool shade = options.hillshade && continuous;
  const ShadeGeometry geometry = ShadeGeometryOf(g);
  const ColourScale scale = ColourScaleOf(g);
  grid.AttachReadHandle();

  const int channels = options.transparentNulls ? 4 : 3;
  // The image is written under a temporary name and put in place when complete: a failed
  // or interrupted render leaves the file that was there as it was.
  authoring::SafeOutput output;
  output.AddGridInput(g->path);
  const std::string temporary = output.Add(outPath);
  if (temporary.empty()) {
    PrintError(io, command, output.error());
    return kExitOutput;
  }
  PngOut png;
  // This only allocates the pixels; the temporary file itself is opened in Finish. Messages name
  // outPath, the name the user gave, rather than the temporary one.
  if (!png.Open(temporary, width, height, options.transparentNulls)) {
    PrintError(io, command, "cannot write \"" + outPath + "\": " + png.error());
    return kExitOutput;
  }
  std::vector<uint32_t> sourceColumn(width);
  for (uint32_t x = 0; x < width; ++x) {
    // Takes the cell under the pixel's centre, (x + 1/2) * cols / width, in whole numbers: 10
    // columns drawn on 4 pixels use cells 1, 3, 6 and 8. At equal sizes each pixel gets its own
    // cell. The product is formed in 64 bits so that it cannot overflow.
    sourceColumn[x] = std::min(
        cols - 1, static_cast<uint32_t>((uint64_t(x) * 2 + 1) * cols / (2 * uint64_t(width))));
  }
  RowCache cache(g);
  std::vector<uint8_t> line(size_t(width) * channels);
  Progress progress(io, "rendering " + outPath, height);
  for (uint32_t y = 0; y < height; ++y) {
    // The same centre rule for rows. When the image is taller than the grid, consecutive lines can
    // share a source row, and the cache then answers without reading again.
    uint32_t r = std::min(
        rows - 1, static_cast<uint32_t>((uint64_t(y) * 2 + 1) * rows / (2 * uint64_t(height))));
    uint32_t status = 0;
    const float* up = nullptr;
    const float* down = nullptr;
    // The neighbours are the adjacent rows of the grid, not the rows drawn above and below, so a
    // reduced image still shows the slope between adjacent cells. At the first and last row the
    // pointer stays null, which Shade takes as the centre's value.
    if (shade && r > 0 && (up = cache.Row(r - 1, &status)) == nullptr) {
      PrintError(
          io, command,
          "cannot read the cells of \"" + std::string(g->path) + "\" (" + StatusText(status) + ")");
      return kExitGridFailed;
    }
    if (shade && r + 1 < rows && (down = cache.Row(r + 1, &status)) == nullptr) {
      PrintError(
          io, command,
          "cannot read the cells of \"" + std::string(g->path) + "\" (" + StatusText(status) + ")");
      return kExitGridFailed;
    }
    const CellGround ground = GroundAround(geometry, r);
    // Reading this row last is fine, because it has a slot of its own and leaves up and down
    // valid.
    const float* mid = cache.Row(r, &status);
    if (mid == nullptr) {
      PrintError(
          io, command,
          "cannot read the cells of \"" + std::string(g->path) + "\" (" + StatusText(status) + ")");
      return kExitGridFailed;
    }
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t c = sourceColumn[x];
      float v = mid[c];
      uint8_t* px = &line[size_t(x) * channels];
      Rgb colour = kNullColour;
      bool isNull = std::isnan(v);
      if (!isNull) {
        if (continuous) {
          colour = ShadedColour(
              scale, v, shade ? Shade(up, mid, down, c, cols, ground, options.zFactor) : 1.0);
        } else {
          colour = ClassColour(static_cast<uint32_t>(v));
        }
      }
      px[0] = colour[0];
      px[1] = colour[1];
      px[2] = colour[2];
      // A transparent null keeps white in its colour bytes; only the alpha differs.
      if (channels == 4) px[3] = isNull ? 0 : 255;
    }
    // WriteRow copies the bytes, so the same line buffer serves every row.
    if (!png.WriteRow(line.data())) {
      PrintError(io, command, "cannot write \"" + outPath + "\": " + png.error());
      return kExitOutput;
    }
    progress.Update(y + 1);
  }
  if (!png.Finish()) {
    PrintError(io, command, "cannot write \"" + outPath + "\": " + png.error());
    return kExitOutput;
  }
  // Must follow Finish, which has by then written and closed the temporary file that is put in
  // place here.
  if (!output.Commit()) {
    PrintError(io, command, output.error());
    return kExitOutput;
  }
  // Commit can succeed and still leave a message. The image is in place then, so the exit code
  // stays 0.
  if (!output.error().empty()) PrintError(io, command, output.error());  // a temporary stayed
  return kExitOk;
}

// All options are checked before the grid is opened, so wrong arguments give the usage code even
// if the grid is unreadable too.
int Render(const Args& args, Io& io) {
  ParsedArgs parsed;
  // A negative result means carry on; zero or more is an exit code to return at once, 0 included.
  if (int rc = ParseOrExit(args,
                           {{"size", true},
                            {"hillshade", false},
                            {"transparent-nulls", false},
                            {"z-factor", true},
                            {"quiet", false},
                            {"wait", true}},
                           kHelp, 2, 2, parsed, io);
      rc >= 0) {
    return rc;
  }
  RenderOptions options;
  // Without --size both dimensions stay 0, which makes RenderGrid choose them.
  if (parsed.Has("size") && !ParseSize(parsed.Get("size"), &options.width, &options.height)) {
    return UsageError(kHelp, "--size wants WIDTHxHEIGHT, each 1 to 16384", io);
  }
  if (parsed.Has("z-factor") && !parsed.Has("hillshade")) {
    return UsageError(kHelp, "--z-factor goes with --hillshade", io);
  }
  if (parsed.Has("z-factor") &&
      (!ParseDouble(parsed.Get("z-factor"), &options.zFactor) || options.zFactor <= 0)) {
    return UsageError(kHelp, "--z-factor wants a positive number", io);
  }
  options.hillshade = parsed.Has("hillshade");
  options.transparentNulls = parsed.Has("transparent-nulls");
  Grid grid;
  if (!OpenGridOrPrintError(io, "render", parsed.positional[0], grid)) return kExitGridFailed;
  return RenderGrid(io, "render", grid, parsed.positional[1], options);
}

}  // namespace qgrid
