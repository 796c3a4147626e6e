// What a rerun of the tiler trusts: a tile file that reads back whole, a
// record of the same terrain version, the tiles an updated region can reach.

#include "core/folder_entries.h"
#include "core/read_file_at.h"
#include "export/terrain_identity.h"
#include "export/tile_run_record.h"
#include "export/update_region.h"
#include "formats/quantized_mesh_reader.h"
#include "formats/quantized_mesh_writer.h"

#include "quantized_tiles.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace heightmap {
namespace {

namespace fs = std::filesystem;

// Two triangles over the tile, one vertex in the middle unused by them but
// named by no edge: the smallest tile that has every section.
std::vector<std::byte> smallTile()
{
    static const QuantizedVertex vertices[] = {
        {0, 0, 0}, {32767, 0, 100}, {32767, 32767, 32767}, {0, 32767, 5}, {16000, 16000, 9}};
    // The four triangles fan round vertex 4, the one in the middle, and between them name all five
    // vertices.
    static const std::uint32_t triangles[] = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
    static const Ecef normals[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    QuantizedMeshHeader header;
    // The two heights differ so that swapping them in the header, as a refusal below does, puts
    // the minimum above the maximum.
    header.minimumHeight = 10.0f;
    header.maximumHeight = 20.0f;
    header.boundingSphere.radius = 5.0;
    return quantizedMeshBytes(quantizedTile(header, vertices, triangles, normals));
}

TEST(QuantizedMeshCounts, AWholeTileAndNothingElse)
{
    const std::vector<std::byte> tile = smallTile();
    const std::vector<std::byte> packed = gzipBytes(tile);
    const auto counts = quantizedMeshCounts(tile, false);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->vertices, 5u);
    EXPECT_EQ(counts->triangles, 4u);
    const auto unpacked = quantizedMeshCounts(packed, true);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(unpacked->triangles, 4u);

    // Takes the bytes by value, so each damaged tile starts from an intact copy.
    const auto changed = [](std::vector<std::byte> bytes,
                            const std::function<void(std::vector<std::byte>&)>& change) {
        change(bytes);
        return bytes;
    };
    // Header of 88 bytes, vertex count of 4, three 16-bit values for each of 5 vertices, triangle
    // count of 4: offset 126. The first code of a high-water mark encoding can only be 0, so a 1
    // there points before the first vertex.
    const std::size_t indices = 88 + 4 + 6 * 5 + 4; // the first triangle's first code
    // Offsets of the damage in the plain tile: byte 88 is the low byte of the vertex count. The
    // normals extension is 1 byte of id, 4 of length and 5 * 2 of normals, so its id is 15 from
    // the end. The heights follow 20 bytes of u and v; 0x7f in the first one's high byte is the
    // zigzag delta 0x7f00, or +16256, which lifts the third vertex to 32767 + 16256 = 49023. Bytes
    // 24 to 31 are the minimum and maximum heights.
    const struct {
        const char* what;
        std::vector<std::byte> bytes;
        // How the bytes are to be read, not what they are: two cases cross the two on purpose. A
        // gzip member ends with 4 bytes of CRC and 4 of length, so the byte 8 from the end belongs
        // to the CRC.
        bool gzipped;
    } refused[] = {
        {"empty", {}, false},
        {"the header alone", {tile.begin(), tile.begin() + 88}, false},
        {"one byte short", {tile.begin(), tile.end() - 1}, false},
        {"one byte more", changed(tile, [](auto& b) { b.push_back(std::byte{0}); }), false},
        {"a code past the high-water mark",
         changed(tile, [&](auto& b) { b[indices] = std::byte{1}; }), false},
        {"a vertex count beyond the bytes",
         changed(tile, [](auto& b) { b[88] = std::byte{6}; }), false},
        {"another extension", changed(tile, [&](auto& b) { b[b.size() - 15] = std::byte{2}; }),
         false},
        {"a height beyond 32767", changed(tile, [](auto& b) { b[88 + 4 + 20 + 1] = std::byte{0x7f}; }),
         false},
        {"minimum above maximum",
         changed(tile, [](auto& b) { std::swap_ranges(b.begin() + 24, b.begin() + 28, b.begin() + 28); }),
         false},
        {"gzipped, read as plain", packed, false},
        {"plain, read as gzipped", tile, true},
        {"a gzip member cut short", {packed.begin(), packed.end() - 4}, true},
        {"a gzip member and more", changed(packed, [](auto& b) { b.push_back(std::byte{0}); }), true},
        {"a gzip member with a wrong CRC",
         changed(packed, [](auto& b) { b[b.size() - 8] ^= std::byte{1}; }), true},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(quantizedMeshCounts(c.bytes, c.gzipped)) << c.what;
    }
}

// A water mask and metadata after the normals are the tile's own; bytes of
// other sizes there are not.
TEST(QuantizedMeshCounts, AWaterMaskAndMetadataBelongToTheTile)
{
    const std::vector<std::byte> plain = smallTile();
    const std::vector<std::byte> extended = [] {
        static const QuantizedVertex vertices[] = {
            {0, 0, 0}, {32767, 0, 100}, {32767, 32767, 32767}, {0, 32767, 5}, {16000, 16000, 9}};
        static const std::uint32_t triangles[] = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
        static const Ecef normals[] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        // A single byte stands for the whole tile, so the extension is 1 + 4 + 1 = 6 bytes long
        // and the metadata's id follows 6 bytes after the mask's.
        static const std::uint8_t water[] = {255};
        QuantizedMeshTile tile = quantizedTile({}, vertices, triangles, normals);
        tile.waterMask = water;
        tile.metadata = R"({"available":[]})";
        return quantizedMeshBytes(tile);
    }();
    ASSERT_TRUE(quantizedMeshCounts(extended, false));
    EXPECT_EQ(quantizedMeshCounts(extended, false)->triangles, 4u);
    EXPECT_TRUE(quantizedMeshCounts(gzipBytes(extended), true));
    // Both tiles have the same vertices, triangles and normals, so the plain tile's length is
    // where the added extensions begin.
    const std::size_t mask = plain.size(); // the water mask's id
    std::vector<std::byte> longerMask = extended;
    // The mask's length becomes 2, which is neither one byte nor a full 256 x 256 mask.
    longerMask[mask + 1] = std::byte{2};
    std::vector<std::byte> shortJson = extended;
    // Past the metadata's id and 4-byte length stands the JSON's own length, 16 here. Setting it
    // to 3 makes it disagree with the extension's length.
    shortJson[mask + 6 + 5] = std::byte{3};
    std::vector<std::byte> twice = extended;
    // The metadata's id becomes the water mask's, so the tile seems to have two masks.
    twice[mask + 6] = std::byte{2};
    for (const auto& bytes : {longerMask, shortJson, twice}) {
        EXPECT_FALSE(quantizedMeshCounts(bytes, false));
    }
}

TEST(FolderEntries, AFolderListedTwiceThroughOneDescriptorGivesItsNamesTwice)
{
    TemporaryDirectory dir;
    for (const char* name : {"a", "b", ".c"}) {
        std::ofstream(dir.path() / name) << "x";
    }
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> first = folderEntries(folder);
    // A directory descriptor keeps its read position between listings, so this one comes back
    // empty unless folderEntries starts again from the beginning.
    std::vector<std::string> second = folderEntries(folder);
    ::close(folder);
    // The system lists names in no set order. A dot sorts before letters, so ".c" comes first.
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, (std::vector<std::string>{".c", "a", "b"}));
    EXPECT_EQ(second, first);
}

TEST(ReadFileAt, ReadsRegularFilesOnlyWithinTheLimit)
{
    TemporaryDirectory dir;
    std::ofstream(dir.path() / "tile") << "12345";
    fs::create_symlink("tile", dir.path() / "link");
    // Opening a FIFO for reading blocks while it has no writer; a test that hangs here means that
    // readFileAt waits on the open.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    // The limit is inclusive: 5 bytes pass at 5 and are too large at 4.
    const FileRead whole = readFileAt(folder, "tile", 5);
    EXPECT_EQ(whole.status, ReadStatus::read);
    EXPECT_EQ(whole.bytes.size(), 5u);
    EXPECT_EQ(readFileAt(folder, "tile", 4).status, ReadStatus::tooLarge);
    // The link leads to a regular file within the limit, so being a link is the only ground for
    // refusing it.
    EXPECT_EQ(readFileAt(folder, "link", 5).status, ReadStatus::link);
    EXPECT_EQ(readFileAt(folder, "fifo", 5).status, ReadStatus::notRegular);
    const FileRead isFolder = readFileAt(folder, "folder", 5);
    EXPECT_EQ(isFolder.status, ReadStatus::notRegular);
    EXPECT_EQ(isFolder.error, EISDIR);
    EXPECT_EQ(readFileAt(folder, "none", 5).status, ReadStatus::missing);
    ::close(folder);
}

TEST(TerrainIdentity, ChangesWithTheSizeTheEndsOrASampledBlockNotTheTime)
{
    TemporaryDirectory dir;
    const fs::path path = dir.path() / "dem.tif";
    const std::size_t size = 1000 * 1024;
    // Writes a file of one repeated letter with a single byte changed, sets its times and returns
    // its identity. A changedAt at or past the length changes nothing, which is how the original
    // is made.
    const auto write = [&](std::size_t length, std::size_t changedAt, long seconds = 1000) {
        std::string bytes(length, 'a');
        if (changedAt < length) {
            bytes[changedAt] = 'b';
        }
        std::ofstream(path, std::ios::binary) << bytes;
        // Fixed times keep the moment of the test run out of the comparison, so only the call that
        // passes 2000 differs in time.
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return terrainIdentity(path.string());
    };
    const std::string original = write(size, size);
    EXPECT_EQ(write(size, size, 2000), original); // a copy, elsewhere, later
    EXPECT_NE(write(size + 1, size + 1), original);
    EXPECT_NE(write(size, 10), original);        // the header
    EXPECT_NE(write(size, size - 10), original); // the end, where GDAL may put the directories
    // Leaves 64 KiB at each end and spreads the blocks over the rest: 892928 / 65 = 13737 bytes
    // apart, so this one starts at 65536 + 32 * 13737 = 505120. An offset of 100 falls inside it;
    // 8192 falls between it and the next.
    const std::size_t block = 64 * 1024 + (size - 128 * 1024) / 65 * 32; // the 32nd of 64
    EXPECT_NE(write(size, block + 100), original);
    EXPECT_EQ(write(size, block + 8192), original); // between the blocks: not seen
    // A missing file and a folder give a fixed word rather than an error.
    EXPECT_EQ(terrainIdentity((dir.path() / "none.tif").string()), "unknown");
    EXPECT_EQ(terrainIdentity(dir.path().string()), "unknown");
}

TEST(RunRecord, AnUpdateMayChangeTheTerrainVersionAlone)
{
    TileExportOptions options;
    TileSourceInfo terrain;
    terrain.extent = {5, 49, 7, 51};
    terrain.finestSpacingMetres = 900;
    // The last argument is the terrain's version; old and changed differ in nothing else.
    const std::string old = runRecord(options, 8, terrain, "10 20 00ff");
    const std::string changed = runRecord(options, 8, terrain, "11 21 00fe");
    EXPECT_EQ(runRecordConflict("OUT", old, old), "");
    const std::string refused = runRecordConflict("OUT", old, changed);
    EXPECT_NE(refused.find("OUT was made from another version of the terrain"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("--update"), std::string::npos) << refused;
    // The last argument says that the run is an update, which accepts another terrain version but,
    // as the gzip case shows, no other change.
    EXPECT_EQ(runRecordConflict("OUT", old, changed, true), "");
    options.gzip = true;
    EXPECT_NE(runRecordConflict("OUT", old, runRecord(options, 8, terrain, "11 21 00fe"), true), "");
    // A folder of the tiler before the version was recorded: no resume, an update takes it.
    std::string earlier = old.substr(0, old.find("terrain-file"));
    // Cutting the record at its terrain-file entry leaves one without a version. That conflicts on
    // a plain rerun even though the options agree.
    EXPECT_NE(runRecordConflict("OUT", earlier, old), "");
    EXPECT_EQ(runRecordConflict("OUT", earlier, old, true), "");
    // Back to the default, since the records compared below differ from the earlier ones in shard
    // count and version only.
    options.gzip = false;
    // A whole run's update of a folder of 3 shards leaves it one of 3 shards.
    options.shardCount = 3;
    const std::string shards = runRecord(options, 8, terrain, "10 20 00ff");
    // The shard count comes from the folder's record and the terrain version from the new run's. A
    // folder's record without a version is replaced by the new one whole.
    EXPECT_EQ(updatedRunRecord(shards, changed), runRecord(options, 8, terrain, "11 21 00fe"));
    EXPECT_EQ(updatedRunRecord(earlier, changed), changed);
}

TEST(UpdateRegion, TheTilesWhoseGridsSeeTheRegion)
{
    // A point-sized region at 6.1 E 49.8 N, a 30-second DEM (926 m), tiles of 16 cells.
    const GeoExtent region{6.1, 49.8, 6.1, 49.8};
    const double spacing = 926.0;
    const auto sees = [&](int level, std::uint32_t x, std::uint32_t y, const GeoExtent& r) {
        return gridSeesRegion({level, x, y}, 16, spacing, r);
    };
    // About 0.044 degrees a tile, which puts the region in column 186.1 / size = 4234 and row
    // 139.8 / size = 3181, rows counted from the south.
    const double size = 180.0 / 4096; // level 12
    const auto x = static_cast<std::uint32_t>((6.1 + 180.0) / size);
    const auto y = static_cast<std::uint32_t>((49.8 + 90.0) / size);
    EXPECT_TRUE(sees(12, x, y, region));
    EXPECT_TRUE(sees(0, 1, 0, region));
    EXPECT_TRUE(sees(0, 0, 0, region)); // its apron reaches 11.25 degrees east of 0
    // The misses are taken three tiles away, not next door, because a grid reaches past its tile's
    // border.
    EXPECT_FALSE(sees(12, x + 3, y, region));
    EXPECT_FALSE(sees(12, x, y - 3, region));
    EXPECT_FALSE(sees(5, 0, 20, region));
    // Across the antimeridian, and a terrain's longitudes past 180 E.
    const GeoExtent across{179.5, -18, -179.5, -17};
    // At level 8 a tile is 0.703 degrees wide: column 0 starts at 180 W, column 511 ends at 180 E
    // and column 256 starts at 0. Row 103 spans 17.58 S to 16.88 S, which overlaps the region.
    EXPECT_TRUE(sees(8, 0, 103, across));
    EXPECT_TRUE(sees(8, 511, 103, across));
    EXPECT_FALSE(sees(8, 256, 103, across));
    // 180.5 E is 179.5 W, and in the next case -180.5 is 179.5 E, so both name the same strip as
    // the region above and must reach the same tile.
    EXPECT_TRUE(sees(8, 0, 103, GeoExtent{179.5, -18, 180.5, -17}));
    EXPECT_TRUE(sees(8, 0, 103, GeoExtent{-180.5, -18, -179.5, -17}));
}

} // namespace
} // namespace heightmap
