// qgrid demo: a sample terrain made, finished, opened through the plug-in as the host does
// it, and drawn.
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "common.h"
#include "host.h"
#include "platform/platform.h"
#include "render.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "demo", "demo [DIR] [--plugin PATH]",
    "Makes a sample terrain of a few smooth hills and a lake without data in DIR (default\n"
    "qgrid-demo): writes it unquantised and lets the library finish it (quantising it and\n"
    "writing the raster table file beside it), opens it through the plug-in qorlex3.ghl\n"
    "with the stand-in companion exactly as the host does (GH_Open), prints what the host\n"
    "receives, queries a few cells, renders a hillshaded preview, closes it (GH_Close) and\n"
    "lists every file it wrote.\n\n"
    "  --plugin PATH   the plug-in to load (default: qorlex3.ghl beside qgrid, else, when\n"
    "                  qgrid runs from its build tree, the plug-in built with it)\n\n"
    "Exit codes: 0 ok, 1 a step failed, 2 usage error, 3 a file could not be written.\n"};

constexpr uint16_t kColumns = 240;
constexpr uint16_t kRows = 180;
constexpr double kCell = 50;
constexpr double kX0 = 500000;   // x of the centres of column 0
constexpr double kY0 = 4200000;  // y of the centres of the last row

struct Hill {
  double u, v, radius, height;  // centre and radius as fractions of the grid's width
};
constexpr Hill kHills[] = {{0.30, 0.40, 0.16, 850},
                           {0.70, 0.62, 0.20, 620},
                           {0.58, 0.18, 0.09, 380},
                           {0.86, 0.22, 0.07, 240}};

// The lake: an ellipse of null cells in the western lowland.
bool InLake(double u, double v) {
  double du = (u - 0.16) / 0.08, dv = (v - 0.78) / 0.10;
  return du * du + dv * dv <= 1.0;
}

// Elevation in metres at (u, v), both 0..1, v growing northwards.
float Elevation(double u, double v) {
  double z = 180 + 60 * u;
  for (const Hill& h : kHills) {
    double du = u - h.u, dv = (v - h.v) * kRows / kColumns;
    z += h.height * std::exp(-(du * du + dv * dv) / (2 * h.radius * h.radius));
  }
  z += 12 * std::sin(u * 37) * std::cos(v * 23);  // a little texture
  return static_cast<float>(z);
}

std::string Coord(double x) { return Num(x); }

// Writes the terrain through the grid-creating functions and closes the grid, which
// finishes it. False with a message on failure.
bool MakeTerrain(const std::string& path, uint64_t* lakeCells, std::string* error) {
  const double xMax = kX0 + (kColumns - 1) * kCell, yMax = kY0 + (kRows - 1) * kCell;
  std::string coordSys = "CoordSys NonEarth Units \"m\" Bounds ( " + Coord(kX0 - kCell / 2) + ", " +
                         Coord(kY0 - kCell / 2) + ") ( " + Coord(xMax + kCell / 2) + ", " +
                         Coord(yMax + kCell / 2) + ")";
  QxGridSpec spec{};
  spec.columns = kColumns;
  spec.rows = kRows;
  spec.xMin = kX0;
  spec.xMax = xMax;
  spec.yMin = kY0;
  spec.yMax = yMax;
  spec.coordSys = coordSys.c_str();
  spec.codeWidth = 2;
  spec.headerLabel = "qgrid demo terrain";
  spec.valueLabel = "elevation (m)";
  OpenGrid* grid = QxCreateGrid(path.c_str(), &spec);
  if (grid == nullptr) {
    *error = "cannot create " + path + " (" + StatusText(QxGetLastError()) + ")";
    return false;
  }
  std::vector<float> row(kColumns);
  for (uint16_t r = 0; r < kRows; ++r) {
    double v = 1.0 - double(r) / (kRows - 1);  // row 0 lies at the north edge
    for (uint16_t c = 0; c < kColumns; ++c) {
      double u = double(c) / (kColumns - 1);
      bool lake = InLake(u, v);
      *lakeCells += lake;
      row[c] = lake ? GRX_NULL_VALUE : Elevation(u, v);
    }
    if (!QxWriteGridValues(grid, r, 1, row.data())) {
      *error = "cannot write " + path + " (" + StatusText(QxGetLastError()) + ")";
      QxCloseCreatedGrid(grid);
      return false;
    }
  }
  if (!QxCloseCreatedGrid(grid)) {
    *error = "cannot finish " + path + " (" + StatusText(QxGetLastError()) + ")";
    return false;
  }
  return true;
}

// The plug-in to load without --plugin, found from this program's own path: qorlex3.ghl
// beside it (where `cmake --install` puts both on Windows), else, when the program runs
// from its build tree (the build's CMakeCache.txt where the build puts it), the one built
// with it. Empty when neither is there.
std::string DefaultPlugin() {
  namespace fs = std::filesystem;
  char self[4096] = {};
  if (!platform::ModuleFileName(nullptr, self, sizeof self)) return std::string();
  const fs::path folder = fs::path(self).parent_path();
  std::error_code ec;
  if (fs::path beside = folder / "qorlex3.ghl"; fs::is_regular_file(beside, ec))
    return beside.string();
  if (fs::path root = folder / QGRID_BUILD_ROOT; fs::is_regular_file(root / "CMakeCache.txt", ec))
    return (root / QGRID_BUILD_PLUGIN).lexically_normal().string();
  return std::string();
}

// What the host's record holds after GH_Open.
void PrintHostRecord(std::ostream& o, const host::GridSession& s, const OpenGrid* grid) {
  o << "  grid type:          " << s.gridType() << (s.gridType() == 1 ? " (continuous)" : "")
    << "\n"
    << "  size:               " << s.columns() << " columns x " << s.rows() << " rows\n"
    << "  extents:            x " << Num(s.xMin()) << " .. " << Num(s.xMax()) << ", y "
    << Num(s.yMin()) << " .. " << Num(s.yMax()) << "\n"
    << "  coordinate system:  " << s.coordSys() << "\n";
  if (grid != nullptr) {
    o << "  unit:               " << grid->unitName << " (code " << grid->unitCode
      << ", of the open grid)\n";
  }
  if (auto z = s.zRange())
    o << "  z range:            " << Num(z->zMin) << " .. " << Num(z->zMax) << "\n";
  host::Color nc = s.nullColor();
  o << "  null colour:        " << HexColour(nc.red, nc.green, nc.blue) << "\n"
    << "  colour table:       " << s.colorCount()
    << " points (the file has none: the default ramp)\n";
  for (int i = 0; i < s.colorCount(); ++i) {
    host::Inflection p = s.color(i);
    o << "    " << HexColour(p.color.red, p.color.green, p.color.blue) << "  at " << Num(p.value)
      << "\n";
  }
}

}  // namespace

int Demo(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"plugin", true}}, kHelp, 0, 1, parsed, io); rc >= 0) return rc;
  const std::string dir = parsed.positional.empty() ? "qgrid-demo" : parsed.positional[0];
  std::string plugin = parsed.Has("plugin") ? parsed.Get("plugin") : DefaultPlugin();
  if (!parsed.Has("plugin") && plugin.empty()) {
    PrintError(io, "demo",
               "no plug-in qorlex3.ghl beside qgrid nor in its build tree; give one with "
               "--plugin PATH");
    return kExitUsage;
  }
  // A full path in the system's own form: Windows finds the companion beside the plug-in
  // only when the plug-in is named by a full path with backslashes.
  {
    std::error_code pathError;
    std::filesystem::path full = std::filesystem::absolute(plugin, pathError);
    if (!pathError) plugin = full.make_preferred().string();
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    PrintError(io, "demo", "cannot create the folder \"" + dir + "\": " + ec.message());
    return kExitOutput;
  }
  const std::string grd = (std::filesystem::path(dir) / "terrain.grd").string();
  const std::string png = (std::filesystem::path(dir) / "terrain.png").string();
  std::vector<std::string> written;
  std::ostream& o = io.out;

  uint64_t lakeCells = 0;
  std::string error;
  if (!MakeTerrain(grd, &lakeCells, &error)) {
    PrintError(io, "demo", error);
    return kExitGridFailed;
  }
  written.push_back(grd);
  const std::string tab = authoring::TablePathOf(grd);
  if (std::filesystem::exists(tab)) written.push_back(tab);
  o << "terrain:  " << kColumns << " x " << kRows << " cells of " << Num(kCell) << " m, "
    << std::size(kHills) << " hills and a lake of " << lakeCells << " null cells\n"
    << "finished: " << grd << " (quantised to 2-byte codes), raster table " << tab << "\n";

  // The same grid as the library itself opens it: its unit, and the preview.
  Grid own;
  if (!OpenGridOrPrintError(io, "demo", grd, own)) return kExitGridFailed;

  try {
    uint32_t loadError = 0;
    std::unique_ptr<host::Handler> handler = host::Handler::Load(plugin, &loadError);
    if (!handler) {
      PrintError(
          io, "demo",
          "cannot load the plug-in \"" + plugin + "\" (error " + std::to_string(loadError) + ")");
      return kExitGridFailed;
    }
    o << "host:     loaded " << plugin
      << (handler->Companion() ? " with the stand-in companion" : "") << "\n";
    host::GridSession session(*handler);
    int32_t opened = session.Open(grd);
    o << "GH_Open:  " << opened << "\n";
    if (opened != 1) {
      PrintError(io, "demo",
                 "GH_Open refused \"" + grd + "\" (" + StatusText(QxGetLastError()) + ")");
      return kExitGridFailed;
    }
    PrintHostRecord(o, session, own.get());

    // A few cells through GH_GetContinuousCellValue: the top of the highest hill, a cell in
    // the lake, the corners, and one past the last column.
    struct Probe {
      uint32_t column, row;
      const char* what;
    };
    const Probe probes[] = {
        {uint32_t(kHills[0].u * (kColumns - 1) + 0.5),
         uint32_t((1 - kHills[0].v) * (kRows - 1) + 0.5), "top of the highest hill"},
        {uint32_t(0.16 * (kColumns - 1) + 0.5), uint32_t((1 - 0.78) * (kRows - 1) + 0.5),
         "in the lake"},
        {0, 0, "north-west corner"},
        {kColumns - 1u, kRows - 1u, "south-east corner"},
        {kColumns, 0, "past the last column"},
    };
    o << "  cells (GH_GetContinuousCellValue):\n";
    for (const Probe& p : probes) {
      host::CellAnswer a = session.Cell(p.column, p.row);
      char line[160];
      if (a.result == 1) {
        std::snprintf(line, sizeof line, "    column %3u row %3u  %-14s null flag %u  (%s)\n",
                      p.column, p.row, Num(a.value).c_str(), unsigned(a.nullFlag), p.what);
      } else {
        std::snprintf(line, sizeof line, "    column %3u row %3u  result %d, nothing read  (%s)\n",
                      p.column, p.row, a.result, p.what);
      }
      o << line;
    }

    RenderOptions options;
    options.width = 2 * kColumns;
    options.height = 2 * kRows;
    options.hillshade = true;
    options.zFactor = 3;  // the hills are broad: exaggerate them so the shading shows
    if (int rc = RenderGrid(io, "demo", own, png, options); rc != kExitOk) return rc;
    written.push_back(png);
    o << "preview:  " << png << " (hillshaded, z exaggerated 3 times)\n";
    o << "GH_Close: " << session.Close() << "\n";
    handler->Unload();
  } catch (const std::exception& e) {
    PrintError(io, "demo", std::string("the plug-in is missing an entry point: ") + e.what());
    return kExitGridFailed;
  }

  o << "files written:\n";
  for (const std::string& f : written) o << "  " << f << "\n";
  return kExitOk;
}

}  // namespace qgrid
