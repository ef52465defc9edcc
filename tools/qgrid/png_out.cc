#include "png_out.h"

#include <png.h>

#include <cerrno>
#include <cstring>

namespace qgrid {
namespace {

// libpng reports errors by longjmp; its message is kept for the caller.
void OnError(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message;
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

}  // namespace

PngOut::~PngOut() { Abandon(); }

void PngOut::Abandon() {
  if (png_ != nullptr) {
    auto png = static_cast<png_structp>(png_);
    auto info = static_cast<png_infop>(info_);
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    png_ = info_ = nullptr;
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool PngOut::Open(const std::string& path, uint32_t width, uint32_t height, bool alpha) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error_ = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, OnError, OnWarning);
  png_ = png;
  if (png == nullptr) {
    error_ = "libpng could not start";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  info_ = info;
  if (info == nullptr) {
    error_ = "libpng could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file_);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool PngOut::WriteRow(const uint8_t* row) {
  auto png = static_cast<png_structp>(png_);
  if (png == nullptr) return false;
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool PngOut::Finish() {
  auto png = static_cast<png_structp>(png_);
  if (png == nullptr) return false;
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, static_cast<png_infop>(info_));
  auto info = static_cast<png_infop>(info_);
  png_destroy_write_struct(&png, &info);
  png_ = info_ = nullptr;
  bool ok = std::fflush(file_) == 0;
  if (!ok) error_ = std::strerror(errno);
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok && error_.empty()) error_ = "closing the file failed";
  return ok;
}

}  // namespace qgrid
