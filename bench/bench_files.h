// Grid files for the benchmarks, written once per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// The folder the benchmark files live in: the one QX_BENCH_FILES names, whose files are
// kept so that bench/compare can run numpy on the same files, or else a temporary folder
// removed at exit.
class Folder {
 public:
  static Folder& Get();
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  bool kept() const { return kept_; }
  ~Folder();

 private:
  Folder();
  std::filesystem::path dir_;
  bool kept_ = false;
};

// The header of a valid side x side grid: extents 0 to side - 1 on both axes, z -10 to
// 2500 for a continuous grid, coordinate system "coordsys earth projection 1, 104".
std::vector<uint8_t> GridHeader(bool classified, uint8_t dataType, uint16_t side);

// Writes header, cells and tail to the folder's file `name`, with no trailer when `tail`
// ends the file itself; returns the path.
std::string WriteGrid(const std::string& name, const std::vector<uint8_t>& header,
                      const void* cells, size_t bytes, const std::vector<uint8_t>& tail = {},
                      bool trailer = true);

}  // namespace bench
