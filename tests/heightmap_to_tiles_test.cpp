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
             " (give it one with gdal_translate -a_srs EPSG:CODE " + file + " OUT.tif)\n"},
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

} // namespace
