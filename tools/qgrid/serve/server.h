// The HTTP side of qgrid serve: routes, request checks and the pool of threads, over
// libmicrohttpd. Tests run it in-process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "served_grid.h"

struct MHD_Daemon;

namespace qgrid::serve {

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 8800;                    // 0: any free port
  size_t levelMemory = size_t{512} << 20;  // bytes of reduced levels, for all grids together
  uint32_t threads = 0;                    // 0: what Server chooses
};

class Server {
 public:
  explicit Server(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds grid files, each opened and checked now and given its share of the memory for
  // reduced levels; false with the reason of the first that cannot be opened.
  bool AddGrids(const std::vector<std::string>& paths, std::string* error);
  ServedGrid* Find(const std::string& id) const;
  const std::vector<std::unique_ptr<ServedGrid>>& grids() const { return grids_; }

  // Binds the address and port and starts answering on threads of its own; false with the
  // reason when the port is taken or the address cannot be bound.
  bool Start(std::string* error);
  uint16_t port() const { return port_; }
  // Stops answering and waits for the threads.
  void Stop();

 private:
  ServerOptions options_;
  std::vector<std::unique_ptr<ServedGrid>> grids_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;

 public:
  // The answer to one GET (or HEAD) of `path` with its decoded query parameters, in order.
  Answer Respond(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& query) const;
};

}  // namespace qgrid::serve
