// --tile Z/X/Y through the converters: a Terrain-RGB tile without a
// georeference, written by GDAL's Python bindings, placed in Web Mercator.

#include "mesh_readback.h"
#include "test_support.h"

#include <heightmap/core/terrain.h>

#include <gdal.h>
#include <ogr_srs_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Not square, and not 256 wide: the pixel comes from the tile's own sides.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kZoom = 12;
constexpr double kX = 654;
constexpr double kY = 1583;
const std::string kTile = "12/654/1583";

constexpr double kRadius = 6378137.0;
const double kSide = 2.0 * std::numbers::pi * kRadius / 4096.0; // 2^12 tiles a side
const double kWest = -std::numbers::pi * kRadius + kX * kSide;
const double kNorth = std::numbers::pi * kRadius - kY * kSide;
// cos of the centre's latitude, by the Gudermannian's other form: 1 / cosh.
const double kShrink = 1.0 / std::cosh(std::numbers::pi * (1.0 - 2.0 * (kY + 0.5) / 4096.0));

class WebTile : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        directory = new TemporaryDirectory;
        // Heights on a slope with a ripple, in whole decimetres as the
        // encoding stores them; no world file, no CRS.
        const std::string script =
            "import sys, numpy as np\n"
            "from osgeo import gdal\n"
            "w, h = int(sys.argv[2]), int(sys.argv[3])\n"
            "row, col = np.mgrid[0:h, 0:w]\n"
            "code = 100000 + 40 * col - 25 * row + 7 * ((row * 3 + col * 5) % 11)\n"
            "ds = gdal.GetDriverByName('MEM').Create('', w, h, 3, gdal.GDT_Byte)\n"
            "for k, shift in enumerate((16, 8, 0)):\n"
            "    ds.GetRasterBand(k + 1).WriteArray(((code >> shift) & 255).astype(np.uint8))\n"
            "gdal.GetDriverByName('PNG').CreateCopy(sys.argv[1], ds)\n";
        const ProcessResult made =
            runProcess(GDAL_PYTHON_PATH, {GDAL_PYTHON_PATH, "-c", script, tilePath(),
                                          std::to_string(kWidth), std::to_string(kHeight)});
        if (made.status != 0) {
            throw std::runtime_error("the tile's script failed: " + made.err);
        }
        GDALAllRegister();
    }
    static void TearDownTestSuite()
    {
        delete directory;
        directory = nullptr;
    }
    static std::string path(const std::string& name) { return directory->path() / name; }
    static std::string tilePath() { return path("tile.png"); }

    static ProcessResult image(const std::string& output, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"heightmap_to_image", tilePath(), output, "--encoding",
                                         "terrain-rgb", "--tile", kTile};
        args.insert(args.end(), extra.begin(), extra.end());
        return runProcess(HEIGHTMAP_TO_IMAGE_PATH, args);
    }
    static ProcessResult mesh(const std::string& output)
    {
        return runProcess(HEIGHTMAP_TO_MESH_PATH, {"heightmap_to_mesh", tilePath(), output,
                                                   "--encoding", "terrain-rgb", "--tile", kTile});
    }

    static inline TemporaryDirectory* directory = nullptr;
};

const std::string kSpacingLine = "Spacing: 120.9 x 161.2 m at latitude 37.75 (from the tile)\n";

TEST_F(WebTile, GeoTiffIsInMercatorPixelsOnEpsg3857)
{
    const std::string tif = path("tile.tif");
    const ProcessResult run = image(tif);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(kSpacingLine)) << run.out;

    const GDALDatasetH dataset = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    std::array<double, 6> t{};
    ASSERT_EQ(GDALGetGeoTransform(dataset, t.data()), CE_None);
    EXPECT_DOUBLE_EQ(t[0], kWest);
    EXPECT_DOUBLE_EQ(t[1], kSide / kWidth);
    EXPECT_EQ(t[2], 0.0);
    EXPECT_DOUBLE_EQ(t[3], kNorth);
    EXPECT_EQ(t[4], 0.0);
    EXPECT_DOUBLE_EQ(t[5], -kSide / kHeight);
    // The tile's south-east corner is the next tile's north-west one.
    EXPECT_NEAR(t[0] + kWidth * t[1], kWest + kSide, 1e-6);
    EXPECT_NEAR(t[3] + kHeight * t[5], kNorth - kSide, 1e-6);
    const OGRSpatialReferenceH crs = GDALGetSpatialRef(dataset);
    ASSERT_NE(crs, nullptr);
    ASSERT_NE(OSRGetAuthorityCode(crs, nullptr), nullptr);
    EXPECT_STREQ(OSRGetAuthorityName(crs, nullptr), "EPSG");
    EXPECT_STREQ(OSRGetAuthorityCode(crs, nullptr), "3857");
    EXPECT_EQ(GDALGetRasterXSize(dataset), kWidth);
    EXPECT_EQ(GDALGetRasterYSize(dataset), kHeight);
    GDALClose(dataset);
}

TEST_F(WebTile, MeshSpacingIsGroundMetresAndItsOriginTheNorthWestPixelCentre)
{
    const std::string glb = path("tile.glb");
    const ProcessResult run = mesh(glb);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(kSpacingLine)) << run.out;
    const ReadMesh read = readMeshFile(glb);
    ASSERT_FALSE(read.positions.empty());
    // glTF: x east, z south; the mesh spans the samples' centres.
    const auto [westEast, eastEast] = std::minmax_element(
        read.positions.begin(), read.positions.end(),
        [](const auto& a, const auto& b) { return a[0] < b[0]; });
    const auto [northSouth, southSouth] = std::minmax_element(
        read.positions.begin(), read.positions.end(),
        [](const auto& a, const auto& b) { return a[2] < b[2]; });
    const double dx = kSide / kWidth * kShrink;
    const double dy = kSide / kHeight * kShrink;
    EXPECT_NEAR((*eastEast)[0] - (*westEast)[0], (kWidth - 1) * dx, (kWidth - 1) * dx * 1e-6);
    EXPECT_NEAR((*southSouth)[2] - (*northSouth)[2], (kHeight - 1) * dy,
                (kHeight - 1) * dy * 1e-6);

    const Json root = parseJson(read.header);
    const Json& extras = root["scenes"][0]["extras"];
    EXPECT_EQ(extras["crs"]["epsg"].number(), 3857.0);
    EXPECT_DOUBLE_EQ(extras["origin"][0].number(), kWest + 0.5 * kSide / kWidth);
    EXPECT_DOUBLE_EQ(extras["origin"][1].number(), kNorth - 0.5 * kSide / kHeight);
}

// The relief is lit over ground metres, not Mercator's stretched ones: the
// same bytes as with that spacing given.
TEST_F(WebTile, ReliefIsOverTheGroundSpacing)
{
    const std::string placed = path("placed-relief.png");
    ASSERT_EQ(image(placed, {"--shade"}).status, 0);
    const auto text = [](double value) {
        std::array<char, 32> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return std::string(digits.data(), end);
    };
    const std::string given = path("given-relief.png");
    const ProcessResult run = runProcess(
        HEIGHTMAP_TO_IMAGE_PATH,
        {"heightmap_to_image", tilePath(), given, "--encoding", "terrain-rgb", "--shade",
         "--spacing", text(kSide / kWidth * kShrink), text(kSide / kHeight * kShrink)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(placed), readFile(given));
    const std::string mercator = path("mercator-relief.png");
    ASSERT_EQ(runProcess(HEIGHTMAP_TO_IMAGE_PATH,
                         {"heightmap_to_image", tilePath(), mercator, "--encoding", "terrain-rgb",
                          "--shade", "--spacing", text(kSide / kWidth), text(kSide / kHeight)})
                  .status,
              0);
    EXPECT_NE(readFile(placed), readFile(mercator));
}

// The caller's spacing still wins; the tile stays where it was placed.
TEST_F(WebTile, SpacingOverridesTheTilesAndKeepsItsPlace)
{
    const std::string tif = path("spaced.tif");
    const ProcessResult run = image(tif, {"--spacing", "2", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Spacing:"), std::string::npos) << run.out;
    const GDALDatasetH dataset = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    std::array<double, 6> t{};
    ASSERT_EQ(GDALGetGeoTransform(dataset, t.data()), CE_None);
    EXPECT_DOUBLE_EQ(t[0], kWest);
    EXPECT_DOUBLE_EQ(t[1], kSide / kWidth);
    GDALClose(dataset);
}

TEST_F(WebTile, RefusalsAreOneLineAndWriteNothing)
{
    const std::string placed = path("placed.tif");
    ASSERT_EQ(image(placed).status, 0);
    struct Case {
        std::string input;
        std::string tile;
        std::string message;
    };
    const Case cases[] = {
        {tilePath(), "12/4096/0", "Tile out of range: 12/4096/0 (x and y 0 to 4095 at zoom 12)"},
        {tilePath(), "12/0/4096", "Tile out of range: 12/0/4096 (x and y 0 to 4095 at zoom 12)"},
        {tilePath(), "31/0/0", "Tile out of range: 31/0/0 (zoom 0 to 30)"},
        {tilePath(), "12/654", "Invalid tile: 12/654 (use Z/X/Y)"},
        {placed, kTile,
         "Already georeferenced: " + placed +
             " (--tile places a raster without a CRS or geotransform)"},
    };
    for (const Case& c : cases) {
        for (const auto& [executable, output] :
             {std::pair<std::string, std::string>{HEIGHTMAP_TO_IMAGE_PATH, path("refused.tif")},
              {HEIGHTMAP_TO_MESH_PATH, path("refused.obj")}}) {
            const ProcessResult refused =
                runProcess(executable, {"tool", c.input, output, "--tile", c.tile});
            EXPECT_EQ(refused.status, 1) << c.message;
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err, c.message + "\n");
            EXPECT_FALSE(fs::exists(output)) << c.message;
        }
    }
}

// The scheme's corners land on the world's: the last tile at the deepest
// zoom ends at (pi R, -pi R); a tile outside it is no tile.
TEST(WebTilePlacement, CornersOfTheSchemeAndItsLimits)
{
    const double half = std::numbers::pi * kRadius;
    heightmap::Terrain terrain = heightmap::makeTerrain(4, 2);
    heightmap::placeWebTile(terrain, {30, (1u << 30) - 1, (1u << 30) - 1});
    const std::array<double, 6> t = terrain.georeference.geoTransform.value();
    EXPECT_DOUBLE_EQ(t[0] + 4 * t[1], half);
    EXPECT_DOUBLE_EQ(t[3] + 2 * t[5], -half);
    EXPECT_EQ(terrain.georeference.epsg, 3857);
    // 85.05 degrees south: the ground is about a twelfth of the Mercator pixel.
    EXPECT_NEAR(terrain.georeference.tileLatitude.value(), -85.0511, 1e-4);
    EXPECT_NEAR(terrain.dx / t[1], std::cos(-85.0511287798 * std::numbers::pi / 180), 1e-9);

    for (const heightmap::WebTile tile :
         {heightmap::WebTile{31, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {4, 16, 3}}) {
        EXPECT_THROW(heightmap::placeWebTile(terrain, tile), std::invalid_argument)
            << tile.zoom << "/" << tile.x << "/" << tile.y;
    }
}

// A heightmap file has no georeference either: the whole world at zoom 0.
TEST_F(WebTile, HeightmapFileIsPlacedToo)
{
    const std::string map = path("map.bin");
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "65", map}).status, 0);
    const std::string tif = path("world.tif");
    const ProcessResult run =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, tif, "--tile", "0/0/0"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("Spacing: 616538.7 x 616538.7 m at latitude 0.00 (from the tile)\n"))
        << run.out;
    const GDALDatasetH dataset = GDALOpen(tif.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    std::array<double, 6> t{};
    ASSERT_EQ(GDALGetGeoTransform(dataset, t.data()), CE_None);
    EXPECT_DOUBLE_EQ(t[0], -std::numbers::pi * kRadius);
    EXPECT_DOUBLE_EQ(t[3], std::numbers::pi * kRadius);
    EXPECT_DOUBLE_EQ(t[1], 2.0 * std::numbers::pi * kRadius / 65);
    GDALClose(dataset);
}

} // namespace
