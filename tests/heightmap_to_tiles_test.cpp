// heightmap_to_tiles as a whole process on a real DEM: shards that write
// together exactly one run's files, a run that finishes what a lost one
// left, nothing but whole tiles in the folder, and the refusals of the
// output folder, --help and --version.

#include "terrain_fixture_suite.h"
#include "test_support.h"
#include "tiles_arguments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

TEST_F(TilesTool, RefusesLevelsFarBeyondTheTerrainUnlessInsistedOn)
{
    TemporaryDirectory out;
    const std::string dir = (out.path() / "tiles").string();
    const ProcessResult refused = tiles({path("jacksboro.tif"), dir, "--max-zoom", "24"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Too many tiles: --max-zoom 24 makes 1.1e+09 tiles where this "
                           "terrain's own finest level is 11 (give --max-zoom 18 or lower, or "
                           "--beyond-terrain to insist)\n");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "0"));

    // A million tiles, insisted on: one shard of a hundred thousand makes a few.
    const std::vector<std::string> deep = {path("jacksboro.tif"), dir, "--max-zoom", "19",
                                           "--shard", "1/100000", "--quiet"};
    EXPECT_EQ(tiles(deep).status, 1);
    std::vector<std::string> insisted = deep;
    insisted.push_back("--beyond-terrain");
    const ProcessResult run = tiles(insisted);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "Wrote " + dir + " (11 tiles of 1093154, shard 1/100000, levels 0 to 19)");
}

TEST_F(TilesTool, RefusesHeightsAndBoundsBeyondWhatATileHolds)
{
    TemporaryDirectory out;
    const std::string dir = (out.path() / "tiles").string();
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--fill-height", "1e30"},
         "Invalid fill height: 1e+30 (heights from -100000 to 100000 m)\n"},
        {{"--fill-height", "-100001"},
         "Invalid fill height: -100001 (heights from -100000 to 100000 m)\n"},
        {{"--error-scale", "1e-30"},
         "Too small an error scale: --error-scale 1e-30 gives level 11 a bound of "
         "3.7630538e-29 m, below the 1 mm that 16-bit heights resolve (give --error-scale "
         "2.7e-05 or more, or a lower --max-zoom)\n"},
        {{"--error-scale", "0.1", "--max-zoom", "24", "--beyond-terrain"},
         "Too small an error scale: --error-scale 0.1 gives level 24 a bound of 0.00045935714 m, "
         "below the 1 mm that 16-bit heights resolve (give --error-scale 0.22 or more, or a "
         "lower --max-zoom)\n"},
        // Above the floor, but the fill's cliff spans more than 16-bit steps
        // within this bound can hold.
        {{"--error-scale", "2.7e-5", "--threads", "1"},
         "Too fine a bound for tile 8/135/179: its heights span 945.63794 m, in 16-bit steps of "
         "0.02885946 m, and its bound is 0.008128196 m (give --error-scale 4.8e-05 or more)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {path("jacksboro.tif"), dir};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult run = tiles(args);
        EXPECT_EQ(run.status, 1) << c.options[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    // The floor itself is taken.
    const ProcessResult run = tiles({path("jacksboro.tif"), dir, "--error-scale", "0.01",
                                     "--max-zoom", "5", "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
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

} // namespace
