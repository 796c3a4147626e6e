// heightmap_to_tiles as a whole process on a real DEM: shards that write
// together exactly one run's files, a run that finishes what a lost one
// left, nothing but whole tiles in the folder, and the refusals of the
// output folder, --help and --version.

#include "terrain_fixture_suite.h"
#include "test_support.h"
#include "tiles_arguments.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

// Every file of the pyramid under `root` by its relative path, with its
// bytes: the run's record of its options aside, which names the shard count.
std::map<std::string, std::string> filesUnder(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path() != root / ".heightmap_run") {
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

// Anyone who may write in a shared OUT could plant links: a folder's is
// refused, a file's is replaced, and nothing outside OUT is written. OUT
// itself may be a link, the user's own choice.
TEST_F(TilesTool, LinksInsideTheOutputAreNeverFollowed)
{
    TemporaryDirectory dir;
    const fs::path out = dir.path() / "out";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<std::string> args = {path("jacksboro.tif"), out.string(), "--tile-size", "32",
                                           "--max-zoom", "6"};
    ASSERT_EQ(tiles(args).status, 0);
    const std::map<std::string, std::string> whole = filesUnder(out);
    std::string aTile;
    for (const auto& [name, bytes] : whole) {
        if (name.starts_with("6/")) {
            aTile = name;
        }
    }
    ASSERT_FALSE(aTile.empty());
    const std::string aColumn = fs::path(aTile).parent_path().string();
    const struct {
        std::string link; // in OUT, to a file or folder of `elsewhere`
        bool folder;
        std::string error; // empty: the run succeeds
    } cases[] = {
        {aTile, false, ""},
        {"layer.json", false, ""},
        {aColumn, true, "A symbolic link where a folder goes: " + (out / aColumn).string() +
                            " (links inside the output folder are not followed)\n"},
        {"5", true, "A symbolic link where a folder goes: " + (out / "5").string() +
                        " (links inside the output folder are not followed)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out / c.link);
        const fs::path target = elsewhere / (c.folder ? "folder" : "file");
        if (c.folder) {
            fs::create_directories(target);
        } else {
            writeFile(target, "not a tile");
        }
        fs::create_symlink(target, out / c.link);
        const ProcessResult run = tiles(args);
        EXPECT_EQ(run.status, c.error.empty() ? 0 : 1) << c.link;
        EXPECT_EQ(run.err, c.error) << c.link;
        EXPECT_EQ(fs::is_symlink(out / c.link), !c.error.empty()) << c.link;
        if (c.folder) {
            EXPECT_TRUE(fs::is_empty(target)) << c.link;
        } else {
            EXPECT_EQ(readFile(target), "not a tile") << c.link;
        }
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        fs::remove(out / c.link);
    }
    fs::remove_all(out / "5");
    ASSERT_EQ(tiles(args).status, 0);
    EXPECT_EQ(filesUnder(out), whole);

    fs::create_symlink(out, dir.path() / "link");
    std::vector<std::string> throughLink = args;
    throughLink[1] = (dir.path() / "link").string();
    EXPECT_EQ(tiles(throughLink).status, 0);
    EXPECT_EQ(filesUnder(out), whole);
}

// Shards and reruns into one folder must make the same tiles: one with
// other options is refused before it writes a tile, naming both sides.
TEST_F(TilesTool, RunsWithOtherOptionsIntoOneFolderAreRefused)
{
    const std::vector<std::string> first = {"--tile-size", "32", "--max-zoom", "8", "--shard", "1/2"};
    const struct {
        std::vector<std::string> options;
        std::string error; // after "OUT was made with "; empty: accepted
    } cases[] = {
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2"}, ""},
        {{"--tile-size", "32", "--max-zoom", "8"}, ""}, // the whole pyramid fits any shards
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--error-scale", "0.5"},
         "--error-scale 1; this run has --error-scale 0.5"},
        {{"--tile-size", "32", "--max-zoom", "9", "--shard", "2/2"},
         "--max-zoom 8; this run has --max-zoom 9"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--gzip"},
         "no --gzip; this run has --gzip"},
        {{"--tile-size", "64", "--max-zoom", "8", "--shard", "2/2", "--resampling", "cubic"},
         "--tile-size 32; this run has --tile-size 64 --resampling cubic"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/3"},
         "--shard K/2; this run has --shard K/3"},
    };
    for (const auto& c : cases) {
        TemporaryDirectory dir;
        const std::string out = (dir.path() / "out").string();
        std::vector<std::string> args = {path("jacksboro.tif"), out};
        args.insert(args.end(), first.begin(), first.end());
        ASSERT_EQ(tiles(args).status, 0);
        const std::map<std::string, std::string> before = filesUnder(out);
        const std::string record = readFile(dir.path() / "out" / ".heightmap_run").value();
        args.resize(2);
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult run = tiles(args);
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, out + " was made with " + c.error + " (remove " + out +
                                   " or use the same options)\n");
            EXPECT_EQ(filesUnder(out), before);
        }
        EXPECT_EQ(readFile(dir.path() / "out" / ".heightmap_run"), record);
    }
}

// SIGKILL leaves what no handler could remove; the next run removes what
// is its own to remove: temporary files whose writer is gone, in OUT and in
// the levels it writes, and the overview folders of gone runs in TMPDIR.
TEST_F(TilesTool, ARunRemovesWhatKilledRunsLeft)
{
    TemporaryDirectory dir;
    const fs::path out = dir.path() / "out";
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> args = {path("jacksboro.tif"), out.string(), "--tile-size", "32",
                                           "--max-zoom", "6"};
    ASSERT_EQ(tiles(args).status, 0);
    const std::map<std::string, std::string> whole = filesUnder(out);

    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string gone = std::to_string(child);
    const std::string alive = std::to_string(::getpid());
    const struct {
        fs::path path;
        bool removed;
    } litter[] = {
        {out / (".layer.json." + gone + ".0.tmp"), true},
        {out / "6" / (".1.terrain." + gone + ".3.tmp"), true},
        {out / fs::path(whole.rbegin()->first).parent_path() / (".9.terrain." + gone + ".0.tmp"), true},
        {out / "6" / (".1.terrain." + alive + ".0.tmp"), false},
        {out / (".heightmap_run." + alive + ".0.tmp"), false},
        {tmp / ("heightmap-tiles." + gone + ".Ab12Cd") / "band.vrt", true},
        {tmp / ("heightmap-tiles." + alive + ".Ab12Cd") / "band.vrt", false},
        {tmp / ("other." + gone + ".Ab12Cd") / "band.vrt", false},
    };
    for (const auto& l : litter) {
        fs::create_directories(l.path.parent_path());
        writeFile(l.path, "part");
    }
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const ProcessResult run = tiles(args);
    if (before != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& l : litter) {
        EXPECT_EQ(fs::exists(l.path), !l.removed) << l.path;
        if (l.removed && l.path.parent_path().parent_path() == tmp) {
            EXPECT_FALSE(fs::exists(l.path.parent_path())) << l.path;
        }
    }
    // The run's own overview folder is gone too.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(tmp)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"heightmap-tiles." + alive + ".Ab12Cd",
                                              "other." + gone + ".Ab12Cd"}));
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

} // namespace
