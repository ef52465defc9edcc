/*
 * Builds the input grids the benchmarks time. GridHeader fills a header image in memory, and
 * WriteGrid puts it in front of the caller's cells and tail in a file under the one shared Folder,
 * then flushes that file to disk. The first use of Folder::Get creates the directory.
 */
#include "bench_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "grid_format/header.h"

namespace bench {

Folder& Folder::Get() {
  static Folder folder;
  return folder;
}

Folder::Folder() {
  const char* keep = std::getenv("QX_BENCH_FILES");
  // A variable set to an empty string counts as unset, so the folder is then temporary.
  kept_ = keep != nullptr && *keep != '\0';
  dir_ = kept_ ? std::filesystem::path(keep)
               : std::filesystem::temp_directory_path() /
                     ("qx-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir_);
}

Folder::~Folder() {
  if (kept_) return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // in a destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> GridHeader(bool classified, uint8_t dataType, uint16_t side) {
  namespace gf = grid_format;
  // Fields not stored below stay zero, such as the z range of a classified grid.
  std::vector<uint8_t> h(gf::kHeaderSize, 0);
  uint8_t* image = h.data();
  std::memcpy(gf::At(image, gf::kMagic), "HGPC", gf::kMagic.width);
  gf::Store(image, gf::kKind, classified ? gf::kKindClassified : gf::kKindContinuous);
  gf::Store(image, gf::kVersion, 2.0f);
  gf::Store(image, gf::kColumns, side);
  gf::Store(image, gf::kRows, side);
  gf::Store(image, gf::kXMin, 0.0);
  // Cells lie one unit apart: a side of 2000 spans 0 to 1999.
  gf::Store(image, gf::kXMax, side - 1.0);
  gf::Store(image, gf::kYMin, 0.0);
  gf::Store(image, gf::kYMax, side - 1.0);
  if (!classified) {
    gf::Store(image, gf::kCheckedZMin, -10.0f);
    gf::Store(image, gf::kCheckedZMax, 2500.0f);
    gf::Store(image, gf::kZMin, -10.0f);
    gf::Store(image, gf::kZMax, 2500.0f);
  }
  gf::StoreText(image, gf::kCoordSys, "coordsys earth projection 1, 104");
  gf::Store(image, gf::kDataType, dataType);
  return h;
}

std::string WriteGrid(const std::string& name, const std::vector<uint8_t>& header,
                      const void* cells, size_t bytes, const std::vector<uint8_t>& tail,
                      bool trailer) {
  std::string path = Folder::Get().PathOf(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  out.write(static_cast<const char*>(cells), static_cast<std::streamsize>(bytes));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  if (trailer) out.write("\0\0\0\0", 4);
  // Closing hands the stream's buffered bytes to the kernel; fsync through the second descriptor
  // could not reach them before that.
  out.close();
  // Written back before anything is timed: a warm page cache, but no dirty pages of the
  // setup left for a timed flush to write.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return path;
}

}  // namespace bench
