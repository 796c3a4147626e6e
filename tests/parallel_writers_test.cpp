// The PNG and GeoTIFF writers on several threads: the same bytes for any
// thread count, images that decode to exactly the rows given, libtiff reading
// the tiles back bit for bit, and the PNG writer's refusals and failures.

#include "malformed_heightmaps.h"
#include "png_decode.h"
#include "rough_terrain.h"
#include "test_support.h"
#include "formats/pieces_in_flight.h"

#include <heightmap/formats/geotiff_writer.h>
#include <heightmap/formats/png_writer.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/images/normal_map.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace heightmap;

Terrain terrainOf(std::int32_t n, const std::vector<float>& heights)
{
    Terrain terrain = makeTerrain(n, n);
    std::memcpy(terrain.heights.get(), heights.data(), heights.size() * sizeof(float));
    return terrain;
}

Terrain generatorMap(std::int32_t n)
{
    Terrain terrain = makeTerrain(n, n);
    synthesizeHeights(terrain.samples(), n, 20.0f);
    return terrain;
}

struct PngCase {
    std::string name;
    std::uint32_t width;
    std::uint32_t height;
    int channels;
    int bitDepth;
    PngRowSource rows;
};

WriteResult writeCase(const PngCase& c, const std::string& path, unsigned threads)
{
    return c.channels == 3 ? writeRgbPng(path, c.width, c.height, c.rows, threads)
                           : writeGrayscalePng(path, c.width, c.height, c.bitDepth, {}, c.rows,
                                               threads);
}

// What the row source gives, as the decoder's samples.
std::vector<std::uint16_t> expectedPixels(const PngCase& c)
{
    const std::size_t samples = std::size_t{c.width} * static_cast<std::size_t>(c.channels);
    std::vector<std::uint8_t> row(samples * static_cast<std::size_t>(c.bitDepth / 8));
    std::vector<std::uint16_t> pixels;
    for (std::uint32_t i = 0; i < c.height; ++i) {
        c.rows(i, row);
        for (std::size_t k = 0; k < samples; ++k) {
            pixels.push_back(c.bitDepth == 16
                                 ? static_cast<std::uint16_t>(row[2 * k] << 8 | row[2 * k + 1])
                                 : row[k]);
        }
    }
    return pixels;
}

TEST(ParallelWriters, PngBytesDoNotDependOnTheThreadCountAndDecodeToTheRows)
{
    const Terrain rough = terrainOf(1200, roughHeights(1200, 7));
    const Terrain smooth = generatorMap(1025);
    const HeightRange roughRange = findHeightRange(rough.samples());
    const HeightRange smoothRange = findHeightRange(smooth.samples());
    const auto levels = [](const Terrain& terrain, const HeightRange& range) {
        return [&terrain, &range](std::uint32_t i, std::span<std::uint8_t> bytes) {
            levelRow(terrain.row(static_cast<std::int32_t>(i)), range, bytes);
        };
    };
    const auto shade = [](const Terrain& terrain) {
        return [&terrain](std::uint32_t i, std::span<std::uint8_t> bytes) {
            shadeRow(terrain, static_cast<std::int32_t>(i), bytes, 1.0);
        };
    };
    const auto normals = [](const Terrain& terrain) {
        return [&terrain](std::uint32_t i, std::span<std::uint8_t> bytes) {
            normalRow(terrain, static_cast<std::int32_t>(i), 1.0, NormalConvention::openGl, bytes);
        };
    };
    // One row per piece, and more pieces than a batch holds.
    const auto wideNoise = [](std::uint32_t i, std::span<std::uint8_t> bytes) {
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            bytes[k] = static_cast<std::uint8_t>(k / 97 + i * 3 + (splitMix64(i * bytes.size() + k) & 7));
        }
    };
    const std::vector<PngCase> cases = {
        {"rough levels", 1200, 1200, 1, 16, levels(rough, roughRange)},
        {"rough relief", 1200, 1200, 1, 8, shade(rough)},
        {"rough normals", 1200, 1200, 3, 8, normals(rough)},
        {"generator levels", 1025, 1025, 1, 16, levels(smooth, smoothRange)},
        {"generator normals", 1025, 1025, 3, 8, normals(smooth)},
        {"wide rows", 90000, 40, 3, 8, wideNoise},
        {"one pixel", 1, 1, 1, 16, [](std::uint32_t, std::span<std::uint8_t> b) { b[0] = 9; b[1] = 1; }},
    };
    TemporaryDirectory dir;
    for (const PngCase& c : cases) {
        std::optional<std::string> first;
        for (const unsigned threads : {1u, 8u, 3u}) {
            const std::string path = dir.path() / (std::to_string(threads) + ".png");
            ASSERT_EQ(writeCase(c, path, threads), WriteStatus::written) << c.name;
            const std::optional<std::string> bytes = readFile(path);
            ASSERT_TRUE(bytes) << c.name;
            if (!first) {
                first = bytes;
                const std::optional<DecodedPng> png = decodePng(path);
                ASSERT_TRUE(png) << c.name << ": not a readable PNG";
                EXPECT_EQ(png->width, c.width) << c.name;
                EXPECT_EQ(png->height, c.height) << c.name;
                EXPECT_EQ(png->bitDepth, c.bitDepth) << c.name;
                EXPECT_EQ(png->channels, c.channels) << c.name;
                EXPECT_TRUE(png->pixels == expectedPixels(c)) << c.name << ": other pixels";
            } else {
                EXPECT_TRUE(*bytes == *first) << c.name << ": other bytes on " << threads
                                              << " threads than on 1";
            }
        }
    }
}

TEST(ParallelWriters, PngTextsOutsidePngsRulesAreRefusedBeforeTheFileIsMade)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.png";
    const PngRowSource rows = [](std::uint32_t, std::span<std::uint8_t> bytes) {
        std::fill(bytes.begin(), bytes.end(), 0);
    };
    const std::vector<PngText> refused = {
        {"", "empty keyword"},
        {" lead", "leading space"},
        {"trail ", "trailing space"},
        {"two  spaces", "double space"},
        {std::string(80, 'k'), "80 characters"},
        {"tab\there", "control character"},
        {"a\x7f", "DEL"},
        {"nbsp\xa0", "non-breaking space"},
        {"min_height", std::string("NUL\0inside", 10)},
    };
    for (const PngText& text : refused) {
        try {
            writeGrayscalePng(path, 2, 2, 16, {{"fine", "x"}, text}, rows);
            ADD_FAILURE() << "accepted: " << text.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(text.keyword), std::string::npos)
                << "the message does not name the keyword: " << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << text.text;
    }
    const std::vector<PngText> accepted = {
        {std::string(79, 'k'), ""}, {"a b", "spaces inside"}, {"h\xe9ight", "Latin-1 \xb0"}};
    ASSERT_EQ(writeGrayscalePng(path, 2, 2, 8, accepted, rows), WriteStatus::written);
    const std::optional<DecodedPng> png = decodePng(path);
    ASSERT_TRUE(png);
    ASSERT_EQ(png->texts.size(), accepted.size());
    for (const PngText& text : accepted) {
        EXPECT_EQ(png->texts.at(text.keyword), text.text);
    }
}

TEST(ParallelWriters, AThrowingPngRowSourceComesThroughAndLeavesNoFile)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.png";
    for (const unsigned threads : {1u, 8u}) {
        // Rows of 3001 bytes: row 40 lies in the first piece, row 900 in the sixth.
        for (const std::uint32_t failing : {40u, 900u}) {
            const PngRowSource rows = [failing](std::uint32_t i, std::span<std::uint8_t> bytes) {
                if (i == failing || i == failing + 300) {
                    throw std::runtime_error("row " + std::to_string(i));
                }
                std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(i));
            };
            try {
                writeRgbPng(path, 1000, 1500, rows, threads);
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), "row " + std::to_string(failing)) << threads << " threads";
            }
            EXPECT_FALSE(std::filesystem::exists(path)) << "row " << failing;
        }
    }
}

// Each piece holds its rows and their compressed bytes: asking for far more
// threads than cores must not put more pieces in flight.
TEST(ParallelWriters, PiecesInFlightDoNotGrowPastTheCores)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "wide.png";
    std::atomic<int> making{0};
    std::atomic<int> most{0};
    // Rows of 256 KiB: a piece each, 300 pieces.
    const PngRowSource rows = [&](std::uint32_t i, std::span<std::uint8_t> bytes) {
        const int now = ++making;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --making;
    };
    ASSERT_EQ(writeGrayscalePng(path, 256 * 1024, 300, 8, {}, rows, 256), WriteStatus::written);
    EXPECT_LE(most.load(), static_cast<int>(2 * coresAvailable()));
    EXPECT_EQ(piecesInFlight(256), piecesInFlight(coresAvailable()));
    EXPECT_EQ(piecesInFlight(1), 2u);
}

// Every tile through libtiff's own decoder, its predictor undone by libtiff.
std::vector<float> readTiffTiles(const std::string& path, std::uint32_t n)
{
    std::vector<float> heights(std::size_t{n} * n);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        return {};
    }
    std::vector<float> tile(256 * 256);
    for (std::uint32_t top = 0; top < n; top += 256) {
        for (std::uint32_t left = 0; left < n; left += 256) {
            if (TIFFReadTile(tif, tile.data(), left, top, 0, 0) < 0) {
                TIFFClose(tif);
                return {};
            }
            for (std::uint32_t r = 0; r < 256 && top + r < n; ++r) {
                std::memcpy(&heights[std::size_t{top + r} * n + left], &tile[std::size_t{r} * 256],
                            std::min(256u, n - left) * sizeof(float));
            }
        }
    }
    TIFFClose(tif);
    return heights;
}

TEST(ParallelWriters, GeoTiffBytesDoNotDependOnTheThreadCountAndLibtiffReadsThemBack)
{
    constexpr std::uint32_t n = 1100; // 25 tiles, edge tiles padded
    std::vector<float> heights = roughHeights(n, 11);
    heights[0] = std::bit_cast<float>(0x7FC12345u);
    heights[255] = std::numeric_limits<float>::infinity();
    heights[256 * n + 1099] = std::bit_cast<float>(0xFF800001u);
    heights[n * n - 1] = -0.0f;
    const Terrain terrain = terrainOf(n, heights);
    TemporaryDirectory dir;
    std::optional<std::string> first;
    for (const unsigned threads : {1u, 8u, 5u}) {
        const std::string path = dir.path() / (std::to_string(threads) + ".tif");
        ASSERT_EQ(writeFloatGeoTiff(path, terrain, threads), WriteStatus::written);
        const std::optional<std::string> bytes = readFile(path);
        ASSERT_TRUE(bytes);
        if (!first) {
            first = bytes;
            const std::vector<float> back = readTiffTiles(path, n);
            ASSERT_EQ(back.size(), heights.size()) << "libtiff could not read the tiles";
            EXPECT_EQ(std::memcmp(back.data(), heights.data(), heights.size() * sizeof(float)), 0)
                << "libtiff reads other bits";
        } else {
            EXPECT_TRUE(*bytes == *first) << "other bytes on " << threads << " threads than on 1";
        }
    }
}

TEST(ParallelWriters, TheToolWritesTheSameBytesForAnyThreadCount)
{
    constexpr std::int32_t n = 700;
    const std::vector<float> heights = roughHeights(n, 3);
    TemporaryDirectory dir;
    const std::string map = dir.path() / "rough.bin";
    writeFile(map, heightmapHeader(n) + std::string(reinterpret_cast<const char*>(heights.data()),
                                                    heights.size() * sizeof(float)));
    const std::vector<std::pair<std::string, std::vector<std::string>>> outputs = {
        {"map.png", {}}, {"map.png", {"--shade"}}, {"map.png", {"--normals"}}, {"map.tif", {}}};
    for (const auto& [name, options] : outputs) {
        std::optional<std::string> first;
        // "": the default, every core.
        for (const std::string threads : {"1", "8", "3", ""}) {
            const std::string output = dir.path() / ("threads" + threads + name);
            std::vector<std::string> argv = {"heightmap_to_image", map, output};
            if (!threads.empty()) {
                argv.insert(argv.end(), {"--threads", threads});
            }
            argv.insert(argv.end(), options.begin(), options.end());
            const ProcessResult run = runProcess(HEIGHTMAP_TO_IMAGE_PATH, argv);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::optional<std::string> bytes = readFile(output);
            ASSERT_TRUE(bytes);
            if (!first) {
                first = bytes;
            } else {
                EXPECT_TRUE(*bytes == *first)
                    << name << " " << (options.empty() ? "" : options[0]) << ": --threads "
                    << threads << " gives other bytes than --threads 1";
            }
        }
    }
}

} // namespace
