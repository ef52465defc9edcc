// Distance unit names and their integer codes.
//
// A coordinate-system text names its unit as a short double-quoted name; a text without
// one is in degrees. The codes are stored in grid records and coordinate-system records
// and must keep exactly these values.
#include "qorlex3.h"

#include <cstddef>
#include <cstring>

namespace {

struct UnitEntry {
  const char* name;
  int32_t code;
  bool quotedAccepted;  // "degree" has no quoted form: a units clause never names it
};

constexpr UnitEntry kUnits[] = {
    {"mi", 0, true},  {"km", 1, true},  {"in", 2, true},  {"ft", 3, true},        {"yd", 4, true},
    {"mm", 5, true},  {"cm", 6, true},  {"m", 7, true},   {"survey ft", 8, true}, {"nmi", 9, true},
    {"li", 30, true}, {"ch", 31, true}, {"rd", 32, true}, {"degree", 64, false},
};

// Case folding within A-Z only, whatever the process locale says.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text[0, length)` equals `name` letter-case-insensitively, lengths equal.
bool SameName(const char* text, std::size_t length, const char* name) {
  if (std::strlen(name) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (FoldAscii(text[i]) != FoldAscii(name[i])) return false;
  }
  return true;
}

constexpr std::size_t kUnitNameLimit = 19;  // characters copied out of a text

}  // namespace

extern "C" {

// A null text holds no quote; a null buffer receives nothing.
void UnitNameFromCoordSys(const char* text, char* buffer) {
  if (buffer == nullptr) return;
  const char* quote = text != nullptr ? std::strchr(text, '"') : nullptr;
  if (quote == nullptr) {
    std::memcpy(buffer, "degree", sizeof "degree");
    return;
  }
  std::size_t copied = 0;
  for (const char* p = quote + 1; *p != '\0' && *p != '"' && copied < kUnitNameLimit; ++p) {
    buffer[copied++] = *p;
  }
  buffer[copied] = '\0';
}

int32_t UnitCodeFromName(const char* name) {
  if (name == nullptr) return QX_UNIT_UNKNOWN;
  const std::size_t length = std::strlen(name);
  for (const UnitEntry& unit : kUnits) {
    if (SameName(name, length, unit.name)) return unit.code;
  }
  return QX_UNIT_UNKNOWN;
}

int32_t UnitCodeFromQuotedName(const char* token) {
  if (token == nullptr) return QX_UNIT_UNKNOWN;
  const std::size_t length = std::strlen(token);
  if (length < 2 || token[0] != '"' || token[length - 1] != '"') return QX_UNIT_UNKNOWN;
  for (const UnitEntry& unit : kUnits) {
    if (unit.quotedAccepted && SameName(token + 1, length - 2, unit.name)) return unit.code;
  }
  return QX_UNIT_UNKNOWN;
}

}  // extern "C"
