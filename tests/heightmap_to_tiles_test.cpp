// heightmap_to_tiles as a whole process on a real DEM: shards that write
// together exactly one run's files, a run that finishes what a lost one
// left, nothing but whole tiles in the folder, the refusals of the output
// folder, --help and --version, and rasters of odd shapes and values.

#include "terrain_fixture_suite.h"
#include "test_support.h"
#include "tiles_arguments.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TilesTool : public TerrainFixtureSuite {
  protected:
    static ProcessResult tiles(std::vector<std::string> args)
    {
        args.insert(args.begin(), "heightmap_to_tiles");
        return runProcess(HEIGHTMAP_TO_TILES_PATH, args);
    }
};

// Every file under `root` by its relative path, with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = readFile(entry.path()).value();
        }
    }
    return files;
}

// A one-band Float32 GeoTIFF in EPSG:4326 with geotransform `t` and
// `heights` (row-major, north first; none written when empty).
void writeDegreesTiff(const std::string& file, int width, int height, const std::array<double, 6>& t,
                      std::span<const float> heights, const std::vector<std::string>& creation = {})
{
    GDALAllRegister();
    std::vector<const char*> options;
    for (const std::string& option : creation) {
        options.push_back(option.c_str());
    }
    options.push_back(nullptr);
    GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), width, height, 1,
                                      GDT_Float32, const_cast<char**>(options.data()));
    if (dataset == nullptr) {
        throw std::runtime_error("GDALCreate failed: " + file);
    }
    std::array<double, 6> transform = t;
    bool written = GDALSetGeoTransform(dataset, transform.data()) == CE_None &&
                   GDALSetProjection(dataset, "EPSG:4326") == CE_None;
    if (!heights.empty()) {
        written = written && GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, width, height,
                                          const_cast<float*>(heights.data()), width, height, GDT_Float32, 0,
                                          0) == CE_None;
    }
    GDALClose(dataset);
    if (!written) {
        throw std::runtime_error("GeoTIFF not written: " + file);
    }
}

ProcessResult tilesTool(std::vector<std::string> args, const ProcessOptions& limits = {})
{
    args.insert(args.begin(), {"heightmap_to_tiles", "--quiet"});
    return runProcess(HEIGHTMAP_TO_TILES_PATH, args, limits);
}

// For a run that would grow without bound if the tool took its input: a
// failure, not a machine out of memory. None under AddressSanitizer, whose
// shadow memory needs more.
ProcessOptions boundedMemory()
{
#ifdef HEIGHTMAP_TESTS_UNDER_ASAN
    return {};
#else
    return {.addressSpace = rlim_t{4} << 30};
#endif
}

TEST_F(TilesTool, ShardsWriteTogetherExactlyTheFilesOfOneRun)
{
    TemporaryDirectory out;
    const std::vector<std::string> common = {path("jacksboro.tif"), "--tile-size", "32", "--max-zoom", "10"};
    std::vector<std::string> whole = common;
    whole.insert(whole.begin() + 1, (out.path() / "one").string());
    ASSERT_EQ(tiles(whole).status, 0);
    const std::map<std::string, std::string> one = filesUnder(out.path() / "one");
    ASSERT_GT(one.size(), 20u);
    ASSERT_TRUE(one.count("layer.json"));
    for (const auto& [name, bytes] : one) {
        EXPECT_NE(fs::path(name).filename().string()[0], '.') << "a temporary file left: " << name;
    }

    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        std::vector<std::string> part = common;
        part.insert(part.begin() + 1, (out.path() / "shards").string());
        part.insert(part.end(), {"--shard", shard});
        const ProcessResult run = tiles(part);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(out.path() / "shards" / "layer.json"), one.at("layer.json")) << shard;
    }
    EXPECT_EQ(filesUnder(out.path() / "shards"), one);

    // A run stopped half way leaves whole tiles; the same run again makes
    // the rest.
    std::size_t lost = 0;
    for (const auto& [name, bytes] : one) {
        if (lost % 2 == 0) {
            fs::remove(out.path() / "shards" / name);
        }
        ++lost;
    }
    std::vector<std::string> again = common;
    again.insert(again.begin() + 1, (out.path() / "shards").string());
    ASSERT_EQ(tiles(again).status, 0);
    EXPECT_EQ(filesUnder(out.path() / "shards"), one);
}

TEST_F(TilesTool, RefusesAnOutputThatIsNoFolderAndATerrainWithoutCrs)
{
    TemporaryDirectory out;
    const std::string file = out.path() / "file";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "33", file}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{path("jacksboro.tif"), file}, "Not a folder: " + file + "\n"},
        {{path("jacksboro.tif"), file + "/below"},
         "Failed to make folder: " + file + "/below (Not a directory)\n"},
        {{file, (out.path() / "tiles").string()},
         "The terrain has no coordinate reference system: " + file +
             " (give it one with gdal_edit.py -a_srs)\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult run = tiles(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    EXPECT_EQ(fs::file_size(file), 4u + 33u * 33u * 4u);
}

TEST(TilesToolAnswers, HelpAndVersionOnStandardOutputWithStatusZero)
{
    const ProcessResult help = runProcess(HEIGHTMAP_TO_TILES_PATH, {"heightmap_to_tiles", "dem.tif", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, heightmap_tools::tilesUsage("heightmap_to_tiles") +
                            "\nThe manual: man heightmap_to_tiles\n");
    EXPECT_EQ(help.err, "");
    const ProcessResult version = runProcess(HEIGHTMAP_TO_TILES_PATH, {"heightmap_to_tiles", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("heightmap_to_tiles ") + HEIGHTMAP_VERSION + "\n");
}

// Rasters a few samples across one way or both: GDAL 3.6 crashes building
// a compressed overview whose factor exceeds the raster's width.
TEST(TilesToolTerrains, ThinRastersMakeTheirPyramid)
{
    TemporaryDirectory folder;
    const struct {
        int width;
        int height;
    } shapes[] = {{30, 40}, {40, 30}, {3, 500}, {500, 3}, {1000, 1100}, {1100, 1000}, {2, 2}, {1, 1}, {1, 300}};
    for (const auto& [width, height] : shapes) {
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(name);
        const std::string file = folder.path() / (name + ".tif");
        const std::vector<float> heights(static_cast<std::size_t>(width) * height, 100.0f);
        writeDegreesTiff(file, width, height, {10.0, 0.006 / width, 0.0, 45.0, 0.0, -0.008 / height}, heights);
        const fs::path out = folder.path() / name;
        const ProcessResult run = tilesTool({file, out.string()});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out.starts_with("Wrote " + out.string() + " (")) << run.out;
        EXPECT_TRUE(fs::exists(out / "layer.json"));
        EXPECT_TRUE(fs::exists(out / "0" / "0" / "0.terrain"));
    }
}

// Infinite heights are no data, as the mesher reads them: the fill goes
// there, whatever resampling spreads them.
TEST(TilesToolTerrains, InfiniteHeightsAreNoData)
{
    TemporaryDirectory folder;
    const float inf = std::numeric_limits<float>::infinity();
    const int width = 300;
    const int height = 200;
    const struct {
        const char* name;
        float first;  // the first 50 rows
        float second; // every 7th sample after them
    } cases[] = {{"plus", inf, 120.0f}, {"minus", -inf, -inf}, {"both", inf, -inf}, {"all", inf, inf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> heights(static_cast<std::size_t>(width) * height, 100.0f);
        for (std::size_t k = 0; k < heights.size(); ++k) {
            heights[k] = k < 50u * width ? c.first : k % 7 == 0 ? c.second : heights[k];
        }
        const std::string file = folder.path() / (std::string(c.name) + ".tif");
        writeDegreesTiff(file, width, height, {10.0, 0.001, 0.0, 45.0, 0.0, -0.001}, heights);
        const fs::path out = folder.path() / c.name;
        for (const char* resampling : {"nearest", "bilinear", "average"}) {
            const ProcessResult run = tilesTool({file, out.string(), "--resampling", resampling});
            EXPECT_EQ(run.status, 0) << resampling;
            EXPECT_EQ(run.err, "") << resampling;
            EXPECT_TRUE(fs::exists(out / "layer.json"));
        }
    }
}

// A geotransform that is not finite or gives pixels of no area, and an
// extent that is no place on Earth: one line and status 1, nothing written.
TEST(TilesToolTerrains, RefusesATerrainThatIsNoPlaceOnEarth)
{
    TemporaryDirectory folder;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        int width;
        int height;
        std::array<double, 6> transform;
        std::string reason;
    } cases[] = {
        {"nan_origin", 64, 64, {nan, 0.001, 0, 45, 0, -0.001}, "its geotransform nan 0.001 0 45 0 -0.001 is not finite"},
        {"inf_origin", 64, 64, {10, 0.001, 0, -inf, 0, -0.001}, "its geotransform 10 0.001 0 -inf 0 -0.001 is not finite"},
        {"nan_rotation", 64, 64, {10, 0.001, nan, 45, 0, -0.001}, "its geotransform 10 0.001 nan 45 0 -0.001 is not finite"},
        {"flat_pixel", 64, 64, {10, 0.001, 0, 45, 0, 0}, "its geotransform gives pixels of 0.001 x 0"},
        {"huge_pixel", 64, 64, {10, 1e300, 0, 45, 0, -1e300},
         "its extent, longitudes 10 to 6.4e+301 and latitudes -6.4e+301 to 45, is no place on Earth"},
        {"one_huge_pixel", 1, 1, {-5e299, 1e300, 0, 5e299, 0, -1e300},
         "its extent, longitudes -5e+299 to 5e+299 and latitudes -5e+299 to 5e+299, is no place on Earth"},
        {"past_the_pole", 10, 10, {10, 0.1, 0, 92, 0, -0.1},
         "its extent, longitudes 10 to 11 and latitudes 91 to 92, is no place on Earth"},
        {"twice_round", 100, 10, {-180, 7.2, 0, 10, 0, -1},
         "its extent, longitudes -180 to 540 and latitudes 0 to 10, is no place on Earth"},
        {"far_west", 10, 10, {-1000, 1, 0, 10, 0, -1},
         "its extent, longitudes -1000 to -990 and latitudes 0 to 10, is no place on Earth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path() / (std::string(c.name) + ".tif");
        writeDegreesTiff(file, c.width, c.height, c.transform,
                         std::vector<float>(static_cast<std::size_t>(c.width) * c.height, 100.0f));
        const fs::path out = folder.path() / c.name;
        const ProcessResult run = tilesTool({file, out.string()}, boundedMemory());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Not a terrain file: " + file + " (" + c.reason + ")\n");
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// Grids of pixels centred on the poles and on 0 and 360 reach half a pixel
// beyond the globe: they are places on Earth.
TEST(TilesToolTerrains, TakesGridsCentredOnThePolesAndAllRound)
{
    TemporaryDirectory folder;
    const struct {
        const char* name;
        int width;
        int height;
        std::array<double, 6> transform;
    } cases[] = {
        {"poles", 73, 37, {-182.5, 5, 0, 92.5, 0, -5}},
        {"round", 73, 36, {-2.5, 5, 0, 90, 0, -5}},
        {"one_pixel", 1, 1, {10, 0.001, 0, 45, 0, -0.001}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path() / (std::string(c.name) + ".tif");
        writeDegreesTiff(file, c.width, c.height, c.transform,
                         std::vector<float>(static_cast<std::size_t>(c.width) * c.height, 100.0f));
        const fs::path out = folder.path() / c.name;
        const ProcessResult run = tilesTool({file, out.string(), "--max-zoom", "2"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::exists(out / "layer.json"));
    }
}

// The temporary overviews go under TMPDIR, or /tmp when it is empty; one
// that takes no folder is refused in a line that names it, and only where
// the terrain needs them.
TEST(TilesToolTerrains, TemporaryOverviewsGoUnderTmpdir)
{
    TemporaryDirectory folder;
    const std::string fine = folder.path() / "fine.tif";
    writeDegreesTiff(fine, 30, 40, {10.0, 0.0002, 0.0, 45.0, 0.0, -0.0002}, std::vector<float>(30 * 40, 100.0f));
    // Pixels of a degree: level 0 reads it whole.
    const std::string coarse = folder.path() / "coarse.tif";
    writeDegreesTiff(coarse, 4, 4, {10.0, 1.0, 0.0, 45.0, 0.0, -1.0}, std::vector<float>(4 * 4, 100.0f));
    const std::string file = folder.path() / "file";
    writeFile(file, "not a folder");
    const std::string why = "Cannot make a temporary folder for " + fine + "'s overviews in TMPDIR=";
    const struct {
        std::string tmpdir;
        std::string terrain;
        int status;
        std::string err;
    } cases[] = {
        {"/nonexistent", fine, 1, why + "/nonexistent (No such file or directory)\n"},
        {file, fine, 1, why + file + " (Not a directory)\n"},
        {"", fine, 0, ""},
        {folder.path().string(), fine, 0, ""},
        {"/nonexistent", coarse, 0, ""},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("TMPDIR=" + c.tmpdir + " " + c.terrain);
        const fs::path out = folder.path() / ("out" + std::to_string(k++));
        const ProcessResult run = runProcess("/usr/bin/env", {"env", "TMPDIR=" + c.tmpdir, HEIGHTMAP_TO_TILES_PATH,
                                                              "--quiet", c.terrain, out.string()});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(fs::exists(out / "layer.json"), c.status == 0);
    }
    // Nothing left under the TMPDIR that took the folder.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder.path())) {
        if (entry.path().filename().string().starts_with("heightmap-tiles-")) {
            left.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A few bytes that promise more samples than the other tools take are
// refused in their words, before the overviews read them all.
TEST(TilesToolTerrains, RefusesWhatTheOtherToolsFindTooLarge)
{
    TemporaryDirectory folder;
    const std::string sparse = folder.path() / "sparse.tif";
    writeDegreesTiff(sparse, 100000, 100000, {0.0, 1e-5, 0.0, 1.0, 0.0, -1e-5}, {},
                     {"SPARSE_OK=YES", "TILED=YES"});
    const std::string small = folder.path() / "small.tif";
    writeDegreesTiff(small, 50, 100, {0.0, 0.02, 0.0, 1.0, 0.0, -0.01}, std::vector<float>(50 * 100, 5.0f));
    // The small raster stretched to 50 x 99,999,999 samples.
    const std::string tall = folder.path() / "tall.vrt";
    writeFile(tall, R"(<VRTDataset rasterXSize="50" rasterYSize="99999999">
  <SRS>EPSG:4326</SRS>
  <GeoTransform>0, 0.02, 0, 1, 0, -1e-8</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1">
    <SimpleSource>
      <SourceFilename relativeToVRT="1">small.tif</SourceFilename>
      <SourceBand>1</SourceBand>
      <SrcRect xOff="0" yOff="0" xSize="50" ySize="100" />
      <DstRect xOff="0" yOff="0" xSize="50" ySize="99999999" />
    </SimpleSource>
  </VRTRasterBand>
</VRTDataset>
)");
    const struct {
        std::string terrain;
        std::string size;
    } cases[] = {{sparse, "100000x100000"}, {tall, "50x99999999"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terrain);
        const fs::path out = folder.path() / "out";
        const ProcessResult run = tilesTool({c.terrain, out.string()}, boundedMemory());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Too large: " + c.terrain + " is " + c.size + ", more than 2147483647 samples\n");
        EXPECT_TRUE(fs::is_empty(out));
        // The mesher's words for the same file.
        const ProcessResult mesh =
            runProcess(HEIGHTMAP_TO_MESH_PATH, {"heightmap_to_mesh", c.terrain, (folder.path() / "m.glb").string()});
        EXPECT_EQ(mesh.err, run.err);
    }
}

} // namespace
