// Unit names and codes: the table itself, the case and blank rules of the lookups, and the
// extraction of a unit name from a coordinate-system text.
#include "qorlex3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct Unit {
  const char* name;
  int32_t code;
};

constexpr Unit kTable[] = {
    {"mi", 0}, {"km", 1},        {"in", 2},  {"ft", 3},  {"yd", 4},  {"mm", 5},  {"cm", 6},
    {"m", 7},  {"survey ft", 8}, {"nmi", 9}, {"li", 30}, {"ch", 31}, {"rd", 32}, {"degree", 64},
};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(Units, EveryTableNameInBothFormsAndAnyCase) {
  for (const Unit& unit : kTable) {
    SCOPED_TRACE(unit.name);
    const int32_t quotedCode = unit.code == 64 ? QX_UNIT_UNKNOWN : unit.code;
    EXPECT_EQ(UnitCodeFromName(unit.name), unit.code);
    EXPECT_EQ(UnitCodeFromName(Upper(unit.name).c_str()), unit.code);
    EXPECT_EQ(UnitCodeFromQuotedName(Quoted(unit.name).c_str()), quotedCode);
    EXPECT_EQ(UnitCodeFromQuotedName(Quoted(Upper(unit.name)).c_str()), quotedCode);
    // Each lookup refuses the other's form.
    EXPECT_EQ(UnitCodeFromName(Quoted(unit.name).c_str()), QX_UNIT_UNKNOWN);
    EXPECT_EQ(UnitCodeFromQuotedName(unit.name), QX_UNIT_UNKNOWN);
  }
}

TEST(Units, NamesOutsideTheTable) {
  struct Case {
    const char* bare;    // for UnitCodeFromName
    const char* quoted;  // for UnitCodeFromQuotedName
    int32_t code;
  };
  const Case cases[] = {
      {"sUrVeY Ft", "\"Survey fT\"", 8},      // mixed case still matches
      {"survey  ft", "\"survey  ft\"", 999},  // blanks are part of the name
      {" m", "\" m\"", 999},
      {"m ", "\"m \"", 999},
      {"m\t", "\"m\t\"", 999},
      {"", "\"\"", 999},
      {"metre", "\"metre\"", 999},
      {"mii", "\"mi\"x", 999},  // length must be equal; nothing behind the closing quote
      {"m\"", "\"m", 999},
      {"\xCD", "\"", 999},  // no folding above 127
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(UnitCodeFromName(c.bare), c.code);
    EXPECT_EQ(UnitCodeFromQuotedName(c.quoted), c.code);
  }
}

TEST(Units, NameFromCoordSysText) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"CoordSys Earth Projection 1, 104", "degree"},
      {"", "degree"},
      {"CoordSys Earth Projection 8, 104, \"m\", 0, 0, 0.9996, 500000, 0", "m"},
      {"coordsys nonearth units \"km\" bounds ( 0 , 0 ) ( 1 , 1 ) \"mi\"", "km"},
      {"\"\" \"m\"", ""},  // the first quoted token, even an empty one
      {"x \" Survey ft \"", " Survey ft "},
      {"x \"abcdefghijklmnopqrstuvwxyz\"", "abcdefghijklmnopqrs"},
      {"x \"unterminated", "unterminated"},
      {"x \"unterminated and longer than that", "unterminated and lo"},
      {"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly the 20 bytes the operation may use, so a write past them shows under ASan.
    auto buffer = std::make_unique<char[]>(20);
    std::memset(buffer.get(), 'X', 20);
    UnitNameFromCoordSys(c.text, buffer.get());
    EXPECT_STREQ(buffer.get(), c.name);
  }
}

TEST(Units, GridWithoutQuotedNameIsInDegrees) {
  char name[32];
  UnitNameFromCoordSys("CoordSys Earth Projection 1, 104", name);
  EXPECT_EQ(UnitCodeFromName(name), 64);
  UnitNameFromCoordSys("CoordSys NonEarth Units \"\" Bounds", name);
  EXPECT_EQ(UnitCodeFromName(name), QX_UNIT_UNKNOWN);
}

}  // namespace
