// qgrid import and export of GeoTIFF files. Input files are written here with libtiff itself
// (each sample type, strips and tiles, compressions, BigTIFF, both byte orders, both planar
// configurations, several bands, both raster types, both ways of georeferencing); output is
// read back with tifffile and listgeo, which share no code with our writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <geotiff.h>
#include <geovalues.h>
#include <xtiffio.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "extent_shapes.h"
#include "fault_points.h"
#include "grid_fixture.h"
#include "leak_check.h"
#include "platform/platform.h"
#include "qgrid_run.h"
#include "qorlex3.h"
#include "formats/gtiff.h"
#include "formats/gtiff_write.h"
#include "formats/tiff_support.h"

namespace {

// Against 16 x 16 tiles the size gives 3 x 2 tiles, with 5 columns used in the last tile column
// and 7 rows in the last tile row; against 5-row strips it gives five strips, the last of 3 rows.
// Several expectations below count on these six tiles.
constexpr uint32_t kColumns = 37, kRows = 23;  // not a multiple of the 16 x 16 tiles
// Whole numbers, so the extents derived from them are exact doubles and the import test can
// compare them with EXPECT_EQ.
constexpr double kCell = 30, kOriginX = 500000, kOriginY = 4200000;

enum class Georef { kScaleTie, kMatrix };

// The defaults describe a plain file: one band of 32-bit floats in uncompressed 5-row strips,
// georeferenced by pixel scale and tie point. A test names just the fields it changes; designated
// initializers must follow the order of declaration here, so moving a field breaks the tables
// below.
struct TiffCase {
  const char* name = "";
  // The two together choose the C++ type that StoreSample writes; bits / 8 is also the sample size
  // WriteTiff uses for its buffers.
  uint16_t bits = 32, format = SAMPLEFORMAT_IEEEFP;
  uint32_t tile = 0;  // 0: stripped
  uint32_t rowsPerStrip = 5;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = PREDICTOR_NONE;
  bool bigTiff = false, bigEndian = false;
  uint16_t bands = 1;
  uint16_t planar = PLANARCONFIG_CONTIG;
  // Counted from 1, as on the command line, while Sample and the writers count bands from 0.
  uint32_t band = 0;  // --band, 0 for none
  uint16_t rasterType = RasterPixelIsArea;
  Georef georef = Georef::kScaleTie;
  // CaseValue turns this text into a number with std::stod, which throws on text that is no
  // number. A case with such text has to be written through WriteTiff with Sample, as the refusal
  // test does.
  const char* nodata = nullptr;  // the nodata tag's text
};

// The sample of band b at (r, c), as a double; stays within every type's range.
double Sample(const TiffCase& t, uint32_t r, uint32_t c, uint32_t b) {
  // k runs from 0 to 96, which gives -48 to 48 for int8, 0 to 192 for uint8, -14000 to 14800 for
  // int16, 0 to 57600 for uint16, and up to 1020000000 and 3840000000 for the 32-bit types. For
  // example r=1, c=2, b=1 gives k=24 and the int16 value -6800. Neighbouring rows, columns and
  // bands differ, so a mixed-up layout shows.
  const double k = (r * 7 + c * 3 + b * 11) % 97;
  // Lies between -999.875 and 1000.125, so the -9999 used as nodata by the float cases cannot turn
  // up as an ordinary sample.
  if (t.format == SAMPLEFORMAT_IEEEFP) return 1000.0 * std::sin(r * 0.3 + c * 0.17 + b) + 0.125;
  const bool isSigned = t.format == SAMPLEFORMAT_INT;
  switch (t.bits) {
    case 8: return isSigned ? k - 48 : k * 2;
    case 16: return isSigned ? k * 300 - 14000 : k * 600;
    default: return isSigned ? k * 20000000 - 900000000 : k * 40000000;
  }
}

// One cell near the start and one in the last column: with tiles they fall in the first and the
// last of the six, with 5-row strips in the first and the last strip.
bool IsNodataCell(uint32_t r, uint32_t c) { return (r == 3 && c == 4) || (r == 20 && c == 36); }

// `index` counts elements of T, not bytes. The value must lie within T's range, since converting
// an out-of-range double to an integer type is undefined; memcpy avoids any alignment demand on
// the byte buffer.
template <class T>
void Store(std::vector<uint8_t>& bytes, size_t index, double value) {
  T v = static_cast<T>(value);
  std::memcpy(bytes.data() + index * sizeof(T), &v, sizeof v);
}

// Any format other than IEEE float and signed integer takes the unsigned branch. The
// complex-integer refusal case relies on that: its 32-bit samples are written as uint32_t, which
// matches the 4 bytes per sample WriteTiff allots.
void StoreSample(const TiffCase& t, std::vector<uint8_t>& bytes, size_t index, double value) {
  if (t.format == SAMPLEFORMAT_IEEEFP) {
    t.bits == 32 ? Store<float>(bytes, index, value) : Store<double>(bytes, index, value);
  } else if (t.format == SAMPLEFORMAT_INT) {
    t.bits == 8    ? Store<int8_t>(bytes, index, value)
    : t.bits == 16 ? Store<int16_t>(bytes, index, value)
                   : Store<int32_t>(bytes, index, value);
  } else {
    t.bits == 8    ? Store<uint8_t>(bytes, index, value)
    : t.bits == 16 ? Store<uint16_t>(bytes, index, value)
                   : Store<uint32_t>(bytes, index, value);
  }
}

// What a test may change about a file (tags, GeoKeys) after the case's fields are set.
using Tweak = std::function<void(TIFF*, GTIF*)>;

// Writes the case with libtiff; `value(r, c, b)` gives each sample.
void WriteTiff(const std::string& path, const TiffCase& t, uint32_t columns, uint32_t rows,
               const std::function<double(uint32_t, uint32_t, uint32_t)>& value,
               const Tweak& tweak = {}) {
  formats::detail::RegisterTags();  // the nodata tag, known to libtiff only through us
  std::string mode = "w";
  // In libtiff's mode string "8" asks for BigTIFF and "b" for big-endian. Without "b" the file
  // takes the machine's own byte order, which is what EntryOf needs to be little-endian.
  if (t.bigTiff) mode += "8";
  if (t.bigEndian) mode += "b";
  // XTIFFOpen, unlike TIFFOpen, makes the GeoTIFF tags known to libtiff; without it the
  // TIFFSetField calls for the scale, tie point and matrix below would be rejected.
  TIFF* tif = XTIFFOpen(path.c_str(), mode.c_str());
  // An ASSERT returns from this function alone, which is why the function has to return void; the
  // calling test goes on with its next statement.
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, columns);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.bands);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planar);
  // The compression has to be set before the predictor: the predictor tag belongs to the codec,
  // and libtiff does not know it until a codec that supports it is chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, t.compression);
  if (t.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, t.predictor);
  // Tile sizes and rows per strip exclude each other: setting the tile tags makes libtiff treat
  // the file as tiled, and the writing loop below branches on the same field.
  if (t.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.rowsPerStrip);
  }
  if (t.nodata != nullptr) TIFFSetField(tif, formats::detail::kNodataTag, t.nodata);
  if (t.georef == Georef::kMatrix) {
    // Rows of a 4 x 4 matrix that takes (column, row, 0, 1) to map coordinates: x = 30 * column +
    // 500000 and y = -30 * row + 4200000. Column 2, row 1 lands on (500060, 4199970). The y term
    // is negative because rows run southwards.
    double m[16] = {kCell, 0, 0, kOriginX, 0, -kCell, 0, kOriginY, 0, 0, 0, 0, 0, 0, 0, 1};
    TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, m);
  } else {
    // The scale is given as positive in y although y falls with the row; by the GeoTIFF convention
    // a positive y scale means north-up rows. The tie point ties raster position (0, 0) to the
    // origin, so both forms of georeferencing describe the same placement.
    double scale[3] = {kCell, kCell, 0};
    double tie[6] = {0, 0, 0, kOriginX, kOriginY, 0};
    TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  }
  GTIF* gtif = GTIFNew(tif);
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
  GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, t.rasterType);
  GTIFKeySet(gtif, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Meter);
  // Runs after the standard tags and keys are set and before the keys are written, so a tweak can
  // replace, add or remove either kind. A GeoKey changed after GTIFWriteKeys would not reach the
  // file.
  if (tweak) tweak(tif, gtif);
  GTIFWriteKeys(gtif);
  GTIFFree(gtif);

  const size_t size = t.bits / 8;
  const bool separate = t.planar == PLANARCONFIG_SEPARATE;
  // With interleaved bands one pixel in the buffer holds a sample of each band and there is a
  // single pass; with separate planes the buffer holds one band and the loop below runs once per
  // band, passing the plane number to libtiff.
  const uint32_t perPixel = separate ? 1 : t.bands;
  for (uint32_t plane = 0; plane < (separate ? t.bands : 1u); ++plane) {
    if (t.tile != 0) {
      std::vector<uint8_t> tile(size_t{t.tile} * t.tile * perPixel * size);
      for (uint32_t y0 = 0; y0 < rows; y0 += t.tile) {
        for (uint32_t x0 = 0; x0 < columns; x0 += t.tile) {
          // Tiles at the right and bottom edge are filled in part: the tile at x0 = 32 gets
          // columns 32 to 36. Clearing first keeps samples of the tile before out of the padding.
          std::fill(tile.begin(), tile.end(), 0);
          // The bounds stop at the image edge, while the index uses the full tile width as its row
          // length. With one band and 16 x 16 tiles, cell (17, 34) in the tile starting at (16,
          // 32) goes to index 1 * 16 + 2 = 18.
          for (uint32_t r = y0; r < std::min(rows, y0 + t.tile); ++r)
            for (uint32_t c = x0; c < std::min(columns, x0 + t.tile); ++c)
              for (uint32_t s = 0; s < perPixel; ++s)
                StoreSample(t, tile, (size_t{r - y0} * t.tile + (c - x0)) * perPixel + s,
                            value(r, c, separate ? plane : s));
          ASSERT_GE(TIFFWriteTile(tif, tile.data(), x0, y0, 0, static_cast<uint16_t>(plane)), 0);
        }
      }
    } else {
      std::vector<uint8_t> line(size_t{columns} * perPixel * size);
      // Rows go in ascending order within each plane, since libtiff cannot write scanlines of a
      // compressed strip at random.
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c)
          for (uint32_t s = 0; s < perPixel; ++s)
            StoreSample(t, line, size_t{c} * perPixel + s, value(r, c, separate ? plane : s));
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), r, static_cast<uint16_t>(plane)), 0);
      }
    }
  }
  // The directory with all tags is written on closing, so the file can be read from here on and
  // not before.
  TIFFClose(tif);
}

// The nodata cells hold the nodata value in every band, so the expected nulls do not depend on
// which band is imported. Elsewhere, and in cases without a nodata text, the plain sample is used.
double CaseValue(const TiffCase& t, uint32_t r, uint32_t c, uint32_t b) {
  if (t.nodata != nullptr && IsNodataCell(r, c)) {
    return std::string(t.nodata) == "nan" ? std::nan("") : std::stod(t.nodata);
  }
  return Sample(t, r, c, b);
}

// The usual way to write a case: the 37 x 23 image with its nodata cells in place. Tests that need
// another size, their own values or an unparsable nodata text call WriteTiff directly.
void WriteCase(const std::string& path, const TiffCase& t, const Tweak& tweak = {}) {
  WriteTiff(
      path, t, kColumns, kRows,
      [&](uint32_t r, uint32_t c, uint32_t b) { return CaseValue(t, r, c, b); }, tweak);
}

// A copy of what a grid reports, independent of the open grid. zMin, zMax and cells are filled for
// continuous grids alone; a classified grid leaves them at 0 and empty. Cells run row by row from
// the north.
struct ReadGrid {
  uint16_t columns = 0, rows = 0;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0, zMin = 0, zMax = 0;
  int bytesPerCell = 0;
  std::string coordSys;
  std::vector<float> cells;
};

ReadGrid ReadWholeGrid(const std::string& path) {
  ReadGrid g;
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  // EXPECT with an early return instead of ASSERT, because ASSERT cannot be used in a function
  // that returns a value. On failure the caller gets a grid of 0 x 0 cells.
  EXPECT_NE(grid, nullptr) << path;
  if (grid == nullptr) return g;
  g.columns = grid->columns;
  g.rows = grid->rows;
  g.xMin = grid->xMin, g.xMax = grid->xMax, g.yMin = grid->yMin, g.yMax = grid->yMax;
  g.bytesPerCell = grid->bytesPerCell;
  g.coordSys = grid->coordSys;
  // The z range is reached through the continuous part, so it is read after checking the kind.
  // Everything is copied out before the close below, after which the pointer may not be used.
  if (grid->kind == GRX_KIND_CONTINUOUS) {
    g.zMin = grid->continuous->zMin, g.zMax = grid->continuous->zMax;
    g.cells.resize(size_t{g.columns} * g.rows);
    EXPECT_EQ(GrxReadCells(grid, g.cells.data(), 0, 0, g.columns, g.rows, g.columns), 1);
  }
  GrxCloseGrid(grid, 0);
  return g;
}

// Within one code step of the 2-byte codes.
double CodeStep(const ReadGrid& g) { return (g.zMax - g.zMin) / 65534.0 * 1.0001; }

// Each case goes through the whole chain: libtiff writes it, the command imports it, the grid
// store reads the result, and the cells are compared with Sample computed afresh. A slip in tile
// order, byte order, predictor or band choice then appears as a wrong value at a named cell.
TEST(GeoTiffImport, EveryLayoutGivesTheValuesAndCellCentres) {
  const uint16_t kFloat = SAMPLEFORMAT_IEEEFP, kInt = SAMPLEFORMAT_INT, kUint = SAMPLEFORMAT_UINT;
  // Fields left out keep the defaults of TiffCase, so a row without .bits is 32-bit and one
  // without .tile is stripped.
  const TiffCase cases[] = {
      {.name = "u8 strips", .bits = 8, .format = kUint},
      {.name = "i8 tiles deflate",
       .bits = 8,
       .format = kInt,
       .tile = 16,
       .compression = COMPRESSION_ADOBE_DEFLATE},
      {.name = "u16 strips lzw big-endian",
       .bits = 16,
       .format = kUint,
       .compression = COMPRESSION_LZW,
       .predictor = PREDICTOR_HORIZONTAL,
       .bigEndian = true},
      {.name = "i16 tiles packbits bigtiff",
       .bits = 16,
       .format = kInt,
       .tile = 16,
       .compression = COMPRESSION_PACKBITS,
       .bigTiff = true,
       .nodata = "-13999"},
      // A DEM's usual form: int16 strips whose nodata is the type's lowest value; and the
      // highest of an unsigned type.
      {.name = "i16 strips nodata -32768", .bits = 16, .format = kInt, .nodata = "-32768"},
      {.name = "u16 tiles nodata 65535",
       .bits = 16,
       .format = kUint,
       .tile = 16,
       .nodata = "65535"},
      {.name = "u32 strips deflate planes band 2",
       .bits = 32,
       .format = kUint,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .bands = 3,
       .planar = PLANARCONFIG_SEPARATE,
       .band = 2},
      {.name = "i32 tiles interleaved band 2",
       .bits = 32,
       .format = kInt,
       .tile = 16,
       .bands = 2,
       .band = 2},
      {.name = "f32 tiles deflate fp predictor nodata point",
       .format = kFloat,
       .tile = 16,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .predictor = PREDICTOR_FLOATINGPOINT,
       .rasterType = RasterPixelIsPoint,
       .nodata = "-9999"},
      {.name = "f32 tiles planes bigtiff big-endian band 2",
       .format = kFloat,
       .tile = 16,
       .bigTiff = true,
       .bigEndian = true,
       .bands = 2,
       .planar = PLANARCONFIG_SEPARATE,
       .band = 2},
      // libtiff 4.5 writes the floating-point predictor's byte planes of big-endian files in
      // the wrong order (its own reader does not read them back), so no big-endian case
      // takes that predictor.
      {.name = "f64 one strip lzw fp predictor matrix nan nodata",
       .bits = 64,
       .format = kFloat,
       .rowsPerStrip = 23,
       .compression = COMPRESSION_LZW,
       .predictor = PREDICTOR_FLOATINGPOINT,
       .georef = Georef::kMatrix,
       .nodata = "nan"},
      {.name = "f64 strips deflate big-endian",
       .bits = 64,
       .format = kFloat,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .bigEndian = true},
  };
  for (const TiffCase& t : cases) {
    SCOPED_TRACE(t.name);
    fixture::TempDir dir;
    const std::string tif = dir.PathOf("in.tif"), grd = dir.PathOf("out.grd");
    WriteCase(tif, t);
    std::vector<std::string> args = {"import", tif, grd};
    // Left out when the case names no band, so those files also exercise the default of importing
    // the first band.
    if (t.band != 0) args.insert(args.end(), {"--band", std::to_string(t.band)});
    QgridResult result = RunQgrid(args);
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "wrote " + grd));

    ReadGrid g = ReadWholeGrid(grd);
    ASSERT_EQ(g.columns, kColumns);
    ASSERT_EQ(g.rows, kRows);
    // PixelIsArea places the tie point on the first cell's outer corner, PixelIsPoint on
    // its centre.
    const double half = t.rasterType == RasterPixelIsPoint ? 0 : kCell / 2;
    // Grid extents are the centres of the outer cells, so there is one step fewer than there are
    // columns or rows. For a PixelIsArea file xMin is 500015, xMax 500015 + 36 * 30 = 501095, yMax
    // 4199985 and yMin 4199985 - 22 * 30 = 4199325.
    EXPECT_EQ(g.xMin, kOriginX + half);
    EXPECT_EQ(g.yMax, kOriginY - half);
    EXPECT_EQ(g.xMax, kOriginX + half + (kColumns - 1) * kCell);
    EXPECT_EQ(g.yMin, kOriginY - half - (kRows - 1) * kCell);
    EXPECT_TRUE(Contains(g.coordSys, "nonearth units \"m\"")) << g.coordSys;

    // Turns the 1-based option into Sample's 0-based band, with 0, for no option, meaning the
    // first one.
    const uint32_t band = t.band == 0 ? 0 : t.band - 1;
    int nulls = 0;
    for (uint32_t r = 0; r < kRows; ++r) {
      for (uint32_t c = 0; c < kColumns; ++c) {
        const float got = g.cells[size_t{r} * kColumns + c];
        // A null is read back as a float at or below GRX_NULL_LIMIT and not as the file's nodata
        // number, so these cells are left out of the comparison by value.
        if (t.nodata != nullptr && IsNodataCell(r, c)) {
          EXPECT_LE(got, GRX_NULL_LIMIT) << r << "," << c;
          ++nulls;
          continue;
        }
        // Goes through float because the grid hands back floats: a 32-bit integer or a double
        // loses digits there before any coding error is counted.
        const double want = static_cast<float>(Sample(t, r, c, band));
        // Two-byte codes split the z range into 65534 steps between codes 1 and 65535, code 0
        // being null. A range of 0 to 192, for instance, allows an error of about 0.003. ASSERT
        // stops at the first wrong cell instead of reporting up to 851 of them.
        ASSERT_NEAR(got, want, CodeStep(g)) << r << "," << c;
      }
    }
    EXPECT_EQ(nulls, t.nodata != nullptr ? 2 : 0);
  }
}

TEST(GeoTiffImport, NotesAndOptions) {
  fixture::TempDir dir;
  const std::string tif = dir.PathOf("in.tif"), grd = dir.PathOf("out.grd");
  // Two bands make the command say which one it takes, and the nodata text gives a marker that the
  // options below can override.
  TiffCase t{.name = "two bands", .tile = 16, .bands = 2, .nodata = "-9999"};
  WriteCase(tif, t);
  // Band 1 with a note; the nodata tag makes nulls.
  QgridResult plain = RunQgrid({"import", tif, grd});
  ASSERT_EQ(plain.rc, 0) << plain.err;
  EXPECT_TRUE(Contains(plain.err, "has 2 bands; band 1 is imported")) << plain.err;
  // The index is row 3, column 4 of the 37-column grid, the first of the two nodata cells.
  EXPECT_LE(ReadWholeGrid(grd).cells[3 * kColumns + 4], GRX_NULL_LIMIT);

  // --nodata replaces the tag: -9999 is then a value, and the chosen value a null.
  const float sample = static_cast<float>(Sample(t, 0, 0, 0));
  // The sample at (0, 0) is 1000 * sin(0) + 0.125 = 0.125. std::to_string prints six decimals, so
  // it yields "0.125000", which reads back as exactly the same float; a sample with more digits
  // would no longer match its cell.
  QgridResult own = RunQgrid({"import", tif, grd, "--nodata", std::to_string(sample)});
  ASSERT_EQ(own.rc, 0) << own.err;
  ReadGrid g = ReadWholeGrid(grd);
  EXPECT_LE(g.cells[0], GRX_NULL_LIMIT);
  // With -9999 now an ordinary value, the z range reaches from there to about 1000 and one code
  // step grows to about 0.17, which is why the tolerance is taken from the grid just read.
  EXPECT_NEAR(g.cells[3 * kColumns + 4], -9999, CodeStep(g));

  // --coordsys is kept as given.
  const std::string system = "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0";
  QgridResult coordsys = RunQgrid({"import", tif, grd, "--coordsys", system});
  ASSERT_EQ(coordsys.rc, 0) << coordsys.err;
  EXPECT_EQ(ReadWholeGrid(grd).coordSys, system);
}

TEST(GeoTiffImport, UnitsAndEpsgCodeOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(GTIF*)> keys;
    const char* unit;  // expected in the coordinate system, or null for a refusal
    const char* said;  // expected on standard error
  };
  const Case cases[] = {
      {"US survey feet",
       [](GTIF* g) { GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Foot_US_Survey); },
       "\"survey ft\"", ""},
      {"user-defined centimetres",
       [](GTIF* g) {
         GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, KvUserDefined);
         GTIFKeySet(g, ProjLinearUnitSizeGeoKey, TYPE_DOUBLE, 1, 0.01);
       },
       "\"cm\"", ""},
      {"EPSG code named",
       [](GTIF* g) { GTIFKeySet(g, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 3035); }, "\"m\"",
       "names EPSG:3035, a system without an EPSG code of ours (those are longitude/latitude "
       "and UTM on WGS 84); the grid is non-earth"},
      {"EPSG code of the table in another unit",
       [](GTIF* g) {
         GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Foot_US_Survey);
         GTIFKeySet(g, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 32633);
       },
       "coordsys nonearth units \"survey ft\"",
       "names EPSG:32633, a code whose unit the file's unit key contradicts; the grid is "
       "non-earth"},
      {"EPSG code of the table in metres",
       [](GTIF* g) { GTIFKeySet(g, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 32633); },
       "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0", ""},
      {"4326 in grads",
       [](GTIF* g) {
         GTIFKeySet(g, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
         GTIFKeySet(g, GeographicTypeGeoKey, TYPE_SHORT, 1, 4326);
         GTIFKeySet(g, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Grad);
       },
       nullptr, "(EPSG:4326), a code whose unit the file's unit key contradicts"},
      {"EPSG code whose unit is looked up",
       [](GTIF* g) {
         GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, -1);  // a count of -1 removes the key
         GTIFKeySet(g, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 2263);
       },
       "\"survey ft\"", "names EPSG:2263"},
      {"EPSG code unknown",
       [](GTIF* g) {
         GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, -1);
         GTIFKeySet(g, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 12345);
       },
       "\"m\"", "names no linear unit; its coordinates are taken as metres"},
      {"unknown unit",
       [](GTIF* g) { GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Fathom); }, nullptr,
       "linear unit EPSG:9014 has no counterpart"},
      {"geographic",
       [](GTIF* g) {
         GTIFKeySet(g, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeGeographic);
         GTIFKeySet(g, GeographicTypeGeoKey, TYPE_SHORT, 1, 4269);
       },
       nullptr, "geographic coordinates (EPSG:4269), a system without an EPSG code of ours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string tif = dir.PathOf("in.tif"), grd = dir.PathOf("out.grd");
    WriteCase(tif, TiffCase{.name = c.name}, [&](TIFF*, GTIF* gtif) { c.keys(gtif); });
    testing::internal::CaptureStderr();  // what the libraries might print themselves
    QgridResult result = RunQgrid({"import", tif, grd});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
    if (c.unit == nullptr) {
      EXPECT_EQ(result.rc, 1);
      EXPECT_TRUE(Contains(result.err, tif)) << result.err;
      EXPECT_FALSE(std::filesystem::exists(grd));
    } else {
      ASSERT_EQ(result.rc, 0) << result.err;
      EXPECT_TRUE(Contains(ReadWholeGrid(grd).coordSys, c.unit)) << ReadWholeGrid(grd).coordSys;
    }
  }
}

// Files a grid cannot hold: each is refused with the file's name and the reason, and an
// output pair that existed before is left as it was.
TEST(GeoTiffImport, RefusalsNameTheFileAndTheReason) {
  struct Case {
    const char* name;
    TiffCase tiff;
    Tweak tweak;
    std::vector<std::string> options;
    const char* reason;
    uint32_t columns = kColumns, rows = kRows;
  };
  auto matrix = [](double b, double e) {
    return [=](TIFF* tif, GTIF*) {
      double m[16] = {kCell, b, 0, kOriginX, e, -kCell, 0, kOriginY, 0, 0, 0, 0, 0, 0, 0, 1};
      TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, m);
    };
  };
  auto scale = [](double x, double y) {
    return [=](TIFF* tif, GTIF*) {
      double s[3] = {x, y, 0};
      TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, s);
    };
  };
  const Case cases[] = {
      {"rotated", {}, matrix(0.5, 0), {}, "rotated or sheared"},
      {"sheared", {}, matrix(0, 0.25), {}, "rotated or sheared"},
      {"unequal spacing", {}, scale(30, 25), {}, "cells are 30 by 25; a grid has one cell size"},
      {"south up", {}, scale(30, -30), {}, "rows run from south to north"},
      {"ground control points",
       {},
       [](TIFF* tif, GTIF*) {
         double ties[12] = {0, 0, 0, 1, 2, 0, 10, 10, 0, 11, 12, 0};
         TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 12, ties);
         TIFFUnsetField(tif, TIFFTAG_GEOPIXELSCALE);
       },
       {},
       "tie points but no pixel scale"},
      {"no georeferencing",
       {},
       [](TIFF* tif, GTIF*) {
         TIFFUnsetField(tif, TIFFTAG_GEOPIXELSCALE);
         TIFFUnsetField(tif, TIFFTAG_GEOTIEPOINTS);
       },
       {},
       "has no georeferencing"},
      {"complex samples",
       {.bits = 32, .format = SAMPLEFORMAT_COMPLEXINT},
       {},
       {},
       "32-bit samples of sample format 5"},
      {"bottom-up rows",
       {},
       [](TIFF* tif, GTIF*) { TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_BOTLEFT); },
       {},
       "orientation 4"},
      {"band beyond the file", {.bands = 2}, {}, {"--band", "3"}, "has 2 bands; --band 3"},
      {"one row", {}, {}, {}, "is 37 x 1 cells; a grid holds 2 to 65535", kColumns, 1},
      {"bad nodata tag", {.nodata = "none"}, {}, {}, "nodata tag \"none\" is not a number"},
      {"nodata beyond single precision",
       {.nodata = "1e39"},
       {},
       {},
       "the null marker 1e+39 (its nodata tag) lies beyond single precision"},
      {"no y spacing", {}, scale(30, 0), {}, "gives no positive finite cell size"},
      {"perspective transformation",
       {.georef = Georef::kMatrix},
       [](TIFF* tif, GTIF*) {
         double m[16] = {kCell, 0, 0, kOriginX, 0, -kCell, 0, kOriginY, 0, 0, 0, 0, 0, 0, 0, 0};
         TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, m);
       },
       {},
       "its ModelTransformation is not affine (its last row is 0 0 0 0, not 0 0 0 1)"},
      {"transformation and tie point disagree",
       {},
       [](TIFF* tif, GTIF*) {
         double m[16] = {2 * kCell, 0, 0, kOriginX, 0, -2 * kCell, 0, kOriginY,
                         0,         0, 0, 0,        0, 0,          0, 1};
         TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, m);
       },
       {},
       "and its tie point with pixel scale (cells of 30 by 30 from 5e+05, 4200000) disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string tif = dir.PathOf("in.tif");
    WriteTiff(
        tif, c.tiff, c.columns, c.rows,
        [&](uint32_t r, uint32_t col, uint32_t b) { return Sample(c.tiff, r, col, b); }, c.tweak);
    const std::string grd = dir.Write("out.grd", {'o', 'l', 'd'});
    const std::string tab = dir.Write("out.tab", {'t', 'a', 'b'});
    std::vector<std::string> args = {"import", tif, grd};
    args.insert(args.end(), c.options.begin(), c.options.end());
    QgridResult result = RunQgrid(args);
    EXPECT_EQ(result.rc, 1) << result.err;
    EXPECT_TRUE(Contains(result.err, tif + ": ")) << result.err;
    EXPECT_TRUE(Contains(result.err, c.reason)) << result.err;
    EXPECT_EQ(fixture::ReadWholeFile(grd), (fixture::Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(fixture::ReadWholeFile(tab), (fixture::Bytes{'t', 'a', 'b'}));
  }
}

// A value a grid cannot store stops the import with its row and column.
TEST(GeoTiffImport, UnstorableValuesAreRefusedWithTheirCell) {
  struct Case {
    const char* name;
    uint16_t bits;
    double value;
    const char* reason;
  };
  // The bits column matters for 1e300: it fits a double alone, so that case writes 64-bit samples,
  // and the value fails when it is narrowed to the grid's single precision.
  const Case cases[] = {
      {"NaN without a nodata tag", 32, std::nan(""), "(NaN) is NaN (--nodata nan"},
      {"infinity", 32, INFINITY, "is infinite"},
      {"beyond single precision", 64, 1e300, "is infinite or beyond single precision"},
      {"at the magnitude limit", 32, 1e37, "is beyond what a grid stores (magnitudes below 1e37)"},
      {"in the null range", 32, -3e37, "range that marks null cells"},
      {"the null value itself", 32, -2e37, "range that marks null cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string tif = dir.PathOf("in.tif"), grd = dir.PathOf("out.grd");
    // Tiled, with a second unstorable value in a tile before it but in a later row.
    TiffCase t{.bits = c.bits, .format = SAMPLEFORMAT_IEEEFP, .tile = 16};
    // Two cells hold the bad value, (17, 9) and (20, 2); all others are 1.5.
    WriteTiff(tif, t, kColumns, kRows, [&](uint32_t r, uint32_t col, uint32_t) {
      return (r == 17 && col == 9) || (r == 20 && col == 2) ? c.value : 1.5;
    });
    const fixture::Bytes old = {'o', 'l', 'd'};
    dir.Write("out.grd", old);
    dir.Write("out.tab", old);
    QgridResult result = RunQgrid({"import", tif, grd});
    EXPECT_EQ(result.rc, 1);
    // Rows and columns are counted from 1 in messages, so this is cell (17, 9). The cell in row 20
    // comes later in row order and must not be the one reported, even though its column is
    // smaller.
    EXPECT_TRUE(Contains(result.err, "row 18, column 10")) << result.err;
    EXPECT_TRUE(Contains(result.err, c.reason)) << result.err;
    EXPECT_EQ(fixture::ReadWholeFile(grd), old);  // the refusal came after the grid was begun
    EXPECT_EQ(fixture::ReadWholeFile(dir.PathOf("out.tab")), old);
  }
}

// The byte range of strip `strip` of a file libtiff wrote.
std::pair<size_t, size_t> StripBytes(const std::string& path, uint32_t strip) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr) << path;
  if (tif == nullptr) return {0, 0};
  const std::pair<size_t, size_t> range(TIFFGetStrileOffset(tif, strip),
                                        TIFFGetStrileByteCount(tif, strip));
  TIFFClose(tif);
  return range;
}

// Truncated and corrupted files are refused or imported, never a crash, and a refusal
// leaves no output. Decoded on the reader's thread and on a pool of threads (each with a
// handle of its own), each file gives the same grid or the same refusal: tiled files, and
// stripped ones large enough for several bands of strips on the pool.
TEST(GeoTiffImport, HostileFilesNeverCrash) {
  fixture::TempDir dir;
  struct Base {
    const char* name;
    TiffCase layout;
    uint32_t columns = kColumns, rows = kRows;
    int truncations = 40, flips = 150;
    bool zeros = false;  // every sample 0
  };
  constexpr uint32_t kWide = 300, kLong = 700;  // 210000 cells: bands of 219 or 225 rows
  const Base bases[] = {
      {"tiles deflate",
       {.tile = 16,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .predictor = PREDICTOR_FLOATINGPOINT,
        .nodata = "-9999"}},
      {"strips of one row deflate",
       {.rowsPerStrip = 1,
        .compression = COMPRESSION_ADOBE_DEFLATE,
        .predictor = PREDICTOR_FLOATINGPOINT},
       kWide,
       kLong,
       8,
       24},
      // 700 rows in strips of 9: the last holds 7.
      {"strips of nine rows", {.rowsPerStrip = 9}, kWide, kLong, 8, 24},
      {"strips of nine rows lzw i16",
       {.bits = 16,
        .format = SAMPLEFORMAT_INT,
        .rowsPerStrip = 9,
        .compression = COMPRESSION_LZW,
        .predictor = PREDICTOR_HORIZONTAL,
        .nodata = "-32768"},
       kWide,
       kLong,
       8,
       24},
      {"one strip deflate",
       {.rowsPerStrip = kLong, .compression = COMPRESSION_ADOBE_DEFLATE},
       kWide,
       kLong,
       8,
       24},
      // libtiff reads one uncompressed strip as many of a few rows each.
      {"one strip", {.rowsPerStrip = kLong}, kWide, kLong, 8, 24},
      // A strip of 16 MiB as f32 from a file of a few hundred bytes, which could not fill
      // such a band: read a scanline at a time, as it always was.
      {"one zstd strip of a few bytes",
       {.bits = 8,
        .format = SAMPLEFORMAT_UINT,
        .rowsPerStrip = 1024,
        .compression = COMPRESSION_ZSTD},
       4096,
       1024,
       1,
       0,
       true},
  };
  struct Hostile {
    std::string name;
    fixture::Bytes bytes;
    const char* refusal = nullptr;  // what the refusal must say, when it must be one
    fixture::Bytes grid = {};       // the grid it must give, when known
  };
  std::vector<Hostile> hostile;
  for (const Base& base : bases) {
    const std::string good = dir.PathOf("good.tif");
    auto value = [&](uint32_t r, uint32_t c, uint32_t b) {
      return base.zeros ? 0.0 : CaseValue(base.layout, r, c, b);
    };
    WriteTiff(good, base.layout, base.columns, base.rows, value);
    const fixture::Bytes bytes = fixture::ReadWholeFile(good);
    // Strips give the grid that tiles of the same values give.
    fixture::Bytes grid;
    if (base.layout.tile == 0) {
      TiffCase tiled = base.layout;
      tiled.tile = 16;
      const std::string tif = dir.PathOf("tiled.tif"), grd = dir.PathOf("tiled.grd");
      WriteTiff(tif, tiled, base.columns, base.rows, value);
      ASSERT_EQ(RunQgrid({"import", tif, grd, "--quiet"}).rc, 0) << base.name;
      grid = fixture::ReadWholeFile(grd);
    }
    hostile.push_back({std::string(base.name) + " as written", bytes, nullptr, grid});
    const size_t step = std::max<size_t>(1, bytes.size() / base.truncations);
    for (size_t n = 0; n < bytes.size(); n += step)
      hostile.push_back({base.name + (" cut at " + std::to_string(n)),
                         fixture::Bytes(bytes.begin(), bytes.begin() + n)});
    std::mt19937 random(14);
    for (int i = 0; i < base.flips; ++i) {
      fixture::Bytes b = bytes;
      for (int k = 0; k < 1 + i % 4; ++k)
        b[random() % b.size()] ^= static_cast<uint8_t>(1 + random() % 255);
      hostile.push_back({base.name + (" flipped " + std::to_string(i)), std::move(b)});
    }
  }
  // A corrupt strip in the middle (rows 360 to 368, in the second band of 225 rows) is
  // refused at its first row; a value a grid cannot store in a row of that band before it is
  // refused first.
  {
    const TiffCase layout{.rowsPerStrip = 9, .compression = COMPRESSION_ADOBE_DEFLATE};
    for (const bool withNan : {false, true}) {
      const std::string path = dir.PathOf("corrupt.tif");
      WriteTiff(path, layout, kWide, kLong, [&](uint32_t r, uint32_t c, uint32_t b) {
        return withNan && r == 300 && c == 50 ? std::nan("") : Sample(layout, r, c, b);
      });
      fixture::Bytes bytes = fixture::ReadWholeFile(path);
      const auto [offset, count] = StripBytes(path, 40);
      ASSERT_GT(count, 0u);
      std::fill(bytes.begin() + offset, bytes.begin() + offset + count, 0xA5);
      hostile.push_back(
          {withNan ? "corrupt strip after a NaN" : "corrupt strip", std::move(bytes),
           withNan ? "row 301, column 51 (NaN)" : "cannot decode row 360 (libtiff: "});
    }
  }
  int refused = 0;
  for (const Hostile& h : hostile) {
    const std::string tif = dir.Write("hostile.tif", h.bytes);
    const std::string grd = dir.PathOf("out.grd");
    QgridResult result = RunQgrid({"import", tif, grd, "--quiet", "--threads", "1"});
    ASSERT_TRUE(result.rc == 0 || result.rc == 1) << h.name << ": " << result.err;
    const fixture::Bytes alone = result.rc == 0 ? fixture::ReadWholeFile(grd) : fixture::Bytes{};
    if (result.rc == 1) {
      ++refused;
      EXPECT_TRUE(Contains(result.err, "qgrid import: ")) << result.err;
      EXPECT_FALSE(std::filesystem::exists(grd)) << h.name;
    }
    if (!h.grid.empty()) {
      EXPECT_TRUE(alone == h.grid) << h.name;
    }
    if (h.refusal != nullptr) {
      EXPECT_EQ(result.rc, 1) << h.name;
      EXPECT_TRUE(Contains(result.err, h.refusal)) << h.name << ": " << result.err;
    }
    std::filesystem::remove(grd);
    const QgridResult pooled = RunQgrid({"import", tif, grd, "--quiet", "--threads", "3"});
    EXPECT_EQ(pooled.rc, result.rc) << h.name << ": " << pooled.err;
    EXPECT_EQ(pooled.err, result.err) << h.name;
    if (result.rc == 0) {
      EXPECT_TRUE(fixture::ReadWholeFile(grd) == alone) << h.name;
    }
    std::filesystem::remove(grd);
    std::filesystem::remove(dir.PathOf("out.tab"));
  }
  EXPECT_GT(refused, 60);  // the table reaches the refusals, not only good files
}

// Where the entry of `tag` lies in the first directory of a little-endian classic TIFF
// (12 bytes: tag, type, count, value or offset).
size_t EntryOf(const fixture::Bytes& b, uint16_t tag) {
  // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory, which starts
  // with a 2-byte entry count. With the directory at 8 and 15 entries, the entries start at 10, 22
  // and so on, and the loop ends at 190.
  const size_t ifd = fixture::Get<uint32_t>(b, 4);
  const uint16_t entries = fixture::Get<uint16_t>(b, ifd);
  for (size_t e = ifd + 2; e < ifd + 2 + size_t{entries} * 12; e += 12)
    if (fixture::Get<uint16_t>(b, e) == tag) return e;
  // The failure is recorded without stopping, since the function has to return a value; the test
  // has already failed by the time the caller uses the 0.
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// Sets value `i` of a SHORT or LONG array stored away from its entry (libtiff writes byte
// counts as SHORTs when they fit).
void PutArrayValue(fixture::Bytes& b, uint16_t tag, uint32_t i, uint32_t value) {
  // Valid only for arrays longer than 4 bytes, because shorter ones sit in the entry itself and
  // the field at +8 is then no offset. Six tiles need 12 bytes as SHORTs and 24 as LONGs, so both
  // forms qualify. In a SHORT array just the low 16 bits of the value are kept.
  const size_t entry = EntryOf(b, tag);
  const size_t values = fixture::Get<uint32_t>(b, entry + 8);
  if (fixture::Get<uint16_t>(b, entry + 2) == TIFF_SHORT)
    fixture::Put<uint16_t>(b, values + size_t{i} * 2, static_cast<uint16_t>(value));
  else
    fixture::Put<uint32_t>(b, values + size_t{i} * 4, value);
}

// Files whose layout, GeoKeys or tags are broken in ways libtiff and libgeotiff read without
// failing: each would import with wrong cells or wrong georeferencing, and is refused with
// the file and the reason instead.
TEST(GeoTiffImport, BrokenLayoutsKeysAndTagsAreRefused) {
  using fixture::Bytes;
  struct Case {
    const char* name;
    Tweak tweak;                        // while libtiff writes the file
    std::function<void(Bytes&)> patch;  // the bytes libtiff will not write
    const char* reason;
  };
  // The five keys read as one SHORT, stored as a DOUBLE; libgeotiff copied all 8 bytes.
  auto asDouble = [](geokey_t key, double value) {
    return [=](TIFF*, GTIF* g) {
      GTIFKeySet(g, key, TYPE_SHORT, -1);  // a count of -1 removes the key
      GTIFKeySet(g, key, TYPE_DOUBLE, 1, value);
    };
  };
  auto put32 = [](uint16_t tag, uint32_t value) {
    return [=](Bytes& b) { fixture::Put<uint32_t>(b, EntryOf(b, tag) + 8, value); };
  };
  const Case cases[] = {
      {"raster type as a double",
       asDouble(GTRasterTypeGeoKey, RasterPixelIsPoint),
       {},
       "GeoKey directory is malformed: GTRasterTypeGeoKey holds 1 value of DOUBLE where one "
       "SHORT belongs"},
      {"model type as a double",
       asDouble(GTModelTypeGeoKey, ModelTypeGeographic),
       {},
       "GTModelTypeGeoKey holds 1 value of DOUBLE"},
      {"linear unit as a double",
       asDouble(ProjLinearUnitsGeoKey, Linear_Foot),
       {},
       "ProjLinearUnitsGeoKey holds 1 value of DOUBLE"},
      {"projected system as a double",
       asDouble(ProjectedCSTypeGeoKey, 32633),
       {},
       "ProjectedCSTypeGeoKey holds 1 value of DOUBLE"},
      {"geographic system as a double",
       asDouble(GeographicTypeGeoKey, 4326),
       {},
       "GeographicTypeGeoKey holds 1 value of DOUBLE"},
      {"unit size as a short",
       [](TIFF*, GTIF* g) {
         GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, KvUserDefined);
         GTIFKeySet(g, ProjLinearUnitSizeGeoKey, TYPE_SHORT, 1, 3);
       },
       {},
       "ProjLinearUnitSizeGeoKey holds 1 value of SHORT where one DOUBLE belongs"},
      {"more keys than the directory holds",
       {},
       [](Bytes& b) {
         const size_t keys = fixture::Get<uint32_t>(b, EntryOf(b, 34735) + 8);
         fixture::Put<uint16_t>(b, keys + 6, 40);
       },
       "its GeoKey directory is malformed"},
      {"nodata tag of the wrong type",
       {},
       [](Bytes& b) { fixture::Put<uint16_t>(b, EntryOf(b, 42113) + 2, TIFF_SHORT); },
       "NodataValue"},
      {"pixel scale of the wrong type",
       {},
       [](Bytes& b) { fixture::Put<uint16_t>(b, EntryOf(b, 33550) + 2, TIFF_ASCII); },
       "may not read it as it was written"},
      {"fewer tile offsets and byte counts than tiles",
       {},
       [](Bytes& b) {
         fixture::Put<uint32_t>(b, EntryOf(b, TIFFTAG_TILEOFFSETS) + 4, 4);
         fixture::Put<uint32_t>(b, EntryOf(b, TIFFTAG_TILEBYTECOUNTS) + 4, 4);
       },
       "its tile 4 has no data"},
      {"every tile byte count 0",
       {},
       [](Bytes& b) {
         for (uint32_t i = 0; i < 6; ++i) PutArrayValue(b, TIFFTAG_TILEBYTECOUNTS, i, 0);
       },
       "its tile 0 has no data (a byte count of 0)"},
      {"a tile shorter than a tile",
       {},
       [](Bytes& b) { PutArrayValue(b, TIFFTAG_TILEBYTECOUNTS, 2, 100); },
       "its uncompressed tile 2 holds 100 bytes of the 1024 it needs"},
      {"a tile beyond the end of the file",
       {},
       [](Bytes& b) { PutArrayValue(b, TIFFTAG_TILEOFFSETS, 3, 1 << 20); },
       "its tile 3 lies beyond the end of the file"},
      {"8 x 8 tiles",
       {},
       [&](Bytes& b) {
         put32(TIFFTAG_TILEWIDTH, 8)(b);
         put32(TIFFTAG_TILELENGTH, 8)(b);
       },
       "its tiles of 8 x 8 cells are not multiples of 16"},
      {"tiles 17 wide", {}, put32(TIFFTAG_TILEWIDTH, 17), "tiles of 17 x 16 cells"},
      {"a tile at offset 0",
       {},
       [](Bytes& b) { PutArrayValue(b, TIFFTAG_TILEOFFSETS, 0, 0); },
       "its tile 0 at offset 0 overlaps the file's header"},
      {"a tile at offset 4",
       {},
       [](Bytes& b) { PutArrayValue(b, TIFFTAG_TILEOFFSETS, 1, 4); },
       "its tile 1 at offset 4 overlaps the file's header"},
      {"a tile over the directory",
       {},
       [](Bytes& b) {
         PutArrayValue(b, TIFFTAG_TILEOFFSETS, 2, fixture::Get<uint32_t>(b, 4) - 1000);
       },
       "overlaps the file's directory at offset"},
      // Deflated tiles declared 8192 cells a side: 256 MiB for each from a file of kilobytes.
      {"tiles far larger than the file",
       [](TIFF* tif, GTIF*) { TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE); },
       [&](Bytes& b) {
         put32(TIFFTAG_TILEWIDTH, 8192)(b);
         put32(TIFFTAG_TILELENGTH, 8192)(b);
       },
       "bytes of samples at a time, more than its"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::TempDir dir;
    const std::string tif = dir.PathOf("in.tif");
    WriteCase(tif, TiffCase{.tile = 16, .nodata = "-9999"}, c.tweak);
    if (c.patch) {
      Bytes bytes = fixture::ReadWholeFile(tif);
      c.patch(bytes);
      dir.Write("in.tif", bytes);
    }
    const std::string grd = dir.PathOf("out.grd");
    QgridResult result = RunQgrid({"import", tif, grd});
    EXPECT_EQ(result.rc, 1) << result.err;
    EXPECT_TRUE(Contains(result.err, tif + ": ")) << result.err;
    EXPECT_TRUE(Contains(result.err, c.reason)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(grd));
  }
}

// libtiff warns about a private tag it does not know, even one whose value lies past the end
// of the file; nothing of the grid depends on it, so the file imports.
TEST(GeoTiffImport, UnknownPrivateTagsAreHarmless) {
  fixture::TempDir dir;
  const std::string tif = dir.PathOf("in.tif"), grd = dir.PathOf("out.grd");
  WriteCase(tif, TiffCase{.tile = 16, .nodata = "-9999"});
  fixture::Bytes bytes = fixture::ReadWholeFile(tif);
  const size_t entry = EntryOf(bytes, formats::detail::kNodataTag);  // the last entry
  // Only the tag number and the value offset change; type and count stay those of the nodata text,
  // whose 6 bytes do not fit in the entry, so the field at +8 is an offset. 65000 keeps the
  // entries in ascending order, as TIFF requires, because the entry is the last one.
  fixture::Put<uint16_t>(bytes, entry, 65000);
  // 16777216 lies far beyond the end of this small file.
  fixture::Put<uint32_t>(bytes, entry + 8, 1 << 24);
  dir.Write("in.tif", bytes);
  QgridResult result = RunQgrid({"import", tif, grd});
  ASSERT_EQ(result.rc, 0) << result.err;
  const ReadGrid g = ReadWholeGrid(grd);
  // With its nodata tag gone, the file's two -9999 cells become plain values and widen the z
  // range, hence the tolerance from the grid. The expected value is Sample's 0.125 for the default
  // float format.
  EXPECT_NEAR(g.cells[0], static_cast<float>(Sample(TiffCase{}, 0, 0, 0)), CodeStep(g));
}

// ---------------------------------------------------------------------------------------
// Export, read back by tifffile (gtiff_check.py) and listgeo.

struct Checked {
  // Each line of the form key=value that the script prints, by key.
  std::map<std::string, std::string> fields;
  fixture::Bytes samples;  // decoded by tifffile, native order
};

std::string Capture(const std::string& command) {
  std::string text;
  // The deleter runs pclose on every way out. The exit status is not looked at: a command that
  // could not run shows up as empty or incomplete text, which callers have to test for.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) text.append(buffer, n);
  return text;
}

Checked CheckWithTifffile(const fixture::TempDir& dir, const std::string& tif) {
  const std::string raw = dir.PathOf("check.raw");
  // The script's raw file has one fixed name per folder. Removing it first keeps samples of an
  // earlier call from being taken for this one's when the script writes none.
  std::filesystem::remove(raw);
  std::istringstream lines(
      Capture("/usr/bin/python3 " QGRID_GTIFF_CHECK " '" + tif + "' '" + raw + "'"));
  Checked checked;
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, so a value may contain others, as the class description
    // "1=forest|2=open water|3=town" does.
    size_t eq = line.find('=');
    if (eq != std::string::npos) checked.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (std::filesystem::exists(raw)) checked.samples = fixture::ReadWholeFile(raw);
  return checked;
}

// A grid imported from a case's GeoTIFF: 37 x 23 f32 values with two nulls, in metres.
std::string MakeGrid(const fixture::TempDir& dir, const Tweak& tweak = {}) {
  // Both names are fixed, and source.tif stays in the folder: the round-trip test compares against
  // it and the options test imports it again. A second call with the same folder replaces both
  // files.
  const std::string tif = dir.PathOf("source.tif"), grd = dir.PathOf("grid.grd");
  WriteCase(tif, TiffCase{.nodata = "-9999"}, tweak);
  EXPECT_EQ(RunQgrid({"import", tif, grd, "--quiet"}).rc, 0);
  return grd;
}

TEST(GeoTiffExport, TifffileAndListgeoReadWhatReadingTheGridGives) {
  fixture::TempDir dir;
  const std::string grd = MakeGrid(dir);
  // The expected samples come from reading the grid, not from the source TIFF, so the loss of the
  // 2-byte codes plays no part and the export can be compared bit for bit.
  const ReadGrid grid = ReadWholeGrid(grd);
  std::vector<float> expected = grid.cells;
  for (float& v : expected)
    if (v <= GRX_NULL_LIMIT) v = -9999.0f;

  struct Case {
    const char* compress;
    const char* compression;  // TIFF code
    const char* predictor;
    bool valuesReadable;  // tifffile decodes LZW only with a package Debian lacks
  };
  for (const Case& c : {Case{"none", "1", "1", true}, Case{"deflate", "8", "3", true},
                        Case{"lzw", "5", "3", false}}) {
    SCOPED_TRACE(c.compress);
    const std::string tif = dir.PathOf(std::string("out-") + c.compress + ".tif");
    QgridResult result = RunQgrid({"export", grd, tif, "--compress", c.compress});
    ASSERT_EQ(result.rc, 0) << result.err;
    EXPECT_TRUE(Contains(result.out, "wrote " + tif));
    const Checked checked = CheckWithTifffile(dir, tif);
    const auto& f = checked.fields;
    // Has to stay an ASSERT: the at() calls below throw on a missing key, and an empty map would
    // end the test with an exception instead of this explanation.
    ASSERT_FALSE(f.empty()) << "gtiff_check.py printed nothing for " << tif;
    EXPECT_EQ(f.at("width"), "37");
    EXPECT_EQ(f.at("length"), "23");
    EXPECT_EQ(f.at("dtype"), "float32");
    EXPECT_EQ(f.at("tiled"), "256x256");
    EXPECT_EQ(f.at("bigtiff"), "0");
    EXPECT_EQ(f.at("compression"), c.compression);
    EXPECT_EQ(f.at("predictor"), c.predictor);
    EXPECT_EQ(f.at("nodata"), "-9999");
    EXPECT_EQ(f.at("pixelscale"), "30.0 30.0 0.0");
    // The grid stores cell centres, starting at 500015 and 4199985; the export has to step back
    // half a cell to the outer corner that PixelIsArea calls for.
    EXPECT_EQ(f.at("tiepoint"), "0.0 0.0 0.0 500000.0 4200000.0 0.0");
    EXPECT_EQ(f.at("key1024"), "1");     // projected model
    EXPECT_EQ(f.at("key1025"), "1");     // PixelIsArea
    EXPECT_EQ(f.at("key3076"), "9001");  // metre
    EXPECT_EQ(f.at("values"), c.valuesReadable ? "yes" : "no");
    if (c.valuesReadable) {
      // The size is checked first because memcmp reads expected.size() * 4 bytes' worth of samples
      // and must not compare a shorter buffer.
      ASSERT_EQ(checked.samples.size(), expected.size() * 4);
      EXPECT_EQ(std::memcmp(checked.samples.data(), expected.data(), checked.samples.size()), 0);
    }
  }

  const std::string tif = dir.PathOf("epsg.tif");
  ASSERT_EQ(RunQgrid({"export", grd, tif, "--epsg", "32633"}).rc, 0);
  const std::string listed = Capture("listgeo '" + tif + "' 2>/dev/null");
  for (const char* part :
       {"ModelTiepointTag (2,3):", "500000  ", "4200000  ",
        "ModelPixelScaleTag (1,3):", "GTModelTypeGeoKey (Short,1): ModelTypeProjected",
        "GTRasterTypeGeoKey (Short,1): RasterPixelIsArea",
        "ProjLinearUnitsGeoKey (Short,1): Linear_Meter",
        "ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_33N"})
    EXPECT_TRUE(Contains(listed, part)) << part << "\n" << listed;
}

// GeoTIFF -> grid -> GeoTIFF keeps the tie point and the pixel scale bit for bit, values
// within one code step.
TEST(GeoTiffExport, RoundTripKeepsGeoreferencingExactly) {
  struct Case {
    double scale, x, y;
  };
  // Steps such as 0.1 or 1/3600 have no exact double, so the extents stored in the grid are
  // already rounded. A scale simply recomputed from them may differ in its last bits, which is
  // what these rows would reveal.
  const Case cases[] = {{30, 500000, 4200000},
                        {1.0 / 3600, -180.000138888889, 60.0001388888889},
                        {0.1, 12.35, -3.05},
                        {1.0 / 1200, 5.9995833333333, 47.0004166666667}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    fixture::TempDir dir;
    // Overwrites the scale and tie point that WriteTiff set; the cells and nodata stay those of
    // the usual case.
    const std::string grd = MakeGrid(dir, [&](TIFF* tif, GTIF*) {
      double scale[3] = {c.scale, c.scale, 0};
      double tie[6] = {0, 0, 0, c.x, c.y, 0};
      TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
      TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
    });
    const std::string back = dir.PathOf("back.tif");
    ASSERT_EQ(RunQgrid({"export", grd, back}).rc, 0);
    // Both calls use the same raw file name, but each returns its samples as a copy, so the second
    // call does not disturb the first result.
    const Checked source = CheckWithTifffile(dir, dir.PathOf("source.tif"));
    const Checked again = CheckWithTifffile(dir, back);
    ASSERT_FALSE(again.fields.empty());
    EXPECT_EQ(again.fields.at("pixelscale"), source.fields.at("pixelscale"));
    EXPECT_EQ(again.fields.at("tiepoint"), source.fields.at("tiepoint"));
    ASSERT_EQ(again.samples.size(), source.samples.size());
    const ReadGrid grid = ReadWholeGrid(grd);
    for (size_t i = 0; i < source.samples.size() / 4; ++i) {
      const float was = fixture::Get<float>(source.samples, 4 * i);
      const float is = fixture::Get<float>(again.samples, 4 * i);
      // Nulls must come back as exactly the same marker; the other cells passed through 2-byte
      // codes on import and can be off by one step.
      if (was == -9999.0f) {
        EXPECT_EQ(is, -9999.0f);
      } else {
        ASSERT_NEAR(is, was, CodeStep(grid)) << i;
      }
    }
  }
}

// The raster table beside the grid is read only when it is a regular file, so a FIFO there
// is not waited on and a device not read without end; the export goes on without it.
TEST(GeoTiffExport, ARasterTableThatIsNoFileIsPassedOver) {
  fixture::TempDir dir;
  const std::string grd = MakeGrid(dir, [](TIFF* tif, GTIF*) {
    double scale[3] = {30, 30, 0};
    double tie[6] = {0, 0, 0, 500000, 4200000, 0};
    TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
    TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  });
  const std::string tab = grd.substr(0, grd.size() - 4) + ".tab";
  ASSERT_TRUE(std::filesystem::remove(tab));
  ASSERT_EQ(mkfifo(tab.c_str(), 0600), 0);
  QgridResult fifo = RunQgrid({"export", grd, dir.PathOf("fifo.tif")});
  EXPECT_EQ(fifo.rc, 0) << fifo.err;
  ASSERT_TRUE(std::filesystem::remove(tab));
  std::filesystem::create_symlink("/dev/zero", tab);
  QgridResult device = RunQgrid({"export", grd, dir.PathOf("zero.tif")});
  EXPECT_EQ(device.rc, 0) << device.err;
}

// A grid -> GeoTIFF -> grid gives back the extents bit for bit: the pixel scale is chosen per
// axis, so even spacings that differ along x and y come back.
TEST(GeoTiffExport, RoundTripKeepsTheGridsExtentsExactly) {
  fixture::TempDir dir;
  for (const ExtentShape& shape : ExtentShapes()) {
    SCOPED_TRACE(shape.name);
    const std::string grd = MakeShapeGrid(dir, shape, "shape");
    const std::string extents = ExtentsOf(grd);
    ASSERT_TRUE(Contains(extents, "\"extents\"")) << grd;
    const std::string tif = dir.PathOf("shape.tif"), back = dir.PathOf("back.grd");
    QgridResult exported = RunQgrid({"export", grd, tif});
    ASSERT_EQ(exported.rc, 0) << exported.err;
    // Only the note that a non-earth system names no EPSG code: no drift of the extents.
    EXPECT_EQ(exported.err.find("qgrid export: note: the coordinate system of " + grd +
                                " has no EPSG code of ours"),
              0u)
        << exported.err;
    EXPECT_EQ(std::count(exported.err.begin(), exported.err.end(), '\n'), 1) << exported.err;
    QgridResult imported = RunQgrid({"import", tif, back, "--quiet"});
    ASSERT_EQ(imported.rc, 0) << imported.err;
    EXPECT_EQ(ExtentsOf(back), extents);
  }
}

// -9999 is the null marker unless a cell holds it; then a value below every cell, said.
// Coordinate systems both ways, plain and cloud-optimised: a file's EPSG code in the table
// gives the grid its system and comes back on export; a code outside it is kept for the export
// of the grid; a grid's own text, however written, comes back exactly through the citation.
TEST(GeoTiffExport, CoordinateSystemsTravelBothWays) {
  struct Case {
    const char* name;
    uint16_t model, key, code;  // the source file's model type and system key
    const char* imported;       // the grid's text after importing it; null: non-earth
    const char* gridText;       // a grid's own text, written otherwise than the table's
    uint16_t exportedCode;      // what the export of that grid names, 0 for no code
    const char* listed;         // listgeo's name of the code
  };
  const Case cases[] = {
      {"4326", ModelTypeGeographic, GeographicTypeGeoKey, 4326, "coordsys earth projection 1, 104",
       "CoordSys Earth Projection 1,104", 4326, "GeographicTypeGeoKey (Short,1): GCS_WGS_84"},
      {"UTM 33 north", ModelTypeProjected, ProjectedCSTypeGeoKey, 32633,
       "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0",
       "coordsys earth projection 8,104,\"m\",15,0,0.99960,500000,0", 32633,
       "ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_33N"},
      {"UTM 19 south", ModelTypeProjected, ProjectedCSTypeGeoKey, 32719,
       "coordsys earth projection 8, 104, \"m\", -69, 0, 0.9996, 500000, 10000000",
       "coordsys earth projection 8, 104, \"m\", -69, 0, 0.9996, 5e5, 1e7", 32719,
       "ProjectedCSTypeGeoKey (Short,1): PCS_WGS84_UTM_zone_19S"},
      {"outside the table", ModelTypeProjected, ProjectedCSTypeGeoKey, 3035, nullptr,
       "coordsys earth projection 3, 104, \"m\", 10, 52, 35, 65, 4321000, 3210000", 0, nullptr},
  };
  const std::string codeKey[] = {"key2048", "key3072"};
  for (const Case& c : cases) {
    for (const bool cog : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cog ? ", cloud-optimised" : ", plain"));
      fixture::TempDir dir;
      auto exportTo = [&](const std::string& grd, const std::string& tif,
                          std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"export", grd, tif};
        if (cog) args.push_back("--cog");
        args.insert(args.end(), extra.begin(), extra.end());
        return RunQgrid(args);
      };
      auto codesOf = [&](const std::string& tif) {
        const Checked checked = CheckWithTifffile(dir, tif);
        EXPECT_FALSE(checked.fields.empty()) << tif;
        std::string codes;
        for (const std::string& key : codeKey)
          if (checked.fields.count(key)) codes += key + "=" + checked.fields.at(key) + " ";
        return std::pair(codes, checked.fields.count("key1026") ? checked.fields.at("key1026")
                                                                : std::string("(none)"));
      };

      // GeoTIFF -> grid -> GeoTIFF: the code comes back.
      const std::string source = dir.PathOf("source.tif"), grd = dir.PathOf("grid.grd");
      WriteCase(source, TiffCase{}, [&](TIFF*, GTIF* g) {
        GTIFKeySet(g, GTModelTypeGeoKey, TYPE_SHORT, 1, c.model);
        if (c.model == ModelTypeGeographic) GTIFKeySet(g, ProjLinearUnitsGeoKey, TYPE_SHORT, -1);
        GTIFKeySet(g, static_cast<geokey_t>(c.key), TYPE_SHORT, 1, c.code);
      });
      const QgridResult imported = RunQgrid({"import", source, grd});
      ASSERT_EQ(imported.rc, 0) << imported.err;
      const std::string system = ReadWholeGrid(grd).coordSys;
      if (c.imported != nullptr) {
        EXPECT_EQ(system, c.imported);
      } else {
        EXPECT_EQ(system.rfind("coordsys nonearth units \"m\" bounds", 0), 0u) << system;
        EXPECT_TRUE(Contains(imported.err, "names EPSG:3035")) << imported.err;
      }
      const std::string again = dir.PathOf("again.tif");
      const QgridResult exported = exportTo(grd, again);
      ASSERT_EQ(exported.rc, 0) << exported.err;
      const std::string keyOfCode = c.key == GeographicTypeGeoKey ? "key2048" : "key3072";
      EXPECT_EQ(codesOf(again).first, keyOfCode + "=" + std::to_string(c.code) + " ");
      EXPECT_EQ(codesOf(again).second, system);  // the citation
      const std::string listed = Capture("listgeo '" + again + "' 2>/dev/null");
      EXPECT_TRUE(Contains(listed, c.listed != nullptr ? c.listed : "3035")) << listed;

      if (c.imported == nullptr) {
        // A grid whose geometry is no longer the kept one (here: its kept corner moved)
        // names no code: the file's code described another placing.
        const std::string table = dir.PathOf("grid.tab");
        const fixture::Bytes bytes = fixture::ReadWholeFile(table);
        std::string text(bytes.begin(), bytes.end());
        const std::string key = std::string("\"") + formats::detail::kCornerKey + "\" = \"";
        const size_t corner = text.find(key);
        ASSERT_NE(corner, std::string::npos) << text;
        text.insert(corner + key.size(), "1");
        std::ofstream(table, std::ios::binary | std::ios::trunc) << text;
        const std::string moved = dir.PathOf("moved.tif");
        const QgridResult movedExport = exportTo(grd, moved);
        ASSERT_EQ(movedExport.rc, 0) << movedExport.err;
        EXPECT_EQ(codesOf(moved).first, "");
        EXPECT_TRUE(Contains(movedExport.err, "has no EPSG code of ours")) << movedExport.err;
      }

      // grid -> GeoTIFF -> grid: the grid's text comes back exactly.
      const std::string own = dir.PathOf("own.grd"), ownTif = dir.PathOf("own.tif");
      const std::string back = dir.PathOf("back.grd");
      ASSERT_EQ(RunQgrid({"import", source, own, "--coordsys", c.gridText}).rc, 0);
      const QgridResult ownExport = exportTo(own, ownTif);
      ASSERT_EQ(ownExport.rc, 0) << ownExport.err;
      const auto [codes, citation] = codesOf(ownTif);
      EXPECT_EQ(citation, c.gridText);
      if (c.exportedCode != 0) {
        EXPECT_EQ(codes, keyOfCode + "=" + std::to_string(c.exportedCode) + " ");
        const std::string ownListed = Capture("listgeo '" + ownTif + "' 2>/dev/null");
        EXPECT_TRUE(Contains(ownListed, c.listed)) << ownListed;
      } else {
        EXPECT_EQ(codes, "");
        EXPECT_TRUE(Contains(ownExport.err, "has no EPSG code of ours")) << ownExport.err;
      }
      const QgridResult backImport = RunQgrid({"import", ownTif, back});
      ASSERT_EQ(backImport.rc, 0) << backImport.err;
      EXPECT_EQ(ReadWholeGrid(back).coordSys, c.gridText);
    }
  }

  // --epsg decides, and a citation that disagrees with the file's code gives way to it.
  fixture::TempDir dir;
  const std::string source = dir.PathOf("source.tif"), grd = dir.PathOf("grid.grd");
  const std::string tif = dir.PathOf("utm.tif"), back = dir.PathOf("back.grd");
  WriteCase(source, TiffCase{});
  ASSERT_EQ(RunQgrid({"import", source, grd, "--coordsys", "coordsys earth projection 1, 104"}).rc,
            0);
  ASSERT_EQ(RunQgrid({"export", grd, tif, "--epsg", "32633"}).rc, 0);
  ASSERT_EQ(RunQgrid({"import", tif, back}).rc, 0);
  EXPECT_EQ(ReadWholeGrid(back).coordSys,
            "coordsys earth projection 8, 104, \"m\", 15, 0, 0.9996, 500000, 0");
}

// -9999 is the null marker unless a cell holds it; then a value below every cell, said.
TEST(GeoTiffExport, NullMarkerStepsAsideFromAValueOfTheGrid) {
  fixture::TempDir dir;
  // The file declares -1 as its nodata value, which makes -9999 in the first cell ordinary data
  // and the middle cell of the second row the one null.
  const std::string asc = dir.Write("in.asc", [] {
    std::string text =
        "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
        "NODATA_value -1\n-9999 5 6\n7 -1 9\n";
    return fixture::Bytes(text.begin(), text.end());
  }());
  const std::string grd = dir.PathOf("in.grd"), tif = dir.PathOf("out.tif");
  ASSERT_EQ(RunQgrid({"import", asc, grd}).rc, 0);
  QgridResult result = RunQgrid({"export", grd, tif, "--compress", "none"});
  ASSERT_EQ(result.rc, 0) << result.err;
  EXPECT_TRUE(Contains(result.err, "the nodata value is -99999: -9999 is a value of"))
      << result.err;
  const Checked checked = CheckWithTifffile(dir, tif);
  ASSERT_FALSE(checked.fields.empty());
  EXPECT_EQ(checked.fields.at("nodata"), "-99999");
  ASSERT_EQ(checked.samples.size(), 6u * 4);
  EXPECT_EQ(fixture::Get<float>(checked.samples, 0), -9999.0f);  // code 1 is the minimum
  // Sample 4 is row 1, column 1 of the 3-column grid, the null cell, and carries the replacement
  // marker.
  EXPECT_EQ(fixture::Get<float>(checked.samples, 4 * 4), -99999.0f);
}

TEST(GeoTiffExport, ClassifiedGridsGiveOrderNumbersAndLabels) {
  fixture::TempDir dir;
  const std::vector<fixture::ClassRecord> records = {
      {5, "forest"}, {9, "open water"}, {12, "town"}};
  // Codes are looked up in the class table and exported as the position of their record: 5 becomes
  // 1, 9 becomes 2, 12 becomes 3, and the null code 0 stays 0. The `orders` list further down is
  // this list after that step.
  const std::vector<uint16_t> codes = {5, 9, 12, 0, 12, 12, 9, 5, 0, 5, 9, 12};
  fixture::Header header = fixture::ClassifiedHeader(4, 3);
  // The cells are built with Codes16, which is right only while this header's cells take 2 bytes.
  ASSERT_EQ(fixture::BytesPerCell(0), 2);
  const std::string grc =
      dir.Write("classes.grc", fixture::GridBytes(header, fixture::Codes16(codes),
                                                  fixture::ClassTableBytes(records, false)));
  const std::string tif = dir.PathOf("classes.tif");
  QgridResult result = RunQgrid({"export", grc, tif});
  ASSERT_EQ(result.rc, 0) << result.err;
  const Checked checked = CheckWithTifffile(dir, tif);
  ASSERT_FALSE(checked.fields.empty());
  EXPECT_EQ(checked.fields.at("dtype"), "uint16");
  EXPECT_EQ(checked.fields.at("predictor"), "2");
  EXPECT_EQ(checked.fields.at("nodata"), "0");
  EXPECT_EQ(checked.fields.at("description"), "1=forest|2=open water|3=town");
  const std::vector<uint16_t> orders = {1, 2, 3, 0, 3, 3, 2, 1, 0, 1, 2, 3};
  ASSERT_EQ(checked.samples.size(), orders.size() * 2);
  EXPECT_EQ(std::memcmp(checked.samples.data(), orders.data(), checked.samples.size()), 0);
}

// The plain export is BigTIFF whenever its tiles at their worst compressed size could pass
// classic TIFF's 4 GiB: LZW may make half as much again of what it takes, deflate little.
TEST(GeoTiffExport, BigTiffWheneverTheTilesCouldPassFourGiB) {
  using formats::TiffCompression;
  struct Case {
    uint32_t columns, rows, bytes;
    TiffCompression compression;
    bool big;
  } cases[] = {
      {40000, 20000, 4, TiffCompression::kDeflate, false},  // 2.98 GiB as stored
      {40000, 20000, 4, TiffCompression::kNone, false},
      {40000, 20000, 4, TiffCompression::kLzw, true},  // up to 4.5 GiB
      {65535, 65535, 2, TiffCompression::kDeflate, true},
      {kColumns, kRows, 4, TiffCompression::kLzw, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    EXPECT_EQ(formats::detail::NeedsBigTiff(c.columns, c.rows, c.bytes, c.compression), c.big);
  }
}

TEST(GeoTiffExport, OptionsAndFailures) {
  fixture::TempDir dir;
  const std::string grd = MakeGrid(dir);
  const std::string tif = dir.PathOf("out.tif");
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* said;
  };
  // Status 2 marks a command line that is wrong in itself, status 1 an input that cannot be used.
  // Neither kind may create the output.
  const Case cases[] = {
      {{"export", grd, tif, "--compress", "zstd"}, 2, "--compress is none, deflate or lzw"},
      {{"export", grd, tif, "--epsg", "4"}, 2, "--epsg wants an EPSG code"},
      {{"export", grd, dir.PathOf("out.asc"), "--format", "png"}, 2, "--format is ascii or gtiff"},
      {{"export", grd, dir.PathOf("out.asc"), "--epsg", "4326"}, 2, "go with GeoTIFF output"},
      {{"export", dir.PathOf("missing.grd"), tif}, 1, "cannot open"},
  };
  for (const Case& c : cases) {
    QgridResult result = RunQgrid(c.args);
    EXPECT_EQ(result.rc, c.rc) << c.said << ": " << result.err;
    EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(tif));
  }
  // Failures once writing has begun leave the file that was there; an output that cannot
  // be written exits 3.
  std::ostringstream value;
  // Nine significant digits are enough to restore any float exactly, so the option's value equals
  // the cell and not merely something near it.
  value.precision(9);
  value << ReadWholeGrid(grd).cells[5];
  const fixture::Bytes old = {'o', 'l', 'd'};
  dir.Write("out.tif", old);
  // The chosen marker is the value of cells[5], that is row 1, column 6 counted from 1. Exporting
  // it would make a real cell read as null, so the command has to refuse.
  QgridResult taken = RunQgrid({"export", grd, tif, "--nodata", value.str()});
  EXPECT_EQ(taken.rc, 1) << taken.err;
  EXPECT_TRUE(Contains(taken.err, "row 1, column 6 of " + grd)) << taken.err;
  EXPECT_EQ(fixture::ReadWholeFile(tif), old);
  const std::string nowhere = dir.PathOf("missing/out.tif");
  QgridResult missing = RunQgrid({"export", grd, nowhere});
  EXPECT_EQ(missing.rc, 3) << missing.err;
  EXPECT_TRUE(Contains(missing.err, "missing")) << missing.err;
  QgridResult import = RunQgrid({"import", dir.PathOf("source.tif"), dir.PathOf("missing/a.grd")});
  EXPECT_EQ(import.rc, 3) << import.err;

  // A disk that fills at the first write, or later: the system's reason, the old file kept,
  // every handle released. (The writes go through the platform layer's fault points.)
  for (uint32_t nth : {1u, 3u}) {
    SCOPED_TRACE(nth);
    // Declared inside the loop, so it watches each round by itself.
    fixture::LeakCheck leaks;
    platform::InjectFault(platform::Call::kWrite, nth, true);
    QgridResult full = RunQgrid({"export", grd, tif, "--compress", "none"});
    // Cleared right after the run, so that no later write in the test can meet the fault.
    platform::ClearFault();
    EXPECT_EQ(full.rc, 3) << full.err;
    EXPECT_TRUE(Contains(full.err, tif + ": the disk is full (")) << full.err;
    EXPECT_TRUE(Contains(full.err, "No space left on device, errno 28")) << full.err;
    EXPECT_EQ(fixture::ReadWholeFile(tif), old);
  }

  // --format gtiff writes a GeoTIFF whatever the name.
  const std::string named = dir.PathOf("elevation.data");
  ASSERT_EQ(RunQgrid({"export", grd, named, "--format", "gtiff"}).rc, 0);
  EXPECT_EQ(CheckWithTifffile(dir, named).fields.at("dtype"), "float32");
}

// ---------------------------------------------------------------------------------------
// Cloud-optimised export, read back by tifffile (cog_check.py) and the npm geotiff package
// under Node.js (node/cog_check.mjs); each recomputes every overview from the level below.

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Lines without an equals sign are dropped, so stray output of an interpreter mostly
    // disappears here; the callers check for an empty map or a missing key before they use at().
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::map<std::string, std::string> CogWithTifffile(const std::string& tif, const char* resampling,
                                                   const std::string& raw) {
  return Fields(Capture("/usr/bin/python3 " QGRID_COG_CHECK " '" + tif + "' " + resampling + " '" +
                        raw + "'"));
}

std::map<std::string, std::string> CogWithNode(const std::string& tif, const char* resampling,
                                               const std::string& raw) {
  // Standard error is merged into the output so that a failing Node run leaves its reason in the
  // text the test prints.
  return Fields(
      Capture("node " QGRID_COG_NODE_CHECK " '" + tif + "' " + resampling + " '" + raw + "' 2>&1"));
}

struct CogGrid {
  const char* name;
  uint16_t columns, rows;
  bool classified = false;
  bool nullSquare = false;  // rows and columns 100 to 299 null: whole blocks of every level
};

// A grid written byte by byte: codes that vary from cell to cell, scattered nulls, and for
// classified grids three classes.
std::string MakeCogGrid(const fixture::TempDir& dir, const CogGrid& g) {
  const std::vector<fixture::ClassRecord> classes = {
      {5, "forest"}, {9, "open water"}, {12, "town"}};
  std::vector<uint16_t> codes(size_t{g.columns} * g.rows);
  for (uint32_t r = 0; r < g.rows; ++r) {
    for (uint32_t c = 0; c < g.columns; ++c) {
      // Classes form blocks of 3 rows by 5 columns that shift along the diagonal: row 4, column 11
      // gives (1 + 2) % 3 = 0, the class with code 5. Continuous codes run from 1 to 65000 and so
      // are not null by themselves.
      uint16_t code = g.classified ? classes[(r / 3 + c / 5) % 3].code
                                   : static_cast<uint16_t>(1 + (r * 131 + c * 71) % 65000);
      // Nulls are set after the code is chosen and about one cell in 53 gets one, so many overview
      // blocks mix nulls and values. The first cell is one of them.
      if ((r * 7 + c * 3) % 53 == 0) code = 0;
      // Starts at 100 and is 200 wide, so the square lines up with the blocks of both overview
      // levels and halves cleanly to 100 and then 50 cells.
      if (g.nullSquare && r >= 100 && r < 300 && c >= 100 && c < 300) code = 0;
      codes[size_t{r} * g.columns + c] = code;
    }
  }
  if (g.classified)
    return dir.Write("grid.grc", fixture::GridBytes(fixture::ClassifiedHeader(g.columns, g.rows),
                                                    fixture::Codes16(codes),
                                                    fixture::ClassTableBytes(classes, false)));
  return dir.Write("grid.grd", fixture::GridBytes(fixture::ContinuousHeader(g.columns, g.rows),
                                                  fixture::Codes16(codes)));
}

// What reading the grid gives, nulls as the export's marker, as the file's samples.
fixture::Bytes GridSamples(const std::string& path, float nodata) {
  OpenGrid* grid = GrxOpenGrid(path.c_str());
  EXPECT_NE(grid, nullptr);
  if (grid == nullptr) return {};
  const bool classified = grid->kind == GRX_KIND_CLASSIFIED;
  const size_t cells = size_t{grid->columns} * grid->rows;
  // Sized by kind, because the store returns 2-byte order numbers for classified grids and 4-byte
  // floats for continuous ones.
  fixture::Bytes bytes(cells * (classified ? 2 : 4));
  EXPECT_EQ(GrxReadCells(grid, bytes.data(), 0, 0, grid->columns, grid->rows, grid->columns), 1);
  GrxCloseGrid(grid, 0);
  // Classified cells need no change: their null is order number 0, the same number the export uses
  // as its nodata value.
  if (!classified) {
    for (size_t i = 0; i < cells; ++i)
      if (fixture::Get<float>(bytes, 4 * i) <= GRX_NULL_LIMIT) fixture::Put(bytes, 4 * i, nodata);
  }
  return bytes;
}

TEST(CloudGeoTiffExport, LevelsLayoutAndOverviewValuesAsTwoReadersSeeThem) {
  struct Case {
    CogGrid grid;
    std::vector<std::pair<int, int>> levels;
    std::vector<std::string> options = {};  // beyond --cog
    bool bigTiff = false;                   // written through the library call, forced to BigTIFF
  };
  const Case cases[] = {
      {{"smaller than one tile", 37, 23}, {{37, 23}}},
      {{"one tile exactly, uncompressed", 512, 512}, {{512, 512}}, {"--compress", "none"}},
      {{"odd sizes", 1025, 517}, {{1025, 517}, {513, 259}, {257, 130}}},
      {{"nulls in whole blocks", 1100, 600, false, true}, {{1100, 600}, {550, 300}, {275, 150}}},
      {{"nearest on values", 700, 530},
       {{700, 530}, {350, 265}},
       {"--overview-resampling", "nearest"}},
      {{"classified", 1030, 515, true}, {{1030, 515}, {515, 258}, {258, 129}}},
      {{"odd sizes as BigTIFF", 1025, 517}, {{1025, 517}, {513, 259}, {257, 130}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grid.name);
    fixture::TempDir dir;
    const std::string grid = MakeCogGrid(dir, c.grid);
    const std::string tif = dir.PathOf("cog.tif"), raw = dir.PathOf("full.raw");
    if (c.bigTiff) {
      formats::GeoTiffExportOptions options;
      options.cloudOptimized = true;
      options.bigTiff = true;
      std::vector<std::string> notes;
      const authoring::Outcome outcome = formats::ExportGeoTiff(grid, tif, options, notes);
      ASSERT_TRUE(outcome.ok) << outcome.message;
    } else {
      std::vector<std::string> args = {"export", grid, tif, "--cog", "--quiet"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const QgridResult result = RunQgrid(args);
      ASSERT_EQ(result.rc, 0) << result.err;
    }
    const bool nearest =
        c.grid.classified || (!c.options.empty() && c.options[0] == "--overview-resampling");
    const char* resampling = nearest ? "nearest" : "average";
    const size_t levels = c.levels.size();

    const auto t = CogWithTifffile(tif, resampling, raw);
    ASSERT_FALSE(t.empty()) << "cog_check.py printed nothing for " << tif;
    EXPECT_EQ(t.at("levels"), std::to_string(levels));
    EXPECT_EQ(t.at("bigtiff"), c.bigTiff ? "1" : "0");
    const std::string compression = c.options.size() == 2 && c.options[1] == "none" ? "1" : "8";
    const std::string predictor = compression == "1" ? "1" : (c.grid.classified ? "2" : "3");
    const std::string sample =
        c.grid.classified ? "dtype=uint16 nodata=0" : "dtype=float32 nodata=-9999";
    for (size_t k = 0; k < levels; ++k) {
      SCOPED_TRACE(k);
      const std::string level = "level" + std::to_string(k);
      EXPECT_EQ(t.at(level),
                std::to_string(c.levels[k].first) + "x" + std::to_string(c.levels[k].second) +
                    " tile=512x512 subfile=" + (k == 0 ? "0" : "1") +
                    " compression=" + compression + " predictor=" + predictor + " " + sample);
      EXPECT_EQ(t.at(level + "_geotags"), k == 0 ? "33550 33922 34735" : "");
      if (k > 0) {
        EXPECT_EQ(t.at(level + "_mismatches"), "0");
      }
    }
    EXPECT_EQ(t.at("directories_before_tiles"), "1");
    EXPECT_EQ(t.at("entries_before_tag_data"), "1");
    EXPECT_EQ(t.at("smallest_first"), "1");
    EXPECT_EQ(t.at("row_major"), "1");
    if (nearest) {
      EXPECT_EQ(t.at("overviews_hold_only_full_values"), "1");
    }
    if (c.grid.nullSquare) {
      // 200 x 200 null cells: 100 x 100 null cells in overview 1, 50 x 50 in overview 2.
      EXPECT_GE(std::stoi(t.at("level1_nulls")), 100 * 100);
      EXPECT_GE(std::stoi(t.at("level2_nulls")), 50 * 50);
    }
    EXPECT_EQ(fixture::ReadWholeFile(raw), GridSamples(grid, -9999.0f));

    const auto n = CogWithNode(tif, resampling, raw);
    ASSERT_TRUE(n.count("images")) << "node/cog_check.mjs: "
                                   << Capture("node " QGRID_COG_NODE_CHECK " '" + tif + "' " +
                                              resampling + " '" + raw + "' 2>&1");
    EXPECT_EQ(n.at("images"), std::to_string(levels));
    EXPECT_EQ(n.at("image0_equals_other_reader"), "1");
    for (size_t k = 0; k < levels; ++k) {
      const std::string image = "image" + std::to_string(k);
      EXPECT_EQ(n.at(image), std::to_string(c.levels[k].first) + "x" +
                                 std::to_string(c.levels[k].second) + " tile=512x512");
      if (k > 0) {
        EXPECT_EQ(n.at(image + "_mismatches"), "0") << image;
      }
    }
  }
}

// A client reading byte ranges over HTTP gets the smallest overview without touching the
// full resolution's tiles; the full resolution's directory is the plain export's but for
// its tiles; import takes the full resolution and says nothing about the overviews.
TEST(CloudGeoTiffExport, RangeReadingImportAndThePlainExportsTags) {
  fixture::TempDir dir;
  const std::string grid = MakeCogGrid(dir, {"odd sizes", 1025, 517});
  const std::string cog = dir.PathOf("cog.tif"), plain = dir.PathOf("plain.tif");
  ASSERT_EQ(RunQgrid({"export", grid, cog, "--cog", "--epsg", "4326"}).rc, 0);
  ASSERT_EQ(RunQgrid({"export", grid, plain, "--epsg", "4326"}).rc, 0);

  const auto ranges = Fields(Capture("/usr/bin/python3 " QGRID_COG_CHECK " --ranges '" + cog +
                                     "' " QGRID_COG_NODE_CHECK " 2>&1"));
  ASSERT_TRUE(ranges.count("touched_full_resolution")) << Capture(
      "/usr/bin/python3 " QGRID_COG_CHECK " --ranges '" + cog + "' " QGRID_COG_NODE_CHECK " 2>&1");
  EXPECT_EQ(ranges.at("fetched_image"), "2 size=257x130 samples=33410");
  EXPECT_EQ(ranges.at("touched_full_resolution"), "0") << ranges.at("ranges");
  // Every directory lies in the first 16 KiB, and a reader of 16 KiB blocks gets them all,
  // with the smallest level's tile tables, in its first request.
  EXPECT_LT(std::stoull(ranges.at("last_directory_at")), 16384u);
  EXPECT_EQ(ranges.at("requests_before_tiles"), "1") << ranges.at("ranges");
  EXPECT_LT(std::stoull(ranges.at("bytes_fetched")), std::filesystem::file_size(cog) / 8);

  auto full = CheckWithTifffile(dir, cog).fields;
  const auto plainFields = CheckWithTifffile(dir, plain).fields;
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.at("tiled"), "512x512");
  full["tiled"] = plainFields.at("tiled");
  EXPECT_EQ(full, plainFields);

  const std::string back = dir.PathOf("back.grd");
  const QgridResult imported =
      RunQgrid({"import", cog, back, "--coordsys", "coordsys earth projection 1, 104", "--quiet"});
  ASSERT_EQ(imported.rc, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  const ReadGrid source = ReadWholeGrid(grid), again = ReadWholeGrid(back);
  EXPECT_EQ(again.columns, 1025);
  EXPECT_EQ(again.rows, 517);
  EXPECT_EQ(again.xMin, source.xMin);
  EXPECT_EQ(again.yMax, source.yMax);
  ASSERT_EQ(again.cells.size(), source.cells.size());
  for (size_t i = 0; i < source.cells.size(); ++i) {
    if (source.cells[i] <= GRX_NULL_LIMIT) {
      ASSERT_LE(again.cells[i], GRX_NULL_LIMIT) << i;
    } else {
      ASSERT_NEAR(again.cells[i], source.cells[i], CodeStep(source)) << i;
    }
  }
}

// A temporary that cannot be removed after a cloud-optimised export is said as the plain
// export says it, --quiet or not: the file is in place, and what stayed is named.
TEST(CloudGeoTiffExport, ATemporaryLeftBehindIsSaidEvenWhenQuiet) {
  fixture::TempDir dir;
  const std::string grd = MakeCogGrid(dir, {"values", 600, 40});
  const std::string tif = dir.PathOf("out.tif");
  fixture::ForEachFailingCall(
      platform::Call::kRemove,
      [&] {
        return RunQgrid({"export", grd, tif, "--cog", "--quiet"});
      },
      [&](const QgridResult& r, bool) {
        EXPECT_EQ(r.rc, 0) << r.err;
        bool left = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
          left = left || entry.path().filename().string().rfind(".qorlex3-", 0) == 0;
        EXPECT_EQ(Contains(r.err, "cannot remove"), left) << r.err;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
          if (entry.is_directory()) std::filesystem::remove_all(entry.path());
      });
}

#ifndef _WIN32
// A name of 255 bytes, the most a Linux folder takes, is made and replaced by both exports:
// their scratch and set-aside names are short whatever the output's.
TEST(GeoTiffExport, NamesAtTheSystemsLimit) {
  fixture::TempDir dir;
  const std::string grd = MakeCogGrid(dir, {"values", 600, 40});
  const std::string tif = dir.PathOf(std::string(251, 't') + ".tif");
  for (bool cog : {false, true}) {
    for (int round = 0; round < 2; ++round) {  // made, then replaced
      SCOPED_TRACE(std::string(cog ? "--cog" : "plain") + (round == 0 ? ", new" : ", replaced"));
      std::vector<std::string> args = {"export", grd, tif, "--quiet"};
      if (cog) args.push_back("--cog");
      const QgridResult r = RunQgrid(args);
      EXPECT_EQ(r.rc, 0) << r.err;
    }
  }
}
#endif

TEST(CloudGeoTiffExport, OptionsAndRefusals) {
  fixture::TempDir dir;
  const std::string grd = MakeCogGrid(dir, {"values", 600, 40});
  const std::string grc = MakeCogGrid(dir, {"classes", 600, 40, true});
  const std::string tif = dir.PathOf("out.tif");
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* said;
  };
  const Case cases[] = {
      {{"export", grd, tif, "--overview-resampling", "nearest"}, 2, "goes with --cog"},
      {{"export", grd, tif, "--cog", "--overview-resampling", "cubic"}, 2, "average or nearest"},
      {{"export", grd, dir.PathOf("out.asc"), "--cog"}, 2, "go with GeoTIFF output"},
      {{"export", grc, tif, "--cog", "--overview-resampling", "average"},
       2,
       "a mean of class numbers is no class"},
  };
  for (const Case& c : cases) {
    const QgridResult result = RunQgrid(c.args);
    EXPECT_EQ(result.rc, c.rc) << c.said << ": " << result.err;
    EXPECT_TRUE(Contains(result.err, c.said)) << result.err;
    EXPECT_FALSE(std::filesystem::exists(tif));
  }

  // A null marker that a mean falls on is refused by the overview cell, leaving the file
  // that was there; the default marker steps below the values when -9999 lies among them.
  std::vector<float> cells(600 * 40);
  {
    OpenGrid* grid = GrxOpenGrid(grd.c_str());
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(GrxReadCells(grid, cells.data(), 0, 0, 600, 40, 600), 1);
    GrxCloseGrid(grid, 0);
  }
  // Overview 1, row 2, column 4: the block of rows 2-3, columns 6-7 (none of them null).
  const double sum =
      double{cells[2 * 600 + 6]} + cells[2 * 600 + 7] + cells[3 * 600 + 6] + cells[3 * 600 + 7];
  ASSERT_TRUE(std::all_of(cells.begin(), cells.end(),
                          [&](float v) { return v != static_cast<float>(sum / 4); }));
  std::ostringstream mean;
  mean.precision(9);
  mean << static_cast<float>(sum / 4);
  const fixture::Bytes old = {'o', 'l', 'd'};
  dir.Write("out.tif", old);
  const QgridResult clash = RunQgrid({"export", grd, tif, "--cog", "--nodata", mean.str()});
  EXPECT_EQ(clash.rc, 1) << clash.err;
  EXPECT_TRUE(Contains(clash.err, "the mean at row 2, column 4 of overview 1 of " + grd))
      << clash.err;
  EXPECT_EQ(fixture::ReadWholeFile(tif), old);
  // Neither the temporary folder nor a level's scratch file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.PathOf(".")))
    EXPECT_NE(entry.path().filename().string().rfind(".qorlex3", 0), 0u) << entry.path();

  const std::string asc = dir.Write("low.asc", [] {
    std::string text =
        "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
        "NODATA_value -1\n-20000 5 6\n7 -1 9\n";
    return fixture::Bytes(text.begin(), text.end());
  }());
  const std::string low = dir.PathOf("low.grd");
  ASSERT_EQ(RunQgrid({"import", asc, low}).rc, 0);
  const QgridResult below = RunQgrid({"export", low, tif, "--cog", "--compress", "none"});
  ASSERT_EQ(below.rc, 0) << below.err;
  EXPECT_TRUE(Contains(below.err, "the nodata value is -99999: -9999 lies within the values of"))
      << below.err;
  EXPECT_EQ(CheckWithTifffile(dir, tif).fields.at("nodata"), "-99999");
}

// Tiles are compressed on a pool of threads and written in their order: the file is the same
// byte for byte whatever the number of threads, for both layouts, both kinds of grid and
// both codecs. The grids have more tiles than the pool holds at once.
TEST(GeoTiffExport, TheFileIsTheSameForEveryNumberOfThreads) {
  fixture::TempDir dir;
  const std::string grd = MakeCogGrid(dir, {"values", 1100, 700});
  const std::string grc = MakeCogGrid(dir, {"classes", 1100, 700, true});
  for (const std::string& grid : {grd, grc}) {
    for (const char* compress : {"deflate", "lzw"}) {
      for (bool cog : {false, true}) {
        SCOPED_TRACE(grid + " " + compress + (cog ? " --cog" : ""));
        fixture::Bytes first;
        for (const char* threads : {"1", "3", "7"}) {
          const std::string tif = dir.PathOf(std::string("out-") + threads + ".tif");
          std::vector<std::string> args = {"export", grid,        tif,     "--compress",
                                           compress, "--threads", threads, "--quiet"};
          if (cog) args.push_back("--cog");
          const QgridResult result = RunQgrid(args);
          ASSERT_EQ(result.rc, 0) << result.err;
          const fixture::Bytes bytes = fixture::ReadWholeFile(tif);
          if (first.empty())
            first = bytes;
          else
            EXPECT_TRUE(bytes == first) << threads << " threads";
        }
      }
    }
  }
  for (const char* threads : {"0", "many"}) {
    const QgridResult refused =
        RunQgrid({"export", grd, dir.PathOf("out.tif"), "--threads", threads});
    EXPECT_EQ(refused.rc, 2);
    EXPECT_TRUE(Contains(refused.err, "--threads wants a number of threads")) << refused.err;
  }
}

}  // namespace
