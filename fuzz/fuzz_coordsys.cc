// Feeds the input, as a zero-terminated text in a block of exactly its size, to the
// coordinate-system parser in every combination of its options, to the unit-name lookups,
// to the EPSG look-up, and to each scanner at every offset of the text.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "qorlex3.h"

namespace {

int gMessages = 0;
int CountMessage(platform::Window, const char*, const char*, uint32_t) {
  ++gMessages;
  return platform::kIdOk;
}

// Runs the parser once; the message about an unhandled projection type appears at most once
// and only on a text that is then accepted.
int32_t Parse(const char* text, CoordSysRecord* record, uint32_t flags, CoordSysReport* report) {
  const int before = gMessages;
  const int32_t result = CoordString2CoordStruct(text, record, flags, report);
  QX_FUZZ_CHECK(result == 0 || result == 1);
  QX_FUZZ_CHECK(gMessages - before <= 1);
  QX_FUZZ_CHECK(gMessages == before || result == 1);
  return result;
}

void CheckParser(const char* text) {
  // Exactly sized records, so a write beyond either is caught.
  auto record = std::make_unique<CoordSysRecord>();
  auto report = std::make_unique<CoordSysReport>();
  // A report too small for its flags word: the parser may read the size and nothing more.
  std::unique_ptr<uint32_t> sizeOnly(new uint32_t(sizeof(uint32_t)));

  for (uint32_t flags : {0u, QX_COORDSYS_REQUIRE_BOUNDS}) {
    const int32_t withRecord = Parse(text, record.get(), flags, nullptr);
    QX_FUZZ_CHECK(Parse(text, nullptr, flags, nullptr) == withRecord);

    *report = CoordSysReport{sizeof(CoordSysReport), 0};
    QX_FUZZ_CHECK(Parse(text, record.get(), flags, report.get()) == withRecord);
    QX_FUZZ_CHECK((report->flags & ~1u) == 0);
    QX_FUZZ_CHECK(report->size == sizeof(CoordSysReport));

    *report = CoordSysReport{sizeof(CoordSysReport), 0};
    QX_FUZZ_CHECK(Parse(text, nullptr, flags, report.get()) == withRecord);

    QX_FUZZ_CHECK(Parse(text, record.get(), flags,
                        reinterpret_cast<CoordSysReport*>(sizeOnly.get())) == withRecord);
    QX_FUZZ_CHECK(*sizeOnly == sizeof(uint32_t));
  }
  // Demanding a bounds clause only ever rejects more texts.
  if (Parse(text, record.get(), QX_COORDSYS_REQUIRE_BOUNDS, nullptr) == 1) {
    QX_FUZZ_CHECK(Parse(text, record.get(), 0, nullptr) == 1);
  }
}

// The EPSG look-up reads any text without the parser asking the user anything, and a code
// it finds gives back a text that finds the same code.
void CheckEpsg(const char* text) {
  const int before = gMessages;
  const int32_t code = QxEpsgOfCoordSys(text);
  const int32_t type = QxCoordSysProjection(text);
  QX_FUZZ_CHECK(gMessages == before);
  QX_FUZZ_CHECK(type >= INT16_MIN && type <= INT16_MAX);
  if (code == 0) return;
  QX_FUZZ_CHECK(type == 1 || type == 8);
  char back[128];
  const uint32_t size = QxCoordSysOfEpsg(code, back, sizeof back);
  QX_FUZZ_CHECK(size != 0 && size <= sizeof back);
  QX_FUZZ_CHECK(QxEpsgOfCoordSys(back) == code);
}

bool IsUnitCode(int32_t code) {
  return (code >= 0 && code <= 9) || (code >= 30 && code <= 32) || code == 64 ||
         code == QX_UNIT_UNKNOWN;
}

void CheckUnits(const char* text) {
  constexpr size_t kNameBuffer = 20;  // the least the lookup is promised
  std::unique_ptr<char[]> name(new char[kNameBuffer]);
  UnitNameFromCoordSys(text, name.get());
  QX_FUZZ_CHECK(std::memchr(name.get(), 0, kNameBuffer) != nullptr);
  if (std::strchr(text, '"') == nullptr) QX_FUZZ_CHECK(std::strcmp(name.get(), "degree") == 0);
  QX_FUZZ_CHECK(IsUnitCode(UnitCodeFromName(name.get())));
  QX_FUZZ_CHECK(IsUnitCode(UnitCodeFromName(text)));
  QX_FUZZ_CHECK(IsUnitCode(UnitCodeFromQuotedName(text)));
}

// What each scanner must do, written out here from the text rules: blanks are 9 to 13 and
// 32, letters fold only within A-Z, numbers are converted by the C library.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}
const char* SkipDigits(const char* p) {
  while (IsDigit(*p)) ++p;
  return p;
}

bool KeywordAt(const char* cursor, const char* keyword, const char** behind) {
  const char* p = SkipBlanks(cursor);
  const char* k = SkipBlanks(keyword);
  for (; *k != 0; ++p, ++k)
    if (*p == 0 || Fold(*p) != Fold(*k)) return false;
  *behind = p;
  return *p == 0 || IsBlank(*p);
}

// A real: sign, digits, point and digits, an exponent marker (e, E, d, D) with its sign and
// digits. Returns false when the value is outside what the C library converts exactly
// (out of range), which the scanner may answer as it likes.
bool RealAt(const char* cursor, const char** end, double* value) {
  const char* p = SkipBlanks(cursor);
  std::string text;
  if (*p == '+' || *p == '-') text.push_back(*p++);
  const char* mantissa = p;
  p = SkipDigits(p);
  if (*p == '.') p = SkipDigits(p + 1);
  bool digit = false;
  for (const char* q = mantissa; q != p; ++q) digit = digit || IsDigit(*q);
  text.append(mantissa, p);
  if (*p == 'e' || *p == 'E' || *p == 'd' || *p == 'D') {
    ++p;
    std::string exponent = "e";
    if (*p == '+' || *p == '-') exponent.push_back(*p++);
    const char* digits = p;
    p = SkipDigits(p);
    if (p != digits) text += exponent + std::string(digits, p);  // a bare marker adds nothing
  }
  *end = p;
  if (!digit) {
    *value = 0;
    return true;
  }
  errno = 0;
  *value = std::strtod(text.c_str(), nullptr);
  return errno != ERANGE;
}

// An integer: sign and digits; false when it lies outside the signed 32-bit range.
bool IntegerAt(const char* cursor, const char** end, int32_t* value) {
  const char* p = SkipBlanks(cursor);
  const char* first = p;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  p = SkipDigits(p);
  *end = p;
  int64_t magnitude = 0;
  for (const char* q = digits; q != p; ++q) {
    magnitude = magnitude * 10 + (*q - '0');
    if (magnitude > (int64_t{1} << 31)) return false;
  }
  const int64_t v = *first == '-' ? -magnitude : magnitude;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// A quoted token: the quotes around the inner text without the blanks at either end.
bool QuotedAt(const char* cursor, const char** end, std::string* token) {
  const char* p = SkipBlanks(cursor);
  token->clear();
  *end = p;
  if (*p != '"') return false;
  p = SkipBlanks(p + 1);
  const char* inner = p;
  while (*p != '"' && *p != 0) ++p;
  if (*p == 0) {
    *end = p;
    return false;
  }
  const char* innerEnd = p;
  while (innerEnd > inner && IsBlank(innerEnd[-1])) --innerEnd;
  *token = "\"" + std::string(inner, innerEnd) + "\"";
  *end = p + 1;
  return true;
}

// Every scanner at every offset of the text does what the rules above say.
void CheckScanners(const char* text, size_t length) {
  static const char* const kKeywords[] = {"coordsys", "nonearth", "earth", "projection",
                                          "units",    "bounds",   "(",     ")"};
  const char* const end = text + length;
  // The parser's token buffer, and the smallest a caller may pass.
  std::unique_ptr<char[]> token16(new char[16]);
  std::unique_ptr<char[]> token3(new char[3]);

  for (const char* cursor = text; cursor <= end; ++cursor) {
    const char* out = nullptr;
    ScanBlanks(cursor, &out);
    QX_FUZZ_CHECK(out == SkipBlanks(cursor));

    const char* atComma = SkipBlanks(cursor);
    const int32_t comma = ScanComma(cursor, &out);
    QX_FUZZ_CHECK(comma == (*atComma == ',' ? 1 : 0));
    QX_FUZZ_CHECK(out == atComma + comma);

    for (const char* keyword : kKeywords) {
      const char* behind = nullptr;
      const bool expected = KeywordAt(cursor, keyword, &behind);
      out = nullptr;
      QX_FUZZ_CHECK(ScanKeyword(cursor, keyword, &out) == (expected ? 1 : 0));
      if (expected) QX_FUZZ_CHECK(out == behind);
    }

    const char* realEnd = nullptr;
    double expectedReal = 0;
    const bool realExact = RealAt(cursor, &realEnd, &expectedReal);
    double real = 0;
    QX_FUZZ_CHECK(ScanReal(cursor, &real) == realEnd);
    if (realExact) QX_FUZZ_CHECK(real == expectedReal);

    const char* integerEnd = nullptr;
    int32_t expectedInteger = 0;
    const bool integerInRange = IntegerAt(cursor, &integerEnd, &expectedInteger);
    int32_t integer = 0;
    QX_FUZZ_CHECK(ScanInteger(cursor, &integer) == integerEnd);
    if (integerInRange) QX_FUZZ_CHECK(integer == expectedInteger);

    std::string expectedToken;
    const char* quotedEnd = nullptr;
    const bool quotedExpected = QuotedAt(cursor, &quotedEnd, &expectedToken);
    for (auto* token : {&token16, &token3}) {
      const uint32_t size = token == &token16 ? 16 : 3;
      out = nullptr;
      const int32_t quoted = ScanQuoted(cursor, token->get(), size, &out);
      QX_FUZZ_CHECK(quoted == (quotedExpected ? 1 : 0));
      QX_FUZZ_CHECK(out == quotedEnd);
      // A token too long for the buffer keeps its first size - 1 characters.
      QX_FUZZ_CHECK(expectedToken.compare(0, size - 1, token->get()) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool hooked = (platform::SetMessageBoxHook(CountMessage), true);
  (void)hooked;

  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = 0;
  const size_t length = std::strlen(text.get());

  CheckParser(text.get());
  CheckUnits(text.get());
  CheckEpsg(text.get());
  // Every offset costs a pass over the rest of the text for the quoted-token scanner; texts
  // in grid files hold at most 255 characters.
  if (length <= 4096) CheckScanners(text.get(), length);
  return 0;
}
