// The coordinate-system parser: which texts are accepted, what the record holds after an
// acceptance, the message for an unhandled projection type, the report record, and a
// randomised run over broken texts in exactly sized buffers.
#include "platform/platform.h"
#include "qorlex3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The cases name only the fields that matter; GCC 12 warns about the omitted ones even
// though they have default member initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Message boxes the parser shows, captured by the hook.
struct Message {
  platform::Window owner;
  std::string text;
  std::string caption;
  uint32_t style;
};
// Filled by CaptureMessage while a test runs. It is a global because the hook is a plain function
// with no way to receive the test object.
std::vector<Message> gMessages;

// Copies the strings, so a test can read them after the parser has returned. A null text or
// caption is stored as empty, because a std::string must not be built from a null pointer. The OK
// answer lets the parser carry on without a box on the screen.
int CaptureMessage(platform::Window owner, const char* text, const char* caption, uint32_t style) {
  gMessages.push_back({owner, text ? text : "", caption ? caption : "", style});
  return platform::kIdOk;
}

// Tests that may make the parser show a message box use this fixture, so that each starts with an
// empty list and with CaptureMessage installed.
class Parser : public ::testing::Test {
 protected:
  void SetUp() override {
    gMessages.clear();
    // The hook is process-wide state, so the one it displaces is kept and TearDown puts it back
    // for whatever test runs next.
    previousHook_ = platform::SetMessageBoxHook(CaptureMessage);
  }
  void TearDown() override { platform::SetMessageBoxHook(previousHook_); }

 private:
  platform::MessageBoxHook previousHook_ = nullptr;
};

// The fields an accepted text gives; everything not named stays 0.
struct Expected {
  int16_t projection = 0;
  // Stays 0 in the rows with a custom datum (999 or 9999). Those are recognised by the ellipsoid
  // and the parameters instead.
  int32_t datumNumber = 0;
  uint8_t ellipsoid = 0;
  // May be shorter than the record's array: Build leaves the remaining slots 0, so a text that
  // breaks off after two parameters is described by {1, 2}.
  std::vector<double> datumParams;
  bool nonEarth = false;  // marks set and nonEarthUnitCode filled
  int16_t nonEarthUnitCode = 0;
  int16_t projUnitCode = 0;
  std::vector<double> projParams;
  // Either empty, which stands for four zeros, or exactly four values, since Build has four places
  // to put them.
  std::vector<double> bounds;  // x1, y1, x2, y2
};

const std::vector<double> kGlobe = {-360, -90, 360, 90};

// Turns the short description into the full record a parse should give. The record is zeroed
// first, so that a field the case does not name is expected to be 0 and is still compared.
CoordSysRecord Build(const Expected& e) {
  CoordSysRecord r;
  std::memset(&r, 0, sizeof r);
  r.projection = e.projection;
  // The datum and nonearth parts share storage, so only one of them may be filled. Writing both
  // would let the second overwrite the first. With nonEarth set, the datum fields of the case are
  // therefore ignored.
  if (e.nonEarth) {
    r.nonEarth.nonEarthMark1 = 1;
    r.nonEarth.nonEarthMark2 = 1;
    r.nonEarth.nonEarthMark3 = 1;
    r.nonEarth.nonEarthUnitCode = e.nonEarthUnitCode;
  } else {
    r.datum.datumNumber = e.datumNumber;
    r.datum.ellipsoid = e.ellipsoid;
    for (std::size_t i = 0; i < e.datumParams.size(); ++i)
      r.datum.datumParams[i] = e.datumParams[i];
  }
  r.projUnitCode = e.projUnitCode;
  for (std::size_t i = 0; i < e.projParams.size(); ++i) r.projParams[i] = e.projParams[i];
  // The order of the pointers must match the order of Expected::bounds: x1, y1, x2, y2.
  double* bounds[] = {&r.boundsX1, &r.boundsY1, &r.boundsX2, &r.boundsY2};
  for (std::size_t i = 0; i < e.bounds.size(); ++i) *bounds[i] = e.bounds[i];
  return r;
}

// Every field of both views of the shared storage, for readable comparisons.
std::string Describe(const CoordSysRecord& r) {
  // Both sides of a comparison go through this function, so it compares fields and not raw bytes,
  // and padding plays no part. Doubles print with the stream's default six significant digits:
  // 0.9996 and 500000 appear in full, while values that differ only beyond the sixth digit give
  // the same text.
  std::ostringstream s;
  s << "projection " << r.projection << "; datum " << r.datum.datumNumber << " ellipsoid "
    << int(r.datum.ellipsoid) << " [";
  // Prints the whole array, unused slots included, so a value left over in a slot the text did not
  // fill shows up as a difference.
  for (double v : r.datum.datumParams) s << v << ' ';
  // The one-byte fields are converted to int, because a stream would otherwise print them as
  // characters.
  s << "]; nonearth marks " << r.nonEarth.nonEarthMark1 << ',' << int(r.nonEarth.nonEarthMark2)
    << ',' << int(r.nonEarth.nonEarthMark3) << " unit " << r.nonEarth.nonEarthUnitCode
    << "; projUnit " << r.projUnitCode << " params [";
  for (double v : r.projParams) s << v << ' ';
  s << "]; bounds " << r.boundsX1 << ' ' << r.boundsY1 << ' ' << r.boundsX2 << ' ' << r.boundsY2;
  return s.str();
}

struct ParseCase {
  const char* text;
  uint32_t flags;
  int32_t result;
  // Rows with result 0 leave this as {}, and its content is then never looked at.
  Expected record;  // checked when the text is accepted
  // The number of boxes one call shows. It is 1 just in the rows whose projection type lies
  // outside 1 to 25 and whose text is still accepted.
  int messages = 0;
};

// What the flag changes can be seen in the table: a nonearth text that ends after its units is
// expected to fail with flags 1 and to pass with flags 0.
constexpr uint32_t kRequireBounds = QX_COORDSYS_REQUIRE_BOUNDS;
const char* const kUtm = "CoordSys Earth Projection 8, 104, \"m\", -93, 0, 0.9996, 500000, 0";
// Five values for a record with room for six, so the sixth is expected to be 0. The row with a
// trailing 17 uses the same list, which shows that the extra number is not stored.
const std::vector<double> kUtmParams = {-93, 0, 0.9996, 500000, 0};

// Some expected numbers are what is left after narrowing. Type 65537 becomes 1 (65537 - 65536) and
// 65535 becomes -1 in 16 bits. Datum 65640 becomes 104, and 66535 becomes 999, which makes it a
// custom datum with parameters to read. Ellipsoid 300 becomes 44 (300 - 256) in one byte. Datum 33
// is stored as 74, and 1.5D2 reads as 150 because D marks an exponent too. RandomAndTruncatedTexts
// also parses every prefix of each row, so a new row widens that test as well.
const ParseCase kParseCases[] = {
    // Not a coordinate-system text.
    {"", 1, 0, {}},
    {"   ", 1, 0, {}},
    {"coordsy", 1, 0, {}},
    {"coordsysx earth", 1, 0, {}},
    {"coord sys earth", 1, 0, {}},
    {"earth projection 1, 104", 1, 0, {}},
    {"x coordsys", 1, 0, {}},
    // Any other kind behind "coordsys": accepted unread.
    {"coordsys", 1, 1, {}},
    {" \t COORDSYS  ", 1, 1, {}},
    {"CoordSys Layout Units \"in\"", 1, 1, {}},
    {"coordsys earthy projection 1, 104", 1, 1, {}},
    {"coordsys earth,projection 1, 104", 1, 1, {}},
    // Earth text failures.
    {"coordsys earth", 1, 0, {}},
    {"coordsys earth 1, 104", 1, 0, {}},
    {"coordsys earth projection", 1, 0, {}},
    {"coordsys earth projection 1", 1, 0, {}},
    {"coordsys earth projection 8 104, \"m\", -93, 0, 0.9996, 500000, 0", 1, 0, {}},
    {"coordsys earth projection 8, 104 \"m\", -93, 0, 0.9996, 500000, 0", 1, 0, {}},
    {"coordsys earth projection 8, 104, m, -93, 0, 0.9996, 500000, 0", 1, 0, {}},
    {"coordsys earth projection 8, 104, \"m, -93, 0, 0.9996, 500000, 0", 1, 0, {}},
    {"coordsys earth projection 8, 104, \"m\" -93, 0, 0.9996, 500000, 0", 1, 0, {}},
    {"coordsys earth projection 8, 104, \"m\", -93, 0, 0.9996, 500000", 1, 0, {}},
    {"coordsys earth projection 2, 104, \"m\", 1", 1, 0, {}},
    // Type 1: the globe, and nothing behind the datum is read.
    {"CoordSys Earth Projection 1, 104",
     1,
     1,
     {.projection = 1, .datumNumber = 104, .bounds = kGlobe}},
    {"coordsys EARTH projection 1,104, \"m\", 7 junk",
     1,
     1,
     {.projection = 1, .datumNumber = 104, .bounds = kGlobe}},
    {"coordsys earth projection 65537, 104",
     1,
     1,
     {.projection = 1, .datumNumber = 104, .bounds = kGlobe}},
    {"coordsys earth projection 1, 33",
     1,
     1,
     {.projection = 1, .datumNumber = 74, .bounds = kGlobe}},
    {"coordsys earth projection 1, 65640",
     1,
     1,
     {.projection = 1, .datumNumber = 104, .bounds = kGlobe}},
    {"coordsys earth projection 1, -5",
     1,
     1,
     {.projection = 1, .datumNumber = -5, .bounds = kGlobe}},
    {"coordsys earth projection 1", 1, 0, {}},
    // Types with parameters: a sixth is ignored, and so is a bounds clause behind them.
    {kUtm,
     1,
     1,
     {.projection = 8, .datumNumber = 104, .projUnitCode = 7, .projParams = kUtmParams}},
    {"CoordSys Earth Projection 8, 104, \"m\", -93, 0, 0.9996, 500000, 0, 17",
     1,
     1,
     {.projection = 8, .datumNumber = 104, .projUnitCode = 7, .projParams = kUtmParams}},
    {"CoordSys Earth Projection 8, 104, \"m\", -93, 0, 0.9996, 500000, 0 Bounds ( 1 , 2 ) ( 3 , 4 "
     ")",
     1,
     1,
     {.projection = 8, .datumNumber = 104, .projUnitCode = 7, .projParams = kUtmParams}},
    {"coordsys earth projection 3,62,\"ft\",-96,23,20,60,0,0",
     1,
     1,
     {.projection = 3,
      .datumNumber = 62,
      .projUnitCode = 3,
      .projParams = {-96, 23, 20, 60, 0, 0}}},
    {"coordsys earth projection 10, 33, \"km\", 1.5D2",
     1,
     1,
     {.projection = 10, .datumNumber = 74, .projUnitCode = 1, .projParams = {150}}},
    {"coordsys earth projection 25, 104, \"survey ft\", 1, 2, 3, 4",
     1,
     1,
     {.projection = 25, .datumNumber = 104, .projUnitCode = 8, .projParams = {1, 2, 3, 4}}},
    // Units are not validated.
    {"coordsys earth projection 2, 104, \"furlong\", 1, 2",
     1,
     1,
     {.projection = 2, .datumNumber = 104, .projUnitCode = 999, .projParams = {1, 2}}},
    {"coordsys earth projection 2, 104, \"degree\", 1, 2",
     1,
     1,
     {.projection = 2, .datumNumber = 104, .projUnitCode = 999, .projParams = {1, 2}}},
    {"coordsys earth projection 2, 104, \"kilometres of it\", 1, 2",
     1,
     1,
     {.projection = 2, .datumNumber = 104, .projUnitCode = 999, .projParams = {1, 2}}},
    {"coordsys earth projection 2, 104, \"  KM \", 1, 2",
     1,
     1,
     {.projection = 2, .datumNumber = 104, .projUnitCode = 1, .projParams = {1, 2}}},
    // Types outside the table: one message, accepted, nothing but the type stored.
    {"coordsys earth projection 0, 104, \"m\", 1", 1, 1, {.projection = 0}, 1},
    {"coordsys earth projection 26, 104, \"m\", 1", 1, 1, {.projection = 26}, 1},
    {"coordsys earth projection -3, 104", 1, 1, {.projection = -3}, 1},
    {"coordsys earth projection 65535, 104", 1, 1, {.projection = -1}, 1},
    {"coordsys earth projection 30,", 1, 1, {.projection = 30}, 1},
    {"coordsys earth projection 30 104", 1, 0, {}},
    // Custom datums, for type 1 and the others, with and without blanks after the commas.
    {"coordsys earth projection 1, 999, 20, -87, -98, -121",
     1,
     1,
     {.projection = 1, .ellipsoid = 20, .datumParams = {-87, -98, -121}, .bounds = kGlobe}},
    {"coordsys earth projection 1, 999,20,-87,-98,-121",
     1,
     1,
     {.projection = 1, .ellipsoid = 20, .datumParams = {-87, -98, -121}, .bounds = kGlobe}},
    {"coordsys earth projection 1,999 ,20,-87,-98,-121",
     1,
     1,
     {.projection = 1, .ellipsoid = 20, .datumParams = {-87, -98, -121}, .bounds = kGlobe}},
    {"coordsys earth projection 1, 9999, 28, 1, 2, 3, 4, 5, 6, 7, 8",
     1,
     1,
     {.projection = 1, .ellipsoid = 28, .datumParams = {1, 2, 3, 4, 5, 6, 7, 8}, .bounds = kGlobe}},
    {"coordsys earth projection 1, 999, 300, 1, 2, 3",
     1,
     1,
     {.projection = 1, .ellipsoid = 44, .datumParams = {1, 2, 3}, .bounds = kGlobe}},
    {"coordsys earth projection 1, 66535, 5, 1, 2, 3",
     1,
     1,
     {.projection = 1, .ellipsoid = 5, .datumParams = {1, 2, 3}, .bounds = kGlobe}},
    {"coordsys earth projection 1, 999", 1, 1, {.projection = 1, .bounds = kGlobe}},
    {"coordsys earth projection 1, 9999, 28, 1, 2",
     1,
     1,
     {.projection = 1, .ellipsoid = 28, .datumParams = {1, 2}, .bounds = kGlobe}},
    {"coordsys earth projection 8, 999, 20, -87, -98, -121, \"m\", -93, 0, 0.9996, 500000, 0",
     1,
     1,
     {.projection = 8,
      .ellipsoid = 20,
      .datumParams = {-87, -98, -121},
      .projUnitCode = 7,
      .projParams = kUtmParams}},
    {"coordsys earth projection 8,999,20,-87,-98,-121,\"m\",-93,0,0.9996,500000,0",
     1,
     1,
     {.projection = 8,
      .ellipsoid = 20,
      .datumParams = {-87, -98, -121},
      .projUnitCode = 7,
      .projParams = kUtmParams}},
    {"coordsys earth projection 10, 9999, 28, 1, 2, 3, 4, 5, 6, 7, 8, \"km\", 45",
     1,
     1,
     {.projection = 10,
      .ellipsoid = 28,
      .datumParams = {1, 2, 3, 4, 5, 6, 7, 8},
      .projUnitCode = 1,
      .projParams = {45}}},
    // A blank before a separator shifts the reading and loses the units token.
    {"coordsys earth projection 8, 999, 20 , -87, -98, -121, \"m\", -93, 0, 0.9996, 500000, 0",
     1,
     0,
     {}},
    {"coordsys earth projection 8, 999, 20, -87, -98 , -121, \"m\", -93, 0, 0.9996, 500000, 0",
     1,
     0,
     {}},
    // Non-earth texts.
    {"CoordSys NonEarth Units \"m\" Bounds ( -1000 , -2000 ) ( 3000 , 4000 )",
     1,
     1,
     {.nonEarth = true, .nonEarthUnitCode = 7, .bounds = {-1000, -2000, 3000, 4000}}},
    {"coordsys nonearth units \"m\" bounds ( 5 , 6 ) ( -1d1 , -2 ) more",
     0,
     1,
     {.nonEarth = true, .nonEarthUnitCode = 7, .bounds = {5, 6, -10, -2}}},
    {"coordsys nonearth units \"chain\" bounds ( 0 , 0 ) ( 1 , 1 )",
     1,
     1,
     {.nonEarth = true, .nonEarthUnitCode = 999, .bounds = {0, 0, 1, 1}}},
    {"coordsys nonearth units \"m\"", 1, 0, {}},
    {"coordsys nonearth units \"m\" \t", 0, 1, {.nonEarth = true, .nonEarthUnitCode = 7}},
    {"coordsys nonearth units \"yd\"", 0, 1, {.nonEarth = true, .nonEarthUnitCode = 4}},
    {"coordsys nonearth units \"m\" extra", 0, 0, {}},
    {"coordsys nonearth units \"m\" bounds", 0, 0, {}},
    {"coordsys nonearth units \"m\" bounds ( 0 , 0 ) ( 10 , 10", 1, 0, {}},
    {"coordsys nonearth units \"m\" bounds ( 0 , 0 ) ( 10 , 10", 0, 0, {}},
    {"coordsys nonearth units \"m\" bounds ( 0 0 ) ( 10 , 10 )", 0, 0, {}},
    {"coordsys nonearth units \"m\" bounds ( 0 , 0 ) ( 10 , 10 ),", 1, 0, {}},
    // An opening parenthesis must be followed by a blank, like every keyword.
    {"coordsys nonearth units \"m\" bounds (0, 0) (10, 10)", 1, 0, {}},
    {"coordsys nonearth units \"m\" bounds (0, 0) (10, 10)", 0, 0, {}},
    {"coordsys nonearth units \"m\" bounds ( 0, 0) ( 10, 10)",
     1,
     1,
     {.nonEarth = true, .nonEarthUnitCode = 7, .bounds = {0, 0, 10, 10}}},
    {"coordsys nonearth", 0, 0, {}},
    {"coordsys nonearth \"m\" bounds ( 0 , 0 ) ( 1 , 1 )", 1, 0, {}},
    {"coordsys nonearth units m bounds ( 0 , 0 ) ( 1 , 1 )", 1, 0, {}},
    {"coordsys nonearth units \"m bounds ( 0 , 0 ) ( 1 , 1 )", 0, 0, {}},
};

TEST_F(Parser, TextsAndRecords) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string("[") + c.text + "] flags " + std::to_string(c.flags));
    // The fixture clears the list only once per test, so each case has to clear it again or it
    // would count the messages of the cases before it.
    gMessages.clear();
    // The buffer holds the text and its terminating zero and nothing more. A read one byte further
    // leaves the heap block, where a memory checker can see it. In a string literal the same read
    // could go unnoticed.
    const std::size_t size = std::strlen(c.text) + 1;
    auto text = std::make_unique<char[]>(size);
    std::memcpy(text.get(), c.text, size);
    CoordSysRecord record;
    std::memset(&record, 0x5A, sizeof record);  // the parser clears it first
    const int32_t result = CoordString2CoordStruct(text.get(), &record, c.flags, nullptr);
    EXPECT_EQ(result, c.result);
    // Has to come before the second call below: that call parses the same text again, and the
    // count is meant for one parse only.
    EXPECT_EQ(gMessages.size(), static_cast<std::size_t>(c.messages));
    // The record is compared only if the call accepted the text as expected. A wrong answer has
    // already been reported above, and comparing the record as well would only add noise.
    if (result == 1 && c.result == 1) {
      EXPECT_EQ(Describe(record), Describe(Build(c.record)));
    }
    // Without a record the call only tests the text.
    EXPECT_EQ(CoordString2CoordStruct(text.get(), nullptr, c.flags, nullptr), c.result);
  }
}

TEST_F(Parser, UnhandledTypeMessage) {
  CoordSysRecord record;
  ASSERT_EQ(CoordString2CoordStruct("coordsys earth projection 99, 104", &record, 1, nullptr), 1);
  // An ASSERT and not an EXPECT, because the lines below index the first message and would read
  // outside an empty vector.
  ASSERT_EQ(gMessages.size(), 1u);
  EXPECT_EQ(gMessages[0].text, "Unhandled coordsys string in CoordString2CoordStruct");
  EXPECT_EQ(gMessages[0].caption, "Soltrame");
  EXPECT_EQ(gMessages[0].style, 0x40u);
  // Asks for the focus window again after the call, so it relies on the focus not moving between
  // the parse and this line.
  EXPECT_EQ(gMessages[0].owner, platform::FocusWindow());
}

TEST_F(Parser, ReportMarksACompleteBoundsClause) {
  const char* complete = "coordsys nonearth units \"m\" bounds ( 0 , 0 ) ( 1 , 1 )";
  const char* noBounds = "coordsys nonearth units \"m\"";
  struct Case {
    const char* text;
    uint32_t flags;
    uint32_t size;
    int32_t result;
    // The starting value is a bit that no case expects to change. A complete clause must give
    // 0x101, so the parser has to add its bit to the flags and not assign them, and 0x100 means
    // they were left alone.
    uint32_t reportFlags;  // starting at 0x100
  };
  // The size is the caller's statement of how large its report is. 8 covers the size and the
  // flags, 7 cuts into the flags so they must stay untouched, and 64 shows that a larger value is
  // accepted too. The last two rows show that a clause without its closing parenthesis, or an
  // earth text, does not set the bit.
  const Case cases[] = {
      {complete, 1, 8, 1, 0x101},
      {complete, 0, 8, 1, 0x101},
      {complete, 1, 64, 1, 0x101},
      {complete, 1, 7, 1, 0x100},  // too small to hold the flags
      {noBounds, 0, 8, 1, 0x100},
      {noBounds, 1, 8, 0, 0x100},
      {"coordsys nonearth units \"m\" bounds ( 0 , 0 ) ( 1 , 1", 1, 8, 0, 0x100},
      {kUtm, 1, 8, 1, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    CoordSysReport report{c.size, 0x100};
    CoordSysRecord record;
    EXPECT_EQ(CoordString2CoordStruct(c.text, &record, c.flags, &report), c.result);
    EXPECT_EQ(report.size, c.size);
    EXPECT_EQ(report.flags, c.reportFlags);
  }
}

TEST(DatumClause, CursorAndSpec) {
  struct Case {
    int32_t number;
    const char* text;
    // The returned position, counted in characters from the start of the text.
    std::ptrdiff_t cursor;
    int32_t datumNumber;
    uint8_t ellipsoid;
    std::vector<double> params;
  };
  // In " , 7, 1, 2, 3, \"m\"" the 3 is at offset 12 and its comma at 13, so the cursor ends at 14,
  // on the blank before the quote. 999 takes an ellipsoid and three parameters, 9999 an ellipsoid
  // and eight: from the numbers 1 to 9, the 1 is the ellipsoid and 2 to 9 fill the slots. Any
  // other number takes nothing from the text, so the cursor stays at 0. In "7,1,2,3" it stops at
  // 7, on the terminating zero.
  const Case cases[] = {
      {104, ", 1, 2", 0, 104, 0, {}},
      {33, ", 1, 2", 0, 74, 0, {}},
      {999, " , 7, 1, 2, 3, \"m\"", 14, 0, 7, {1, 2, 3}},  // behind the comma before "m"
      {999, "7,1,2,3,\"m\"", 8, 0, 7, {1, 2, 3}},
      {999, "7,1,2,3", 7, 0, 7, {1, 2, 3}},  // never past the end
      {999, ",", 1, 0, 0, {}},
      {9999, " 1 2 3 4 5 6 7 8 9", 18, 0, 1, {2, 3, 4, 5, 6, 7, 8, 9}},  // any separator
      {9999, "1,2", 3, 0, 1, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " [" + c.text + "]");
    const std::size_t size = std::strlen(c.text) + 1;
    auto text = std::make_unique<char[]>(size);
    std::memcpy(text.get(), c.text, size);
    DatumSpec spec;
    // Filled with a pattern that is not zero, so a field ReadDatumClause forgets to set cannot
    // pass for one it cleared.
    std::memset(&spec, 0x5A, sizeof spec);
    EXPECT_EQ(ReadDatumClause(c.number, &spec, text.get()) - text.get(), c.cursor);
    EXPECT_EQ(spec.datumNumber, c.datumNumber);
    EXPECT_EQ(spec.ellipsoid, c.ellipsoid);
    // Goes through all eight slots, including those the text gave no value for, which must be
    // exactly 0. The values are small whole numbers, so comparing doubles for equality is exact.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(spec.datumParams[i], i < c.params.size() ? c.params[i] : 0.0) << "slot " << i;
    }
  }
}

// Random and truncated texts, each in a heap buffer of exactly its size: the parser must
// never read past the terminating zero (ASan reports it), must answer 0 or 1, must answer
// the same without a record, and shows a message only for an accepted earth text.
TEST_F(Parser, RandomAndTruncatedTexts) {
  // A failed ASSERT returns from this lambda only, not from the test. A caller that wants to stop
  // has to ask HasFatalFailure itself, as the random loop below does.
  auto check = [](const std::string& source) {
    const std::size_t size = source.size() + 1;
    auto text = std::make_unique<char[]>(size);
    std::memcpy(text.get(), source.c_str(), size);
    for (uint32_t flags : {0u, 1u}) {
      gMessages.clear();
      CoordSysRecord record;
      // Starts with no flags set, so a 1 found afterwards was put there by this call.
      CoordSysReport report{8, 0};
      const int32_t result = CoordString2CoordStruct(text.get(), &record, flags, &report);
      ASSERT_TRUE(result == 0 || result == 1) << source;
      ASSERT_LE(gMessages.size(), 1u) << source;
      // The messages are examined before the call without a record, which could add its own. A
      // message is legitimate only for a type outside 1 to 25, and the type is stored in the
      // record even though nothing else is.
      if (!gMessages.empty()) {
        ASSERT_EQ(result, 1) << source;
        ASSERT_TRUE(record.projection < 1 || record.projection > 25) << source;
      }
      // Picks out accepted nonearth texts: type 0 alone is not enough, since a text of another
      // kind ("coordsys layout ...") and an earth text of type 0 leave 0 there too, but neither
      // sets the mark. With bounds required, acceptance must mean that the clause was complete,
      // and the report has to say so.
      if (result == 1 && (flags & kRequireBounds) && record.projection == 0 &&
          record.nonEarth.nonEarthMark1 == 1) {
        ASSERT_EQ(report.flags, 1u) << source;
      }
      ASSERT_EQ(CoordString2CoordStruct(text.get(), nullptr, flags, nullptr), result) << source;
    }
  };

  // Every prefix of every accepted case.
  for (const ParseCase& c : kParseCases) {
    const std::string full = c.text;
    // The limit is inclusive: n runs from the empty text up to the full one, so a text is cut
    // inside keywords, numbers and quotes as well as between them.
    for (std::size_t n = 0; n <= full.size(); ++n) check(full.substr(0, n));
  }

  // Texts assembled from the grammar's pieces and stray characters.
  const char* const pieces[] = {"coordsys",   "earth", "nonearth",
                                "projection", "units", "bounds",
                                "(",          ")",     ",",
                                " ",          "\"",    "\"m\"",
                                "999",        "9999",  "33",
                                "1",          "8",     "26",
                                "-",          "+",     ".",
                                "e",          "D",     "1.5",
                                "\t",         "x",     "\"survey ft\"",
                                "65537",      "1e400", "\"abcdefghijklmnopq\""};
  // A fixed seed repeats the same texts on every run with the same standard library, so a failure
  // can be reproduced. Adding a piece or another draw changes all the texts that follow.
  std::mt19937 random(20240611);
  // Both ends of the distribution are inclusive, hence the - 1: the largest index drawn is that of
  // the last piece.
  std::uniform_int_distribution<std::size_t> pickPiece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> pickCount(0, 24);
  // Zero is left out because it would end the text early: the parser would stop there, and the end
  // of the buffer would no longer be the end of what it reads.
  std::uniform_int_distribution<int> pickByte(1, 255);
  std::uniform_int_distribution<int> pickKind(0, 9);
  for (int iteration = 0; iteration < 100000; ++iteration) {
    // Purely random pieces would seldom get past the first keyword. Out of eight iterations,
    // number 0 starts with "coordsys earth projection ", number 4 with "coordsys nonearth units ",
    // numbers 2 and 6 with "coordsys " alone, and the four odd ones with nothing.
    std::string text = iteration % 2 == 0 ? "coordsys " : "";
    if (iteration % 4 == 0) text += iteration % 8 == 0 ? "earth projection " : "nonearth units ";
    const int count = pickCount(random);
    for (int i = 0; i < count; ++i) {
      // About one item in ten is a single raw byte. Those above 127 are negative where char is
      // signed, so the parser's character tests meet such values too.
      if (pickKind(random) == 0) {
        text += static_cast<char>(pickByte(random));
      } else {
        text += pieces[pickPiece(random)];
        // Added about half the time, because the blank decides the outcome: a keyword counts only
        // with a blank behind it, and without one two pieces run together into a longer word or
        // number.
        if (pickKind(random) < 5) text += ' ';
      }
    }
    check(text);
    // Stops at the first text that fails, so that one fault does not fill the log with up to
    // 100000 reports.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
