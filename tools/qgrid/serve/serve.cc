// qgrid serve: grids in a browser, through a local tile server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "common.h"
#include "platform/platform.h"
#include "server.h"

namespace qgrid {
namespace {

const CommandHelp kHelp = {
    "serve", "serve PATH... [--port N] [--bind ADDRESS] [--level-memory MB]",
    "Serves the grids named (files, or every .grd and .grc file in a named folder) read-only\n"
    "over HTTP: a page at / that shows them as zoomable maps with their values, legend and\n"
    "description, and the API it uses (see the README). Prints the URL on its first line\n"
    "and runs until interrupted (Ctrl-C, SIGTERM), then stops and exits 0. Nothing is\n"
    "written in the served folders.\n\n"
    "  --port N            the port (default 8800; 0 picks a free one)\n"
    "  --bind ADDRESS      the address to listen on (default 127.0.0.1, this machine only)\n"
    "  --level-memory MB   memory for the zoomed-out levels of all grids together\n"
    "                      (default 512); beyond it, the least recently used tiles go\n\n"
    "Exit codes: 0 stopped by an interrupt, 1 a grid could not be opened, 2 usage error,\n"
    "3 the port is taken or the address cannot be listened on.\n"};

// A signal handler may do little more than write a flag of this type; the wait loop in Serve polls
// it, so the stopping itself happens outside the handler.
volatile std::sig_atomic_t stopRequested = 0;
extern "C" void RequestStop(int) { stopRequested = 1; }

// Case is ignored, so "A.GRD" passes; at least one character must stand before the dot, so ".grd"
// alone does not.
bool IsGridName(const std::string& name) {
  if (name.size() < 5) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".grd" || ext == ".grc";
}

// The grid files directly in a folder, by name; links and anything not a plain file are
// left out, so that only files of the folder itself are served.
bool GridsInFolder(const std::string& folder, std::vector<std::string>* paths) {
  // The listing and the kind checks below both go through this one hold on the folder, which must
  // be released on every way out from here.
  platform::HeldFolder* held = platform::HoldFolder(folder.c_str());
  if (held == nullptr) return false;
  std::vector<std::string> names;
  const bool listed = platform::ListEntries(
      held, "",
      [](const char* name, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
      },
      &names);
  // AddGrids numbers grids by position, so sorting keeps the ids of an unchanged folder the same
  // from run to run, whatever order the listing came in.
  std::sort(names.begin(), names.end());
  std::string base = folder;
  if (!base.empty() && !platform::IsPathSeparator(base.back())) base += '/';
  for (const std::string& name : names) {
    if (IsGridName(name) &&
        platform::QueryEntry(held, name.c_str(), nullptr) == platform::PathKind::kFile)
      paths->push_back(base + name);
  }
  platform::ReleaseFolder(held);
  // Names found before a listing failed are already in *paths, so a caller must give up on false,
  // as Serve does.
  return listed;
}

}  // namespace

int Serve(const Args& args, Io& io) {
  ParsedArgs parsed;
  if (int rc = ParseOrExit(args, {{"port", true}, {"bind", true}, {"level-memory", true}}, kHelp, 1,
                           SIZE_MAX, parsed, io);
      rc >= 0) {
    return rc;
  }
  serve::ServerOptions options;
  uint64_t number = 0;
  if (parsed.Has("port")) {
    if (!ParseUnsigned(parsed.Get("port"), 0, 65535, &number))
      return UsageError(kHelp, "--port wants a whole number 0 to 65535", io);
    options.port = static_cast<uint16_t>(number);
  }
  if (parsed.Has("bind")) options.bind = parsed.Get("bind");
  if (parsed.Has("level-memory")) {
    if (!ParseUnsigned(parsed.Get("level-memory"), 1, 1 << 20, &number))
      return UsageError(kHelp, "--level-memory wants a whole number of MB, 1 to 1048576", io);
    // MB to bytes: 512 becomes 536870912.
    options.levelMemory = size_t(number) << 20;
  }
  std::vector<std::string> paths;
  for (const std::string& path : parsed.positional) {
    const platform::PathKind kind = platform::QueryPath(path.c_str());
    if (kind == platform::PathKind::kFolder) {
      if (!GridsInFolder(path, &paths)) {
        PrintError(io, "serve",
                   "cannot list the folder \"" + path +
                       "\": " + authoring::SystemReason(platform::GetLastError()));
        return kExitGridFailed;
      }
    } else {
      // A path that is no folder goes on whatever its extension; if it cannot be opened, AddGrids
      // reports it.
      paths.push_back(path);
    }
  }
  if (paths.empty()) {
    PrintError(io, "serve", "no .grd or .grc files to serve");
    return kExitGridFailed;
  }
  serve::Server server(options);
  std::string error;
  // Grids are all added before Start, because the request threads read the server's list of grids
  // without a lock.
  if (!server.AddGrids(paths, &error)) {
    PrintError(io, "serve", error);
    return kExitGridFailed;
  }
  if (!server.Start(&error)) {
    PrintError(io, "serve", error);
    return kExitOutput;
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
  // [::1].
  const std::string host =
      options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  // With --port 0 only server.port() knows the port bound. std::endl flushes, so a program reading
  // through a pipe gets the URL before the wait begins.
  io.out << "http://" << host << ":" << server.port() << "/" << std::endl;
  if (!io.quiet) {
    io.err << "serving " << paths.size() << (paths.size() == 1 ? " grid" : " grids")
           << "; Ctrl-C stops\n";
  }
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The request threads end here, while the grids they use still exist; the destructor's own Stop
  // then finds nothing to do.
  server.Stop();
  return kExitOk;
}

}  // namespace qgrid
