/*
 * Turns HTTP requests into calls on the served grids through libmicrohttpd. The library's threads
 * call Handle, which gathers the query and passes it with the path to Respond; that looks among
 * the page's built-in assets first and then picks a grid and a helper by the path's segments. The
 * helpers check parameters strictly, so an unknown, repeated or malformed one gets a 400. Every
 * outcome is an Answer, which Queue copies into a library response. The list of grids has no lock:
 * AddGrids must be done before Start, and Stop must end the threads before the grids are
 * destroyed.
 */
#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "assets.h"
#include "common.h"

namespace qgrid::serve {
namespace {

// Connections wait for their requests in the threads' event loops, so slow or idle clients
// hold no thread; each connection's memory (its request's line and headers among it) is
// bounded, a request larger than that is refused (431), and a connection that sends nothing
// for a while is closed.
constexpr uint32_t kLeastThreads = 4;
// The types of these constants matter: they go to MHD_start_daemon as variadic arguments, which
// are not converted, and the library reads a size_t for the memory limit and unsigned int for the
// other two.
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kIdleSeconds = 10;
constexpr unsigned kMostConnections = 1000;

using Query = std::vector<std::pair<std::string, std::string>>;

// A whole number written in decimal digits only; larger ones than fit saturate (they are out
// of every range). False for anything else: signs, spaces, fractions, exponents, nothing.
bool WholeNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 40) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, as the product itself could wrap. 18446744073709551615 still fits;
    // the same number ending in 6 saturates, and once saturated the value stays so for all further
    // digits.
    v = v > (std::numeric_limits<uint64_t>::max() - digit) / 10
            ? std::numeric_limits<uint64_t>::max()
            : v * 10 + digit;
  }
  *value = v;
  return true;
}

// The query's parameters, each allowed one at most once; a message for the 400 otherwise.
bool QueryOf(const Query& given, const std::set<std::string>& allowed,
             std::map<std::string, std::string>* query, std::string* error) {
  for (const auto& [name, value] : given) {
    // Refusing unknown names makes a misspelt option visible instead of quietly using its default.
    if (allowed.count(name) == 0) {
      *error = "unknown parameter \"" + name + "\"";
      return false;
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed.
    if (!query->emplace(name, value).second) {
      *error = "parameter \"" + name + "\" given twice";
      return false;
    }
  }
  return true;
}

// Starts after the leading slash: "/api/grids" gives "api" and "grids". A trailing slash adds an
// empty last segment, so "/api/grids/" has three parts and ends as a 404, since no grid has an
// empty id.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Needs the seven parts that Respond has counted: api, grids, the id, tiles, Z, X and Y.png.
// Options not given keep their defaults, no hillshade and nulls in white.
Answer TileOf(ServedGrid& grid, const std::vector<std::string>& parts, const Query& given) {
  std::map<std::string, std::string> query;
  std::string error;
  if (!QueryOf(given, {"hillshade", "nulls"}, &query, &error)) return Failure(400, error);
  TileOptions options;
  if (query.count("hillshade")) {
    if (query["hillshade"] != "0" && query["hillshade"] != "1")
      return Failure(400, "hillshade is 0 or 1");
    options.hillshade = query["hillshade"] == "1";
  }
  if (query.count("nulls")) {
    if (query["nulls"] != "transparent" && query["nulls"] != "white")
      return Failure(400, "nulls is transparent or white");
    options.transparentNulls = query["nulls"] == "transparent";
  }
  const std::string& last = parts[6];
  // At least one character must come before ".png"; from "12.png" the text "12" is left as Y.
  if (last.size() < 5 || last.compare(last.size() - 4, 4, ".png") != 0)
    return Failure(404, "not found");
  uint64_t z = 0, x = 0, y = 0;
  if (!WholeNumber(parts[4], &z) || !WholeNumber(parts[5], &x) ||
      !WholeNumber(last.substr(0, last.size() - 4), &y))
    return Failure(400, "tile numbers are whole numbers");
  const uint64_t most = std::numeric_limits<uint32_t>::max();
  // Keeps the casts below from changing a number: 4294967296 would become tile 0. Whether the zoom
  // and the tile exist is for ServedGrid::Tile to decide.
  if (z > 64 || x > most || y > most) return Failure(404, "no such tile");
  return grid.Tile(uint32_t(z), uint32_t(x), uint32_t(y), options);
}

Answer ValueOf(ServedGrid& grid, const Query& given) {
  std::map<std::string, std::string> query;
  std::string error;
  if (!QueryOf(given, {"row", "col", "x", "y"}, &query, &error)) return Failure(400, error);
  // The count of two makes each pair exclusive: row and col together with an x match neither
  // branch and get the 400 at the end.
  if (query.size() == 2 && query.count("row") && query.count("col")) {
    uint64_t row = 0, col = 0;
    if (!WholeNumber(query["row"], &row) || !WholeNumber(query["col"], &col))
      return Failure(400, "row and col are whole numbers");
    return grid.ValueAtCell(row, col);
  }
  if (query.size() == 2 && query.count("x") && query.count("y")) {
    double x = 0, y = 0;
    // Infinity and NaN are refused here even if they parse as numbers.
    if (!ParseDouble(query["x"], &x) || !ParseDouble(query["y"], &y) || !std::isfinite(x) ||
        !std::isfinite(y))
      return Failure(400, "x and y are finite numbers");
    return grid.ValueAtPoint(x, y);
  }
  return Failure(400, "give row and col, or x and y");
}

Answer CellsOf(ServedGrid& grid, const Query& given) {
  std::map<std::string, std::string> query;
  std::string error;
  if (!QueryOf(given, {"row", "col", "rows", "cols"}, &query, &error)) return Failure(400, error);
  if (!query.count("row") || !query.count("col")) return Failure(400, "give row and col");
  // Without rows and cols the block is a single cell.
  uint64_t n[4] = {0, 0, 1, 1};
  const char* names[4] = {"row", "col", "rows", "cols"};
  for (int i = 0; i < 4; ++i) {
    if (query.count(names[i]) && !WholeNumber(query[names[i]], &n[i]))
      return Failure(400, "row, col, rows and cols are whole numbers");
  }
  return grid.Cells(n[0], n[1], n[2], n[3]);
}

// Called by the library once for each query argument. One without "=" has a null value and is
// stored as an empty string; MHD_YES asks for the next.
MHD_Result CollectArgument(void* context, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Query*>(context)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result Queue(MHD_Connection* connection, const Answer& answer, bool allowHeader) {
  // The library sends the body after Handle has returned and its Answer is gone, so it must take a
  // copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
  // Tells browsers to keep to the declared content type and not guess another from the body.
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (allowHeader) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Drops only this function's reference; a queued response keeps its own until it has been sent.
  MHD_destroy_response(response);
  return queued;
}

// Every request, once its headers are in: GET and HEAD are answered at once; other methods
// are refused, and a body sent with them is not read.
MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  // The context is the `this` that Start passed. Several threads use the server at once, so it is
  // only read here.
  const Server& server = *static_cast<const Server*>(context);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return Queue(connection, Failure(405, "only GET and HEAD are served"), true);
  Query query;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectArgument, &query);
  Answer answer;
  // An exception raised while answering, such as a failed allocation, becomes a 503 instead of
  // unwinding through the C library that called this function.
  try {
    answer = server.Respond(url, query);
  } catch (const std::exception&) {
    answer = Failure(503, "the server could not answer this request");
  }
  return Queue(connection, answer, false);
}

}  // namespace

Server::Server(const ServerOptions& options) : options_(options) {}

// Request threads hold a pointer to this object, so they must have ended before its members go.
Server::~Server() { Stop(); }

// Stops at the first grid that fails, leaving the earlier ones in the list.
bool Server::AddGrids(const std::vector<std::string>& paths, std::string* error) {
  // Every grid gets an equal part: 512 MB over 4 grids is 128 MB each. Only this call's paths are
  // counted, so the total holds if all grids come in one call. The max avoids a division by zero.
  const size_t share = options_.levelMemory / std::max<size_t>(1, paths.size());
  for (const std::string& path : paths) {
    // Ids are "1", "2" and so on in the order of the paths.
    auto grid = std::make_unique<ServedGrid>(std::to_string(grids_.size() + 1), path, share);
    if (!grid->Open(error)) return false;
    grids_.push_back(std::move(grid));
  }
  return true;
}

// Compares text, so "01" does not find grid "1". The pointer stays valid as long as the server,
// which never removes a grid.
ServedGrid* Server::Find(const std::string& id) const {
  for (const auto& g : grids_) {
    if (g->id() == id) return g.get();
  }
  return nullptr;
}

Answer Server::Respond(const std::string& path, const Query& query) const {
  // The table ends at an entry with a null path. The page itself answers at "/" only, not under
  // its own file name, and a query on an asset is ignored.
  for (const Asset* a = kAssets; a->path != nullptr; ++a) {
    if (path == (std::strcmp(a->path, "/index.html") == 0 ? "/" : a->path))
      return {200, a->type, std::string(reinterpret_cast<const char*>(a->data), a->size)};
  }
  const std::vector<std::string> parts = Segments(path);
  if (parts.size() < 2 || parts[0] != "api" || parts[1] != "grids")
    return Failure(404, "not found");
  if (parts.size() == 2) {
    if (!query.empty()) return Failure(400, "this request takes no parameters");
    std::string body = "[";
    for (size_t i = 0; i < grids_.size(); ++i) {
      // Summary checks the file, and reopens it if it changed, so the list is current; a grid that
      // fails is still listed, with its error.
      body += (i ? ",\n  " : "\n  ") + grids_[i]->Summary();
    }
    return {200, "application/json", body + "\n]\n"};
  }
  // A grid is named by the id the server gave it, never by a path.
  ServedGrid* grid = Find(parts[2]);
  if (grid == nullptr) return Failure(404, "no grid of that id");
  if (parts.size() == 3 || (parts.size() == 4 && parts[3] == "legend")) {
    if (!query.empty()) return Failure(400, "this request takes no parameters");
    return parts.size() == 3 ? grid->Info() : grid->Legend();
  }
  // Part counts are matched exactly, so extra segments fall through to the 404 below.
  if (parts.size() == 7 && parts[3] == "tiles") return TileOf(*grid, parts, query);
  if (parts.size() == 4 && parts[3] == "value") return ValueOf(*grid, query);
  if (parts.size() == 4 && parts[3] == "cells") return CellsOf(*grid, query);
  return Failure(404, "not found");
}

bool Server::Start(std::string* error) {
  // Four threads a core, but at least 4: two cores give 8. hardware_concurrency may return 0 when
  // it cannot tell, and then the minimum holds.
  const uint32_t threads = options_.threads
                               ? options_.threads
                               : std::max(kLeastThreads, 4 * std::thread::hardware_concurrency());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD;
  // inet_pton takes numeric addresses only, so a host name such as localhost ends in the error
  // below.
  if (inet_pton(AF_INET, options_.bind.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(options_.port);
    address = reinterpret_cast<const sockaddr*>(&v4);
  } else if (inet_pton(AF_INET6, options_.bind.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(options_.port);
    address = reinterpret_cast<const sockaddr*>(&v6);
    // The library needs this flag to open an IPv6 socket that matches the address.
    flags |= MHD_USE_IPv6;
  } else {
    *error = "\"" + options_.bind + "\" is no IPv4 or IPv6 address";
    return false;
  }
  daemon_ = MHD_start_daemon(flags, options_.port, nullptr, nullptr, Handle, this,
                             MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_THREAD_POOL_SIZE,
                             static_cast<unsigned>(threads), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                             kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                             MHD_OPTION_CONNECTION_LIMIT, kMostConnections, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot listen on " + options_.bind + " port " + std::to_string(options_.port) +
             ": the port is taken, or the address is not one of this machine's";
    return false;
  }
  // With port 0 the system has picked one, so the real number is asked of the library; the
  // requested one is the fallback.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : options_.port;
  return true;
}

// May be called repeatedly, as Serve and the destructor both do. MHD_stop_daemon returns once the
// library's threads have ended, so no request is running afterwards.
void Server::Stop() {
  if (daemon_ == nullptr) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace qgrid::serve
