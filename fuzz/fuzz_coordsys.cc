// Feeds the input, as a zero-terminated text in a block of exactly its size, to the
// coordinate-system parser in every combination of its options, to the unit-name lookups,
// and to each scanner at every offset of the text.
#include <cstdint>
#include <cstring>
#include <memory>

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

// Every scanner leaves its cursor inside [cursor, end of text].
void CheckScanners(const char* text, size_t length) {
  static const char* const kKeywords[] = {"coordsys", "nonearth", "earth", "projection",
                                          "units",    "bounds",   "(",     ")"};
  const char* const end = text + length;
  auto inside = [end](const char* from, const char* out) { return out >= from && out <= end; };
  // The parser's token buffer, and the smallest a caller may pass.
  std::unique_ptr<char[]> token16(new char[16]);
  std::unique_ptr<char[]> token3(new char[3]);

  for (const char* cursor = text; cursor <= end; ++cursor) {
    const char* out = nullptr;
    ScanBlanks(cursor, &out);
    QX_FUZZ_CHECK(inside(cursor, out));

    out = nullptr;
    const int32_t comma = ScanComma(cursor, &out);
    QX_FUZZ_CHECK(inside(cursor, out));
    QX_FUZZ_CHECK(comma == 0 || (comma == 1 && out[-1] == ','));

    for (const char* keyword : kKeywords) {
      out = cursor;
      if (ScanKeyword(cursor, keyword, &out) == 1) {
        QX_FUZZ_CHECK(inside(cursor, out));
        QX_FUZZ_CHECK(*out == 0 || *out == ' ' || (*out >= '\t' && *out <= '\r'));
      }
    }

    double real = 0;
    QX_FUZZ_CHECK(inside(cursor, ScanReal(cursor, &real)));
    int32_t integer = 0;
    QX_FUZZ_CHECK(inside(cursor, ScanInteger(cursor, &integer)));

    for (auto* token : {&token16, &token3}) {
      const uint32_t size = token == &token16 ? 16 : 3;
      out = nullptr;
      const int32_t quoted = ScanQuoted(cursor, token->get(), size, &out);
      QX_FUZZ_CHECK(inside(cursor, out));
      QX_FUZZ_CHECK(std::memchr(token->get(), 0, size) != nullptr);
      if (quoted == 1) {
        QX_FUZZ_CHECK(out[-1] == '"');
      } else {
        QX_FUZZ_CHECK(quoted == 0 && token->get()[0] == 0);
      }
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
  // Every offset costs a pass over the rest of the text for the quoted-token scanner; texts
  // in grid files hold at most 255 characters.
  if (length <= 4096) CheckScanners(text.get(), length);
  return 0;
}
