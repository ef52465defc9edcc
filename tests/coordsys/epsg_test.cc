// The EPSG translation table: every entry reads back as its code, texts written otherwise
// but parsed alike find the same code, and any system that differs in one respect finds
// none.
#include "coordsys/epsg.h"
#include "platform/platform.h"
#include "qorlex3.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <string>

namespace {

// Shared by the tests that install CountMessage; each sets it to zero first and expects zero at
// its end, so a count left by one test cannot reach the next.
int gMessages = 0;
// Answers OK at once instead of showing a box, so a lookup that does raise a message fails the
// count check rather than waiting for a user.
int CountMessage(platform::Window, const char*, const char*, uint32_t) {
  ++gMessages;
  return platform::kIdOk;
}

TEST(EpsgTable, HoldsWgs84AndEveryUtmZoneOnceInCodeOrder) {
  const auto table = coordsys::EpsgTable();
  // 121 is one geographic system plus 60 zones in each of two hemispheres: 1 + 2 * 60.
  ASSERT_EQ(table.size(), 121u);
  std::set<int32_t> codes;
  int32_t previous = 0;
  for (const coordsys::EpsgEntry& entry : table) {
    // Strictly greater, starting from 0, so this one check rules out duplicates, disorder and
    // codes that are not positive.
    EXPECT_GT(entry.code, previous);
    previous = entry.code;
    codes.insert(entry.code);
    EXPECT_EQ(coordsys::EpsgOfCoordSys(entry.text.c_str()), entry.code) << entry.text;
    EXPECT_EQ(coordsys::CoordSysOfEpsg(entry.code), entry.text);
  }
  EXPECT_TRUE(codes.count(4326));
  for (int zone = 1; zone <= 60; ++zone) {
    EXPECT_TRUE(codes.count(32600 + zone)) << zone;
    EXPECT_TRUE(codes.count(32700 + zone)) << zone;
  }
  EXPECT_EQ(coordsys::CoordSysOfEpsg(4326), "coordsys earth projection 1, 104");
  // The fourth value is the zone's central meridian, 6 * zone - 183: zone 33 gives 15, and zone 19
  // below gives -69. Southern zones differ from northern ones in the last value, a false northing
  // of 10000000 instead of 0.
  EXPECT_EQ(coordsys::CoordSysOfEpsg(32633),
            "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0");
  EXPECT_EQ(coordsys::CoordSysOfEpsg(32719),
            "coordsys earth projection 8, 104, \"m\", -69, 0, 0.9996, 500000, 10000000");
  // 32600, 32661, 32700 and 32761 lie directly beside the two runs of zone codes, so a range that
  // is off by one at either end shows here.
  for (int32_t outside : {0, -4326, 4269, 32600, 32661, 32700, 32761, 3857})
    EXPECT_EQ(coordsys::CoordSysOfEpsg(outside), "") << outside;
}

TEST(EpsgTable, FindsACodeOnlyForExactlyAnEntrysSystem) {
  gMessages = 0;
  // The hook is process-wide state, so the earlier one is kept and put back at the end of the
  // test.
  const platform::MessageBoxHook previous = platform::SetMessageBoxHook(CountMessage);
  struct Case {
    const char* text;
    int32_t code;
  };
  // Code 0 means that no entry matches. Meridians -177 and 177 are the outermost zones, 1 and 60;
  // 183 would be zone 61 by the same formula and must find nothing.
  const Case cases[] = {
      // Written otherwise, read alike.
      {"CoordSys Earth Projection 1, 104", 4326},
      {"  coordsys earth projection 1,104", 4326},
      {"coordsys earth projection 8,104,\"M\",15,0,0.99960,5e5,0", 32633},
      {"coordsys earth projection 8, 104, \"m\", -177, 0, 0.9996, 500000, 10000000", 32701},
      {"coordsys earth projection 8, 104, \"m\", 177, 0, 0.9996, 500000, 0", 32660},
      // One respect differs: another datum, unit, meridian off the zones, origin latitude,
      // scale, false easting or false northing.
      {"coordsys earth projection 1, 33", 0},
      {"coordsys earth projection 1, 999, 1, 0, 0, 0", 0},
      {"coordsys earth projection 8, 74, \"m\", 15, 0, 0.9996, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"ft\", 15, 0, 0.9996, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 16, 0, 0.9996, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 183, 0, 0.9996, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 15, 1, 0.9996, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 15, 0, 0.9999, 500000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 400000, 0", 0},
      {"coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 5000000", 0},
      // Other kinds of text, refused ones and a type the parser would ask the user about.
      {"coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000", 0},
      {"coordsys earth projection 3, 104, \"m\", 15, 0, 0, 0, 0, 0", 0},
      {"coordsys nonearth units \"m\" bounds ( 0, 0 ) ( 10, 10 )", 0},
      {"coordsys earth projection 30, 104", 0},
      {"coordsys layout units \"mm\"", 0},
      {"earth projection 1, 104", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coordsys::EpsgOfCoordSys(c.text), c.code) << c.text;
    // The C function must agree with the C++ one on every case, including the refused texts.
    EXPECT_EQ(QxEpsgOfCoordSys(c.text), c.code) << c.text;
  }
  EXPECT_EQ(coordsys::EpsgOfCoordSys(nullptr), 0);
  // Even the unsupported projection types above must be turned down silently.
  EXPECT_EQ(gMessages, 0);
  platform::SetMessageBoxHook(previous);
}

TEST(EpsgTable, ProjectionTypeIsReadWithoutTheParser) {
  gMessages = 0;
  const platform::MessageBoxHook previous = platform::SetMessageBoxHook(CountMessage);
  // The expected values show that the number is narrowed to 16 bits with its sign kept: 65537 is
  // 65536 + 1 and reads as 1, while -3 stays -3. 0 stands for a text without a readable type, and
  // the keywords must match as whole words, so "earthly" gives 0.
  const std::pair<const char*, int32_t> cases[] = {
      {"coordsys earth projection 1, 104", 1},
      {" CoordSys  Earth Projection 8, 104, \"m\"", 8},
      {"coordsys earth projection 30, 104", 30},  // not read by the parser, and no message
      {"coordsys earth projection 65537, 104", 1},
      {"coordsys earth projection -3, 104", -3},
      {"coordsys nonearth units \"m\"", coordsys::kNonEarth},
      {"coordsys earth 8, 104", 0},
      {"coordsys earthly projection 8", 0},
      {"coordsys layout units \"mm\"", 0},
      {"", 0},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(coordsys::ProjectionTypeOf(text), type) << text;
  EXPECT_EQ(coordsys::ProjectionTypeOf(nullptr), 0);
  EXPECT_EQ(gMessages, 0);
  platform::SetMessageBoxHook(previous);
}

TEST(EpsgTable, CInterfaceCopiesOnlyWhatFits) {
  const std::string utm = coordsys::CoordSysOfEpsg(32633);
  // The size counts the terminating zero, and the function returns it whether or not the text was
  // copied, so a caller can ask with a null buffer first and allocate afterwards.
  const uint32_t needed = static_cast<uint32_t>(utm.size()) + 1;
  EXPECT_EQ(QxCoordSysOfEpsg(32633, nullptr, 0), needed);
  char small[8] = "kept";
  EXPECT_EQ(QxCoordSysOfEpsg(32633, small, sizeof small), needed);
  EXPECT_STREQ(small, "kept");
  // Filled with 'x' so that a terminating zero left unwritten would make the text compared below
  // one character too long.
  std::string buffer(needed, 'x');
  EXPECT_EQ(QxCoordSysOfEpsg(32633, buffer.data(), needed), needed);
  EXPECT_STREQ(buffer.c_str(), utm.c_str());
  // An unknown code gives 0, not the 1 that an empty text with its terminating zero would need.
  EXPECT_EQ(QxCoordSysOfEpsg(3857, buffer.data(), needed), 0u);

  ASSERT_EQ(QxEpsgTableSize(), coordsys::EpsgTable().size());
  char text[128];
  EXPECT_EQ(QxEpsgTableEntry(0, text, sizeof text), 4326);
  EXPECT_STREQ(text, "coordsys earth projection 1, 104");
  // Indexes run from 0 to size - 1; the index equal to the size gives code 0.
  EXPECT_EQ(QxEpsgTableEntry(QxEpsgTableSize() - 1, text, sizeof text), 32760);
  EXPECT_EQ(QxEpsgTableEntry(QxEpsgTableSize(), text, sizeof text), 0);
}

}  // namespace
