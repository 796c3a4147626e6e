/*
 * Builds byte strings for the heightmap reader to refuse, each with the reason expected for it.
 * The truncated and lengthened ones start from a file made by the library's own writer, while
 * impossible sizes come from hand-made headers. A case states its reason for a regular file, and a
 * separate one for a pipe where the two differ. From the same header bytes the last function works
 * out which line the terrain reader gives, so both readers are tested from one table.
 */
#include "malformed_heightmaps.h"

#include "literal_height.h"
#include "test_support.h"

#include <heightmap/core/heightmap_file.h>

#include <heightmap/core/height_field.h>

#include <cstring>
#include <stdexcept>

namespace {

std::string heightmapBytes(std::int32_t n, const std::vector<float>& heights)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.bin";
    if (heightmap::writeHeightmapFile(path, n, heights) != heightmap::WriteStatus::written) {
        throw std::runtime_error("cannot write " + path);
    }
    return readFile(path).value_or("");
}

} // namespace

std::string heightmapHeader(std::int32_t size)
{
    // Least significant byte first, and unsigned so that a negative size shifts cleanly: 2 gives
    // 02 00 00 00, -5 gives FB FF FF FF.
    const auto bits = static_cast<std::uint32_t>(size);
    return {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8 & 0xFF),
            static_cast<char>(bits >> 16 & 0xFF), static_cast<char>(bits >> 24)};
}

std::vector<MalformedHeightmap> malformedHeightmaps()
{
    const std::string valid3 = heightmapBytes(3, literalHeights(3, 10.0f));
    // 46340 x 46340 floats of 4 bytes and the 4-byte header make 8589582404.
    const std::string huge = "20 bytes, expected 8589582404 for size 46340";
    std::vector<MalformedHeightmap> cases = {
        {"Empty", "", "0 bytes, expected at least 4", ""},
        {"ThreeBytes", heightmapHeader(2).substr(0, 3), "3 bytes, expected at least 4", ""},
        {"HeaderOne", heightmapHeader(1) + std::string(4, '\0'),
         "size 1 in the header, expected 2 to 46340", ""},
        {"HeaderZero", heightmapHeader(0), "size 0 in the header, expected 2 to 46340", ""},
        {"HeaderNegative", heightmapHeader(-5) + std::string(100, '\0'),
         "size -5 in the header, expected 2 to 46340", ""},
        {"HeaderTooLarge", heightmapHeader(46341), "size 46341 in the header, expected 2 to 46340",
         ""},
        {"OneByteShort", valid3.substr(0, 39), "39 bytes, expected 40 for size 3", ""},
        {"OneByteTooLong", valid3 + "x", "41 bytes, expected 40 for size 3",
         "more than 40 bytes, expected 40 for size 3"},
        {"HeaderOfAHugeMap", heightmapHeader(46340) + std::string(16, '\0'), huge, ""},
    };
    // A 2 x 2 map takes 4 + 4 x 4 = 20 bytes, so the cuts run from 0 to 19.
    const std::string valid2 = heightmapBytes(2, literalHeights(2, 10.0f));
    for (std::size_t length = 0; length < valid2.size(); ++length) {
        cases.push_back({"Truncated" + std::to_string(length), valid2.substr(0, length),
                         length < 4 ? std::to_string(length) + " bytes, expected at least 4"
                                    : std::to_string(length) + " bytes, expected 20 for size 2",
                         ""});
    }
    for (MalformedHeightmap& c : cases) {
        if (c.streamReason.empty()) {
            c.streamReason = c.reason;
        }
    }
    return cases;
}

std::string terrainRefusal(const MalformedHeightmap& c, const std::string& path)
{
    // Stays 0 for fewer than 4 bytes, which leads to GDAL's refusal below.
    std::uint32_t header = 0;
    if (c.bytes.size() >= 4) {
        std::memcpy(&header, c.bytes.data(), 4);
    }
    const auto size = static_cast<std::int32_t>(header);
    if (size >= 2 && size <= heightmap::kMaxGridSize) {
        return "Not a heightmap file: " + path + " (" + c.reason + ")";
    }
    return "Not a terrain file: " + path + " (no GDAL driver recognises it)";
}
