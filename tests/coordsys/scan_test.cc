// The six scanners: character classes, keyword delimiting, number syntax and conversion,
// quoted-token trimming, and where each leaves its cursor.
#include "platform/platform.h"
#include "qorlex3.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

enum class Scanner { kBlanks, kComma, kKeyword, kReal, kInteger, kQuoted };

struct ScanCase {
  Scanner scanner;
  const char* text;
  std::ptrdiff_t cursor;  // expected output cursor, as an offset into text
  double value;           // result (comma, keyword, quoted) or number read
  const char* extra;      // keyword to match, or the expected token
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

const ScanCase kScanCases[] = {
    // Blanks are 9 to 13 and 32 only.
    {Scanner::kBlanks, "", 0, 0, nullptr},
    {Scanner::kBlanks, " \t\n\v\f\rx", 6, 0, nullptr},
    {Scanner::kBlanks, "\xA0x", 0, 0, nullptr},
    {Scanner::kBlanks, "\x85", 0, 0, nullptr},
    {Scanner::kBlanks, "\x1F ", 0, 0, nullptr},

    {Scanner::kComma, "", 0, 0, nullptr},
    {Scanner::kComma, "  , x", 3, 1, nullptr},
    {Scanner::kComma, "\t,,", 2, 1, nullptr},
    {Scanner::kComma, "  x,", 2, 0, nullptr},

    {Scanner::kKeyword, "", 0, 0, "earth"},
    {Scanner::kKeyword, "earth", 5, 1, "earth"},
    {Scanner::kKeyword, "  Earth x", 7, 1, "earth"},
    {Scanner::kKeyword, "EARTH\t1", 5, 1, "earth"},
    {Scanner::kKeyword, "earth", 5, 1, "  EaRtH"},  // the keyword's own blanks are skipped
    {Scanner::kKeyword, " earthy", 0, 0, "earth"},
    {Scanner::kKeyword, "earth,", 0, 0, "earth"},
    {Scanner::kKeyword, "earth1", 0, 0, "earth"},
    {Scanner::kKeyword, "nonearth", 0, 0, "earth"},
    {Scanner::kKeyword, "eart", 0, 0, "earth"},
    {Scanner::kKeyword, "earth\xA0", 0, 0, "earth"},
    {Scanner::kKeyword, "( 1", 1, 1, "("},
    {Scanner::kKeyword, "(1", 0, 0, "("},
    {Scanner::kKeyword, " )", 2, 1, ")"},
    {Scanner::kKeyword, "\xC9X", 0, 0, "\xE9x"},  // no case folding above 127

    {Scanner::kReal, "", 0, 0, nullptr},
    {Scanner::kReal, "12,", 2, 12, nullptr},
    {Scanner::kReal, "-.5", 3, -0.5, nullptr},
    {Scanner::kReal, "+7", 2, 7, nullptr},
    {Scanner::kReal, " \t42.25 ", 7, 42.25, nullptr},
    {Scanner::kReal, "5.", 2, 5, nullptr},
    {Scanner::kReal, "3dx", 2, 3, nullptr},  // the marker is taken even without digits
    {Scanner::kReal, "3Dabc", 2, 3, nullptr},
    {Scanner::kReal, "1.5D2", 5, 150, nullptr},
    {Scanner::kReal, "1.5d-2", 6, 0.015, nullptr},
    {Scanner::kReal, "25E+1x", 5, 250, nullptr},
    {Scanner::kReal, "2e", 2, 2, nullptr},
    {Scanner::kReal, "2E+", 3, 2, nullptr},
    {Scanner::kReal, "2e-,", 3, 2, nullptr},
    {Scanner::kReal, "-", 1, 0, nullptr},
    {Scanner::kReal, ".", 1, 0, nullptr},
    {Scanner::kReal, "-.e5", 4, 0, nullptr},
    {Scanner::kReal, "e5", 2, 0, nullptr},
    {Scanner::kReal, "- 5", 1, 0, nullptr},
    {Scanner::kReal, "1.2.3", 3, 1.2, nullptr},
    {Scanner::kReal, "1,000", 1, 1, nullptr},
    {Scanner::kReal, "0x1p3", 1, 0, nullptr},
    {Scanner::kReal, "inf", 0, 0, nullptr},
    {Scanner::kReal, "0.1", 3, 0.1, nullptr},
    {Scanner::kReal, "1e400", 5, kInf, nullptr},
    {Scanner::kReal, "-1d400", 6, -kInf, nullptr},
    {Scanner::kReal, "0.00001e-305", 12, 1e-310, nullptr},  // subnormal, as converted
    {Scanner::kReal, "1e-400", 6, 0, nullptr},
    {Scanner::kReal, "1e99999999999999999999", 22, kInf, nullptr},
    {Scanner::kReal, "0e99999999999999999999", 22, 0, nullptr},

    {Scanner::kInteger, "", 0, 0, nullptr},
    {Scanner::kInteger, "42abc", 2, 42, nullptr},
    {Scanner::kInteger, "  -17,", 5, -17, nullptr},
    {Scanner::kInteger, "+", 1, 0, nullptr},
    {Scanner::kInteger, "-", 1, 0, nullptr},
    {Scanner::kInteger, "- 3", 1, 0, nullptr},
    {Scanner::kInteger, "1.5", 1, 1, nullptr},
    {Scanner::kInteger, "2147483647", 10, kMax32, nullptr},
    {Scanner::kInteger, "2147483648", 10, kMax32, nullptr},
    {Scanner::kInteger, "-2147483648", 11, kMin32, nullptr},
    {Scanner::kInteger, "-2147483649", 11, kMin32, nullptr},
    {Scanner::kInteger, "123456789012345678901234567890", 30, kMax32, nullptr},

    {Scanner::kQuoted, "", 0, 0, ""},
    {Scanner::kQuoted, "  \" m \" x", 7, 1, "\"m\""},
    {Scanner::kQuoted, "\"m\",", 3, 1, "\"m\""},
    {Scanner::kQuoted, "\" Survey  ft\t\"", 14, 1, "\"Survey  ft\""},
    {Scanner::kQuoted, "\"\"", 2, 1, "\"\""},
    {Scanner::kQuoted, "\" \t \"", 5, 1, "\"\""},
    {Scanner::kQuoted, "\"m", 2, 0, ""},
    {Scanner::kQuoted, " \" m  ", 6, 0, ""},
    {Scanner::kQuoted, "m\"", 0, 0, ""},
    {Scanner::kQuoted, "  m", 2, 0, ""},
    // Too long for the 16-byte buffer: consumed whole, held without its closing quote.
    {Scanner::kQuoted, "\"abcdefghijklmnopqrstuvwxyz\" ,", 28, 1, "\"abcdefghijklmn"},
    {Scanner::kQuoted, "\"abcdefghijklmn\"", 16, 1, "\"abcdefghijklmn"},
    {Scanner::kQuoted, "\"abcdefghijklm\"", 15, 1, "\"abcdefghijklm\""},
};

std::string Show(const char* text) {
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 32 && c < 127) {
      shown += *p;
    } else {
      shown += "\\x" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    }
  }
  return shown;
}

TEST(Scan, CasesAndCursors) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE("text [" + Show(c.text) + "]" + (c.extra ? " extra [" + Show(c.extra) + "]" : ""));
    // An exactly sized copy, so a read past the terminating zero shows under ASan.
    const std::size_t size = std::strlen(c.text) + 1;
    auto text = std::make_unique<char[]>(size);
    std::memcpy(text.get(), c.text, size);
    const char* start = text.get();
    const char* out = nullptr;
    switch (c.scanner) {
      case Scanner::kBlanks: ScanBlanks(start, &out); break;
      case Scanner::kComma: EXPECT_EQ(ScanComma(start, &out), c.value); break;
      case Scanner::kKeyword: EXPECT_EQ(ScanKeyword(start, c.extra, &out), c.value); break;
      case Scanner::kReal: {
        double value = -12345;
        out = ScanReal(start, &value);
        EXPECT_EQ(value, c.value);
        break;
      }
      case Scanner::kInteger: {
        int32_t value = -12345;
        out = ScanInteger(start, &value);
        EXPECT_EQ(value, c.value);
        break;
      }
      case Scanner::kQuoted: {
        char token[16];
        std::memset(token, '#', sizeof token);  // an emptied buffer must show
        EXPECT_EQ(ScanQuoted(start, token, sizeof token, &out), c.value);
        EXPECT_STREQ(token, c.extra);
        break;
      }
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out - start, c.cursor);
  }
}

// Numbers longer than the readers' 103-character scratch buffers are still consumed whole
// and converted from all their characters.
TEST(Scan, NumbersLongerThanTheScratchBuffer) {
  for (std::size_t zeros = 95; zeros <= 115; ++zeros) {
    SCOPED_TRACE(zeros);
    // 1 followed by `zeros` zeros, scaled back to 1 by the exponent: cutting the text
    // anywhere would lose the exponent or digits and change the value.
    const std::string real = "1" + std::string(zeros, '0') + "D-" + std::to_string(zeros);
    double value = 0;
    EXPECT_EQ(ScanReal(real.c_str(), &value), real.c_str() + real.size());
    EXPECT_EQ(value, 1.0);

    const std::string fraction =
        "-0." + std::string(zeros, '0') + "25e" + std::to_string(zeros + 1);
    EXPECT_EQ(ScanReal(fraction.c_str(), &value), fraction.c_str() + fraction.size());
    EXPECT_EQ(value, -2.5);

    const std::string integer = "-" + std::string(zeros, '0') + "7";
    int32_t number = 0;
    EXPECT_EQ(ScanInteger(integer.c_str(), &number), integer.c_str() + integer.size());
    EXPECT_EQ(number, -7);
  }
  const std::string huge = std::string(300, '9');
  int32_t number = 0;
  EXPECT_EQ(ScanInteger(huge.c_str(), &number), huge.c_str() + huge.size());
  EXPECT_EQ(number, kMax32);
  double value = 0;
  EXPECT_EQ(ScanReal(huge.c_str(), &value), huge.c_str() + huge.size());
  EXPECT_EQ(value, 1e300);
  const std::string overflowing = std::string(400, '9') + "e-50";
  EXPECT_EQ(ScanReal(overflowing.c_str(), &value), overflowing.c_str() + overflowing.size());
  EXPECT_EQ(value, kInf);
}

// A process whose numeric locale uses a decimal comma still reads 1.5 as 1.5.
TEST(Scan, NumbersIgnoreTheDecimalCommaLocale) {
  const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8",          "de_DE",
                                    "fr_FR.UTF-8", "German_Germany.1252", "de-DE"};
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  const char* chosen = nullptr;
  for (const char* name : candidates) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr &&
        std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    std::setlocale(LC_NUMERIC, previous.c_str());
    GTEST_SKIP() << "no decimal-comma locale is installed";
  }
  SCOPED_TRACE(chosen);
  double value = 0;
  const char* text = "1.5,2";
  EXPECT_EQ(ScanReal(text, &value), text + 3);
  EXPECT_EQ(value, 1.5);
  text = "1,5";
  EXPECT_EQ(ScanReal(text, &value), text + 1);
  EXPECT_EQ(value, 1.0);
  text = "-2.5D-1";
  EXPECT_EQ(ScanReal(text, &value), text + 7);
  EXPECT_EQ(value, -0.25);
  CoordSysRecord record;
  EXPECT_EQ(CoordString2CoordStruct("coordsys earth projection 2, 104, \"m\", 1.5, 2.25", &record,
                                    1, nullptr),
            1);
  EXPECT_EQ(record.projParams[0], 1.5);
  EXPECT_EQ(record.projParams[1], 2.25);
  std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(Scan, QuotedTokenFitsAnyBufferSize) {
  // Every buffer size from none to ample: the token is cut to size - 1 characters and the
  // scan still consumes the whole token.
  const char* text = "\" km \"!";
  for (uint32_t size = 0; size <= 6; ++size) {
    SCOPED_TRACE(size);
    auto token = std::make_unique<char[]>(size == 0 ? 1 : size);
    token[0] = '#';
    const char* out = nullptr;
    EXPECT_EQ(ScanQuoted(text, token.get(), size, &out), 1);
    EXPECT_EQ(out, text + 6);
    if (size > 0) {
      EXPECT_EQ(std::string(token.get()), std::string("\"km\"").substr(0, size - 1));
    } else {
      EXPECT_EQ(token[0], '#');
    }
  }
}

// A fault while the text is read passes on to the caller, and leaves the output cursor at
// the character being read and the token emptied. The text here lacks its terminating zero
// and ends where an inaccessible page begins.
TEST(Scan, QuotedTokenFaultLeavesCursorAndEmptyToken) {
  const char content[] = "  \" km";
  const std::size_t usable = sizeof content - 1;
  char* text = static_cast<char*>(platform::AllocFaultingBuffer(usable));
  ASSERT_NE(text, nullptr);
  std::memcpy(text, content, usable);
  char token[16];
  std::memset(token, '#', sizeof token);
  const char* out = nullptr;
  uint32_t code = 0;
  const bool completed = platform::Guarded([&] { ScanQuoted(text, token, sizeof token, &out); },
                                           [](uint32_t c) {
                                             return c == platform::kExceptionAccessViolation
                                                        ? platform::FilterResult::kHandle
                                                        : platform::FilterResult::kContinueSearch;
                                           },
                                           [] {}, &code);
  EXPECT_FALSE(completed);
  EXPECT_EQ(code, platform::kExceptionAccessViolation);
  EXPECT_EQ(out, text + usable);
  EXPECT_STREQ(token, "");
  platform::FreeFaultingBuffer(text, usable);
}

}  // namespace
