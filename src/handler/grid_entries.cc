// The grid handler entry points: opening, querying, colouring and closing a grid for the
// host. Each call reaches the open grid through the companion's state in the host's record:
// companionState -> link -> grid.
#include <cstring>

#include "handler/companion.h"
#include "handler/entry_points.h"
#include "platform/platform.h"
#include "qorlex3.h"
#include "sxAPI/ExGrx.h"

using handler::Companion;
using handler::HostGridRecord;
using handler::HostInflectionSet;

namespace {

// The longest path the record's 260-byte path field holds with its terminating zero.
constexpr size_t kMaxRecordPath = sizeof(HostGridRecord::path) - 1;
// The grid's coordinate-system buffer; its text is at most 255 characters.
constexpr size_t kCoordSysBuffer = 256;

// What one GH_Open has built so far, so that a failure at any step, or an exception passing
// through, takes back exactly that.
struct OpenAttempt {
  HostGridRecord* record;
  const char* path;
  uint32_t openArg;
  OpenGrid* grid;
  bool companionOpened;
  char* coordSysCopy;
  double* zRangeBlock;
};

void CleanUpFailedOpen(OpenAttempt& a) {
  if (a.companionOpened) {
    a.companionOpened = false;
    Companion().closeState(a.record->companionState);
  }
  if (a.grid != nullptr) {
    OpenGrid* grid = a.grid;
    a.grid = nullptr;
    GrxCloseGrid(grid, 0);
  }
  platform::FreeMemory(a.coordSysCopy);
  platform::FreeMemory(a.zRangeBlock);
  a.coordSysCopy = nullptr;
  a.zRangeBlock = nullptr;
  a.record->coordSys = nullptr;
  a.record->zRange = nullptr;
}

// Hands the grid's colour table to the host record, entry i of the grid to entry i of the
// record (value widened, colour as blue, green, red bytes).
void CopyColorTable(const ContinuousInfo& info, HostInflectionSet& set) {
  set.count = static_cast<int16_t>(info.inflectionCount);
  for (int i = info.inflectionCount - 1; i >= 0; --i) {
    const ColorInflection& from = info.inflections[i];
    set.values[i] = static_cast<double>(from.value);
    set.colors[i][0] = from.blue;
    set.colors[i][1] = from.green;
    set.colors[i][2] = from.red;
  }
}

// The steps of GH_Open in order; false at the first that fails.
bool RunOpenSteps(OpenAttempt& a) {
  HostGridRecord* record = a.record;

  a.grid = GrxOpenGrid(a.path);
  if (a.grid == nullptr) return false;
  OpenGrid* grid = a.grid;

  GridDescription description;
  if (!GrxGetGridInfo(grid, &description)) return false;
  if ((description.kind & 3) != GRX_KIND_CONTINUOUS) return false;

  if (Companion().openState(record->companionState, a.path, a.openArg) == 0) return false;
  a.companionOpened = true;

  record->companionState->link->grid = grid;

  // Opened by path as the host's design has it, and only if it is still the file the open
  // validated: the handler reads through this handle from now on.
  uint32_t status = 0;
  platform::Handle file =
      grx::OpenValidatedFile(grid, platform::kShareRead | platform::kShareWrite, &status);
  if (!platform::IsOpen(file)) {
    if (status == GRX_ERR_FILE_CHANGED) grx::StoreStatusValue(grx::FramedValue(status));
    return false;
  }
  grid->file = file;  // the grid owns it from now on

  // A longer path does not fit the record; cutting it would name another file.
  size_t pathLength = std::strlen(a.path);
  if (pathLength > kMaxRecordPath) return false;
  std::memcpy(record->path, a.path, pathLength + 1);

  record->xMin = grid->xMin;
  record->xMax = grid->xMax;
  record->yMin = grid->yMin;
  record->yMax = grid->yMax;
  record->rows = grid->rows;
  record->columns = grid->columns;

  size_t coordSysLength = strnlen(grid->coordSys, kCoordSysBuffer);
  a.coordSysCopy = static_cast<char*>(platform::AllocZeroed(coordSysLength + 1));
  if (a.coordSysCopy == nullptr) return false;
  std::memcpy(a.coordSysCopy, grid->coordSys, coordSysLength);
  record->coordSys = a.coordSysCopy;

  record->nullColor[0] = handler::kDefaultNullRed;
  record->nullColor[1] = handler::kDefaultNullGreen;
  record->nullColor[2] = handler::kDefaultNullBlue;

  record->gridType = GRX_KIND_CONTINUOUS;
  ContinuousInfo* info = grid->continuous;
  // Without a colour table the host gets the default ramp; when that fails, an empty table.
  if (info->inflectionCount == 0) GrxBuildDefaultRamp(grid, file);
  CopyColorTable(*info, record->colorTable);

  a.zRangeBlock = static_cast<double*>(platform::AllocZeroed(2 * sizeof(double)));
  if (a.zRangeBlock == nullptr) return false;
  double zRange[2] = {info->zMin, info->zMax};
  std::memcpy(a.zRangeBlock, zRange, sizeof zRange);
  record->zRange = a.zRangeBlock;
  return true;
}

}  // namespace

extern "C" {

int32_t QX_ENTRY GH_Open(HostGridRecord* record, const char* path, uint32_t openArg) {
  OpenAttempt attempt = {record, path, openArg, nullptr, false, nullptr, nullptr};
  bool opened = false;
  uint32_t code = 0;
  // The guard handles nothing: an exception goes on to the host, after the clean-up.
  platform::Guarded([&] { opened = RunOpenSteps(attempt); },
                    [](uint32_t) { return platform::FilterResult::kContinueSearch; },
                    [&] { CleanUpFailedOpen(attempt); }, &code);
  if (!opened) {
    // The host reads the failing step's last-error value (the grid store's status when the
    // open or the description failed); the clean-up, which closes the grid and the
    // companion's state, must not replace it.
    uint32_t failure = platform::GetLastError();
    CleanUpFailedOpen(attempt);
    platform::SetLastError(failure);
    return 0;
  }
  return 1;
}

int32_t QX_ENTRY GH_Close(HostGridRecord* record) {
  handler::CompanionGridState* state = record->companionState;
  if (state->link != nullptr) GrxCloseGrid(state->link->grid, 1);
  Companion().closeState(state);
  platform::FreeMemory(record->coordSys);
  platform::FreeMemory(record->zRange);
  record->coordSys = nullptr;
  record->zRange = nullptr;
  return 1;
}

int32_t QX_ENTRY GH_SetInflections(HostGridRecord* record, const HostInflectionSet* set) {
  auto setInflections = reinterpret_cast<handler::CompanionSetInflections>(
      platform::ProcByOrdinal(handler::CompanionModule(), handler::kCompanionSetInflections));
  // A companion without the operation cannot take a colour table.
  if (setInflections == nullptr) return 0;

  int16_t count = set->count;
  ColorInflection* records = nullptr;
  if (count > 0) {
    records = static_cast<ColorInflection*>(
        platform::AllocZeroed(static_cast<size_t>(count) * sizeof(ColorInflection)));
    if (records == nullptr) return 0;
    // Entry i of the host's set: value at 8 + 8i, colour bytes at 2048 + 4i. The host's set
    // may hold more entries than the record embeds, so address them by offset.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(set);
    for (int i = 0; i < count; ++i) {
      double value;
      std::memcpy(&value, bytes + offsetof(HostInflectionSet, values) + 8 * size_t(i), 8);
      const uint8_t* colour = bytes + offsetof(HostInflectionSet, colors) + 4 * size_t(i);
      records[i].value = static_cast<float>(value);
      records[i].red = colour[2];
      records[i].green = colour[1];
      records[i].blue = colour[0];
    }
  }
  int32_t result = setInflections(record->companionState->link, count, records);
  platform::FreeMemory(records);
  return result;
}

int32_t QX_ENTRY GH_GetContinuousCellValue(HostGridRecord* record, uint32_t column, uint32_t row,
                                           double* value, uint8_t* nullFlag) {
  int32_t result = 0;
  uint32_t code = 0;
  // Every exception, in the handler or in the cell reader, ends the query with 0.
  bool completed = platform::Guarded(
      [&] {
        OpenGrid* grid = record->companionState->link->grid;
        float cell = 0;
        if (!GrxReadCells(grid, &cell, static_cast<uint16_t>(row), static_cast<uint16_t>(column), 1,
                          1, 1)) {
          result = 0;
          return;
        }
        *value = static_cast<double>(cell);
        // Not greater than the limit: the null marker, any lower value and not-a-number.
        *nullFlag = (cell > GRX_NULL_LIMIT) ? 0 : 1;
        result = 1;
      },
      [](uint32_t) { return platform::FilterResult::kHandle; }, [] {}, &code);
  return completed ? result : 0;
}

int32_t QX_ENTRY GH_SetNullColor(HostGridRecord* record, uint32_t colour) {
  record->companionState->link->nullColor = colour;
  return 1;
}

int32_t QX_ENTRY GH_SetNullTransparent(HostArg) { return 1; }
int32_t QX_ENTRY GH_StartRead(HostArg) { return 1; }
int32_t QX_ENTRY GH_EndRead(HostArg) { return 1; }

int32_t QX_ENTRY GH_GetDefaultFileExtension(uint32_t kind, char* text) {
  std::memcpy(text, (kind & 0xFFFFu) == GRX_KIND_CONTINUOUS ? "GRD" : "GRC", 4);
  return 1;
}

// Hillshading is not offered: these exist so that the host finds every name.
int32_t QX_ENTRY GH_CloseForHillshade(HostArg) { return 0; }
int32_t QX_ENTRY GH_ContainHillshade(HostArg, uint32_t* answer) {
  *answer = 0;
  return 1;
}
int32_t QX_ENTRY GH_OpenToAddHillshade(HostArg, HostArg, HostArg) { return 0; }
int32_t QX_ENTRY GH_SetHillshade(HostArg, HostArg, HostArg, HostArg) { return 0; }

int32_t QX_ENTRY GH_DisplayHillshade(HostGridRecord* record, uint32_t show) {
  return Companion().displayHillshade(record->companionState->link, show != 0 ? 2 : 0);
}

}  // extern "C"

QX_GRID_ENTRY_POINTS(QX_ORDINAL_ALIAS)
