/*
 * Loads a handler plug-in, calls its entry points by ordinal with pointer-wide integers, and keeps
 * one grid's bytes for those calls. A Handler holds the loaded module, and each typed call
 * resolves its ordinal afresh and throws when nothing is there. A GridSession borrows a Handler
 * and passes the address of its raw record to the grid calls; its getters then read the fields
 * back from that record by byte offset. Drawing goes by the address of the separate state buffer,
 * which the record also points to. The Handler object must outlive its sessions, though its module
 * may be unloaded before they end.
 */
#include "host.h"

#include <cstring>
#include <stdexcept>

#include "handler/export_table.h"

#if defined(_WIN32)
// With stdcall on 32-bit x86 the called function pops its own arguments, so the number of Args in
// a CallN type must equal what the entry point takes, or the stack pointer is off after the call.
#define QX_HOST_CALL __attribute__((stdcall))
#else
#define QX_HOST_CALL
#endif

namespace host {
namespace {

// The entry points as the host calls them: 32-bit arguments (pointer-wide on 64-bit Linux).
using Arg = uintptr_t;
using Call1 = int32_t(QX_HOST_CALL*)(Arg);
using Call2 = int32_t(QX_HOST_CALL*)(Arg, Arg);
using Call3 = int32_t(QX_HOST_CALL*)(Arg, Arg, Arg);
using Call4 = int32_t(QX_HOST_CALL*)(Arg, Arg, Arg, Arg);
using Call5 = int32_t(QX_HOST_CALL*)(Arg, Arg, Arg, Arg, Arg);
using Call6 = int32_t(QX_HOST_CALL*)(Arg, Arg, Arg, Arg, Arg, Arg);

namespace ordinal {
using handler::exports::OrdinalOf;
// Being constexpr, these are looked up while compiling, so a call at run time carries just the
// number.
constexpr uint16_t kIdentify = OrdinalOf("RH_Identify"), kIsFormat = OrdinalOf("RH_IsFormat"),
                   kCloseForHillshade = OrdinalOf("GH_CloseForHillshade"),
                   kStartDraw = OrdinalOf("RH_StartDraw"), kGetLine = OrdinalOf("RH_GetLine"),
                   kEndDraw = OrdinalOf("RH_EndDraw"),
                   kContainHillshade = OrdinalOf("GH_ContainHillshade"),
                   kGetLastError = OrdinalOf("RH_GetLastError"),
                   kDisplayHillshade = OrdinalOf("GH_DisplayHillshade"),
                   kOpenToAddHillshade = OrdinalOf("GH_OpenToAddHillshade"),
                   kSetHillshade = OrdinalOf("GH_SetHillshade"), kOpen = OrdinalOf("GH_Open"),
                   kClose = OrdinalOf("GH_Close"), kSetInflections = OrdinalOf("GH_SetInflections"),
                   kGetCellValue = OrdinalOf("GH_GetContinuousCellValue"),
                   kSetNullColor = OrdinalOf("GH_SetNullColor"),
                   kSetNullTransparent = OrdinalOf("GH_SetNullTransparent"),
                   kStartRead = OrdinalOf("GH_StartRead"), kEndRead = OrdinalOf("GH_EndRead"),
                   kDefaultExtension = OrdinalOf("GH_GetDefaultFileExtension");
}  // namespace ordinal

// The integer keeps neither type nor constness: a const method can pass record_.data() this way,
// and the compiler no longer checks what the entry point does with it. The pointed-to object has
// to live until the call returns.
template <class T>
Arg ToArg(T* pointer) {
  return reinterpret_cast<Arg>(pointer);
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::unique_ptr<Handler> Handler::Load(const std::string& path, uint32_t* error) {
  platform::Module module = platform::LoadLibrary(path.c_str());
  if (module == nullptr) {
    // Read at once, before another platform call can replace the last error.
    if (error != nullptr) *error = platform::GetLastError();
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  // The constructor is private, which rules out std::make_unique. From here the Handler owns the
  // module and frees it.
  return std::unique_ptr<Handler>(new Handler(module));
}

Handler::~Handler() { Unload(); }

// Clearing module_ makes a second call, such as the destructor's after an explicit Unload, do
// nothing. It also tells ~GridSession, through loaded(), to skip its Close.
void Handler::Unload() {
  if (module_ == nullptr) return;
  platform::FreeLibrary(module_);
  module_ = nullptr;
}

void* Handler::Entry(uint16_t ordinal) const {
  return module_ != nullptr ? platform::ProcByOrdinal(module_, ordinal) : nullptr;
}

// The cast to Function is unchecked: the caller has to pair each ordinal with the CallN type of
// the right argument count.
template <class Function>
Function Handler::At(uint16_t ordinal) const {
  void* entry = Entry(ordinal);
  // An unloaded plug-in ends up here too, since Entry returns null for it, so a late call throws
  // instead of jumping into freed code.
  if (entry == nullptr)
    throw std::runtime_error("the plug-in exports no entry point at ordinal " +
                             std::to_string(ordinal));
  return reinterpret_cast<Function>(entry);
}

std::vector<uint8_t> Handler::Identify(int32_t* result) const {
  std::vector<uint8_t> area(kIdentificationSize, kHostFill);
  int32_t r = At<Call1>(ordinal::kIdentify)(ToArg(area.data()));
  if (result != nullptr) *result = r;
  return area;
}

std::string Handler::DefaultExtension(uint32_t kind, int32_t* result) const {
  char text[8];
  std::memset(text, kHostFill, sizeof text);
  int32_t r = At<Call2>(ordinal::kDefaultExtension)(kind, ToArg(text));
  if (result != nullptr) *result = r;
  // The length is capped at the 8 bytes of the area. If the call writes "grd" and a null, the
  // result is "grd"; if it writes nothing, the result is eight 0xA5 bytes.
  return std::string(text, strnlen(text, sizeof text));
}

int32_t Handler::IsFormat(uintptr_t arg) const { return At<Call1>(ordinal::kIsFormat)(arg); }
int32_t Handler::StartDraw(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                           uintptr_t a6) const {
  return At<Call6>(ordinal::kStartDraw)(a1, a2, a3, a4, a5, a6);
}
int32_t Handler::GetLine(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) const {
  return At<Call4>(ordinal::kGetLine)(a1, a2, a3, a4);
}
int32_t Handler::EndDraw(uintptr_t arg) const { return At<Call1>(ordinal::kEndDraw)(arg); }
int32_t Handler::GetLastError(uintptr_t arg) const {
  return At<Call1>(ordinal::kGetLastError)(arg);
}

int32_t Handler::SetNullTransparent(uintptr_t arg) const {
  return At<Call1>(ordinal::kSetNullTransparent)(arg);
}
int32_t Handler::StartRead(uintptr_t arg) const { return At<Call1>(ordinal::kStartRead)(arg); }
int32_t Handler::EndRead(uintptr_t arg) const { return At<Call1>(ordinal::kEndRead)(arg); }
int32_t Handler::CloseForHillshade(uintptr_t arg) const {
  return At<Call1>(ordinal::kCloseForHillshade)(arg);
}
int32_t Handler::ContainHillshade(uintptr_t arg, uint32_t* answer) const {
  return At<Call2>(ordinal::kContainHillshade)(arg, ToArg(answer));
}
int32_t Handler::OpenToAddHillshade(uintptr_t a1, uintptr_t a2, uintptr_t a3) const {
  return At<Call3>(ordinal::kOpenToAddHillshade)(a1, a2, a3);
}
int32_t Handler::SetHillshade(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) const {
  return At<Call4>(ordinal::kSetHillshade)(a1, a2, a3, a4);
}

standin::Record* Handler::Companion() const {
  // Looks among the modules already loaded and loads none itself.
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  if (companion == nullptr) return nullptr;
  auto accessor =
      reinterpret_cast<standin::Accessor>(platform::ProcByName(companion, standin::kAccessorName));
  return accessor != nullptr ? accessor() : nullptr;
}

void Handler::ResetCompanion() const {
  platform::Module companion = platform::FindLoadedModule("sxgrid.rhl");
  if (companion == nullptr) return;
  auto reset =
      reinterpret_cast<standin::Reset>(platform::ProcByName(companion, standin::kResetName));
  if (reset != nullptr) reset();
}

// ---------------------------------------------------------------------------------------

GridSession::GridSession(const Handler& handler)
    : handler_(handler), record_(record_at::kSize, kHostFill), state_(standin::kStateSize, 0) {
  // The record keeps the raw address of state_'s bytes, so state_ must never be resized; deleting
  // the copy operations keeps two sessions from sharing one state.
  void* state = state_.data();
  std::memcpy(record_.data() + record_at::kCompanionState, &state, sizeof state);
}

GridSession::~GridSession() {
  if (open_ && handler_.loaded()) Close();
}

int32_t GridSession::Open(const std::string& path, uint32_t openArg) {
  int32_t result =
      handler_.At<Call3>(ordinal::kOpen)(ToArg(record_.data()), ToArg(path.c_str()), openArg);
  open_ = result == 1;
  return result;
}

int32_t GridSession::Close() {
  int32_t result = handler_.At<Call1>(ordinal::kClose)(ToArg(record_.data()));
  // Cleared whatever the result, so the destructor does not close the same grid again after a
  // failed close.
  open_ = false;
  return result;
}

// Copies the bytes because a field may be unaligned for its type: with 8-byte pointers kXMin is
// 276 + 8 = 284, not a multiple of 8. The offset is not checked against the record's size.
template <class T>
T GridSession::Read(size_t offset) const {
  T value;
  std::memcpy(&value, record_.data() + offset, sizeof value);
  return value;
}

uint16_t GridSession::gridType() const { return Read<uint16_t>(record_at::kGridType); }
uint32_t GridSession::columns() const { return Read<uint32_t>(record_at::kColumns); }
uint32_t GridSession::rows() const { return Read<uint32_t>(record_at::kRows); }
std::string GridSession::path() const {
  const char* text = reinterpret_cast<const char*>(record_.data() + record_at::kPath);
  // A path that fills all 260 bytes without a null is returned whole, without reading into the
  // next field.
  return std::string(text, strnlen(text, record_at::kPathSize));
}
// A record still holding its 0xA5 fill gives a non-null pointer here. This getter, coordSys and
// zRange therefore mean something only once the handler has written their fields.
bool GridSession::hasCoordSys() const { return Read<const char*>(record_at::kCoordSys) != nullptr; }
std::string GridSession::coordSys() const {
  const char* text = Read<const char*>(record_at::kCoordSys);
  return text != nullptr ? std::string(text) : std::string();
}
double GridSession::xMin() const { return Read<double>(record_at::kXMin); }
double GridSession::xMax() const { return Read<double>(record_at::kXMax); }
double GridSession::yMin() const { return Read<double>(record_at::kYMin); }
double GridSession::yMax() const { return Read<double>(record_at::kYMax); }
int16_t GridSession::colorCount() const {
  return Read<int16_t>(record_at::kColorTable + set_at::kCount);
}
Inflection GridSession::color(int i) const {
  // Entry 2 has its colour at 2048 + 8 = 2056 and its value at 8 + 16 = 24 from the table's start.
  // Colours are stored blue first, hence the reversed indices below. The caller keeps i within the
  // table.
  size_t colour = record_at::kColorTable + set_at::kColors + 4 * size_t(i);
  return {Read<double>(record_at::kColorTable + set_at::kValues + 8 * size_t(i)),
          {record_[colour + 2], record_[colour + 1], record_[colour]}};
}
std::optional<ZRange> GridSession::zRange() const {
  // The record holds only a pointer to the two doubles, minimum first; they are copied out, so the
  // result does not depend on that block afterwards.
  const double* block = Read<const double*>(record_at::kZRange);
  if (block == nullptr) return std::nullopt;
  ZRange range;
  std::memcpy(&range.zMin, block, 8);
  std::memcpy(&range.zMax, reinterpret_cast<const uint8_t*>(block) + 8, 8);
  return range;
}
Color GridSession::nullColor() const {
  // Stored red first, unlike the colour table's entries.
  return {record_[record_at::kNullColor], record_[record_at::kNullColor + 1],
          record_[record_at::kNullColor + 2]};
}

CellAnswer GridSession::Cell(uint32_t column, uint32_t row) const {
  CellAnswer answer = {0, kUntouchedValue, kUntouchedFlag};
  answer.result = handler_.At<Call5>(ordinal::kGetCellValue)(
      ToArg(record_.data()), column, row, ToArg(&answer.value), ToArg(&answer.nullFlag));
  return answer;
}

int32_t GridSession::SetNullColor(uint32_t colour) {
  return handler_.At<Call2>(ordinal::kSetNullColor)(ToArg(record_.data()), colour);
}

int32_t GridSession::SetInflections(const std::vector<Inflection>& entries) {
  // The value of entry 254 ends at 8 + 8 * 255 = 2048, just where the colours begin; one more
  // value would overlap the first colour. The cap also keeps the count within int16_t.
  if (entries.size() > size_t(set_at::kCapacity))
    throw std::invalid_argument("a host colour table holds at most 255 entries");
  std::vector<uint8_t> set(set_at::kSize, kHostFill);
  auto count = static_cast<int16_t>(entries.size());
  std::memcpy(set.data() + set_at::kCount, &count, sizeof count);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(set.data() + set_at::kValues + 8 * i, &entries[i].value, 8);
    // The fourth byte of each colour is left at the fill value.
    uint8_t* colour = set.data() + set_at::kColors + 4 * i;
    colour[0] = entries[i].color.blue;
    colour[1] = entries[i].color.green;
    colour[2] = entries[i].color.red;
  }
  return handler_.At<Call2>(ordinal::kSetInflections)(ToArg(record_.data()), ToArg(set.data()));
}

int32_t GridSession::DisplayHillshade(uint32_t show) {
  return handler_.At<Call2>(ordinal::kDisplayHillshade)(ToArg(record_.data()), show);
}

std::vector<uint32_t> GridSession::Render(uint32_t width, uint32_t height) {
  uintptr_t state = companionStateArg();
  // A refused start returns without EndDraw; only a started drawing is ended.
  if (handler_.StartDraw(state, width, height, 0, 0, 0) == 0) return {};
  // Widened before multiplying: 70000 x 70000 pixels would overflow 32 bits. A zero width or
  // height gives an empty result even when the drawing calls succeed.
  std::vector<uint32_t> pixels(size_t(width) * height);
  bool drawn = true;
  // Row r starts at pixel r * width, so with width 4 row 2 is written from pixel 8. The first
  // failed row stops the loop.
  for (uint32_t row = 0; row < height && drawn; ++row)
    drawn = handler_.GetLine(state, row, ToArg(pixels.data() + size_t(row) * width), 0) != 0;
  // Also reached after a failed row, so that the started drawing is ended before the partial
  // pixels are dropped.
  handler_.EndDraw(state);
  if (!drawn) pixels.clear();
  return pixels;
}

std::string ModulePath(platform::Module module) {
  char buffer[1024] = {};
  // A failed lookup gives an empty string.
  if (!platform::ModuleFileName(module, buffer, sizeof buffer)) return std::string();
  return buffer;
}

}  // namespace host
