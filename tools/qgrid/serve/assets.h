// The files of the page, built into the program so that it needs nothing from elsewhere.
#pragma once

#include <cstddef>

namespace qgrid::serve {

struct Asset {
  const char* path;  // "/app.js"
  const char* type;  // its content type
  const unsigned char* data;
  size_t size;
};

// Ends with an entry whose path is null.
extern const Asset kAssets[];

}  // namespace qgrid::serve
