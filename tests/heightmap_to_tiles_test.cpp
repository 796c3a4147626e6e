// heightmap_to_tiles as a whole process on a real DEM: shards that write
// together exactly one run's files, a run that finishes what a lost one
// left, nothing but whole tiles in the folder, a full TMPDIR, the refusals of the output
// folder, --help and --version, and rasters of odd shapes and values.

#include "terrain_fixture_suite.h"
#include "test_support.h"
#include "tiles_arguments.h"

#include <heightmap/export/tile_export.h>

#include <gdal.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// A three-band 8-bit GeoTIFF in EPSG:4326, every byte 0: heights packed
// in RGB, as --encoding reads them.
void writeRgbTiff(const std::string& file, int width, int height, const std::array<double, 6>& t)
{
    GDALAllRegister();
    GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), width, height, 3, GDT_Byte, nullptr);
    if (dataset == nullptr) {
        throw std::runtime_error("GDALCreate failed: " + file);
    }
    std::array<double, 6> transform = t;
    const bool written = GDALSetGeoTransform(dataset, transform.data()) == CE_None &&
                         GDALSetProjection(dataset, "EPSG:4326") == CE_None;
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

// A terrain refused at open: one line, status 1, and nothing in OUT.
void expectNotATerrain(const std::string& file, const fs::path& out, const std::string& reason,
                       std::vector<std::string> options = {})
{
    std::vector<std::string> args = {file, out.string()};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult run = tilesTool(args, boundedMemory());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Not a terrain file: " + file + " (" + reason + ")\n");
    EXPECT_TRUE(fs::is_empty(out));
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
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--finest-error-scale", "1"},
         "--finest-error-scale 0.25; this run has --finest-error-scale 1"},
        {{"--tile-size", "32", "--max-zoom", "9", "--shard", "2/2"},
         "--max-zoom 8; this run has --max-zoom 9"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--gzip"},
         "no --gzip; this run has --gzip"},
        {{"--tile-size", "64", "--max-zoom", "8", "--shard", "2/2", "--resampling", "cubic"},
         "--tile-size 32; this run has --tile-size 64 --resampling cubic"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/3"},
         "--shard K/2; this run has --shard K/3"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--vertical-datum", "ellipsoid"},
         "no --vertical-datum; this run has --vertical-datum ellipsoid"},
        {{"--tile-size", "32", "--max-zoom", "8", "--shard", "2/2", "--vertical-datum", "egm96_15.gtx"},
         "no --vertical-datum; this run has --vertical-datum egm96_15.gtx"},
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
              "Wrote " + dir + " (10 tiles of 1093154, shard 1/100000, levels 0 to 19)");
}

// A TMPDIR with room for the scratch folder but not for the overviews (a
// small file system on a loop device, filled): the line names TMPDIR and the
// system's reason, and the failure is the system's, not the terrain's.
TEST_F(TilesTool, AFullTmpdirIsNamedWithTheSystemsReason)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a loop device needs root";
    }
    const auto command = [](std::vector<std::string> args) {
        args.insert(args.begin(), "env");
        return runProcess("/usr/bin/env", args).status;
    };
    TemporaryDirectory folder;
    const std::string image = (folder.path() / "full.img").string();
    const std::string full = (folder.path() / "full").string();
    fs::create_directory(full);
    if (command({"truncate", "-s", "2M", image}) != 0 || command({"mkfs.ext2", "-q", "-F", image}) != 0 ||
        command({"mount", "-o", "loop", image, full}) != 0) {
        GTEST_SKIP() << "no loop device to mount";
    }
    struct Unmount {
        std::function<int(std::vector<std::string>)> command;
        std::string path;
        ~Unmount() { command({"umount", path}); }
    } unmount{command, full};
    // Filled, then 8 KiB freed.
    command({"dd", "if=/dev/zero", "of=" + full + "/filler", "bs=1k", "status=none"});
    ASSERT_EQ(command({"truncate", "-s", "-8K", full + "/filler"}), 0);

    const std::string terrain = path("jacksboro.tif");
    const std::string start = "Cannot write " + terrain + "'s overviews in TMPDIR=" + full + ": " + full +
                              "/heightmap-tiles.";
    const std::string end = " (No space left on device; they take about a third of the terrain's size there)";
    const ProcessResult run = runProcess("/usr/bin/env", {"env", "TMPDIR=" + full, HEIGHTMAP_TO_TILES_PATH,
                                                          "--quiet", terrain, (folder.path() / "out").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The tool's line is the last; GDAL's own threads may print before it.
    std::string line = run.err.substr(0, run.err.size() - 1);
    line = line.substr(line.rfind('\n') + 1);
    EXPECT_TRUE(line.starts_with(start) && line.ends_with(end)) << run.err;

    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    ::setenv("TMPDIR", full.c_str(), 1);
    const heightmap::TileExportResult result =
        heightmap::exportTiles(terrain, (folder.path() / "library").string(), {});
    if (before != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(result.failure, heightmap::FailureKind::system);
    EXPECT_TRUE(result.error.starts_with(start) && result.error.ends_with(end)) << result.error;
    // Nothing left in the full folder but the filler.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(full)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"filler", "lost+found"}));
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
        // The floor is the finest level's own bound, a quarter of its level's.
        {{"--error-scale", "1e-30"},
         "Too small an error scale: --error-scale 1e-30 with --finest-error-scale 0.25 gives "
         "level 11 a bound of 9.4076344e-30 m, below the 1 mm that 16-bit heights resolve (give "
         "--error-scale 0.00011 or more, or a lower --max-zoom)\n"},
        {{"--error-scale", "1e-4", "--threads", "1"},
         "Too small an error scale: --error-scale 0.0001 with --finest-error-scale 0.25 gives "
         "level 11 a bound of 0.00094076345 m, below the 1 mm that 16-bit heights resolve (give "
         "--error-scale 0.00011 or more, or a lower --max-zoom)\n"},
        {{"--error-scale", "1e-30", "--finest-error-scale", "1"},
         "Too small an error scale: --error-scale 1e-30 with --finest-error-scale 1 gives level "
         "11 a bound of 3.7630538e-29 m, below the 1 mm that 16-bit heights resolve (give "
         "--error-scale 2.7e-05 or more, or a lower --max-zoom)\n"},
        {{"--error-scale", "0.1", "--max-zoom", "24", "--beyond-terrain"},
         "Too small an error scale: --error-scale 0.1 with --finest-error-scale 0.25 gives level "
         "24 a bound of 0.000114839284 m, below the 1 mm that 16-bit heights resolve (give "
         "--error-scale 0.88 or more, or a lower --max-zoom)\n"},
        // No error scale reaches the floor with this finest one: its own is named.
        {{"--finest-error-scale", "0.1", "--max-zoom", "24", "--beyond-terrain"},
         "Too small an error scale: --error-scale 1 with --finest-error-scale 0.1 gives level "
         "24 a bound of 0.00045935714 m, below the 1 mm that 16-bit heights resolve (give "
         "--error-scale 1 and --finest-error-scale 0.22 or more, or a lower --max-zoom)\n"},
        // Above the floor, but the fill's cliff spans more than 16-bit steps
        // within this bound can hold (the heights above the ellipsoid, which
        // lies 30 m above EGM96 there).
        {{"--error-scale", "2.7e-5", "--finest-error-scale", "1", "--threads", "1"},
         "Too fine a bound for tile 8/135/180: its heights span 740.33813 m, in 16-bit steps of "
         "0.022594016 m, and its bound is 0.008128196 m (give --error-scale 3.8e-05 or more)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {path("jacksboro.tif"), dir};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult run = tiles(args);
        EXPECT_EQ(run.status, 1) << c.options[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.error);
    }
    // The heights as they are span the fill's cliff in full (in a folder of
    // its own: the record there holds the other datum).
    const ProcessResult kept = tiles({path("jacksboro.tif"), dir + "_kept", "--error-scale", "2.7e-5",
                                      "--finest-error-scale", "1", "--threads", "1", "--vertical-datum", "ellipsoid"});
    EXPECT_EQ(kept.err, "Too fine a bound for tile 8/135/180: its heights span 770.796 m, in 16-bit steps of "
                        "0.023523545 m, and its bound is 0.008128196 m (give --error-scale 4e-05 or more)\n");
    // The floor itself is taken (in a folder of its own: the failed run's
    // record holds other options).
    const ProcessResult run = tiles({path("jacksboro.tif"), dir + "_floor", "--error-scale", "0.01",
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
        for (const char* resampling : {"nearest", "bilinear", "average"}) {
            const fs::path out = folder.path() / (std::string(c.name) + "_" + resampling);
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
        {"rows_of_no_height", 12, 9, {10, 0.001, 0, 45, 0.0001, 0}, "its geotransform gives pixels of 0.001 x 0"},
        {"huge_pixel", 64, 64, {10, 1e300, 0, 45, 0, -1e300},
         "its extent, longitudes 10 to 6.4e+301 and latitudes -6.4e+301 to 45, is no place on Earth"},
        {"one_huge_pixel", 1, 1, {-5e299, 1e300, 0, 5e299, 0, -1e300},
         "its extent, longitudes -5e+299 to 5e+299 and latitudes -5e+299 to 5e+299, is no place on Earth"},
        {"past_the_pole", 10, 10, {10, 0.1, 0, 92, 0, -0.1},
         "its extent, longitudes 10 to 11 and latitudes 91 to 92, is no place on Earth"},
        // Far enough that the spacing at the centre would be NaN.
        {"far_past_the_pole", 8, 6, {10, 0.01, 0, 3.5e14, 0, -0.01},
         "its extent, longitudes 10 to 10.08 and latitudes 349999999999999.94 to 3.5e+14, is no place on Earth"},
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
        expectNotATerrain(file, out, c.reason);
    }
}

// The same refusals for heights packed in RGB: the encoded terrain is
// opened through a VRT of its decoded heights, the geotransform checked
// before.
TEST(TilesToolTerrains, RefusesAnEncodedTerrainThatIsNoPlaceOnEarth)
{
    TemporaryDirectory folder;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        const char* encoding;
        std::array<double, 6> transform;
        std::string reason;
    } cases[] = {
        {"inf_origin", "terrain-rgb", {-inf, 0.001, 0, -30, 0, -0.001},
         "its geotransform -inf 0.001 0 -30 0 -0.001 is not finite"},
        {"inf_rotation", "terrarium", {10, 0.001, inf, 45, 0, -0.001},
         "its geotransform 10 0.001 inf 45 0 -0.001 is not finite"},
        {"rows_of_no_height", "terrain-rgb", {10, 0.001, 0, 45, 0.0001, 0},
         "its geotransform gives pixels of 0.001 x 0"},
        {"far_past_the_pole", "terrarium", {10, 0.01, 0, 3.5e14, 0, -0.01},
         "its extent, longitudes 10 to 10.08 and latitudes 349999999999999.94 to 3.5e+14, is no place on Earth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path() / (std::string(c.name) + ".tif");
        writeRgbTiff(file, 8, 6, c.transform);
        const fs::path out = folder.path() / c.name;
        expectNotATerrain(file, out, c.reason, {"--encoding", c.encoding});
    }
}

// A CRS that names the code of another kind of CRS is refused in one
// line: PROJ 9.1 crashes transforming a GEOGCS named by a geocentric code.
TEST(TilesToolTerrains, RefusesACrsNamedByTheCodeOfAnotherKind)
{
    TemporaryDirectory folder;
    const struct {
        const char* code;
        int status;
        std::string reason;
    } cases[] = {
        {"4978", 1, "its CRS is geographic but names EPSG:4978, a geocentric CRS"},
        {"4385", 1, "its CRS is geographic but names EPSG:4385, a geocentric CRS"},
        {"32633", 1, "its CRS is geographic but names EPSG:32633, a projected CRS"},
        {"4326", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string file = folder.path() / (std::string(c.code) + ".vrt");
        writeFile(file, std::string(R"(<VRTDataset rasterXSize="20" rasterYSize="10">
  <SRS>GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG",")") +
                            c.code + R"("]]</SRS>
  <GeoTransform>10, 0.001, 0, 45, 0, -0.001</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1"><NoDataValue>-1</NoDataValue></VRTRasterBand>
</VRTDataset>
)");
        const fs::path out = folder.path() / c.code;
        const ProcessResult run = tilesTool({file, out.string()});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out.starts_with("Wrote " + out.string() + " ("), c.status == 0);
        const std::string refusal =
            "Cannot transform the terrain's coordinate reference system to EPSG:4326: " + file + " (" + c.reason + ")\n";
        EXPECT_EQ(run.err, c.status == 0 ? "" : refusal);
        EXPECT_EQ(fs::exists(out / "layer.json"), c.status == 0);
    }
}

// A geographic terrain other than WGS 84 far off the globe, whose bounds
// PROJ clamps to the globe as it transforms them, or centred beyond a pole:
// one line and status 1, nothing written.
TEST(TilesToolTerrains, RefusesAGeographicTerrainOffTheGlobeInItsOwnDegrees)
{
    TemporaryDirectory folder;
    const struct {
        const char* name;
        int width;
        int height;
        const char* transform;
        std::string reason;
    } cases[] = {
        {"huge_pixels", 4, 4, "-68, 1.6e45, 0, 0, 0, -3.5e245",
         "its extent, longitudes -68 to 6.4e+45 and latitudes -1.4e+246 to 0, is no place on Earth"},
        {"centre_beyond_the_pole", 1, 1, "10, 1, 0, 269, 0, -180", "geographic, but its centre latitude is 179 degrees"},
        {"centre_on_the_pole", 2, 2, "10, 1, 0, 180, 0, -90", "geographic, but its centre latitude is 90 degrees"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path() / (std::string(c.name) + ".vrt");
        writeFile(file, "<VRTDataset rasterXSize=\"" + std::to_string(c.width) + "\" rasterYSize=\"" +
                            std::to_string(c.height) + "\">\n  <SRS>EPSG:4269</SRS>\n  <GeoTransform>" + c.transform +
                            "</GeoTransform>\n  <VRTRasterBand dataType=\"Float32\" band=\"1\"/>\n</VRTDataset>\n");
        const fs::path out = folder.path() / c.name;
        expectNotATerrain(file, out, c.reason);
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

// A height is its longitude's modulo 360: a terrain whose longitudes run on
// past 180 E has its tiles there at 180 W, at every level, and layer.json's
// bounds are on the globe (west > east across the antimeridian, the whole
// round for a grid 360 degrees wide, latitudes within the poles).
TEST(TilesToolTerrains, LongitudesPast180WrapRound)
{
    TemporaryDirectory folder;
    const struct {
        const char* name;
        int width;
        int height;
        std::array<double, 6> transform;
        const char* bounds;
        bool round; // every column of every level
    } cases[] = {
        {"past_180", 64, 64, {170, 0.5, 0, 40, 0, -0.5}, "[170, 8, -158, 40]", false},
        {"astride_180", 16, 16, {179.5, 0.0625, 0, 10, 0, -0.0625}, "[179.5, 9, -179.5, 10]", false},
        {"from_180", 16, 16, {180, 0.5, 0, 10, 0, -0.5}, "[-180, 2, -172, 10]", false},
        {"from_190_w", 40, 16, {-190, 0.5, 0, 10, 0, -0.5}, "[170, 2, -170, 10]", false},
        {"from_0_e", 180, 90, {0, 2, 0, 90, 0, -2}, "[-180, -90, 180, 90]", true},
        {"centred_on_0_e_and_the_poles", 73, 37, {-2.5, 5, 0, 92.5, 0, -5}, "[-180, -90, 180, 90]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path() / (std::string(c.name) + ".tif");
        writeDegreesTiff(file, c.width, c.height, c.transform,
                         std::vector<float>(static_cast<std::size_t>(c.width) * c.height, 100.0f));
        const fs::path out = folder.path() / c.name;
        const ProcessResult run = tilesTool({file, out.string(), "--max-zoom", "3", "--tile-size", "16"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(readFile(out / "layer.json").value().find(std::string("\"bounds\": ") + c.bounds), std::string::npos)
            << readFile(out / "layer.json").value();
        for (int level = 0; level <= 3; ++level) {
            std::vector<std::uint32_t> columns;
            for (const fs::directory_entry& entry : fs::directory_iterator(out / std::to_string(level))) {
                columns.push_back(static_cast<std::uint32_t>(std::stoul(entry.path().filename().string())));
            }
            std::sort(columns.begin(), columns.end());
            const std::uint32_t across = std::uint32_t{2} << level;
            ASSERT_FALSE(columns.empty()) << level;
            if (c.round) {
                EXPECT_EQ(columns.size(), across) << level;
            } else if (std::string(c.name) != "from_180") {
                EXPECT_EQ(columns.front(), 0u) << level;
                EXPECT_EQ(columns.back(), across - 1) << level;
            } else {
                // Past 180 only: at 180 W, the first column of each level.
                const std::vector<std::uint32_t> first =
                    level == 0 ? std::vector<std::uint32_t>{0, 1} : std::vector<std::uint32_t>{0};
                EXPECT_EQ(columns, first) << level;
            }
        }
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
// refused in their words, before the overviews read them all, with the
// tiler's own option for more.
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
        const std::string words = "Too large: " + c.terrain + " is " + c.size + ", more than 2147483647 samples";
        EXPECT_EQ(run.err, words + " (give --large-terrain to tile up to 1099511627776: its overviews take about "
                                   "a byte a sample in TMPDIR)\n");
        EXPECT_TRUE(fs::is_empty(out));
        // The mesher's words for the same file, which it cannot take at all.
        const ProcessResult mesh =
            runProcess(HEIGHTMAP_TO_MESH_PATH, {"heightmap_to_mesh", c.terrain, (folder.path() / "m.glb").string()});
        EXPECT_EQ(mesh.err, words + "\n");
    }
    // Asked for, the limit is the tiler's own: a terrain past it is still refused at open.
    const std::string huge = (folder.path() / "huge.vrt").string();
    writeFile(huge, R"(<VRTDataset rasterXSize="2000000" rasterYSize="1000000">
  <SRS>EPSG:4326</SRS>
  <GeoTransform>-180, 0.00018, 0, 90, 0, -0.00018</GeoTransform>
  <VRTRasterBand dataType="Float32" band="1"/>
</VRTDataset>
)");
    const ProcessResult large = tilesTool({huge, (folder.path() / "large").string(), "--large-terrain"}, boundedMemory());
    EXPECT_EQ(large.status, 1);
    EXPECT_EQ(large.err, "Too large: " + huge + " is 2000000x1000000, more than 1099511627776 samples\n");
}

} // namespace
