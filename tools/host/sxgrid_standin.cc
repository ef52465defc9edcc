// The stand-in companion raster handler, sxgrid.rhl (see sxgrid_standin.h).
//
// It reads the open grid through the fixed offsets of the grid's records and decodes cells
// it reads from the grid file itself; it calls nothing of the library's.
#include "sxgrid_standin.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/platform.h"

#if defined(_WIN32)
// On Windows the entry points use stdcall, where the callee pops the arguments, so each
// signature's parameter list has to match what the caller pushes.
#define SX_ENTRY __attribute__((stdcall))
#define SX_EXPORT
#else
#define SX_ENTRY
// Default visibility keeps these symbols findable at run time even when the rest is built with
// hidden visibility.
#define SX_EXPORT __attribute__((visibility("default")))
#endif

#if !defined(SX_PRODUCT_MAJOR) || !defined(SX_PRODUCT_MINOR) || !defined(SX_FILE_MAJOR) || \
    !defined(SX_FILE_MINOR)
#error "each stand-in build names its product and file version"
#endif

using standin::Call;
using standin::Record;

namespace {

// One static instance serves every operation and the test accessor, so a pointer from SxStandIn
// stays valid, and sees later calls, until the companion is unloaded.
Record record;

// Link records still live. The host does not end its grids when it unloads the plug-in, so
// the companion releases what is left when it is unloaded itself.
struct LiveLinks {
  std::vector<void*> links;
  ~LiveLinks() {
    for (void* link : links) std::free(link);
  }
  // SxCloseState must call this before it frees a link, or the destructor would free the same
  // block again at unload.
  void Remove(void* link) { std::erase(links, link); }
} liveLinks;

// --- Reading records at their offsets -------------------------------------------------

template <class T>
T Load(const void* base, size_t offset) {
  // Copying bytes instead of casting the pointer matters because many offsets are not aligned for
  // their type: the link's grid pointer sits at 28 and the inflection floats are 7 bytes apart.
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

template <class T>
void Store(void* base, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof value);
}

constexpr size_t kPointer = sizeof(void*);

// The open grid's record: six pointers come first, so later fields move with their width.
namespace grid_at {
constexpr size_t kPath = 0;
// With 8-byte pointers this is 6 * 8 + 36 = 84; with 4-byte pointers it is 60.
constexpr size_t kColumns = 6 * kPointer + 36;
constexpr size_t kRows = 6 * kPointer + 38;
constexpr size_t kBytesPerCell = 6 * kPointer + 54;
constexpr size_t kKind = 6 * kPointer + 235;
constexpr size_t kContinuous = 6 * kPointer + 239;
}  // namespace grid_at

// The continuous grid's value record.
namespace info_at {
constexpr size_t kZMin = 0;
constexpr size_t kZMax = 8;
// With 8-byte pointers the 16-bit count sits at 33 and the table follows directly at 35.
constexpr size_t kInflectionCount = 25 + kPointer;
constexpr size_t kInflections = 27 + kPointer;
constexpr size_t kFlags = 525 + 2 * kPointer;
constexpr uint32_t kQuantised = 0x2;
}  // namespace info_at

// The stand-in's link record: the two fields the handler uses, then the stand-in's own.
namespace link_at {
constexpr size_t kNullColor = standin::kLinkNullColorOffset;
constexpr size_t kGrid = standin::kLinkGridOffset;
constexpr size_t kWidth = 40;
constexpr size_t kHeight = 44;
constexpr size_t kTableCount = 48;
constexpr size_t kTable = 50;
// Room for the largest table SxSetInflections keeps: 50 + 64 * 7 = 498 bytes.
constexpr size_t kSize = kTable + standin::kMaxRecordedInflections * standin::kInflectionRecordSize;
static_assert(kWidth >= kGrid + kPointer);
}  // namespace link_at

void* LinkOf(const void* state) {
  // A null result covers both a null state and a state whose link was never set or was already
  // closed; callers test for it before they touch the link.
  return state == nullptr ? nullptr : Load<void*>(state, standin::kStateLinkOffset);
}

// --- Recording ------------------------------------------------------------------------

Call& Begin(uint32_t ordinal, std::initializer_list<uintptr_t> args) {
  // Calls beyond kMaxCalls land in this scratch entry, so callers can always write to what they
  // get back. callCount still rises, which lets a test see that calls were dropped.
  static Call overflow;
  Call& call = record.callCount < standin::kMaxCalls ? record.calls[record.callCount] : overflow;
  ++record.callCount;
  std::memset(&call, 0, sizeof call);
  call.ordinal = ordinal;
  // Call::args holds six values, which SxStartDraw already fills; an operation with more arguments
  // needs a larger array first.
  for (uintptr_t arg : args) call.args[call.argCount++] = arg;
  return call;
}

int32_t Finish(Call& call, int32_t natural) {
  // Forcing changes only the value returned and recorded. The operation has already done its work
  // by now, except for 103, which checks for a forced 0 itself.
  call.result = record.forced[call.ordinal] ? record.forcedResult[call.ordinal] : natural;
  return call.result;
}

void CopyText(Call& call, const char* text) {
  if (text == nullptr) return;
  // Begin zeroed the entry and the copy stops one byte short, so a text of 1024 characters or more
  // is cut to 1023 and still ends in a null byte.
  std::strncpy(call.text, text, sizeof call.text - 1);
}

// --- Drawing --------------------------------------------------------------------------

struct Inflection {
  float value;
  uint8_t red, green, blue;
};

// Decodes packed records of a 4-byte float followed by red, green and blue. They are read one at a
// time because the Inflection struct is padded and does not match the 7-byte layout.
std::vector<Inflection> Table(const uint8_t* bytes, int count) {
  std::vector<Inflection> table;
  for (int i = 0; i < count; ++i) {
    const uint8_t* at = bytes + standin::kInflectionRecordSize * size_t(i);
    table.push_back({Load<float>(at, 0), at[4], at[5], at[6]});
  }
  return table;
}

// Returns 0x00RRGGBB. With an empty table, value 50 in a range of 0 to 100 gives t = 0.5, grey 127
// and so 0x7F7F7F; a range without extent gives black.
uint32_t ColourOf(double value, const std::vector<Inflection>& table, double zMin, double zMax) {
  if (table.empty()) {  // grey from zMin to zMax
    double t = zMax > zMin ? (value - zMin) / (zMax - zMin) : 0;
    auto grey = static_cast<uint32_t>(t <= 0 ? 0 : t >= 1 ? 255 : t * 255);
    return grey * 0x010101u;
  }
  // Colours are steps, not blends: the last entry at or below the value wins. With ascending
  // entries at 0, 10 and 20, value 15 takes the colour of 10, and value -5 falls back to the first
  // entry.
  const Inflection* pick = &table.front();
  for (const Inflection& entry : table)
    if (entry.value <= value) pick = &entry;
  return uint32_t(pick->red) << 16 | uint32_t(pick->green) << 8 | pick->blue;
}

// One image row: the grid row it shows, read from the grid file and decoded.
bool DrawRow(void* link, uint32_t imageRow, uint32_t* pixels) {
  const void* grid = Load<void*>(link, link_at::kGrid);
  uint32_t width = Load<uint32_t>(link, link_at::kWidth);
  uint32_t height = Load<uint32_t>(link, link_at::kHeight);
  // The height test also rejects a zero height, since no row number is below it, so the divisions
  // by height and width further down cannot divide by zero.
  if (grid == nullptr || width == 0 || imageRow >= height) return false;
  if (Load<int32_t>(grid, grid_at::kKind) != 1) return false;
  const char* path = Load<const char*>(grid, grid_at::kPath);
  uint32_t columns = Load<uint16_t>(grid, grid_at::kColumns);
  uint32_t rows = Load<uint16_t>(grid, grid_at::kRows);
  uint32_t bytesPerCell = Load<uint8_t>(grid, grid_at::kBytesPerCell);
  const void* info = Load<void*>(grid, grid_at::kContinuous);
  if (path == nullptr || info == nullptr || (bytesPerCell != 2 && bytesPerCell != 4)) return false;
  double zMin = Load<double>(info, info_at::kZMin);
  double zMax = Load<double>(info, info_at::kZMax);
  bool quantised = (Load<uint32_t>(info, info_at::kFlags) & info_at::kQuantised) != 0;
  // Unquantised cells are 4-byte floats whatever bytesPerCell says; only quantised cells use the
  // code width.
  uint32_t storedWidth = quantised ? bytesPerCell : 4;

  // A table set through operation 120 overrides the grid's own. Setting a count of 0 brings the
  // grid's own table back.
  int16_t setCount = Load<int16_t>(link, link_at::kTableCount);
  std::vector<Inflection> table =
      setCount > 0 ? Table(static_cast<const uint8_t*>(link) + link_at::kTable, setCount)
                   : Table(static_cast<const uint8_t*>(info) + info_at::kInflections,
                           Load<uint16_t>(info, info_at::kInflectionCount));

  // The product is taken in 64 bits so that it cannot wrap. With 100 grid rows and an image height
  // of 50, image row 10 shows grid row 20.
  uint32_t gridRow = static_cast<uint32_t>(uint64_t(imageRow) * rows / height);
  std::vector<uint8_t> cells(size_t(columns) * storedWidth);
  std::ifstream file(path, std::ios::binary);
  // Cell rows are stored without gaps from byte 1024 on, so the row number times the stored row
  // length gives the position.
  file.seekg(std::streamoff(1024 + uint64_t(gridRow) * columns * storedWidth));
  // A short or failed read gives up before any pixel is written, so the caller's buffer is left as
  // it was.
  if (!file.read(reinterpret_cast<char*>(cells.data()), std::streamsize(cells.size())))
    return false;

  uint32_t nullColour = Load<uint32_t>(link, link_at::kNullColor);
  // Code 0 means null, which leaves codes 1 to 65535, or 1 to 4294967295, for values. That is
  // 65534 or 4294967294 steps between the lowest and the highest.
  double levels = bytesPerCell == 2 ? 65534.0 : 4294967294.0;
  for (uint32_t c = 0; c < width; ++c) {
    uint32_t column = static_cast<uint32_t>(uint64_t(c) * columns / width);
    const uint8_t* cell = cells.data() + size_t(column) * storedWidth;
    double value;
    if (!quantised) {
      value = Load<float>(cell, 0);
      if (value <= -1e37) {
        pixels[c] = nullColour;
        continue;
      }
    } else {
      uint32_t code = bytesPerCell == 2 ? Load<uint16_t>(cell, 0) : Load<uint32_t>(cell, 0);
      if (code == 0) {
        pixels[c] = nullColour;
        continue;
      }
      // Code 1 gives zMin and the highest code gives zMax: for 2-byte cells, (65535 - 1) / 65534 =
      // 1. Subtracting 1.0 makes the arithmetic double, which holds every 32-bit code exactly.
      value = zMin + (code - 1.0) * (zMax - zMin) / levels;
    }
    pixels[c] = ColourOf(value, table, zMin, zMax);
  }
  return true;
}

// A link record that ends, just before its grid field, where an inaccessible page begins.
void* FaultingLink() {
  // Allocated once, on the first call, and shared by all states opened with faultingLink set. Its
  // 28 bytes hold the null colour at 24 but end where the grid field starts.
  static void* link = platform::AllocFaultingBuffer(link_at::kGrid);
  return link;
}

// A file that is missing, unreadable or shorter than four bytes counts as no match; nothing past
// the magic is looked at.
bool StartsWithMagic(const char* path) {
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  return file.read(magic, 4) && std::memcmp(magic, "HGPC", 4) == 0;
}

}  // namespace

extern "C" {

SX_EXPORT Record* SxStandIn() { return &record; }
SX_EXPORT void SxStandInReset() {
  // The links still live stay counted: they are ended by 107 or leak visibly.
  int32_t live = record.liveLinks;
  // This clears the steering fields along with the recorded calls, so forced results and
  // faultingLink have to be set after a reset, not before.
  std::memset(&record, 0, sizeof record);
  record.liveLinks = live;
}

SX_EXPORT int32_t SX_ENTRY SxIsFormat(uintptr_t path) {
  Call& call = Begin(102, {path});
  const char* text = reinterpret_cast<const char*>(path);
  CopyText(call, text);
  return Finish(call, text != nullptr && StartsWithMagic(text) ? 1 : 0);
}

SX_EXPORT int32_t SX_ENTRY SxOpenState(void* state, const char* path, uint32_t openArg) {
  Call& call = Begin(103, {uintptr_t(state), uintptr_t(path), openArg});
  CopyText(call, path);
  // Taken before a new link is stored, so the entry shows what the state held when the call
  // arrived.
  call.link = uintptr_t(LinkOf(state));
  // A forced failure has to leave before a link is made; otherwise the state would hold a link
  // although the host was told that opening failed.
  if (record.forced[103] && record.forcedResult[103] == 0) return Finish(call, 0);
  // Zeroed memory matters: the grid pointer stays null until the host stores one, which makes
  // drawing fail cleanly, and a table count of 0 selects the grid's own colours.
  void* link = record.faultingLink ? FaultingLink() : std::calloc(1, link_at::kSize);
  if (link == nullptr) return Finish(call, 0);
  Store<uint32_t>(link, link_at::kNullColor, 0xFFFFFFu);
  Store<void*>(state, standin::kStateLinkOffset, link);
  // The faulting link did not come from calloc, so it must stay out of the list whose members are
  // passed to free. It is still counted in liveLinks.
  if (link != FaultingLink()) liveLinks.links.push_back(link);
  ++record.liveLinks;
  return Finish(call, 1);
}

SX_EXPORT int32_t SX_ENTRY SxStartDraw(uintptr_t state, uintptr_t width, uintptr_t height,
                                       uintptr_t a4, uintptr_t a5, uintptr_t a6) {
  Call& call = Begin(104, {state, width, height, a4, a5, a6});
  void* link = LinkOf(reinterpret_cast<void*>(state));
  if (link == nullptr || Load<void*>(link, link_at::kGrid) == nullptr) return Finish(call, 0);
  // SxGetLine takes no size, so the width and height kept here are what DrawRow scales by; until
  // this call they are zero and every line fails.
  Store<uint32_t>(link, link_at::kWidth, static_cast<uint32_t>(width));
  Store<uint32_t>(link, link_at::kHeight, static_cast<uint32_t>(height));
  return Finish(call, 1);
}

SX_EXPORT int32_t SX_ENTRY SxGetLine(uintptr_t state, uintptr_t imageRow, uintptr_t pixels,
                                     uintptr_t a4) {
  Call& call = Begin(105, {state, imageRow, pixels, a4});
  void* link = LinkOf(reinterpret_cast<void*>(state));
  bool drawn = link != nullptr && pixels != 0 &&
               DrawRow(link, static_cast<uint32_t>(imageRow), reinterpret_cast<uint32_t*>(pixels));
  return Finish(call, drawn ? 1 : 0);
}

SX_EXPORT int32_t SX_ENTRY SxEndDraw(uintptr_t state) {
  Call& call = Begin(106, {state});
  return Finish(call, 1);
}

SX_EXPORT int32_t SX_ENTRY SxCloseState(void* state) {
  Call& call = Begin(107, {uintptr_t(state)});
  void* link = LinkOf(state);
  call.link = uintptr_t(link);
  if (link != nullptr) {
    // The faulting link's grid field cannot be read without a fault and its memory is shared, so
    // it is neither inspected nor freed.
    if (link != FaultingLink()) {
      call.grid = uintptr_t(Load<void*>(link, link_at::kGrid));
      liveLinks.Remove(link);
      std::free(link);
    }
    // Clearing the state's pointer makes a second close find no link, so nothing is freed twice
    // and the live count drops only once.
    Store<void*>(state, standin::kStateLinkOffset, nullptr);
    --record.liveLinks;
  }
  return Finish(call, 1);
}

SX_EXPORT int32_t SX_ENTRY SxGetLastError(uintptr_t arg) {
  Call& call = Begin(108, {arg});
  return Finish(call, 0);
}

SX_EXPORT int32_t SX_ENTRY SxSetInflections(void* link, int16_t count, const uint8_t* records) {
  // The count passes through uint16_t so that a negative one is recorded without sign extension:
  // -1 shows as 65535 in args, while inflectionCount keeps -1.
  Call& call = Begin(120, {uintptr_t(link), uintptr_t(uint16_t(count)), uintptr_t(records)});
  call.inflectionCount = count;
  // Limits the copy to what both the call entry and the link hold: -1 keeps 0 records, 100 keeps
  // 64.
  int kept = count < 0                                       ? 0
             : count > int(standin::kMaxRecordedInflections) ? int(standin::kMaxRecordedInflections)
                                                             : count;
  if (records != nullptr && kept > 0) {
    size_t bytes = size_t(kept) * standin::kInflectionRecordSize;
    std::memcpy(call.inflections, records, bytes);
    if (link != nullptr) std::memcpy(static_cast<uint8_t*>(link) + link_at::kTable, records, bytes);
  }
  // The clamped count is stored, not the received one, because DrawRow reads this many records
  // from the link's table.
  if (link != nullptr) Store<int16_t>(link, link_at::kTableCount, int16_t(kept));
  return Finish(call, 1);
}

SX_EXPORT int32_t SX_ENTRY SxDisplayHillshade(void* link, uint32_t show) {
  Call& call = Begin(121, {uintptr_t(link), show});
  return Finish(call, 1);
}

}  // extern "C"

#if !defined(_WIN32)
// The platform layer finds operation n under "QxOrdinal<n>" and the version record under
// its own name.
#define SX_ORDINAL(n, function) \
  extern "C" SX_EXPORT decltype(function) QxOrdinal##n __attribute__((alias(#function)));
// An alias refers to its target by symbol name and needs the definition in the same translation
// unit, which is why the operations have C linkage and this list stands after them.
SX_ORDINAL(102, SxIsFormat)
SX_ORDINAL(103, SxOpenState)
SX_ORDINAL(104, SxStartDraw)
SX_ORDINAL(105, SxGetLine)
SX_ORDINAL(106, SxEndDraw)
SX_ORDINAL(107, SxCloseState)
SX_ORDINAL(108, SxGetLastError)
#if !defined(SX_WITHOUT_OPERATION_120)
SX_ORDINAL(120, SxSetInflections)
#endif
SX_ORDINAL(121, SxDisplayHillshade)

extern "C" SX_EXPORT const platform::VersionInfo QxVersionInfo = {
    platform::kVersionSignature, (uint32_t(SX_PRODUCT_MAJOR) << 16) | uint32_t(SX_PRODUCT_MINOR), 0,
    (uint32_t(SX_FILE_MAJOR) << 16) | uint32_t(SX_FILE_MINOR), 0};
#endif
