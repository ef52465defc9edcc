// The description of an open grid: a self-contained copy the caller may keep.
#include <cstring>

#include "grid_format/header.h"
#include "platform/platform.h"
#include "sxAPI/ExGrx.h"
#include "sxAPI/registry.h"

namespace {

constexpr size_t kMaxLabel = sizeof(GridDescription::valueLabel) - 1;

void CopyLabel(char (&to)[32], const char* from) {
  if (from == nullptr) return;  // the record is zero-filled: an empty label
  size_t length = strnlen(from, kMaxLabel);
  std::memcpy(to, from, length);
  to[length] = 0;
}

struct InfoFrame {
  OpenGrid* handle;
  GridDescription* description;
  uint32_t status;
  OpenGrid* held;  // held in the registry while set, so a close on another thread waits
};

void InfoBody(void* context) {
  InfoFrame& f = *static_cast<InfoFrame*>(context);
  f.status = GRX_ERR_BAD_HANDLE;
  grx::registry::Snapshot snapshot;
  const OpenGrid* grid = f.held = grx::registry::Hold(f.handle, &snapshot);
  if (grid == nullptr || f.description == nullptr) return;  // no record to fill: misuse

  GridDescription& d = *f.description;
  std::memset(&d, 0, sizeof d);
  d.kind = grid->kind;
  d.modified = grid->headerDirty != 0 ? 1 : 0;
  d.columns = grid->columns;
  d.rows = grid->rows;
  d.xMin = grid->xMin;
  d.yMin = grid->yMin;
  d.xMax = grid->xMax;
  d.yMax = grid->yMax;
  d.cellSize = (d.xMax - d.xMin) / (d.columns - 1);

  if (grid->kind == GRX_KIND_CLASSIFIED) {
    const ClassTable* table = grid->classes;
    CopyLabel(d.valueLabel, table->valueLabel);
    d.classCount = table->count;
    d.optionBits = grid->createOptions & grid_format::kOptionsDescribedForClasses;
  } else if (grid->kind == GRX_KIND_CONTINUOUS) {
    const ContinuousInfo* info = grid->continuous;
    // The colour table holds 64 points; a larger count can come only from foreign code.
    uint16_t points = info->inflectionCount <= 64 ? info->inflectionCount : 64;
    d.inflectionCount = points;
    for (uint16_t i = 0; i < points; ++i) {
      d.inflections[i].value = info->inflections[i].value;
      d.inflections[i].red = info->inflections[i].red;
      d.inflections[i].green = info->inflections[i].green;
      d.inflections[i].blue = info->inflections[i].blue;
    }
    if ((info->flags & GRX_INFO_FLAG_QUANTISED) != 0) {
      d.zMin = static_cast<float>(info->zMin);
      d.zMax = static_cast<float>(info->zMax);
    } else {
      d.zMin = GRX_NULL_VALUE;
      d.zMax = GRX_NULL_VALUE;
    }
    d.valueAttribute = info->valueAttribute;
    CopyLabel(d.valueLabel, info->valueLabel);
  }

  if (grid->coordSys != nullptr) std::memcpy(d.coordSys, grid->coordSys, sizeof d.coordSys);
  f.status = 0;
}

void CompleteInfo(void* context) {
  InfoFrame& f = *static_cast<InfoFrame*>(context);
  if (f.held != nullptr) grx::registry::Release(f.held);
  f.held = nullptr;
  if (f.status != 0) grx::StoreStatusValue(grx::FramedValue(f.status));
}

// The description handles no exception; one that passes through still finds the
// completion run.
platform::FilterResult PassEveryException(uint32_t, void*) {
  return platform::FilterResult::kContinueSearch;
}

}  // namespace

extern "C" int32_t GrxGetGridInfo(OpenGrid* handle, GridDescription* description) {
  InfoFrame frame{handle, description, 0, nullptr};
  uint32_t code = 0;
  platform::GuardedCall(InfoBody, PassEveryException, CompleteInfo, &frame, &code);
  CompleteInfo(&frame);
  return frame.status == 0 ? 1 : 0;
}
