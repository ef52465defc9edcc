/*
 * Turns a status into the thread's last-error value, and a status or stored value back into text.
 * FailDirect composes, stores and returns the value in one step. Both text functions reduce their
 * argument to its status number before the search, so they take either form.
 */
#include "sxAPI/status.h"

#include "platform/platform.h"

namespace grx {

void StoreStatusValue(uint32_t value) { platform::SetLastError(value); }

uint32_t FailDirect(uint32_t status) {
  uint32_t value = DirectValue(status);
  StoreStatusValue(value);
  return value;
}

}  // namespace grx

namespace {

struct StatusText {
  uint32_t number;
  const char* name;
  const char* reason;
};

#define QX_STATUS_ROW(number, name, reason) {number, #name, reason},
// Rows come from the shared status list, so a status added there gets its texts here too.
constexpr StatusText kStatusTexts[] = {QX_GRX_STATUS_LIST(QX_STATUS_ROW)};
#undef QX_STATUS_ROW

const StatusText* FindStatus(uint32_t statusOrValue) {
  uint32_t number = GRX_STATUS_NUMBER(statusOrValue);
  for (const StatusText& row : kStatusTexts)
    if (row.number == number) return &row;
  return nullptr;
}

}  // namespace

extern "C" {

const char* GrxStatusName(uint32_t statusOrValue) {
  // Zero is answered before the search, so success needs no row.
  if ((GRX_STATUS_NUMBER(statusOrValue)) == 0) return "GRX_OK";
  const StatusText* row = FindStatus(statusOrValue);
  return row ? row->name : "unknown status";
}

const char* GrxStatusReason(uint32_t statusOrValue) {
  if ((GRX_STATUS_NUMBER(statusOrValue)) == 0) return "no error";
  const StatusText* row = FindStatus(statusOrValue);
  return row ? row->reason : "unknown status";
}

uint32_t QxGetLastError(void) { return platform::GetLastError(); }
void QxSetLastError(uint32_t value) { platform::SetLastError(value); }

}  // extern "C"
