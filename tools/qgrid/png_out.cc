#include "png_out.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "text/messages.h"
#include "safe_output/safe_output.h"
#include "platform/platform.h"

namespace qgrid {
namespace {

// The image data compressed by zlib in one call, as stb expects it: a block that free()
// releases, null on failure. Both builds link the same zlib release, so the bytes agree.
unsigned char* Compress(unsigned char* data, int size, int* compressedSize, int /*quality*/) {
  uLongf bound = compressBound(uLong(size));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  if (compress2(out, &bound, data, uLong(size), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *compressedSize = int(bound);
  return out;
}

}  // namespace
}  // namespace qgrid

#define STBIW_ZLIB_COMPRESS qgrid::Compress
#define STBIW_CRC32(buffer, size) uint32_t(crc32(0, (buffer), uInt(size)))
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace qgrid {

bool EncodePng(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
               std::string* png) {
  int size = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> encoded(
      stbi_write_png_to_mem(pixels, int(width * channels), int(width), int(height), int(channels),
                            &size),
      std::free);
  if (encoded == nullptr) return false;
  png->assign(reinterpret_cast<const char*>(encoded.get()), size_t(size));
  return true;
}

bool PngOut::Open(const std::string& path, uint32_t width, uint32_t height, bool alpha) {
  path_ = path;
  width_ = width;
  height_ = height;
  channels_ = alpha ? 4 : 3;
  rows_ = 0;
  error_.clear();
  try {
    pixels_.assign(size_t(width) * height * channels_, 0);
  } catch (const std::bad_alloc&) {
    error_ = "not enough memory for an image of " + std::to_string(width) + " x " +
             std::to_string(height) + " pixels";
    return false;
  }
  return true;
}

bool PngOut::WriteRow(const uint8_t* row) {
  if (rows_ >= height_) {
    error_ = "more rows than the image has";
    return false;
  }
  size_t bytes = size_t(width_) * channels_;
  std::memcpy(pixels_.data() + rows_ * bytes, row, bytes);
  ++rows_;
  return true;
}

bool PngOut::Finish() {
  if (rows_ != height_) {
    error_ = "the image is missing rows";
    return false;
  }
  // Encoded before the file is opened: a failure here leaves the file as it was.
  std::string png;
  if (!EncodePng(pixels_.data(), width_, height_, channels_, &png)) {
    error_ = "not enough memory to encode the image";
    return false;
  }
  // Through the platform layer, so that a failure names the system's reason and number.
  platform::Handle file =
      platform::OpenFile(path_.c_str(), platform::kAccessWrite, platform::kShareRead,
                         platform::Disposition::kCreateAlways);
  if (!platform::IsOpen(file)) {
    error_ = authoring::SystemReason(platform::GetLastError());
    return false;
  }
  uint32_t written = 0;
  bool ok = platform::WriteFile(file, png.data(), uint32_t(png.size()), &written);
  if (!ok) {
    error_ = authoring::SystemReason(platform::GetLastError());
  } else if (written != uint32_t(png.size())) {
    ok = false;
    error_ = authoring::SystemReason(platform::kErrorDiskFull);
  }
  if (!platform::CloseFile(file) && ok) {
    ok = false;
    error_ = authoring::SystemReason(platform::GetLastError());
  }
  if (!ok) platform::DeleteFile(path_.c_str());  // no half-written image
  return ok;
}

}  // namespace qgrid
