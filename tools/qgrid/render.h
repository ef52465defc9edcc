// Rendering an open grid to a PNG image (shared by render and demo).
#pragma once

#include <cstdint>
#include <string>

#include "common.h"

namespace qgrid {

struct RenderOptions {
  uint32_t width = 0;  // 0: the grid's own size, limited to kDefaultMaxSide on the longer side
  uint32_t height = 0;
  bool hillshade = false;
  bool transparentNulls = false;
  double zFactor = 1.0;  // z multiplier for the hillshade's slope
};

inline constexpr uint32_t kDefaultMaxSide = 4096;

// Writes the image. Returns kExitOk, kExitGridFailed when cells cannot be read, kExitOutput
// when the file cannot be written; failures are reported on io.err under `command`.
int RenderGrid(Io& io, const char* command, Grid& grid, const std::string& outPath,
               const RenderOptions& options);

}  // namespace qgrid
