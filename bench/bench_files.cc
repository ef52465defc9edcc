#include "bench_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace bench {

Folder& Folder::Get() {
  static Folder folder;
  return folder;
}

Folder::Folder() {
  const char* keep = std::getenv("QX_BENCH_FILES");
  kept_ = keep != nullptr && *keep != '\0';
  dir_ = kept_ ? std::filesystem::path(keep)
               : std::filesystem::temp_directory_path() /
                     ("qx-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir_);
}

Folder::~Folder() {
  if (kept_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> GridHeader(bool classified, uint8_t dataType, uint16_t side) {
  std::vector<uint8_t> h(1024, 0);
  std::memcpy(h.data(), "HGPC", 4);
  h[4] = classified ? '8' : '1';
  float version = 2.0f;
  std::memcpy(&h[5], &version, 4);
  std::memcpy(&h[9], &side, 2);
  std::memcpy(&h[11], &side, 2);
  double extents[4] = {0, side - 1.0, 0, side - 1.0};
  std::memcpy(&h[13], extents, sizeof extents);
  if (!classified) {
    float z[4] = {-10, 2500, -10, 2500};
    std::memcpy(&h[45], z, sizeof z);
  }
  std::strcpy(reinterpret_cast<char*>(&h[256]), "coordsys earth projection 1, 104");
  h[1023] = dataType;
  return h;
}

std::string WriteGrid(const std::string& name, const std::vector<uint8_t>& header,
                      const void* cells, size_t bytes, const std::vector<uint8_t>& tail,
                      bool trailer) {
  std::string path = Folder::Get().PathOf(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  out.write(static_cast<const char*>(cells), static_cast<std::streamsize>(bytes));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  if (trailer) out.write("\0\0\0\0", 4);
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
