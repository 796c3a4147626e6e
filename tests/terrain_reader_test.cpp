// The terrain reader on rasters that GDAL's Python bindings write at test
// time (tests/terrain_fixtures.py): real DEMs and small synthetic ones, every
// refusal, and the heightmap file's own messages kept.

#include "malformed_heightmaps.h"
#include "scoped_gdal_option.h"
#include "terrain_fixture_suite.h"
#include "test_support.h"

#include "reading/gdal/gdal_sample_reader.h"
#include "reading/gdal/gdal_terrain_reader.h"
#include <heightmap/core/heightmap_file.h>
#include <heightmap/reading/terrain_reader.h>

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace {

using namespace heightmap;
using Transform = std::array<double, 6>;

// Base of the raster tests. path() from TerrainFixtureSuite names a file in the fixture folder,
// and the two helpers load what the Python script stored beside a raster: NAME.f32 for the
// heights, NAME.gt for the geotransform. Some tests also write files of their own there through
// path(), so a new one needs a name that no fixture uses.
class TerrainFiles : public TerrainFixtureSuite {
  protected:
    // The heights terrain_fixtures.py computed for `name`.
    static std::vector<float> expected(const std::string& name)
    {
        // value() throws when the fixture is missing, so the test fails here and not later on an
        // empty list of heights.
        const std::string bytes = readFile(path(name + ".f32")).value();
        // The file is bare floats in the machine's byte order, without a header: 53x37 samples
        // take 7844 bytes and give 1961 heights. They are copied with memcpy because a string's
        // bytes need not be aligned for float.
        std::vector<float> heights(bytes.size() / sizeof(float));
        std::memcpy(heights.data(), bytes.data(), heights.size() * sizeof(float));
        return heights;
    }
    // Reads the six terms in GDAL's order: x origin, pixel width, row rotation, y origin, column
    // rotation, pixel height.
    static Transform expectedTransform(const std::string& name)
    {
        std::ifstream text(path(name + ".gt"));
        // Starting from zeros, a missing or short file shows up as wrong terms in the comparison
        // instead of as indeterminate values.
        Transform t{};
        for (double& v : t) {
            text >> v;
        }
        return t;
    }
};

// Where the samples should lie.
struct Expected {
    std::int32_t width;
    std::int32_t height;
    // Empty for a raster without georeference; the test then expects a spacing of 1 x 1.
    std::optional<Transform> geoTransform;
    // Empty also means that the CRS text must be empty, so a raster whose CRS has no EPSG code
    // does not fit this table.
    std::optional<int> epsg;
    bool pixelIsPoint = false;
    // In the unit of the heights, after scale and offset: the Int16 row expects 99.5, which no
    // Int16 sample could hold.
    std::optional<float> noData = std::nullopt;
};

struct RasterCase {
    // Becomes part of the GoogleTest name, so it must be unique in the table and free of spaces
    // and punctuation.
    std::string name;
    std::string file;
    // Left empty, the reader has to choose the band itself, as in the grey and alpha row.
    std::optional<int> band;
    std::string heights; // the .f32 file of the expected heights
    Expected expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of a
// dump of the struct's bytes.
void PrintTo(const RasterCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns an empty string for equal grids, otherwise a description of the first difference.
// Callers compare the result with "", so that GoogleTest prints the description when the check
// fails.
std::string samplesDiffer(std::span<const float> expected, std::span<const float> actual)
{
    // Checked first, since the loop indexes both spans with one counter.
    if (expected.size() != actual.size()) {
        return std::to_string(actual.size()) + " samples, expected " + std::to_string(expected.size());
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // A plain == would reject a hole that matches, because NaN is not equal to itself, and
        // some of the grids compared here hold NaN.
        if (!sameSample(expected[k], actual[k])) {
            // std::to_string prints six decimals, so two heights that differ by less can look
            // alike in the message although they failed the comparison.
            return "sample " + std::to_string(k) + " is " + std::to_string(actual[k]) + ", expected " +
                   std::to_string(expected[k]);
        }
    }
    return {};
}

// North-up, with pixels 30 wide and 20 high. The sides differ so that a reader that swapped dx and
// dy would be caught.
const Transform kRectangle{500000, 30, 0, 4000000, 0, -20};

// One row for each raster without a spacing in degrees. A row names the input, the band asked for,
// the file of expected heights and the georeference expected after reading.
std::vector<RasterCase> rasterCases()
{
    // Shared by the ASCII grid and the netCDF file, which describe the same 14x9 layout in two
    // formats and must come out with the same georeference.
    const Transform grid{300000, 25, 0, 5000000, 0, -25};
    // The VRT window's origin lies 5 columns and 3 rows inside kRectangle: 500000 + 5 x 30 =
    // 500150 and 4000000 - 3 x 20 = 3999940. The two_bands rows read one file twice, so that a
    // reader that ignored the band number would fail the second.
    return {
        {"RectangleGeoTiffTiledPoint", "rectangle.tif", 1, "rectangle", {53, 37, kRectangle, 32654, true}},
        {"VrtWindow", "window.vrt", 1, "window", {20, 30, Transform{500150, 30, 0, 3999940, 0, -20}, 32654, true}},
        {"Envi", "rectangle.envi", 1, "rectangle.envi", {53, 37, kRectangle, 32654, true}},
        {"ColumnsEastFirst", "east_first.tif", 1, "east_first", {53, 37, kRectangle, 32654}},
        {"AsciiGridWithEsriPrj", "grid.asc", 1, "grid", {14, 9, grid, 32633, false, -9999.0f}},
        {"Png16WithoutGeoreference", "levels.png", 1, "levels", {11, 6, std::nullopt, std::nullopt}},
        {"FloatNodataKept", "nodata.tif", 1, "nodata", {12, 8, std::nullopt, std::nullopt, false, -32768.0f}},
        {"Int16ScaleOffsetNodata", "scaled.tif", 1, "scaled", {4, 2, std::nullopt, std::nullopt, false, 99.5f}},
        {"Int32OffsetRoundedOnce", "int32_offset.tif", 1, "int32_offset", {3, 2, std::nullopt, std::nullopt}},
        {"Float64RoundedToNearest", "float64.tif", 1, "float64", {3, 2, std::nullopt, std::nullopt}},
        {"FirstBand", "two_bands.tif", 1, "two_bands.1", {6, 4, std::nullopt, std::nullopt}},
        {"SecondBand", "two_bands.tif", 2, "two_bands.2", {6, 4, std::nullopt, std::nullopt}},
        {"GreyAndAlphaWithoutBand", "grey_alpha.png", std::nullopt, "grey_alpha", {3, 2, std::nullopt, std::nullopt}},
        // netCDF's float fill value, NC_FILL_FLOAT, is the band's nodata.
        {"NetCdfInUtm", "utm.nc", 1, "utm_nc", {14, 9, grid, 32633, false, 9.9692099683868690e+36f}},
    };
}

// Takes WithParamInterface and not TestWithParam, since TerrainFiles already brings in
// GoogleTest's Test class and a second copy of it would make the fixture ambiguous.
class RasterRead : public TerrainFiles, public ::testing::WithParamInterface<RasterCase> {};

// Reads one row's file through the public entry point and compares size, heights, georeference and
// spacing. The .f32 file supplies the heights; the rest stands in the table.
TEST_P(RasterRead, GivesTheHeightsAndGeoreference)
{
    const RasterCase& c = GetParam();
    const TerrainReadResult read = readTerrain(path(c.file), {c.band, HeightEncoding::band});
    // Has to be an ASSERT: the next line dereferences the optional, and the reader's error line is
    // the useful message.
    ASSERT_TRUE(read.terrain) << read.error;
    const Terrain& t = *read.terrain;
    EXPECT_EQ(t.width, c.expected.width);
    EXPECT_EQ(t.height, c.expected.height);
    EXPECT_EQ(samplesDiffer(expected(c.heights), t.samples()), "");
    const Georeference& g = t.georeference;
    EXPECT_EQ(g.geoTransform, c.expected.geoTransform);
    EXPECT_EQ(g.epsg, c.expected.epsg);
    // Text and code come together in this table: no CRS means no text, and a CRS with a code must
    // also bring its text.
    EXPECT_EQ(g.crsWkt.empty(), !c.expected.epsg);
    EXPECT_EQ(g.pixelIsPoint, c.expected.pixelIsPoint);
    EXPECT_EQ(t.noData, c.expected.noData);
    // Projected or no CRS: the spacing is the geotransform's, in its units.
    const Transform unit{0, 1, 0, 0, 0, -1};
    // For the rectangle dx is 30 and dy is -(-20) = 20, positive although rows run south. Without
    // a geotransform the unit one gives 1 and 1.
    EXPECT_EQ(t.dx, c.expected.geoTransform.value_or(unit)[1]);
    EXPECT_EQ(t.dy, -c.expected.geoTransform.value_or(unit)[5]);
    EXPECT_FALSE(g.degreesLatitude);
    // The spacing line belongs to spacings converted from degrees, so here there is nothing to
    // report.
    EXPECT_EQ(spacingReport(t), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, RasterRead, ::testing::ValuesIn(rasterCases()),
                         [](const auto& info) { return info.param.name; });

// Metres per degree on WGS 84, as geodesy tables give them (to the metre).
TEST(MetresPerDegree, MatchesTheTablesOnWgs84)
{
    // The semi-major axis in metres; with the inverse flattening below it defines the WGS 84
    // ellipsoid.
    const double a = 6378137.0;
    const double inverseFlattening = 298.257223563;
    // A degree of latitude grows from the equator to the poles because the ellipsoid is flatter
    // there, while a degree of longitude shrinks to nothing. The three latitudes pin both trends.
    const MetresPerDegree equator = metresPerDegree(0.0, a, inverseFlattening);
    EXPECT_NEAR(equator.latitude, 110574.0, 1.0);
    EXPECT_NEAR(equator.longitude, 111320.0, 1.0);
    const MetresPerDegree middle = metresPerDegree(45.0, a, inverseFlattening);
    EXPECT_NEAR(middle.latitude, 111132.0, 1.0);
    EXPECT_NEAR(middle.longitude, 78847.0, 1.0);
    const MetresPerDegree pole = metresPerDegree(90.0, a, inverseFlattening);
    EXPECT_NEAR(pole.latitude, 111694.0, 1.0);
    // Near zero, not equal to it: the cosine of 90 degrees computed in floating point leaves a
    // tiny remainder.
    EXPECT_NEAR(pole.longitude, 0.0, 1e-6);
    // An inverse flattening of 0 stands for a sphere, so it must not be used as a divisor. At 60
    // degrees the cosine is 1/2, which turns pi / 180 into pi / 360 for the longitude.
    const MetresPerDegree sphere = metresPerDegree(60.0, 6371000.0, 0.0);
    EXPECT_NEAR(sphere.latitude, 6371000.0 * std::numbers::pi / 180.0, 1e-6);
    EXPECT_NEAR(sphere.longitude, 6371000.0 * std::numbers::pi / 360.0, 1e-6);
}

// Follows a real DEM in degrees from the file to the printed line: the geotransform stays in
// degrees, while dx and dy are converted to metres at the latitude of the grid's middle.
TEST_F(TerrainFiles, JacksboroDemInDegreesGetsItsSpacingInMetres)
{
    const TerrainReadResult read = readTerrain(path("jacksboro.tif"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    const Terrain& t = *read.terrain;
    EXPECT_EQ(t.width, 403);
    EXPECT_EQ(t.height, 344);
    EXPECT_EQ(samplesDiffer(expected("jacksboro"), t.samples()), "");
    EXPECT_EQ(t.georeference.epsg, 4326);
    EXPECT_NE(t.georeference.crsWkt.find("WGS 84"), std::string::npos);
    // Compared exactly, since a raster that is already north-up needs no arithmetic on its terms.
    EXPECT_EQ(t.georeference.geoTransform,
              (Transform{-84.41375, 1.0 / 1200, 0, 36.73291666666667, 0, -1.0 / 1200}));
    EXPECT_FALSE(t.noData);
    ASSERT_TRUE(t.georeference.degreesLatitude);
    // The mean of the north and south edges. The south edge is 36.73291666666667 - 344 / 1200 =
    // 36.44625, so the middle lies at about 36.5896, printed as 36.59 below.
    EXPECT_NEAR(*t.georeference.degreesLatitude, (36.73291666666667 + 36.44625) / 2, 1e-12);
    // A pixel is 1/1200 of a degree both ways, yet it is narrower than high in metres, because
    // meridians draw together away from the equator.
    EXPECT_NEAR(t.dx, 74.573, 0.001);
    EXPECT_NEAR(t.dy, 92.475, 0.001);
    EXPECT_EQ(spacingReport(t), "Spacing: 74.6 x 92.5 m at latitude 36.59 (from degrees)");
}

// The file stores its southernmost row first. The reader has to reverse the rows and move the
// origin to the north edge; doing just one of the two would fail either the heights or the
// transform.
TEST_F(TerrainFiles, TopobathySouthUpComesOutNorthFirst)
{
    const TerrainReadResult read = readTerrain(path("topobathy.tif"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    const Terrain& t = *read.terrain;
    EXPECT_EQ(t.width, 120);
    EXPECT_EQ(t.height, 91);
    EXPECT_EQ(samplesDiffer(expected("topobathy"), t.samples()), "");
    ASSERT_TRUE(t.georeference.geoTransform);
    const Transform want = expectedTransform("topobathy");
    for (std::size_t k = 0; k < 6; ++k) {
        // Within a tolerance, because an origin moved to the opposite edge is computed and can
        // differ from the script's in the last bits.
        EXPECT_NEAR((*t.georeference.geoTransform)[k], want[k], 1e-9) << "term " << k;
    }
    EXPECT_EQ(t.georeference.epsg, 4326);
    EXPECT_EQ(spacingReport(t), "Spacing: 2439.1 x 2431.6 m at latitude 49.00 (from degrees)");
}

TEST_F(TerrainFiles, GeographicSpacingUsesTheCrsEllipsoid)
{
    // ED50 lies on the International 1924 ellipsoid; WGS 84 would differ by metres here.
    const TerrainReadResult read = readTerrain(path("ed50.tif"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    const Terrain& t = *read.terrain;
    EXPECT_EQ(t.georeference.epsg, 4230);
    // The middle of 37 rows of 0.002 degrees below the north edge at -29.5, which is -29.537.
    const double latitude = -29.5 - 0.002 * 37 / 2;
    ASSERT_TRUE(t.georeference.degreesLatitude);
    EXPECT_NEAR(*t.georeference.degreesLatitude, latitude, 1e-12);
    // The semi-major axis and inverse flattening of International 1924. The pixel is 0.001 degrees
    // wide and 0.002 high, hence the factors below.
    const MetresPerDegree international = metresPerDegree(latitude, 6378388.0, 297.0);
    EXPECT_NEAR(t.dx, 0.001 * international.longitude, 1e-9);
    EXPECT_NEAR(t.dy, 0.002 * international.latitude, 1e-9);
    const MetresPerDegree wgs84 = metresPerDegree(latitude, 6378137.0, 298.257223563);
    // Makes sure that the checks above can tell the ellipsoids apart: the gap between the two
    // results must be far larger than their tolerance of 1e-9.
    EXPECT_GT(std::abs(t.dy - 0.002 * wgs84.latitude), 1e-3);
}

// Web map tiles, with heights worked out by hand from the bytes of
// terrain_fixtures.py: R, G, B = (0,0,0) (1,134,160) (255,255,255) / (128,0,1)
// (1,2,3) (0,127,255).
struct EncodingCase {
    std::string name;
    std::string file;
    HeightEncoding encoding;
    // Three columns by two rows, row by row from the top.
    std::vector<float> heights;
};

void PrintTo(const EncodingCase& c, std::ostream* os)
{
    *os << c.name;
}

class EncodedRead : public TerrainFiles, public ::testing::WithParamInterface<EncodingCase> {};

// Band 1 is given beside the encoding on purpose: it is where the encoding starts, so it is
// accepted, while band 2 is refused in the table further down.
TEST_P(EncodedRead, DecodesEveryPixel)
{
    const EncodingCase& c = GetParam();
    const TerrainReadResult read = readTerrain(path(c.file), {1, c.encoding});
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(read.terrain->width, 3);
    EXPECT_EQ(read.terrain->height, 2);
    EXPECT_EQ(samplesDiffer(c.heights, read.terrain->samples()), "");
}

// Height = -10000 + (R x 65536 + G x 256 + B) x 0.1. For (1,134,160) the sum is 65536 + 34304 +
// 160 = 100000, which gives 0 m; (0,0,0) gives the lowest height, -10000.
const std::vector<float> kTerrainRgb{-10000.0f, 0.0f, 1667721.5f, 828860.9f, -3394.9f, -6723.3f};
// Height = R x 256 + G + B / 256 - 32768. For (1,134,160) that is 256 + 134 + 0.625 - 32768 =
// -32377.375. These values are exact in a float, since B counts in steps of 1/256.
const std::vector<float> kTerrarium{-32768.0f,  -32377.375f,     32767.99609375f,
                                    0.00390625f, -32509.98828125f, -32640.00390625f};

// The RGBA tiles share the expected heights of the RGB ones: a fourth band must not shift or
// change the decoding.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodedRead,
    ::testing::Values(EncodingCase{"TerrainRgb", "rgb.png", HeightEncoding::terrainRgb, kTerrainRgb},
                      EncodingCase{"TerrainRgbA", "rgba.png", HeightEncoding::terrainRgb, kTerrainRgb},
                      EncodingCase{"Terrarium", "rgb.png", HeightEncoding::terrarium, kTerrarium},
                      EncodingCase{"TerrariumA", "rgba.png", HeightEncoding::terrarium, kTerrarium}),
    [](const auto& info) { return info.param.name; });

// Each refusal: the one line, and nothing from GDAL on standard error.
struct RefusalCase {
    std::string name;
    std::string file;
    // Braces fill it in order, band first and then encoding: {3} asks for band 3, {} leaves both
    // to the reader.
    TerrainReadOptions options;
    // Compared as a whole, so a change of wording in the reader has to be repeated here.
    std::string line; // PATH stands for the file's path
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public TerrainFiles, public ::testing::WithParamInterface<RefusalCase> {};

// PATH stands for the file's path, DIR for its folder.
std::string withPath(std::string line, const std::string& path)
{
    // The search goes on behind the inserted path, so a path that itself contains PATH is not
    // expanded again and the loop ends.
    for (std::size_t at = line.find("PATH"); at != std::string::npos; at = line.find("PATH", at + path.size())) {
        line.replace(at, 4, path);
    }
    // Replaces one occurrence, so a line can use DIR once.
    if (const std::size_t at = line.find("DIR"); at != std::string::npos) {
        // Everything before the last slash: for /a/b/over_bmp.vrt the folder is /a/b, without a
        // trailing slash.
        line.replace(at, 3, path.substr(0, path.rfind('/')));
    }
    return line;
}

// Captures standard error around the read alone, then checks three things together: no terrain,
// the exact line, and silence from GDAL, which by default prints its errors there.
TEST_P(Refusal, SaysOneLineAndGdalStaysQuiet)
{
    const RefusalCase& c = GetParam();
    const std::string file = path(c.file);
    ::testing::internal::CaptureStderr();
    const TerrainReadResult read = readTerrain(file, c.options);
    // Ends the capture before the checks, so that nothing of theirs is swallowed.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(read.terrain);
    EXPECT_EQ(read.error, withPath(c.line, file));
    EXPECT_EQ(printed, "");
}

// The rows fail at different stages: before a raster is opened (Missing), on its shape (Rotated),
// on the options (MissingBand) and while decoding (CutShort). TooLarge declares 50000 x 50000 =
// 2.5 billion samples, above the limit of 2^31 - 1. Directory has an empty name because path("")
// is the fixture folder itself.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    ::testing::Values(
        RefusalCase{"MissingBand", "two_bands.tif", {3}, "Band 3 does not exist: PATH has 2 bands"},
        RefusalCase{"BandZero", "jacksboro.tif", {0}, "Band 0 does not exist: PATH has 1 band"},
        RefusalCase{"EncodingOnOneBand", "levels.png", {1, HeightEncoding::terrarium},
                    "Encoding terrarium needs 8-bit RGB or RGBA bands: PATH has 1 band"},
        RefusalCase{"EncodingOn16Bits", "rgb16.tif", {1, HeightEncoding::terrainRgb},
                    "Encoding terrain-rgb needs 8-bit RGB or RGBA bands: PATH has band 1 of UInt16"},
        RefusalCase{"RgbWithoutBandOrEncoding", "rgb.png", {},
                    "Which heights? PATH has 3 bands of 8 bits: give --encoding terrain-rgb or "
                    "terrarium for a web map tile, or --band K for one band"},
        RefusalCase{"RgbaWithoutBandOrEncoding", "rgba.png", {},
                    "Which heights? PATH has 4 bands of 8 bits: give --encoding terrain-rgb or "
                    "terrarium for a web map tile, or --band K for one band"},
        RefusalCase{"BandBesideEncoding", "rgb.png", {2, HeightEncoding::terrarium},
                    "Band 2 beside encoding terrarium: PATH (the encoding reads bands 1 to 3: give "
                    "one of --band and --encoding)"},
        RefusalCase{"Rotated", "rotated.tif", {},
                    "Rotated or sheared raster: PATH (geotransform terms 0.5 and 0.2, expected 0)"},
        RefusalCase{"TooLarge", "huge.vrt", {},
                    "Too large: PATH is 50000x50000, more than 2147483647 samples"},
        RefusalCase{"CutShort", "cut.tif", {},
                    "Failed to read file: PATH (band 1: IReadBlock failed at X offset 0, Y offset 0: "
                    "TIFFReadEncodedStrip() failed)"},
        RefusalCase{"NoRaster", "notes.txt", {},
                    "Not a terrain file: PATH (no GDAL driver recognises it)"},
        RefusalCase{"Missing", "missing.tif", {},
                    "Failed to open file: PATH (No such file or directory)"},
        RefusalCase{"Directory", "", {}, "Failed to read file: PATH (Is a directory)"},
        RefusalCase{"RawVrtBand", "raw.vrt", {},
                    "Not a terrain file: PATH (a raw VRT band reads the bytes of notes.txt as samples; "
                    "GDAL_VRT_ENABLE_RAWRASTERBAND=YES reads it)"},
        RefusalCase{"VrtOverRawVrtBand", "over_raw.vrt", {},
                    "Not a terrain file: PATH (a raw VRT band reads the bytes of notes.txt as samples; "
                    "GDAL_VRT_ENABLE_RAWRASTERBAND=YES reads it)"},
        RefusalCase{"VrtSourceOverTheNetwork", "network.vrt", {},
                    "Not a terrain file: PATH (a VRT source over the network, "
                    "/vsicurl/http://127.0.0.1:9/dem.tif; HEIGHTMAP_GDAL_DRIVERS=ALL reads it)"},
        RefusalCase{"VrtPython", "python.vrt", {},
                    "Failed to read file: PATH (Python code in PATH needs to be executed, but this has "
                    "been explicitly disabled)"},
        RefusalCase{"Bmp", "grey.bmp", {},
                    "Not a terrain file: PATH (GDAL's BMP driver is not among the elevation formats "
                    "read; HEIGHTMAP_GDAL_DRIVERS=BMP adds it)"},
        RefusalCase{"VrtOverBmp", "over_bmp.vrt", {},
                    "Not a terrain file: PATH (its VRT source DIR/grey.bmp is no raster of the "
                    "elevation formats read; HEIGHTMAP_GDAL_DRIVERS=ALL reads it)"}),
    [](const auto& info) { return info.param.name; });

// A mask band and alpha 0 mark samples without data, as a nodata value does.
TEST_F(TerrainFiles, MaskBandMarksHoles)
{
    const TerrainReadResult read = readTerrain(path("jacksboro_mask.tif"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(samplesDiffer(expected("jacksboro_mask"), read.terrain->samples()), "");
    // The holes are marked in the samples themselves, so no nodata value may be reported for them.
    EXPECT_FALSE(read.terrain->noData);
}

// The holes of a map survive its 16-bit gray and alpha PNG, and that PNG
// written again.
TEST_F(TerrainFiles, HolesSurviveGrayAndAlphaPng)
{
    const TerrainReadResult original = readTerrain(path("jacksboro_holes.tif"), {});
    ASSERT_TRUE(original.terrain) << original.error;
    // A hole is a NaN or a sample equal to the grid's nodata value. The formats mark holes
    // differently, so the test compares these flags and not the raw heights.
    const auto holes = [](const Terrain& t) {
        std::vector<bool> marked;
        for (const float h : t.samples()) {
            marked.push_back(std::isnan(h) || (t.noData && h == *t.noData));
        }
        return marked;
    };
    const std::vector<bool> want = holes(*original.terrain);
    // 70 x 40 + 403 = 3203 holes, a block and as many samples as one row of the DEM holds. Without
    // this check a reader that lost all holes in the original would make the comparisons below
    // pass for nothing.
    ASSERT_EQ(std::count(want.begin(), want.end(), true), 70 * 40 + 403);
    TemporaryDirectory dir;
    std::string from = path("jacksboro_holes.tif");
    // The second pass converts the PNG that the first one wrote, which shows that the holes
    // survive reading the tool's own output too.
    for (const char* name : {"once.png", "twice.png"}) {
        const std::string png = dir.path() / name;
        const ProcessResult run = runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", from, png});
        ASSERT_EQ(run.status, 0) << run.err;
        const TerrainReadResult read = readTerrain(png, {});
        ASSERT_TRUE(read.terrain) << read.error;
        EXPECT_EQ(holes(*read.terrain), want) << name;
        // The PNG just written is the input of the next pass.
        from = png;
    }
}

// What is refused by default is read where the user asks for it.
TEST_F(TerrainFiles, OptionsReadWhatIsRefusedByDefault)
{
    {
        // Lives in a block of its own so that the option does not reach the reads below.
        const ScopedGdalOption raw("GDAL_VRT_ENABLE_RAWRASTERBAND", "YES");
        const TerrainReadResult read = readTerrain(path("raw.vrt"), {});
        ASSERT_TRUE(read.terrain) << read.error;
        const std::string text = "not a raster\n";
        // The raw band takes the text's characters as samples, so the first eight heights are
        // character codes: 'n' is 110, 'o' is 111, 't' is 116.
        std::vector<float> bytes(text.begin(), text.begin() + 8);
        EXPECT_EQ(samplesDiffer(bytes, read.terrain->samples()), "");
    }
    // Naming the driver and asking for all of them must both open the file.
    for (const char* drivers : {"BMP", "ALL"}) {
        const ScopedGdalOption bmp("HEIGHTMAP_GDAL_DRIVERS", drivers);
        const TerrainReadResult read = readTerrain(path("grey.bmp"), {});
        ASSERT_TRUE(read.terrain) << read.error;
        EXPECT_EQ(samplesDiffer(expected("grey"), read.terrain->samples()), "") << drivers;
    }
    // Here the BMP is the source of a VRT, and ALL is the setting that the refusal for this file
    // recommends.
    const ScopedGdalOption every("HEIGHTMAP_GDAL_DRIVERS", "ALL");
    const TerrainReadResult read = readTerrain(path("over_bmp.vrt"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(samplesDiffer(expected("grey"), read.terrain->samples()), "");
}

// netCDF is among the formats read, named and through a VRT; a header that
// declares far more than its file holds is refused before libnetcdf sees it
// (the bomb below took it 1.7 GB), named, through a VRT and whatever the
// drivers.
TEST_F(TerrainFiles, NetCdfIsReadAndItsBombsRefused)
{
    // The same heights are expected whether the netCDF file is named directly or is the source of
    // a VRT.
    for (const char* file : {"elevation.nc", "over_netcdf.vrt"}) {
        const TerrainReadResult read = readTerrain(path(file), {});
        ASSERT_TRUE(read.terrain) << read.error;
        EXPECT_EQ(samplesDiffer(expected("elevation"), read.terrain->samples()), "") << file;
    }
    const std::string bomb = std::string(READER_FUZZ_DIR) + "/regressions/terrain_reader/netcdf_bomb.nc";
    const std::string cost = "its netCDF header declares an attribute of 1761607694 bytes in a file of 10352 bytes";
    // Written at run time because it must hold the full path of the file in the fuzzer's folder,
    // known from READER_FUZZ_DIR.
    const std::string vrt = path("over_bomb.vrt");
    writeFile(vrt, "<VRTDataset rasterXSize=\"50\" rasterYSize=\"40\"><VRTRasterBand dataType=\"Float32\" "
                   "band=\"1\"><SimpleSource><SourceFilename>NETCDF:\"" + bomb + "\":Band1</SourceFilename>"
                   "</SimpleSource></VRTRasterBand></VRTDataset>");
    // ALL lifts the restriction on formats but must not lift this refusal, which concerns cost and
    // not the driver.
    for (const char* drivers : {"", "ALL"}) {
        const ScopedGdalOption option("HEIGHTMAP_GDAL_DRIVERS", drivers);
        EXPECT_EQ(readTerrain(bomb, {}).error, "Too costly to read: " + bomb + " (" + cost + ")") << drivers;
        // Through the VRT the line starts with the file the user named and gives the source in the
        // reason, so that both can be found.
        EXPECT_EQ(readTerrain(vrt, {}).error,
                  "Too costly to read: " + vrt + " (the netCDF header of its VRT source NETCDF:\"" + bomb +
                      "\":Band1 declares an attribute of 1761607694 bytes in a file of 10352 bytes)")
            << drivers;
    }
}

// A heightmap file is one band of floats: the band and encoding options are
// refused on it as on any such raster.
TEST_F(TerrainFiles, HeightmapFileRefusesOptionsItCannotHonour)
{
    const std::string file = path("options.bin");
    // The 2 is the length of a side, so four heights make the file complete.
    ASSERT_EQ(writeHeightmapFile(file, 2, std::vector<float>{1, 2, 3, 4}), WriteStatus::written);
    const struct {
        TerrainReadOptions options;
        std::string line;
    } cases[] = {
        {{99}, "Band 99 does not exist: PATH has 1 band"},
        {{std::nullopt, HeightEncoding::terrarium},
         "Encoding terrarium needs 8-bit RGB or RGBA bands: PATH has 1 band"},
        {{2, HeightEncoding::terrainRgb},
         "Band 2 beside encoding terrain-rgb: PATH (the encoding reads bands 1 to 3: give one of "
         "--band and --encoding)"},
    };
    for (const auto& c : cases) {
        const TerrainReadResult read = readTerrain(file, c.options);
        EXPECT_FALSE(read.terrain);
        // The lines use the raster reader's wording, so a user sees the same message whatever the
        // kind of file.
        EXPECT_EQ(read.error, withPath(c.line, file));
    }
    // Band 1 is the one band there is; asking for it explicitly must still work.
    EXPECT_TRUE(readTerrain(file, {1}).terrain);
}

// A GeoTIFF read on many threads gives the grid of one thread, byte for
// byte, whatever the conversion.
TEST_F(TerrainFiles, ThreadCountDoesNotChangeTheGrid)
{
    const struct {
        std::string file;
        TerrainReadOptions options;
    } cases[] = {{"windows_tiled.tif", {}},
                 {"windows_strips.tif", {}},
                 {"windows_rgb.tif", {std::nullopt, HeightEncoding::terrainRgb}}};
    for (const auto& c : cases) {
        // The reference grid, read on one thread. The sample limit is spelled out to reach the
        // thread count behind it.
        const GdalTerrainRead one = readGdalTerrain(path(c.file), c.options, kMaxTerrainSamples, 1);
        ASSERT_TRUE(one.terrain) << one.error;
        // Guards the test itself: with too few windows there would be little to share between
        // threads, and the comparison would prove nothing. The fixtures must stay large enough to
        // be split.
        EXPECT_GT(rasterWindows(one.terrain->width, one.terrain->height, 64, 64).size(), 2u);
        for (const unsigned threads : {2u, 7u, 16u}) {
            const GdalTerrainRead many = readGdalTerrain(path(c.file), c.options, kMaxTerrainSamples, threads);
            ASSERT_TRUE(many.terrain) << many.error;
            // Must hold before the memcmp, which reads as many bytes from both grids.
            ASSERT_EQ(many.terrain->sampleCount(), one.terrain->sampleCount());
            // Compares bits and not values, so that a differing NaN pattern or the sign of a zero
            // counts as well.
            EXPECT_EQ(0, std::memcmp(many.terrain->heights.get(), one.terrain->heights.get(),
                                     one.terrain->sampleCount() * sizeof(float)))
                << c.file << " on " << threads << " threads";
        }
    }
    // The loop compares reads with each other; this one ties them to the script's heights. It goes
    // through the public entry point with a thread count of 0, which must be accepted.
    const TerrainReadResult read = readTerrain(path("windows_tiled.tif"), {}, 0);
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(samplesDiffer(expected("windows_tiled"), read.terrain->samples()), "");
}

// EPSG:4326 with latitude first: the grid is turned so that columns run east
// and rows south, the spacing taken at the true latitude.
TEST_F(TerrainFiles, LatitudeFirstRasterIsTurnedLongitudeFirst)
{
    // Heights, size and geotransform have to be turned together: a mistake in any one of them
    // would leave a plausible grid in the wrong place.
    const TerrainReadResult read = readTerrain(path("lat_first.vrt"), {});
    ASSERT_TRUE(read.terrain) << read.error;
    const Terrain& t = *read.terrain;
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 6);
    EXPECT_EQ(samplesDiffer(expected("lat_first"), t.samples()), "");
    ASSERT_TRUE(t.georeference.geoTransform);
    // Longitude is now the x axis, in steps of 0.02 degrees over 4 columns, and latitude falls by
    // 0.01 over 6 rows.
    const Transform want{9.70, 0.02, 0, 60.30, 0, -0.01};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_NEAR((*t.georeference.geoTransform)[k], want[k], 1e-12) << "term " << k;
    }
    ASSERT_TRUE(t.georeference.degreesLatitude);
    // Halfway down six rows of 0.01 degrees: 60.30 - 3 x 0.01 = 60.27. Axes left unswapped would
    // take the latitude from the longitudes near 9.7 instead.
    EXPECT_NEAR(*t.georeference.degreesLatitude, 60.27, 1e-9);
    const MetresPerDegree metres = metresPerDegree(60.27, 6378137.0, 298.257223563);
    EXPECT_NEAR(t.dx, 0.02 * metres.longitude, 1e-6);
    EXPECT_NEAR(t.dy, 0.01 * metres.latitude, 1e-6);
}

// PROJ's matching of a CRS that names no EPSG code (here an ESRI .prj) runs
// only when asked: the CRS itself is read all the same.
TEST_F(TerrainFiles, EpsgMatchingOnlyWhenAsked)
{
    TerrainReadOptions without;
    // Matching is on by default, as the first read with {} shows, so it has to be switched off
    // here.
    without.matchEpsg = false;
    const TerrainReadResult matched = readTerrain(path("grid.asc"), {});
    const TerrainReadResult unmatched = readTerrain(path("grid.asc"), without);
    ASSERT_TRUE(matched.terrain && unmatched.terrain);
    EXPECT_EQ(matched.terrain->georeference.epsg, 32633);
    EXPECT_EQ(unmatched.terrain->georeference.epsg, std::nullopt);
    // Skipping the match may cost the code but must not alter the CRS text.
    EXPECT_EQ(unmatched.terrain->georeference.crsWkt, matched.terrain->georeference.crsWkt);
    // A CRS that names its code keeps it without matching.
    EXPECT_EQ(readTerrain(path("jacksboro.tif"), without).terrain->georeference.epsg, 4326);
}

// The CRS's text depends on the file alone, not on what the thread read
// before it (GDAL's CRS cache is per thread: after an EPSG:4326 file, WGS 84's
// datum became its ensemble).
TEST_F(TerrainFiles, CrsTextDoesNotDependOnWhatWasReadBefore)
{
    std::string fresh;
    // A new thread starts with an empty CRS cache, whatever earlier tests read on this one, and so
    // gives the reference text. The join comes first because the lambda writes to a local
    // variable.
    std::thread([&] { fresh = readTerrain(path("rectangle.tif"), {}).terrain->georeference.crsWkt; }).join();
    ASSERT_NE(fresh, "");
    // Fills this thread's cache with EPSG:4326, the condition under which the text used below
    // could change.
    ASSERT_TRUE(readTerrain(path("jacksboro.tif"), {}).terrain);
    EXPECT_EQ(readTerrain(path("rectangle.tif"), {}).terrain->georeference.crsWkt, fresh);
}

// Readers on many threads at once leave GDAL's process-wide cache limit as
// they found it.
TEST_F(TerrainFiles, ConcurrentReadsLeaveGdalsCacheLimit)
{
    // A plain save and restore inside each read would not be enough: a second reader could save
    // the limit the first had set and put that back last. Twelve threads of twenty reads give such
    // an overlap many chances.
    const GIntBig cache = GDALGetCacheMax64();
    std::vector<std::thread> readers;
    for (int k = 0; k < 12; ++k) {
        readers.emplace_back([&] {
            for (int n = 0; n < 20; ++n) {
                EXPECT_TRUE(readTerrain(path("rectangle.tif"), {}).terrain);
            }
        });
    }
    // The limit is compared after all threads have ended, since a read in progress may still be
    // using another one.
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(GDALGetCacheMax64(), cache);
}

// Bytes that are no heightmap file and no raster: a damaged heightmap file
// (its header a possible size) keeps the heightmap reader's reason.
class MalformedTerrain : public ::testing::TestWithParam<MalformedHeightmap> {};

// Writes one damaged file and expects the line that terrainRefusal gives for that case, since the
// reason depends on whether the header could be a size.
TEST_P(MalformedTerrain, KeepsTheHeightmapReasonWhereTheHeaderIsASize)
{
    const MalformedHeightmap& c = GetParam();
    TemporaryDirectory dir;
    const std::string file = dir.path() / "map.bin";
    writeFile(file, c.bytes);
    const TerrainReadResult read = readTerrain(file, {});
    ASSERT_FALSE(read.terrain);
    EXPECT_EQ(read.error, terrainRefusal(c, file));
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedTerrain, ::testing::ValuesIn(malformedHeightmaps()),
                         [](const auto& info) { return info.param.name; });

TEST_F(TerrainFiles, HeightmapFileIsReadByItsOwnReader)
{
    const std::string file = path("map.bin");
    // A NaN and a very large height are included to show that the samples arrive unchanged.
    const std::vector<float> heights{1.5f, -2.0f, NAN, 1e30f};
    ASSERT_EQ(writeHeightmapFile(file, 2, heights), WriteStatus::written);
    // Band 1 and the band encoding, stated explicitly, ask for nothing a heightmap file cannot
    // give.
    const TerrainReadResult read = readTerrain(file, {1, HeightEncoding::band});
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(samplesDiffer(heights, read.terrain->samples()), "");
    // Without georeference a sample's width counts as one unit, and no spacing line follows.
    EXPECT_EQ(read.terrain->dx, 1.0);
    EXPECT_EQ(read.terrain->georeference.crsWkt, "");
    EXPECT_FALSE(read.terrain->georeference.geoTransform);
    EXPECT_EQ(spacingReport(*read.terrain), std::nullopt);
}

// A pipe cannot be rewound: bytes taken to look for a heightmap header are gone, so a raster
// driver could not start again from the beginning. The answer therefore has to be the heightmap
// reader's own.
TEST_F(TerrainFiles, RasterThroughAPipeIsReadAsAHeightmapFileOnly)
{
    const std::string bytes = readFile(path("rectangle.tif")).value();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The test writes everything before anyone reads. Beyond the pipe's usual capacity on Linux,
    // 64 KiB, the write would block for ever.
    ASSERT_LT(bytes.size(), 65536u); // fits the pipe without a reader
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    // Gives the read end a file name that can be opened, as a shell's process substitution does.
    const std::string stream = "/dev/fd/" + std::to_string(ends[0]);
    const TerrainReadResult read = readTerrain(stream, {});
    ::close(ends[0]);
    EXPECT_FALSE(read.terrain);
    // The size is the TIFF's first four bytes, 49 49 2A 00, read as a little-endian integer:
    // 0x002A4949 = 2771273. The upper bound is the largest side whose square stays within 2^31 - 1
    // samples: 46340 x 46340 = 2147395600.
    EXPECT_EQ(read.error, "Not a heightmap file: " + stream +
                              " (size 2771273 in the header, expected 2 to 46340)");
}

// Global because GDAL's error handler is a plain function pointer and cannot capture anything.
int countedMessages = 0;
void countMessages(CPLErr, CPLErrorNum, const char*)
{
    ++countedMessages;
}

TEST_F(TerrainFiles, GdalStateIsRestoredAfterEveryRead)
{
    // Handlers form a stack, and this one lies beneath whatever the reader pushes. A handler left
    // behind by a read would catch the warning below in its place.
    CPLPushErrorHandler(countMessages);
    const GIntBig cache = GDALGetCacheMax64();
    // Covers the ways out of a read: failure while decoding, no raster at all, refusal after
    // opening, and success.
    for (const std::string file : {"cut.tif", "notes.txt", "rotated.tif", "rectangle.tif"}) {
        countedMessages = 0;
        static_cast<void>(readTerrain(path(file), {}));
        EXPECT_EQ(GDALGetCacheMax64(), cache) << file;
        CPLError(CE_Warning, CPLE_AppDefined, "after the read");
        // Exactly one message: 0 would mean that a handler is still pushed, 2 or more that the
        // read let messages of its own through.
        EXPECT_EQ(countedMessages, 1) << file << ": the reader's quiet handler is still pushed";
    }
    // Takes the counting handler off again for later tests. The loop uses EXPECT and not ASSERT so
    // that a failure cannot skip this line.
    CPLPopErrorHandler();
}

// The fuzzer's path: GDAL's own virtual files, the same reading code.
TEST_F(TerrainFiles, ReadsFromGdalsMemoryFiles)
{
    // With FALSE as the last argument of VSIFileFromMemBuffer, GDAL uses this buffer without
    // owning it, so the string must outlive the virtual file. Closing the handle leaves the file
    // in place until VSIUnlink.
    std::string bytes = readFile(path("rectangle.tif")).value();
    const std::string name = "/vsimem/terrain_reader_test.tif";
    VSIFCloseL(VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte*>(bytes.data()),
                                    static_cast<vsi_l_offset>(bytes.size()), FALSE));
    const GdalTerrainRead read = readGdalTerrain(name, {});
    // The same file with a limit of 100 samples; 53 x 37 = 1961 exceeds it.
    const GdalTerrainRead small = readGdalTerrain(name, {}, 100);
    // Removed before the first ASSERT, so that a failing read cannot leave the file behind.
    VSIUnlink(name.c_str());
    ASSERT_TRUE(read.terrain) << read.error;
    EXPECT_EQ(samplesDiffer(expected("rectangle"), read.terrain->samples()), "");
    EXPECT_FALSE(small.terrain);
    // Tells a raster that was recognised and then refused from a file that no driver could open.
    EXPECT_TRUE(small.opened);
    EXPECT_EQ(small.error, "Too large: " + name + " is 53x37, more than 100 samples");
}

} // namespace

namespace {

// Found by the fuzzer: GDAL's NITF driver explains itself over two lines.
// NITF is no elevation format: it is read only when asked for.
TEST(TerrainReader, GdalsReasonOfSeveralLinesBecomesOne)
{
    TemporaryDirectory dir;
    const std::string file = dir.path() / "toc.ntf";
    // These few bytes are enough for GDAL's NITF driver to claim the file, and too few for it to
    // read anything.
    writeFile(file, "NITF_TOC_ENTRY:,I*");
    const TerrainReadResult refused = readTerrain(file, {});
    EXPECT_EQ(refused.error, "Not a terrain file: " + file + " (GDAL's NITF driver is not among the elevation "
                             "formats read; HEIGHTMAP_GDAL_DRIVERS=NITF adds it)");
    // Set after the first read, which needs the default list of formats.
    const ScopedGdalOption nitf("HEIGHTMAP_GDAL_DRIVERS", "NITF");
    const TerrainReadResult read = readTerrain(file, {});
    ASSERT_FALSE(read.terrain);
    // Checks just the beginning, since the rest of the sentence is GDAL's own wording.
    EXPECT_TRUE(read.error.starts_with("Not a terrain file: " + file + " (Unable to read"))
        << read.error;
    EXPECT_EQ(read.error.find('\n'), std::string::npos) << read.error;
}

} // namespace

namespace {

// Both converters take the real DEM as it comes: a rectangle in degrees,
// reported with its spacing in metres, and the .tif back with its
// georeference and its heights bit for bit.
TEST_F(TerrainFiles, ConvertersTakeTheRealDemAsItComes)
{
    const std::string input = path("jacksboro.tif");
    const std::string spacing = "Spacing: 74.6 x 92.5 m at latitude 36.59 (from degrees)\n";
    TemporaryDirectory out;
    const std::string tif = out.path() / "copy.tif";
    const ProcessResult image =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {HEIGHTMAP_TO_IMAGE_PATH, input, tif});
    ASSERT_EQ(image.status, 0) << image.err;
    // The whole output is compared, so the spacing line must come last and once.
    EXPECT_EQ(image.out, "Wrote " + tif + " (403x344, 32-bit float GeoTIFF)\nHeights: 236 to 1076\n" +
                             spacing);
    const TerrainReadResult original = readTerrain(input, {});
    const TerrainReadResult copy = readTerrain(tif, {});
    ASSERT_TRUE(original.terrain && copy.terrain) << copy.error;
    EXPECT_EQ(copy.terrain->width, 403);
    EXPECT_EQ(copy.terrain->height, 344);
    EXPECT_EQ(copy.terrain->georeference.geoTransform, original.terrain->georeference.geoTransform);
    EXPECT_EQ(copy.terrain->georeference.epsg, std::optional<int>(4326));
    // The bytes must match, which holds because the GeoTIFF stores 32-bit floats and nothing is
    // scaled on the way.
    EXPECT_EQ(0, std::memcmp(copy.terrain->heights.get(), original.terrain->heights.get(),
                             original.terrain->sampleCount() * sizeof(float)));

    const std::string glb = out.path() / "dem.glb";
    const ProcessResult mesh = runProcess(HEIGHTMAP_TO_MESH_PATH, {HEIGHTMAP_TO_MESH_PATH, input, glb});
    ASSERT_EQ(mesh.status, 0) << mesh.err;
    // The leading line break makes sure that the spacing stands on a line of its own at the end.
    EXPECT_TRUE(mesh.out.ends_with("\n" + spacing)) << mesh.out;
    const ProcessResult overridden = runProcess(
        HEIGHTMAP_TO_MESH_PATH, {HEIGHTMAP_TO_MESH_PATH, input, glb, "--spacing", "90", "90"});
    ASSERT_EQ(overridden.status, 0) << overridden.err;
    // A spacing given by the user replaces the one derived from degrees, so reporting the latter
    // would mislead.
    EXPECT_EQ(overridden.out.find("Spacing:"), std::string::npos) << overridden.out;
}

} // namespace

namespace {

// The converters refuse the band options that the input cannot honour, in
// one line, and write nothing: a Terrain-RGB tile was meshed from its red band.
TEST_F(TerrainFiles, ConvertersRefuseBandOptionsTheInputCannotHonour)
{
    TemporaryDirectory out;
    const std::string map = out.path() / "map.bin";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "9", map}).status, 0);
    const std::string rgb = path("rgb.png");
    const struct {
        // The input comes first, followed by the options.
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{rgb}, "Which heights? " + rgb + " has 3 bands of 8 bits: give --encoding terrain-rgb or "
                "terrarium for a web map tile, or --band K for one band"},
        {{rgb, "--band", "2", "--encoding", "terrarium"},
         "Band 2 beside encoding terrarium: " + rgb +
             " (the encoding reads bands 1 to 3: give one of --band and --encoding)"},
        {{map, "--band", "99"}, "Band 99 does not exist: " + map + " has 1 band"},
        {{map, "--encoding", "terrain-rgb"},
         "Encoding terrain-rgb needs 8-bit RGB or RGBA bands: " + map + " has 1 band"},
    };
    for (const std::string tool : {HEIGHTMAP_TO_IMAGE_PATH, HEIGHTMAP_TO_MESH_PATH}) {
        // The image tool writes a PNG and the mesh tool a GLB, so the output's extension goes with
        // the tool.
        const std::string output = out.path() / (tool == HEIGHTMAP_TO_MESH_PATH ? "o.glb" : "o.png");
        for (const auto& c : cases) {
            std::vector<std::string> argv{tool, c.args[0], output};
            // The tools take input, output and then options, so the output is slipped in behind
            // args[0].
            argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
            const ProcessResult run = runProcess(tool, argv);
            EXPECT_EQ(run.status, 1) << c.line;
            EXPECT_EQ(run.err, c.line + "\n");
            // The cases of a tool share this output, so a file written by one would also fail
            // those after it.
            EXPECT_FALSE(std::filesystem::exists(output));
        }
    }
    // The counterpart to the refusals: a band named explicitly is the user's choice, and the same
    // tile is then converted.
    const ProcessResult decoded =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {HEIGHTMAP_TO_IMAGE_PATH, rgb, out.path() / "o.png", "--band", "1"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
}

// GDAL and its hundred libraries load only for a raster that needs them: a
// heightmap file's run starts without them.
TEST_F(TerrainFiles, GdalIsLoadedOnlyForRasters)
{
    TemporaryDirectory out;
    const std::string map = out.path() / "map.bin";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "9", map}).status, 0);
    // LD_DEBUG=libs makes the glibc loader log its library searches on standard error, including
    // those for libraries opened while the program runs. env sets the variable for the child
    // process and leaves the test's own environment alone.
    const auto loadsGdal = [&](const std::string& input) {
        const ProcessResult run = runProcess(
            "/usr/bin/env", {"env", "LD_DEBUG=libs", HEIGHTMAP_TO_MESH_PATH, input, out.path() / "m.glb"});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.err.find("libgdal.so") != std::string::npos;
    };
    EXPECT_FALSE(loadsGdal(map));
    // Also proves the method: if the trace stopped working, this line would fail instead of the
    // one above passing unnoticed.
    EXPECT_TRUE(loadsGdal(path("jacksboro.tif")));
}

// A tool without its plugin still reads heightmap files and says what is
// missing for anything else.
TEST_F(TerrainFiles, ToolWithoutItsPluginSaysSo)
{
    TemporaryDirectory out;
    const std::filesystem::path tool = out.path() / "heightmap_to_image";
    // Copies the program alone into an empty folder, so nothing that belongs beside it comes
    // along.
    std::filesystem::copy_file(HEIGHTMAP_TO_IMAGE_PATH, tool);
    const std::string map = out.path() / "map.bin";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "9", map}).status, 0);
    EXPECT_EQ(runProcess(tool, {tool, map, out.path() / "map.png"}).status, 0);
    const std::string raster = path("jacksboro.tif");
    const ProcessResult run = runProcess(tool, {tool, raster, out.path() / "dem.png"});
    EXPECT_EQ(run.status, 1);
    // The rest of the line is left out of the check because it goes on with details of the search.
    EXPECT_TRUE(run.err.starts_with("Not a terrain file: " + raster + " (GDAL reader not found: "))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(out.path() / "dem.png"));
}

} // namespace
