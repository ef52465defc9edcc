// Every entry of the EPSG translation table against PROJ's own definition of its code, read
// from PROJ's database: the kind of system, WGS 84 as its geodetic system, the method, the
// five parameters of transverse Mercator in the order and units the grid's text holds them,
// and the unit of the coordinates.
#include <proj.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coordsys/epsg.h"
#include "qorlex3.h"

namespace {

struct ContextDeleter {
  void operator()(PJ_CONTEXT* c) const { proj_context_destroy(c); }
};
struct ObjectDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using Object = std::unique_ptr<PJ, ObjectDeleter>;

std::string IdOf(const PJ* object) {
  const char* auth = proj_get_id_auth_name(object, 0);
  const char* code = proj_get_id_code(object, 0);
  return std::string(auth ? auth : "?") + ":" + (code ? code : "?");
}

// A parameter of a conversion by its EPSG parameter code, in the unit PROJ names with it.
struct Parameter {
  double value = 0;
  std::string unit;
  bool found = false;
};
Parameter ParameterOf(PJ_CONTEXT* ctx, const PJ* conversion, int epsgCode) {
  Parameter result;
  for (int i = 0; i < proj_coordoperation_get_param_count(ctx, conversion); ++i) {
    const char *name, *auth, *code, *valueText, *unitName, *unitAuth, *unitCode, *category;
    double value, factor;
    proj_coordoperation_get_param(ctx, conversion, i, &name, &auth, &code, &value, &valueText,
                                  &factor, &unitName, &unitAuth, &unitCode, &category);
    if (code != nullptr && std::stoi(code) == epsgCode) {
      result = {value, unitName ? unitName : "", true};
    }
  }
  return result;
}

// The unit of every axis of a CRS's coordinate system, with its factor to SI units.
void ExpectAxes(PJ_CONTEXT* ctx, const PJ* crs, const char* unit, double factor,
                const std::string& where) {
  const Object cs(proj_crs_get_coordinate_system(ctx, crs));
  ASSERT_NE(cs, nullptr) << where;
  ASSERT_EQ(proj_cs_get_axis_count(ctx, cs.get()), 2) << where;
  for (int i = 0; i < 2; ++i) {
    const char* unitName = nullptr;
    double conversion = 0;
    proj_cs_get_axis_info(ctx, cs.get(), i, nullptr, nullptr, nullptr, &conversion, &unitName,
                          nullptr, nullptr);
    EXPECT_STREQ(unitName, unit) << where << " axis " << i;
    EXPECT_DOUBLE_EQ(conversion, factor) << where << " axis " << i;
  }
}

TEST(EpsgTableAgainstProj, EveryEntryIsTheSystemProjDefines) {
  const std::unique_ptr<PJ_CONTEXT, ContextDeleter> context(proj_context_create());
  PJ_CONTEXT* ctx = context.get();
  ASSERT_NE(ctx, nullptr);
  const double kDegree = 0.017453292519943295;
  for (const coordsys::EpsgEntry& entry : coordsys::EpsgTable()) {
    const std::string where = "EPSG:" + std::to_string(entry.code) + " (" + entry.text + ")";
    const Object crs(proj_create_from_database(ctx, "EPSG", std::to_string(entry.code).c_str(),
                                               PJ_CATEGORY_CRS, 0, nullptr));
    ASSERT_NE(crs, nullptr) << where;
    CoordSysRecord record;
    ASSERT_EQ(
        CoordString2CoordStruct(entry.text.c_str(), &record, QX_COORDSYS_REQUIRE_BOUNDS, nullptr),
        1)
        << where;
    EXPECT_EQ(record.datum.datumNumber, 104) << where;  // the grid's number of WGS 84

    if (record.projection == 1) {
      EXPECT_EQ(proj_get_type(crs.get()), PJ_TYPE_GEOGRAPHIC_2D_CRS) << where;
      EXPECT_EQ(IdOf(crs.get()), "EPSG:4326") << where;
      ExpectAxes(ctx, crs.get(), "degree", kDegree, where);
      continue;
    }
    ASSERT_EQ(record.projection, 8) << where;
    EXPECT_EQ(proj_get_type(crs.get()), PJ_TYPE_PROJECTED_CRS) << where;
    const Object geodetic(proj_crs_get_geodetic_crs(ctx, crs.get()));
    ASSERT_NE(geodetic, nullptr) << where;
    EXPECT_EQ(IdOf(geodetic.get()), "EPSG:4326") << where;
    ExpectAxes(ctx, crs.get(), "metre", 1.0, where);
    EXPECT_EQ(record.projUnitCode, 7) << where;  // "m"

    const Object conversion(proj_crs_get_coordoperation(ctx, crs.get()));
    ASSERT_NE(conversion, nullptr) << where;
    const char* method = nullptr;
    const char* methodCode = nullptr;
    proj_coordoperation_get_method_info(ctx, conversion.get(), &method, nullptr, &methodCode);
    EXPECT_STREQ(method, "Transverse Mercator") << where;
    EXPECT_STREQ(methodCode, "9807") << where;
    // The text's order: origin longitude, origin latitude, scale factor, false easting,
    // false northing.
    const struct {
      int code;
      const char* unit;
    } order[] = {
        {8802, "degree"}, {8801, "degree"}, {8805, "unity"}, {8806, "metre"}, {8807, "metre"}};
    for (int i = 0; i < 5; ++i) {
      const Parameter p = ParameterOf(ctx, conversion.get(), order[i].code);
      ASSERT_TRUE(p.found) << where << " parameter " << order[i].code;
      EXPECT_EQ(p.unit, order[i].unit) << where << " parameter " << order[i].code;
      EXPECT_EQ(p.value, record.projParams[i]) << where << " parameter " << order[i].code;
    }
  }
}

}  // namespace
