// PNG images read back by stb_image, a reader apart from the writer, as RGBA whatever the
// file holds. For one source file of a test executable (stb's code is compiled here).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace png_read {

using Rgba = std::array<uint8_t, 4>;

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  Rgba At(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// An empty image when the bytes are no PNG; *hasAlpha (when given) tells whether it has an
// alpha channel.
inline Image Decode(const std::string& png, bool* hasAlpha = nullptr) {
  Image out;
  int width = 0, height = 0, channels = 0;
  uint8_t* pixels = stbi_load_from_memory(reinterpret_cast<const uint8_t*>(png.data()),
                                          int(png.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return out;
  if (hasAlpha != nullptr) *hasAlpha = channels == 4;
  out.width = uint32_t(width);
  out.height = uint32_t(height);
  out.rgba.assign(pixels, pixels + size_t(width) * height * 4);
  stbi_image_free(pixels);
  return out;
}

}  // namespace png_read
