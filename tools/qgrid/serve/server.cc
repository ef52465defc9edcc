#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "assets.h"
#include "common.h"

namespace qgrid::serve {
namespace {

// Every connection takes a thread while it is open, so slow or idle clients must not hold
// them all: the pool is large, a connection that sends nothing for a second is closed, and
// an idle kept-alive one too.
constexpr uint32_t kDefaultThreads = 192;
constexpr time_t kReadTimeoutSeconds = 1;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 1;
constexpr size_t kKeepAliveRequests = 1000;
constexpr size_t kMostBodyBytes = 0;  // requests carry no body

void Send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.type.c_str());
}

// A whole number written in decimal digits only; larger ones than fit saturate (they are out
// of every range). False for anything else: signs, spaces, fractions, exponents, nothing.
bool WholeNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 40) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    v = v > (std::numeric_limits<uint64_t>::max() - digit) / 10
            ? std::numeric_limits<uint64_t>::max()
            : v * 10 + digit;
  }
  *value = v;
  return true;
}

// The query's parameters, each allowed one at most once; a message for the 400 otherwise.
bool QueryOf(const httplib::Request& req, const std::set<std::string>& allowed,
             std::map<std::string, std::string>* query, std::string* error) {
  for (const auto& [name, value] : req.params) {
    if (allowed.count(name) == 0) {
      *error = "unknown parameter \"" + name + "\"";
      return false;
    }
    if (!query->emplace(name, value).second) {
      *error = "parameter \"" + name + "\" given twice";
      return false;
    }
  }
  return true;
}

}  // namespace

Server::Server(const ServerOptions& options) : options_(options) {}

Server::~Server() { Stop(); }

bool Server::AddGrids(const std::vector<std::string>& paths, std::string* error) {
  const size_t share = options_.levelMemory / std::max<size_t>(1, paths.size());
  for (const std::string& path : paths) {
    auto grid = std::make_unique<ServedGrid>(std::to_string(grids_.size() + 1), path, share);
    if (!grid->Open(error)) return false;
    grids_.push_back(std::move(grid));
  }
  return true;
}

ServedGrid* Server::Find(const std::string& id) const {
  for (const auto& g : grids_) {
    if (g->id() == id) return g.get();
  }
  return nullptr;
}

void Server::Route() {
  httplib::Server& s = *http_;
  for (const Asset* a = kAssets; a->path != nullptr; ++a) {
    const std::string path = a->path;
    s.Get(path == "/index.html" ? "/" : path, [a](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
    });
  }
  s.Get("/api/grids", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.params.empty()) return Send(res, Failure(400, "this request takes no parameters"));
    std::string body = "[";
    for (size_t i = 0; i < grids_.size(); ++i) {
      body += (i ? ",\n  " : "\n  ") + grids_[i]->Summary();
    }
    Send(res, {200, "application/json", body + "\n]\n"});
  });
  // A grid is named by the id the server gave it; every route below looks it up first.
  auto withGrid = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      ServedGrid* grid = Find(req.matches[1]);
      if (grid == nullptr) return Send(res, Failure(404, "no grid of that id"));
      handler(*grid, req, res);
    };
  };
  s.Get(R"(/api/grids/([^/]+))",
        withGrid([](ServedGrid& grid, const httplib::Request& req, httplib::Response& res) {
          if (!req.params.empty())
            return Send(res, Failure(400, "this request takes no parameters"));
          Send(res, grid.Info());
        }));
  s.Get(R"(/api/grids/([^/]+)/legend)",
        withGrid([](ServedGrid& grid, const httplib::Request& req, httplib::Response& res) {
          if (!req.params.empty())
            return Send(res, Failure(400, "this request takes no parameters"));
          Send(res, grid.Legend());
        }));
  s.Get(R"(/api/grids/([^/]+)/tiles/([^/]+)/([^/]+)/([^/]+)\.png)",
        withGrid([](ServedGrid& grid, const httplib::Request& req, httplib::Response& res) {
          std::map<std::string, std::string> query;
          std::string error;
          if (!QueryOf(req, {"hillshade", "nulls"}, &query, &error))
            return Send(res, Failure(400, error));
          TileOptions options;
          if (query.count("hillshade")) {
            if (query["hillshade"] != "0" && query["hillshade"] != "1")
              return Send(res, Failure(400, "hillshade is 0 or 1"));
            options.hillshade = query["hillshade"] == "1";
          }
          if (query.count("nulls")) {
            if (query["nulls"] != "transparent" && query["nulls"] != "white")
              return Send(res, Failure(400, "nulls is transparent or white"));
            options.transparentNulls = query["nulls"] == "transparent";
          }
          uint64_t z = 0, x = 0, y = 0;
          if (!WholeNumber(req.matches[2], &z) || !WholeNumber(req.matches[3], &x) ||
              !WholeNumber(req.matches[4], &y))
            return Send(res, Failure(400, "tile numbers are whole numbers"));
          const uint64_t most = std::numeric_limits<uint32_t>::max();
          if (z > 64 || x > most || y > most) return Send(res, Failure(404, "no such tile"));
          Send(res, grid.Tile(uint32_t(z), uint32_t(x), uint32_t(y), options));
        }));
  s.Get(R"(/api/grids/([^/]+)/value)",
        withGrid([](ServedGrid& grid, const httplib::Request& req, httplib::Response& res) {
          std::map<std::string, std::string> query;
          std::string error;
          if (!QueryOf(req, {"row", "col", "x", "y"}, &query, &error))
            return Send(res, Failure(400, error));
          if (query.size() == 2 && query.count("row") && query.count("col")) {
            uint64_t row = 0, col = 0;
            if (!WholeNumber(query["row"], &row) || !WholeNumber(query["col"], &col))
              return Send(res, Failure(400, "row and col are whole numbers"));
            return Send(res, grid.ValueAtCell(row, col));
          }
          if (query.size() == 2 && query.count("x") && query.count("y")) {
            double x = 0, y = 0;
            if (!ParseDouble(query["x"], &x) || !ParseDouble(query["y"], &y) || !std::isfinite(x) ||
                !std::isfinite(y))
              return Send(res, Failure(400, "x and y are finite numbers"));
            return Send(res, grid.ValueAtPoint(x, y));
          }
          Send(res, Failure(400, "give row and col, or x and y"));
        }));
  s.Get(R"(/api/grids/([^/]+)/cells)",
        withGrid([](ServedGrid& grid, const httplib::Request& req, httplib::Response& res) {
          std::map<std::string, std::string> query;
          std::string error;
          if (!QueryOf(req, {"row", "col", "rows", "cols"}, &query, &error))
            return Send(res, Failure(400, error));
          if (!query.count("row") || !query.count("col"))
            return Send(res, Failure(400, "give row and col"));
          uint64_t n[4] = {0, 0, 1, 1};
          const char* names[4] = {"row", "col", "rows", "cols"};
          for (int i = 0; i < 4; ++i) {
            if (query.count(names[i]) && !WholeNumber(query[names[i]], &n[i]))
              return Send(res, Failure(400, "row, col, rows and cols are whole numbers"));
          }
          Send(res, grid.Cells(n[0], n[1], n[2], n[3]));
        }));
  // Only reads are served.
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, HEAD");
    Send(res, Failure(405, "only GET and HEAD are served"));
  };
  s.Post(".*", refuse);
  s.Put(".*", refuse);
  s.Patch(".*", refuse);
  s.Delete(".*", refuse);
  s.Options(".*", refuse);
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      Send(res, Failure(res.status, res.status == 404 ? "not found" : "bad request"));
    }
  });
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Send(res, Failure(503, "the server could not answer this request"));
  });
}

bool Server::Start(std::string* error) {
  http_ = std::make_unique<httplib::Server>();
  const uint32_t threads = options_.threads ? options_.threads : kDefaultThreads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_read_timeout(kReadTimeoutSeconds, 0);
  http_->set_write_timeout(kWriteTimeoutSeconds, 0);
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_keep_alive_max_count(kKeepAliveRequests);
  http_->set_payload_max_length(kMostBodyBytes);
  http_->set_tcp_nodelay(true);  // a tile goes out at once, not after the client's delayed ack
  // Only the address reuse of a server just stopped: a port another server listens on must
  // stay taken.
  http_->set_socket_options([](auto sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
  Route();
  int port = options_.port;
  if (port == 0) {
    port = http_->bind_to_any_port(options_.bind);
  } else if (!http_->bind_to_port(options_.bind, port)) {
    port = -1;
  }
  if (port <= 0) {
    *error = "cannot listen on " + options_.bind + " port " + std::to_string(options_.port) +
             ": the port is taken, or the address is not one of this machine's";
    http_.reset();
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop before the listener runs would not reach it.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  if (http_ == nullptr) return;
  http_->stop();
  if (listener_.joinable()) listener_.join();
  http_.reset();
}

}  // namespace qgrid::serve
