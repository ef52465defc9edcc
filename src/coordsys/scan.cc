// Scanning of coordinate-system text: blanks, commas, keywords, numbers, quoted tokens.
//
// Every scanner takes a cursor into a zero-terminated text, consumes what it recognises and
// hands back the cursor behind it, never past the terminating zero. Character classes are
// fixed and ignore the process locale: blanks are 9 to 13 and 32, letters fold only within
// A-Z/a-z, and numbers are converted without the locale's decimal point.
#include "qorlex3.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsExponentMarker(char c) { return c == 'e' || c == 'E' || c == 'd' || c == 'D'; }
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

const char* SkipDigits(const char* p) {
  while (IsDigit(*p)) ++p;
  return p;
}

// Each number reader stages the characters it took in a scratch buffer on its stack (103
// characters and the terminating zero) before converting them, so readers on several threads
// never share one. A longer number is converted from a heap copy (reals) or straight from
// the text (integers) instead, so it is still consumed whole and read correctly.
constexpr std::size_t kScratchSize = 104;

// Integers outside the signed 32-bit range saturate to INT32_MIN or INT32_MAX.
int32_t ConvertInteger(const char* first, const char* last) {
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  if (first == last) return 0;  // no digits
  // Read wide and clamped to 2^31, so that INT32_MIN itself stays exact.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  if (std::from_chars(first, last, magnitude).ec != std::errc{} || magnitude > kLimit) {
    magnitude = kLimit;
  }
  const int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
  return static_cast<int32_t>(value);
}

// The extent of a real as the scanner takes it, split into its parts.
struct RealText {
  const char* sign = nullptr;      // "+" or "-", or null
  const char* mantissa = nullptr;  // digits and point
  const char* mantissaEnd = nullptr;
  const char* exponentSign = nullptr;    // "+" or "-" behind the marker, or null
  const char* exponentDigits = nullptr;  // digits behind the marker (may be empty)
  const char* end = nullptr;             // first character not taken
};

RealText TakeReal(const char* p) {
  RealText t;
  if (*p == '+' || *p == '-') t.sign = p++;
  t.mantissa = p;
  p = SkipDigits(p);
  if (*p == '.') p = SkipDigits(p + 1);
  t.mantissaEnd = p;
  if (IsExponentMarker(*p)) {
    ++p;
    if (*p == '+' || *p == '-') t.exponentSign = p++;
    t.exponentDigits = p;
    p = SkipDigits(p);
  } else {
    t.exponentDigits = p;
  }
  t.end = p;
  return t;
}

// The decimal order of magnitude of a nonzero mantissa times ten to its exponent, clamped
// far outside the double range: decides overflow from underflow when conversion fails.
int64_t DecimalOrder(const RealText& t) {
  constexpr int64_t kClamp = int64_t{1} << 40;
  int64_t exponent = 0;
  for (const char* p = t.exponentDigits; p != t.end; ++p) {
    if (exponent < kClamp) exponent = exponent * 10 + (*p - '0');
  }
  if (t.exponentSign != nullptr && *t.exponentSign == '-') exponent = -exponent;
  const char* point = t.mantissa;
  while (point != t.mantissaEnd && *point != '.') ++point;
  const char* digit = t.mantissa;  // the first nonzero digit (the caller saw one)
  while (digit != t.mantissaEnd && (*digit == '0' || *digit == '.')) ++digit;
  // "123.4" has order 2, "0.05" order -2.
  const int64_t order = digit < point ? (point - digit) - 1 : -(digit - point);
  return order + exponent;
}

// Reals whose magnitude overflows the double range read as +/-infinity (HUGE_VAL); those
// that round to zero read as a zero of their sign; subnormal results are kept as converted.
double ConvertReal(const RealText& t, char* scratch) {
  bool hasMantissaDigit = false;
  for (const char* p = t.mantissa; p != t.mantissaEnd; ++p) hasMantissaDigit |= IsDigit(*p);
  if (!hasMantissaDigit) return 0.0;
  const bool negative = t.sign != nullptr && *t.sign == '-';
  const bool hasExponent = t.exponentDigits != t.end;

  // The convertible form: optional '-', the mantissa, and "e[sign]digits" only when the
  // exponent has digits (a bare marker adds nothing; d and D mark the exponent like e).
  const std::size_t mantissaLength = static_cast<std::size_t>(t.mantissaEnd - t.mantissa);
  const std::size_t exponentLength = static_cast<std::size_t>(t.end - t.exponentDigits);
  const std::size_t length = (negative ? 1 : 0) + mantissaLength +
                             (hasExponent ? 1 + (t.exponentSign ? 1 : 0) + exponentLength : 0);
  std::string large;
  char* out = scratch;
  if (length >= kScratchSize) {
    large.resize(length);
    out = large.data();
  }
  char* w = out;
  if (negative) *w++ = '-';
  for (const char* p = t.mantissa; p != t.mantissaEnd; ++p) *w++ = *p;
  if (hasExponent) {
    *w++ = 'e';
    if (t.exponentSign != nullptr) *w++ = *t.exponentSign;
    for (const char* p = t.exponentDigits; p != t.end; ++p) *w++ = *p;
  }
  if (out == scratch) *w = '\0';

  double value = 0.0;
  const auto result = std::from_chars(out, w, value);
  if (result.ec == std::errc::result_out_of_range) {
    const double magnitude = DecimalOrder(t) > 0 ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
  }
  return value;
}

}  // namespace

// Misuse from outside: a null text is consumed by no scanner (the cursor comes back as it
// was given, the result is 0), and a null place for the cursor or the value is not written.
extern "C" {

void ScanBlanks(const char* cursor, const char** out) {
  if (out != nullptr) *out = cursor != nullptr ? SkipBlanks(cursor) : cursor;
}

int32_t ScanComma(const char* cursor, const char** out) {
  const char* unused;
  if (out == nullptr) out = &unused;
  if (cursor == nullptr) {
    *out = cursor;
    return 0;
  }
  const char* p = SkipBlanks(cursor);
  if (*p == ',') {
    *out = p + 1;
    return 1;
  }
  *out = p;
  return 0;
}

int32_t ScanKeyword(const char* cursor, const char* keyword, const char** out) {
  const char* unused;
  if (out == nullptr) out = &unused;
  if (cursor == nullptr || keyword == nullptr) {
    *out = cursor;
    return 0;
  }
  const char* p = SkipBlanks(cursor);
  const char* k = SkipBlanks(keyword);
  while (*k != '\0' && *p != '\0' && FoldAscii(*p) == FoldAscii(*k)) {
    ++p;
    ++k;
  }
  // The keyword must end here, and so must the word in the text.
  if (*k == '\0' && (*p == '\0' || IsBlank(*p))) {
    *out = p;
    return 1;
  }
  *out = cursor;
  return 0;
}

const char* ScanReal(const char* cursor, double* value) {
  if (cursor == nullptr) return cursor;
  const RealText taken = TakeReal(SkipBlanks(cursor));
  char scratch[kScratchSize];
  if (value != nullptr) *value = ConvertReal(taken, scratch);
  return taken.end;
}

const char* ScanInteger(const char* cursor, int32_t* value) {
  if (cursor == nullptr) return cursor;
  int32_t unused;
  if (value == nullptr) value = &unused;
  const char* first = SkipBlanks(cursor);
  const char* p = first;
  if (*p == '+' || *p == '-') ++p;
  p = SkipDigits(p);
  const std::size_t length = static_cast<std::size_t>(p - first);
  if (length < kScratchSize) {
    char scratch[kScratchSize];
    for (std::size_t i = 0; i < length; ++i) scratch[i] = first[i];
    scratch[length] = '\0';
    *value = ConvertInteger(scratch, scratch + length);
  } else {
    *value = ConvertInteger(first, p);
  }
  return p;
}

int32_t ScanQuoted(const char* cursor, char* token, uint32_t tokenSize, const char** out) {
  // The token stays empty and *out follows the cursor as it goes, so that a fault while the
  // text is read (an exception passing on to the caller) leaves both in a defined state.
  // Each store to *out precedes the next read of the text: a char read may alias it, so the
  // compiler keeps the order.
  const char* unused;
  if (out == nullptr) out = &unused;
  if (token == nullptr) tokenSize = 0;  // consumed, not kept
  if (tokenSize > 0) token[0] = '\0';
  const char* p = cursor;
  *out = p;
  if (p == nullptr) return 0;
  while (IsBlank(*p)) *out = ++p;
  if (*p != '"') return 0;
  *out = ++p;
  while (IsBlank(*p)) *out = ++p;
  const char* inner = p;
  const char* blankRun = nullptr;  // start of the blanks that end the inner text so far
  while (*p != '"') {
    if (*p == '\0') return 0;  // unterminated: *out is at the end of the text
    if (IsBlank(*p)) {
      if (blankRun == nullptr) blankRun = p;
    } else {
      blankRun = nullptr;
    }
    *out = ++p;
  }
  const char* innerEnd = blankRun != nullptr ? blankRun : p;
  *out = p + 1;

  // The token with its quotes; one too long for the buffer keeps its first tokenSize - 1
  // characters, which lack the closing quote and so never name a unit.
  if (tokenSize == 0) return 1;
  const std::size_t room = tokenSize - 1;
  std::size_t written = 0;
  auto put = [&](char c) {
    if (written < room) token[written++] = c;
  };
  put('"');
  for (const char* q = inner; q != innerEnd; ++q) put(*q);
  put('"');
  token[written] = '\0';
  return 1;
}

}  // extern "C"
