// A stand-in for the host application: it loads the handler plug-in the way the host does
// (by file name, every entry point by its ordinal), owns the grid records and the
// companion's per-grid state, and drives open, query, colour, draw and close.
//
// It reads and writes the host's grid record at the host's own byte offsets (32-bit
// pointers in the 32-bit build; on 64-bit Linux the same fields in the same order with
// 8-byte pointers), never through the handler's headers.
//
//   auto handler = host::Handler::Load(".../qorlex3.ghl");
//   host::GridSession grid(*handler);
//   if (grid.Open("dem.grd") == 1) { grid.columns(); grid.Cell(3, 4); grid.Close(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sxgrid_standin.h"

namespace host {

// The host's grid record, as the host lays it out.
namespace record_at {
inline constexpr size_t kPointer = sizeof(void*);
inline constexpr size_t kGridType = 6;
inline constexpr size_t kColumns = 8;
inline constexpr size_t kRows = 12;
inline constexpr size_t kPath = 16;
inline constexpr size_t kPathSize = 260;
inline constexpr size_t kCoordSys = 276;
inline constexpr size_t kXMin = kCoordSys + kPointer;
inline constexpr size_t kXMax = kXMin + 8;
inline constexpr size_t kYMin = kXMin + 16;
inline constexpr size_t kYMax = kXMin + 24;
inline constexpr size_t kColorTable = kXMin + 32;
inline constexpr size_t kNullColor = kColorTable + 3073;  // red, green, blue
inline constexpr size_t kZRange = kColorTable + 3080;
inline constexpr size_t kCompanionState = kZRange + kPointer;
inline constexpr size_t kSize = kCompanionState + kPointer;
}  // namespace record_at

// The host's colour table form (offsets from its start).
namespace set_at {
inline constexpr size_t kCount = 0;
inline constexpr size_t kValues = 8;     // entry i at 8 + 8i, f64
inline constexpr size_t kColors = 2048;  // entry i at 2048 + 4i: blue, green, red, unused
inline constexpr size_t kSize = 3072;
inline constexpr int kCapacity = 255;  // entries whose value fits before the colours
}  // namespace set_at

inline constexpr size_t kIdentificationSize = 1068;

// The byte the host fills its records with before it hands them over, so that a test can
// see which bytes the handler wrote.
inline constexpr uint8_t kHostFill = 0xA5;

struct Color {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  bool operator==(const Color&) const = default;
};

struct Inflection {
  double value;
  Color color;
};

struct ZRange {
  double zMin;
  double zMax;
};

// A cell query's result and outputs. The outputs start as kUntouchedValue and
// kUntouchedFlag, so a failed query shows whether it wrote them.
struct CellAnswer {
  int32_t result;
  double value;
  uint8_t nullFlag;
};
inline constexpr double kUntouchedValue = 4242.25;
inline constexpr uint8_t kUntouchedFlag = 0x5A;

class Handler {
 public:
  // Loads the plug-in by path as the host does. Null on failure, with the platform's error
  // (126 not loadable, 1114 refused by its load entry) in *error when given.
  static std::unique_ptr<Handler> Load(const std::string& path, uint32_t* error = nullptr);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Unloads the plug-in now. Sessions still open are not closed first: that is left to the
  // plug-in's unload entry, as when the host quits.
  void Unload();
  bool loaded() const { return module_ != nullptr; }
  platform::Module module() const { return module_; }

  // The entry point exported at `ordinal`, or null.
  void* Entry(uint16_t ordinal) const;

  // RH_Identify into a 1068-byte area filled with kHostFill first; the area and the result.
  std::vector<uint8_t> Identify(int32_t* result = nullptr) const;
  // GH_GetDefaultFileExtension into an 8-byte area; the text.
  std::string DefaultExtension(uint32_t kind, int32_t* result = nullptr) const;

  // The forwarded raster-handler calls, arguments as the host passes them.
  int32_t IsFormat(uintptr_t arg) const;
  int32_t StartDraw(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                    uintptr_t a6) const;
  int32_t GetLine(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) const;
  int32_t EndDraw(uintptr_t arg) const;
  int32_t GetLastError(uintptr_t arg) const;

  // The entry points that take arguments they do not look at.
  int32_t SetNullTransparent(uintptr_t arg) const;
  int32_t StartRead(uintptr_t arg) const;
  int32_t EndRead(uintptr_t arg) const;
  int32_t CloseForHillshade(uintptr_t arg) const;
  int32_t ContainHillshade(uintptr_t arg, uint32_t* answer) const;
  int32_t OpenToAddHillshade(uintptr_t a1, uintptr_t a2, uintptr_t a3) const;
  int32_t SetHillshade(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) const;

  // The stand-in companion the plug-in loaded, or null when the loaded sxgrid.rhl is not
  // the stand-in. Reset clears its record of calls.
  standin::Record* Companion() const;
  void ResetCompanion() const;

 private:
  friend class GridSession;
  explicit Handler(platform::Module module) : module_(module) {}
  template <class Function>
  Function At(uint16_t ordinal) const;

  platform::Module module_;
};

// One grid as the host holds it: the host's record and the companion's state.
class GridSession {
 public:
  explicit GridSession(const Handler& handler);
  ~GridSession();  // closes the grid if it is still open and the plug-in still loaded
  GridSession(const GridSession&) = delete;
  GridSession& operator=(const GridSession&) = delete;

  // GH_Open; the session is open when it returns 1.
  int32_t Open(const std::string& path, uint32_t openArg = 0);
  // GH_Close of an open session.
  int32_t Close();
  bool isOpen() const { return open_; }

  // What the host's record holds.
  uint16_t gridType() const;
  uint32_t columns() const;
  uint32_t rows() const;
  std::string path() const;
  bool hasCoordSys() const;
  std::string coordSys() const;  // empty when the record holds none
  double xMin() const;
  double xMax() const;
  double yMin() const;
  double yMax() const;
  int16_t colorCount() const;
  Inflection color(int i) const;
  std::optional<ZRange> zRange() const;
  Color nullColor() const;

  // GH_GetContinuousCellValue.
  CellAnswer Cell(uint32_t column, uint32_t row) const;
  // GH_SetNullColor with 0x00RRGGBB.
  int32_t SetNullColor(uint32_t colour);
  // GH_SetInflections with a host colour table of these entries (at most 255).
  int32_t SetInflections(const std::vector<Inflection>& entries);
  // GH_DisplayHillshade.
  int32_t DisplayHillshade(uint32_t show);

  // Has the companion draw the grid into width x height pixels (0x00RRGGBB, row by row)
  // through the stand-in's drawing protocol; empty when a drawing call fails.
  std::vector<uint32_t> Render(uint32_t width, uint32_t height);

  // The raw bytes the host owns.
  uint8_t* record() { return record_.data(); }
  const uint8_t* record() const { return record_.data(); }
  size_t recordSize() const { return record_.size(); }
  uint8_t* companionState() { return state_.data(); }
  uintptr_t companionStateArg() const { return reinterpret_cast<uintptr_t>(state_.data()); }

 private:
  template <class T>
  T Read(size_t offset) const;

  const Handler& handler_;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> state_;
  bool open_ = false;
};

// The file name of a module (for messages).
std::string ModulePath(platform::Module module);

}  // namespace host
