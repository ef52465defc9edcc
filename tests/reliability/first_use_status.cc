// The status of a refused call that is the first call of its process.
//
// Whatever the runtime sets up on its first use (static locals, the thread library, thread-
// local storage) must not replace the status a failing operation leaves as the last-error
// value. Each case runs as the first call of a process of its own, started by
// first_use_status.cmake:
//   first_use_status list          the case names, one a line
//   first_use_status write DIR     writes every case's grid file into DIR
//   first_use_status run DIR CASE  runs the case as the process's first call of the library;
//                                  exit 0 when it leaves the expected value, 1 otherwise
// The expected values are the same on every platform, so the native run is the reference
// for the Windows run under Wine.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "status_values.h"
#include "grid_fixture.h"
#include "handler/entry_points.h"
#include "host_grid.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

using fixture::Bytes;
using fixture::Header;

constexpr uint16_t kSide = 3;
constexpr size_t kCells = size_t{kSide} * kSide;
const Bytes kTrailer = {0, 0, 0, 0};

Bytes Continuous(const Header& h) { return fixture::GridBytes(h, Bytes(kCells * 2, 0), kTrailer); }
Header Base() { return fixture::ContinuousHeader(kSide, kSide); }

Bytes Classified(const Header& h, const Bytes& table) {
  return fixture::GridBytes(h, Bytes(kCells * 2, 0), table);
}
Bytes ClassifiedCut() { return Classified(fixture::ClassifiedHeader(kSide, kSide), {}); }
Bytes ClassCountTooLarge() {
  Bytes table = fixture::ClassTableBytes({{3, "a"}}, false);
  fixture::Put<uint16_t>(table, 0, 2);
  return Classified(fixture::ClassifiedHeader(kSide, kSide), table);
}
Bytes ClassCodeZero() {
  return Classified(fixture::ClassifiedHeader(kSide, kSide),
                    fixture::ClassTableBytes({{0, "z"}, {3, "a"}}, false));
}

// A file the open refuses, with the status it reports. A null `file` names no file at all.
struct RefusedFile {
  const char* name;
  uint32_t status;
  Bytes (*file)();
};

const RefusedFile kRefusedFiles[] = {
    {"missing-file", GRX_ERR_OPEN_FILE, nullptr},
    {"header-cut-short", GRX_ERR_READ,
     [] {
       Bytes b = Continuous(Base());
       b.resize(1000);
       return b;
     }},
    {"bad-magic", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Magic("HGPX")); }},
    {"version-old", GRX_ERR_VERSION_OLD, [] { return Continuous(Base().Version(1.5f)); }},
    {"version-new", GRX_ERR_VERSION_NEW, [] { return Continuous(Base().Version(2.5f)); }},
    {"bad-kind", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Kind('x')); }},
    {"too-large", GRX_ERR_TOO_LARGE,
     [] { return Continuous(Base().Size(65535, 65535).DataType(1)); }},
    {"continuous-data-type-2", GRX_ERR_NOT_GRID, [] { return Continuous(Base().DataType(2)); }},
    {"classified-data-type-1", GRX_ERR_NOT_GRID,
     [] { return Classified(fixture::ClassifiedHeader(kSide, kSide, 1), {}); }},
    {"inflection-count-65", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Inflections(65)); }},
    {"columns-1", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Size(1, kSide)); }},
    {"rows-1", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Size(kSide, 1)); }},
    {"z-range-reversed", GRX_ERR_NOT_GRID, [] { return Continuous(Base().CheckedZ(100, 0)); }},
    {"x-extents-equal", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Extents(1, 1, 0, 2)); }},
    {"y-extents-reversed", GRX_ERR_NOT_GRID, [] { return Continuous(Base().Extents(0, 2, 2, 0)); }},
    {"spacings-differ", GRX_ERR_CELL_SIZE, [] { return Continuous(Base().Extents(0, 2, 0, 1)); }},
    {"cells-cut-short", GRX_ERR_NO_MEMORY,
     [] { return fixture::GridBytes(Base(), Bytes(kCells * 2 - 1, 0)); }},
    {"plane-missing", GRX_ERR_NO_MEMORY,
     [] { return fixture::GridBytes(Base().HeaderFlags(0x20), Bytes(kCells * 2, 0), kTrailer); }},
    {"class-count-missing", GRX_ERR_READ, ClassifiedCut},
    {"class-records-missing", GRX_ERR_READ, ClassCountTooLarge},
    {"class-code-0", GRX_ERR_NOT_GRID, ClassCodeZero},
};

std::string FileOf(const std::string& dir, const RefusedFile& refused) {
  return dir + "/" + refused.name + ".grd";
}

// A record the registry does not hold: every call that looks its handle up refuses it.
OpenGrid unregistered{};

// A call refused without a file, the value it leaves, and the call itself (its result
// must say it failed).
struct RefusedCall {
  const char* name;
  uint32_t value;
  bool (*failed)();
};

const RefusedCall kRefusedCalls[] = {
    {"close-unregistered", fixture::Framed(GRX_ERR_BAD_HANDLE),
     [] { return GrxCloseGrid(&unregistered, 1) == 0; }},
    {"read-unregistered", fixture::Framed(GRX_ERR_BAD_HANDLE),
     [] {
       float cell = 0;
       return GrxReadCells(&unregistered, &cell, 0, 0, 1, 1, 1) == 0;
     }},
    {"describe-unregistered", fixture::Framed(GRX_ERR_BAD_HANDLE),
     [] {
       GridDescription description;
       return GrxGetGridInfo(&unregistered, &description) == 0;
     }},
    {"finish-unregistered", fixture::Framed(GRX_ERR_BAD_HANDLE),
     [] { return GrxFinishGrid(&unregistered) == 0; }},
    {"raster-table-without-grid", fixture::Direct(GRX_ERR_BAD_HANDLE),
     [] { return GrxWriteRasterTable(nullptr) == fixture::Direct(GRX_ERR_BAD_HANDLE); }},
    {"save-header-upper-case-extension", fixture::Direct(GRX_ERR_CANNOT_SAVE),
     [] {
       OpenGrid grid{};
       grid.path = const_cast<char*>("GRID.GRD");
       grid.version = 2.0f;
       grid.kind = GRX_KIND_CONTINUOUS;
       return GrxSaveHeader(&grid) == fixture::Direct(GRX_ERR_CANNOT_SAVE);
     }},
    {"create-reversed-extents", fixture::Direct(GRX_ERR_CANNOT_SAVE),
     [] {
       QxGridSpec spec{};
       spec.columns = kSide;
       spec.rows = kSide;
       spec.xMin = 2;
       spec.xMax = 0;
       spec.yMax = 2;
       spec.codeWidth = 2;
       return QxCreateGrid("never.grd", &spec) == nullptr;
     }},
    {"write-values-unregistered", fixture::Direct(GRX_ERR_BAD_HANDLE),
     [] {
       float values[kCells] = {};
       return QxWriteGridValues(&unregistered, 0, 1, values) == 0;
     }},
    {"close-created-unregistered", fixture::Framed(GRX_ERR_BAD_HANDLE),
     [] { return QxCloseCreatedGrid(&unregistered) == 0; }},
};

// The two ways a host opens a file: the grid store's open, and the handler's entry point,
// which reports the open's status when the open fails.
const char kGrxOpen[] = "open:";
const char kGhOpen[] = "gh-open:";

void List() {
  for (const RefusedFile& f : kRefusedFiles) {
    std::printf("%s%s\n", kGrxOpen, f.name);
    std::printf("%s%s\n", kGhOpen, f.name);
  }
  for (const RefusedCall& c : kRefusedCalls) std::printf("%s\n", c.name);
}

int Write(const std::string& dir) {
  for (const RefusedFile& f : kRefusedFiles) {
    if (f.file == nullptr) continue;
    Bytes bytes = f.file();
    std::ofstream out(FileOf(dir, f), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", FileOf(dir, f).c_str());
      return 1;
    }
  }
  return 0;
}

// Compares what the call left with what it should have left.
int Verdict(const std::string& name, bool failed, uint32_t value, uint32_t expected) {
  if (failed && value == expected) {
    std::printf("%s: 0x%08X\n", name.c_str(), static_cast<unsigned>(value));
    return 0;
  }
  std::printf("%s: %s, last-error value 0x%08X (%s), expected 0x%08X (%s)\n", name.c_str(),
              failed ? "refused" : "not refused", static_cast<unsigned>(value),
              GrxStatusName(value), static_cast<unsigned>(expected), GrxStatusName(expected));
  return 1;
}

int Run(const std::string& dir, const std::string& id) {
  // A value no operation stores: a call that stored nothing cannot pass for one that did.
  constexpr uint32_t kBefore = 0x0BADF00Du;
  for (const RefusedFile& f : kRefusedFiles) {
    const bool grx = id == kGrxOpen + std::string(f.name);
    const bool gh = id == kGhOpen + std::string(f.name);
    if (!grx && !gh) continue;
    const std::string path = FileOf(dir, f);
    reliability::HostGrid host;  // not static: its guard would set up what the case tests
    bool failed;
    platform::SetLastError(kBefore);
    if (grx) {
      failed = GrxOpenGrid(path.c_str()) == nullptr;
    } else {
      failed = GH_Open(&host.record, path.c_str(), 0) == 0;
    }
    uint32_t value = platform::GetLastError();
    return Verdict(id, failed, value, fixture::Framed(f.status));
  }
  for (const RefusedCall& c : kRefusedCalls) {
    if (id != c.name) continue;
    platform::SetLastError(kBefore);
    bool failed = c.failed();
    uint32_t value = platform::GetLastError();
    return Verdict(id, failed, value, c.value);
  }
  std::fprintf(stderr, "no case %s\n", id.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 2) {
    List();
    return 0;
  }
  if (mode == "write" && argc == 3) return Write(argv[2]);
  if (mode == "run" && argc == 4) return Run(argv[2], argv[3]);
  std::fprintf(stderr, "usage: first_use_status list | write DIR | run DIR CASE\n");
  return 2;
}
