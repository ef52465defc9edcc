// qgrid serve: its API against qgrid cells, info and render, hostile requests, and grids whose
// files change while they are served. The server runs in-process on a free port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grid_fixture.h"
#include "common.h"
#include "levels.h"
#include "png_read.h"
#include "qgrid_run.h"
#include "server.h"

namespace {

using fixture::Bytes;
using png_read::Rgba;

// 300 x 200 cells of 2-byte codes, a colour table, and a null wherever (row + col) % 17 is 0:
// two tiles wide at the deepest zoom, so tile edges fall inside the grid.
Bytes TwoByteGrid() {
  const uint16_t columns = 300, rows = 200;
  fixture::Header h = fixture::ContinuousHeader(columns, rows);
  h.CheckedZ(0, 65534).Z(0, 65534);
  h.Inflections(3)
      .Inflection(0, 0, 0, 0, 255)
      .Inflection(1, 3000, 0, 255, 0)
      .Inflection(2, 6000, 255, 0, 0);
  std::vector<uint16_t> codes;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < columns; ++c) {
      codes.push_back((r + c) % 17 == 0 ? 0 : uint16_t(1 + (r * 29 + c * 11) % 6000));
    }
  }
  return fixture::GridBytes(h, fixture::Codes16(codes), {0, 0, 0, 0});
}

// 5 x 3 cells of 4-byte codes with two nulls, no colour table (the default ramp).
Bytes FourByteGrid() {
  const float zMin = -1000.0f, zMax = 5000.0f;
  return fixture::GridBytes(
      fixture::ContinuousHeader(5, 3, 1).CheckedZ(zMin, zMax).Z(zMin, zMax),
      fixture::Codes32({1, 2, 3, 0, 5, 100000, 200000, 300000, 400000, 0, 7, 8, 9, 10, 11}));
}

// 3 x 2 classified cells: classes 3 water, 7 forest, 12 rock; a null cell.
Bytes ClassifiedGrid() {
  fixture::Header h = fixture::ClassifiedHeader(3, 2, 2);
  Bytes tail = fixture::ClassTableBytes({{3, "water"}, {7, "forest"}, {12, "rock"}}, false);
  tail.insert(tail.end(), {0, 0, 0, 0});
  return fixture::GridBytes(h, fixture::Codes8({3, 0, 12, 7, 7, 3}), tail);
}

using png_read::Decode;
using png_read::Image;

std::string ReadFile(const std::string& path) {
  Bytes b = fixture::ReadWholeFile(path);
  return std::string(b.begin(), b.end());
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = {dir.Write("two.grd", TwoByteGrid()), dir.Write("four.grd", FourByteGrid()),
             dir.Write("classes.grc", ClassifiedGrid())};
    Start(qgrid::serve::ServerOptions{});
  }
  void Start(qgrid::serve::ServerOptions options) {
    options.port = 0;
    server = std::make_unique<qgrid::serve::Server>(options);
    std::string error;
    ASSERT_TRUE(server->AddGrids(paths, &error)) << error;
    ASSERT_TRUE(server->Start(&error)) << error;
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(10, 0);
  }
  httplib::Result Get(const std::string& path) { return client->Get(path.c_str()); }
  int Status(const std::string& path) {
    httplib::Result r = Get(path);
    return r ? r->status : -1;
  }
  std::string Body(const std::string& path) {
    httplib::Result r = Get(path);
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    return r ? r->body : "";
  }

  fixture::TempDir dir;
  std::vector<std::string> paths;
  std::unique_ptr<qgrid::serve::Server> server;
  std::unique_ptr<httplib::Client> client;
};

// The rows `qgrid cells` prints, as the JSON rows the API gives: "NaN" becomes null.
std::string CellsAsJson(const std::string& text) {
  std::istringstream lines(text);
  std::string line, json;
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(line.find(": ") + 2));
    std::string word, row;
    while (words >> word) row += (row.empty() ? "" : ", ") + (word == "NaN" ? "null" : word);
    json += (json.empty() ? "\n[" : ",\n[") + row + "]";
  }
  return json;
}

TEST_F(ServeTest, AnswersAsCellsAndInfoDo) {
  const std::string list = Body("/api/grids");
  EXPECT_TRUE(Contains(list,
                       "{\"id\": \"1\", \"name\": \"two.grd\", \"kind\": \"continuous\", "
                       "\"columns\": 300, \"rows\": 200, \"extent\": [0, 0, 299, 199]"))
      << list;
  EXPECT_TRUE(Contains(list, "\"name\": \"classes.grc\", \"kind\": \"classified\"")) << list;
  EXPECT_FALSE(Contains(list, dir.path().string())) << "no paths: " << list;

  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    SCOPED_TRACE(paths[i]);
    // The description is qgrid info's, naming the file and not its path.
    std::string info = RunQgrid({"info", paths[i], "--json"}).out;
    const std::string name = paths[i].substr(paths[i].rfind('/') + 1);
    info.replace(info.find(qgrid::JsonString(paths[i])), qgrid::JsonString(paths[i]).size(),
                 qgrid::JsonString(name));
    EXPECT_EQ(Body("/api/grids/" + id), info);

    // Every cell, and a block inside, as qgrid cells gives them.
    const bool big = i == 0;
    const std::string rows = big      ? "200"
                             : i == 1 ? "3"
                                      : "2",
                      cols = big      ? "300"
                             : i == 1 ? "5"
                                      : "3";
    EXPECT_EQ(Body("/api/grids/" + id + "/cells?row=0&col=0&rows=" + rows + "&cols=" + cols),
              "{\"row\": 0, \"col\": 0, \"values\": [" +
                  CellsAsJson(RunQgrid({"cells", paths[i], "0", "0", rows, cols}).out) + "]}\n");
    EXPECT_EQ(Body("/api/grids/" + id + "/cells?col=1&row=1&cols=2&rows=1"),
              "{\"row\": 1, \"col\": 1, \"values\": [" +
                  CellsAsJson(RunQgrid({"cells", paths[i], "1", "1", "1", "2"}).out) + "]}\n");
  }
  // One cell by row and column, and by a point anywhere in its square.
  const std::string cell14 = CellsAsJson(RunQgrid({"cells", paths[0], "1", "4"}).out);
  const std::string value = cell14.substr(2, cell14.size() - 3);
  EXPECT_EQ(Body("/api/grids/1/value?row=1&col=4"),
            "{\"row\": 1, \"col\": 4, \"x\": 4, \"y\": 198, \"value\": " + value + "}\n");
  EXPECT_EQ(Body("/api/grids/1/value?x=4.49&y=197.51"), Body("/api/grids/1/value?row=1&col=4"));
  EXPECT_TRUE(Contains(Body("/api/grids/1/value?x=4.51&y=198"), "\"col\": 5"));
  EXPECT_TRUE(Contains(Body("/api/grids/1/value?x=4&y=197.49"), "\"row\": 2"));
  EXPECT_EQ(Body("/api/grids/1/value?row=0&col=0"),
            "{\"row\": 0, \"col\": 0, \"x\": 0, \"y\": 199, \"value\": null}\n");
  // Classified cells give the order number, the stored code and the label.
  EXPECT_EQ(Body("/api/grids/3/value?row=0&col=2"),
            "{\"row\": 0, \"col\": 2, \"x\": 2, \"y\": 1, \"value\": 3, \"class\": 12, "
            "\"label\": \"rock\"}\n");
  EXPECT_EQ(Body("/api/grids/3/value?row=0&col=1"),
            "{\"row\": 0, \"col\": 1, \"x\": 1, \"y\": 1, \"value\": null, \"class\": null, "
            "\"label\": null}\n");
  const std::string legend = Body("/api/grids/3/legend");
  EXPECT_TRUE(Contains(
      legend, "{\"order\": 2, \"code\": 7, \"label\": \"forest\", \"colour\": \"#FF7F0E\"}"))
      << legend;
}

TEST_F(ServeTest, TilesAtTheDeepestZoomAreRenderPixelForPixel) {
  // The grid's larger side is 300: one cell a pixel at zoom 1, two tiles wide, one high.
  for (const bool shade : {false, true}) {
    SCOPED_TRACE(shade ? "hillshade" : "plain");
    const std::string png = dir.PathOf(shade ? "shaded.png" : "plain.png");
    std::vector<std::string> args = {"render", paths[0], png, "--transparent-nulls"};
    if (shade) args.push_back("--hillshade");
    ASSERT_EQ(RunQgrid(args).rc, 0);
    const Image rendered = Decode(ReadFile(png));
    ASSERT_EQ(rendered.width, 300u);
    const std::string query = shade ? "?hillshade=1&nulls=transparent" : "?nulls=transparent";
    const Image tiles[2] = {Decode(Body("/api/grids/1/tiles/1/0/0.png" + query)),
                            Decode(Body("/api/grids/1/tiles/1/1/0.png" + query))};
    const Image white = Decode(Body("/api/grids/1/tiles/1/1/0.png"));
    ASSERT_EQ(tiles[0].width, 256u);
    ASSERT_EQ(tiles[1].height, 256u);
    int differ = 0;
    for (uint32_t y = 0; y < 256; ++y) {
      for (uint32_t x = 0; x < 512; ++x) {
        const Rgba got = tiles[x / 256].At(x % 256, y);
        const Rgba want = x < 300 && y < 200 ? rendered.At(x, y) : Rgba{0, 0, 0, 0};
        differ += got != want;
      }
    }
    EXPECT_EQ(differ, 0);
    // Nulls are white unless asked transparent; beyond the grid is always transparent.
    EXPECT_EQ(white.At(272 - 256, 0), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(white.At(300 - 256, 0)[3], 0);
  }
  // Deeper zooms enlarge cells: at zoom 3 a cell is 4 x 4 pixels.
  const Image deep = Decode(Body("/api/grids/1/tiles/3/0/0.png"));
  const Image native = Decode(Body("/api/grids/1/tiles/1/0/0.png"));
  EXPECT_EQ(deep.At(4 * 10 + 3, 4 * 20), native.At(10, 20));
}

TEST(ServeLevels, ReducedCellsAreMeansOfTheNonNullCellsBelowWithinTheBound) {
  fixture::TempDir dir;
  const std::string path = dir.Write("two.grd", TwoByteGrid());
  qgrid::Grid grid;
  uint32_t status = 0;
  ASSERT_TRUE(grid.Open(path, &status));
  ASSERT_TRUE(grid.AttachReadHandle());
  qgrid::serve::Levels levels(grid.get(), 1000);  // less than any tile: none is kept
  ASSERT_EQ(levels.Count(), 2u);
  ASSERT_EQ(levels.Columns(1), 150u);
  std::vector<float> full(300 * 200), half(150 * 100);
  ASSERT_TRUE(levels.Read(0, 0, 0, 200, 300, full.data(), &status));
  ASSERT_TRUE(levels.Read(1, 0, 0, 100, 150, half.data(), &status));
  int nulls = 0;
  for (int r = 0; r < 100; ++r) {
    for (int c = 0; c < 150; ++c) {
      double sum = 0;
      int n = 0;
      for (int k = 0; k < 4; ++k) {
        const float v = full[(2 * r + k / 2) * 300 + 2 * c + k % 2];
        if (!std::isnan(v)) sum += v, ++n;
      }
      const float got = half[r * 150 + c];
      if (n == 0) {
        EXPECT_TRUE(std::isnan(got));
        ++nulls;
      } else {
        ASSERT_EQ(got, static_cast<float>(sum / n)) << r << ", " << c;
      }
    }
  }
  EXPECT_EQ(levels.HeldBytes(), 0u);
  // A block that starts inside a tile.
  float one = 0;
  ASSERT_TRUE(levels.Read(1, 37, 101, 1, 1, &one, &status));
  EXPECT_EQ(one, half[37 * 150 + 101]);
}

// Threads asking at once for tiles whose reduced levels are not built yet, with a bound that
// keeps only some of them: each gets what one client alone gets.
TEST_F(ServeTest, ClientsAtOnceGetWhatOneClientGets) {
  qgrid::serve::ServerOptions options;
  options.levelMemory = 3 * 100000;  // shared by the three grids: one 150 x 100 tile each
  server.reset();
  Start(options);
  const std::vector<std::string> tiles = {
      "/api/grids/1/tiles/0/0/0.png", "/api/grids/1/tiles/0/0/0.png?hillshade=1",
      "/api/grids/1/tiles/1/1/0.png", "/api/grids/1/tiles/2/2/1.png?nulls=transparent",
      "/api/grids/3/tiles/0/0/0.png", "/api/grids/2/tiles/0/0/0.png?hillshade=1"};
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> clients;
  for (size_t t = 0; t < got.size(); ++t) {
    clients.emplace_back([&, t] {
      httplib::Client own("127.0.0.1", server->port());
      for (int round = 0; round < 3; ++round) {
        for (const std::string& tile : tiles) {
          httplib::Result r = own.Get(tile.c_str());
          got[t].push_back(r && r->status == 200 ? r->body : "failed");
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  for (size_t t = 0; t < got.size(); ++t) {
    for (size_t i = 0; i < got[t].size(); ++i)
      EXPECT_EQ(got[t][i], Body(tiles[i % tiles.size()])) << t << ": " << tiles[i % tiles.size()];
  }
}

TEST_F(ServeTest, RefusesWhatItDoesNotServe) {
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/", 200},
      {"/leaflet.js", 200},
      {"/api/grids/4", 404},
      {"/api/grids/0", 404},
      {"/api/grids/two.grd", 404},
      {"/api/grids/1/../../../etc/passwd", 404},
      {"/api/grids/%2e%2e/%2e%2e/etc/passwd", 404},
      {"/..%2f..%2fetc%2fpasswd", 404},
      {"/etc/passwd", 404},
      {"//etc/passwd", 404},
      {"/api/grids/1/tiles/0/0/0.png", 200},
      {"/api/grids/1/tiles/5/18/12.png", 200},  // the last tile of the deepest enlarged zoom
      {"/api/grids/1/tiles/5/19/0.png", 404},   // beside the grid
      {"/api/grids/1/tiles/0/1/0.png", 404},
      {"/api/grids/1/tiles/6/0/0.png", 404},  // past the deepest enlarged zoom
      {"/api/grids/1/tiles/99999999999999999999999/0/0.png", 404},
      {"/api/grids/1/tiles/-1/0/0.png", 400},
      {"/api/grids/1/tiles/1.5/0/0.png", 400},
      {"/api/grids/1/tiles/0/0x0/0.png", 400},
      {"/api/grids/1/tiles/0/+0/0.png", 400},
      {"/api/grids/1/tiles/0/0/0.png?hillshade=2", 400},
      {"/api/grids/1/tiles/0/0/0.png?nulls=black", 400},
      {"/api/grids/1/tiles/0/0/0.png?hillshade=1&hillshade=0", 400},
      {"/api/grids/1/tiles/0/0/0.png?path=/etc/passwd", 400},
      {"/api/grids/1/value?row=199&col=299", 200},
      {"/api/grids/1/value?row=200&col=0", 404},
      {"/api/grids/1/value?row=0&col=99999999999999999999999", 404},
      {"/api/grids/1/value?x=-0.51&y=0", 404},
      {"/api/grids/1/value?x=-0.49&y=-0.49", 200},
      {"/api/grids/1/value?x=nan&y=0", 400},
      {"/api/grids/1/value?x=inf&y=0", 400},
      {"/api/grids/1/value?x=1e400&y=0", 400},
      {"/api/grids/1/value?x=1&y=", 400},
      {"/api/grids/1/value?row=1", 400},
      {"/api/grids/1/value?row=1&col=1&x=1", 400},
      {"/api/grids/1/value?row=-1&col=1", 400},
      {"/api/grids/1/cells?row=0&col=0&rows=1000&cols=300", 404},  // within the limit, too big
      {"/api/grids/1/cells?row=0&col=0&rows=1001&cols=1000", 400},
      {"/api/grids/1/cells?row=0&col=0&rows=0", 400},
      {"/api/grids/1/cells?row=199&col=299", 200},
      {"/api/grids/1/cells?row=199&col=299&rows=2", 404},
      {"/api/grids/1/cells?col=0", 400},
      {"/api/grids?x=1", 400},
      {"/api/grids/1?x=1", 400},
      {"/api/grids/1/legend?x=1", 400},
      {"/api/grids/1/nothing", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(Status(c.path), c.status) << c.path;

  // Only reads: other methods are refused.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "FOO"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/grids";
    httplib::Result r = client->send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_GE(r->status, 400) << method;
    EXPECT_LT(r->status, 500) << method;
  }
  // A header larger than any request needs is refused or the connection closed.
  httplib::Headers huge = {{"X-Huge", std::string(100000, 'a')}};
  httplib::Result r = client->Get("/api/grids", huge);
  EXPECT_TRUE(!r || (r->status >= 400 && r->status < 500));
  EXPECT_EQ(Status("/api/grids"), 200);

  // Nothing was written beside the grids.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"classes.grc", "four.grd", "two.grd"}));
}

TEST_F(ServeTest, AGridWhoseFileChangesIsAnErrorUntilItOpensAgain) {
  const Bytes original = fixture::ReadWholeFile(paths[0]);
  const std::string cell = Body("/api/grids/1/value?row=150&col=10");
  ASSERT_EQ(Status("/api/grids/1/tiles/0/0/0.png"), 200);  // reduced levels built

  // Truncated: every request for the grid fails, none invents cells.
  ASSERT_TRUE(fixture::ShrinkFile(paths[0], original.size() / 2));
  for (const char* path :
       {"/api/grids/1/value?row=150&col=10", "/api/grids/1/tiles/0/0/0.png",
        "/api/grids/1/tiles/1/0/0.png", "/api/grids/1/cells?row=0&col=0", "/api/grids/1"}) {
    EXPECT_EQ(Status(path), 409) << path;
  }
  EXPECT_TRUE(Contains(Body("/api/grids"), "\"error\"")) << "the list says why";
  EXPECT_EQ(Status("/api/grids/2/value?row=0&col=0"), 200) << "other grids are served";

  // Whole again: opened and checked again.
  dir.Write("two.grd", original);
  EXPECT_EQ(Body("/api/grids/1/value?row=150&col=10"), cell);
  const std::string before = Body("/api/grids/1/tiles/0/0/0.png");  // levels built again

  // Written in place at the same size, with other cells: opened again, never the old cells.
  // (The file's write time has the clock's coarse steps: a write within the step of the
  // open could not be told from the file opened.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Bytes changed = original;
  for (size_t i = 1024; i < 1024 + 2 * 300 * 200; i += 2) changed[i] = 0x10, changed[i + 1] = 0;
  dir.Write("two.grd", changed);
  EXPECT_EQ(Body("/api/grids/1/value?row=150&col=10"),
            "{\"row\": 150, \"col\": 10, \"x\": 10, \"y\": 49, \"value\": 15}\n");
  const Image written = Decode(Body("/api/grids/1/tiles/0/0/0.png"));
  EXPECT_EQ(written.At(5, 5), written.At(100, 60)) << "one value everywhere: levels rebuilt";
  EXPECT_NE(Decode(before).At(5, 5), Decode(before).At(100, 60));

  // Replaced by another file: that file is opened, the old levels gone.
  for (size_t i = 1024; i < 1024 + 2 * 300 * 200; i += 2) changed[i] = 0x20;
  std::filesystem::rename(dir.Write("two.new", changed), paths[0]);
  EXPECT_EQ(Body("/api/grids/1/value?row=150&col=10"),
            "{\"row\": 150, \"col\": 10, \"x\": 10, \"y\": 49, \"value\": 31}\n");
  const Image top = Decode(Body("/api/grids/1/tiles/0/0/0.png"));
  EXPECT_EQ(top.At(5, 5), top.At(100, 60)) << "one value everywhere, levels rebuilt";
}

}  // namespace
