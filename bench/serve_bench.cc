// qgrid serve on a 20000 x 20000 grid of 2-byte codes (QX_BENCH_SERVE_SIDE sets another
// side), through HTTP as a browser asks:
//   FirstView        the first tile of the whole grid, which builds every reduced level
//                    (reports the memory the levels then hold, LevelMemory_MB);
//   Tiles/zoom:K     tiles K levels above the deepest zoom, the reduced levels built, against
//                    K = 0 (full resolution): zoomed-out tiles must stay within 3x of those;
//   Tiles/threads:8  eight clients at once against one: at least 4x the tiles a second.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "levels.h"
#include "server.h"

namespace {

uint16_t Side() {
  const char* text = std::getenv("QX_BENCH_SERVE_SIDE");
  const long side = text != nullptr ? std::atol(text) : 20000;
  return side >= 256 && side <= 65535 ? static_cast<uint16_t>(side) : 20000;
}

const uint16_t kSide = Side();
const uint32_t kDeepest = qgrid::serve::DeepestZoom(kSide, kSide);

// Smooth terrain codes, written once.
const std::string& GridPath() {
  static const std::string path = [] {
    std::vector<uint16_t> codes(size_t{kSide} * kSide);
    for (uint32_t r = 0; r < kSide; ++r) {
      for (uint32_t c = 0; c < kSide; ++c) {
        codes[size_t{r} * kSide + c] =
            static_cast<uint16_t>(30000 + 20000 * std::sin(c / 900.0) * std::cos(r / 1300.0));
      }
    }
    return bench::WriteGrid("serve16.grd", bench::GridHeader(false, 0, kSide), codes.data(),
                            codes.size() * 2);
  }();
  return path;
}

// One server for the tile cases, with room for every reduced level.
qgrid::serve::Server& SharedServer() {
  static std::unique_ptr<qgrid::serve::Server> server = [] {
    qgrid::serve::ServerOptions options;
    options.port = 0;
    options.levelMemory = size_t{2} << 30;
    auto s = std::make_unique<qgrid::serve::Server>(options);
    std::string error;
    if (!s->AddGrids({GridPath()}, &error) || !s->Start(&error)) std::abort();
    httplib::Client client("127.0.0.1", s->port());
    if (!client.Get("/api/grids/1/tiles/0/0/0.png")) std::abort();  // builds the levels
    return s;
  }();
  return *server;
}

void FirstView(benchmark::State& state) {
  GridPath();
  for (auto _ : state) {
    qgrid::serve::ServerOptions options;
    options.port = 0;
    options.levelMemory = size_t{2} << 30;
    qgrid::serve::Server server(options);
    std::string error;
    if (!server.AddGrids({GridPath()}, &error) || !server.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    httplib::Client client("127.0.0.1", server.port());
    httplib::Result tile = client.Get("/api/grids/1/tiles/0/0/0.png");
    if (!tile || tile->status != 200) state.SkipWithError("no tile");
    state.counters["LevelMemory_MB"] = double(server.grids()[0]->LevelBytes()) / (1 << 20);
  }
}
BENCHMARK(FirstView)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Tiles of zoom kDeepest - K across the level, each thread with its own client and its own
// sequence of tiles.
void Tiles(benchmark::State& state) {
  const uint32_t up = static_cast<uint32_t>(state.range(0));
  const uint32_t zoom = kDeepest - up;
  qgrid::serve::Server& server = SharedServer();
  const uint32_t levelSide = (uint32_t{kSide} + (1u << up) - 1) >> up;
  const uint32_t tiles = (levelSide + 255) / 256;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  uint32_t k = static_cast<uint32_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const uint32_t x = k % tiles, y = (k / tiles) % tiles;
    k += 13;
    httplib::Result tile = client.Get("/api/grids/1/tiles/" + std::to_string(zoom) + "/" +
                                      std::to_string(x) + "/" + std::to_string(y) + ".png");
    if (!tile || tile->status != 200) {
      state.SkipWithError("no tile");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Tiles)->ArgName("zoom")->Arg(0)->Arg(3)->Arg(6)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(Tiles)->ArgName("zoom")->Arg(0)->Threads(1)->Threads(8)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
