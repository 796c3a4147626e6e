// Runs the built heightmap_to_image on malformed and valid heightmap files and
// decodes what it writes. The GeoTIFF and the relief are read back by GDAL in
// gdal_readback.py.

#include "literal_height.h"
#include "malformed_heightmaps.h"
#include "png_decode.h"
#include "test_support.h"
#include <heightmap/core/heightmap_file.h>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace {

using namespace heightmap;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ProcessResult convert(const std::vector<std::string>& args, const ProcessOptions& limits = {})
{
    std::vector<std::string> argv = {"heightmap_to_image"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(HEIGHTMAP_TO_IMAGE_PATH, argv, limits);
}

class MalformedInput : public ::testing::TestWithParam<MalformedHeightmap> {};

TEST_P(MalformedInput, IsRefusedAndWritesNoImage)
{
    const MalformedHeightmap& c = GetParam();
    TemporaryDirectory dir;
    const std::string input = dir.path() / "map.bin";
    const std::string output = dir.path() / "map.png";
    writeFile(input, c.bytes);
    for (const bool shade : {false, true}) {
        const ProcessResult run = convert(shade ? std::vector<std::string>{input, output, "--shade"}
                                                : std::vector<std::string>{input, output});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, terrainRefusal(c, input) + "\n");
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedInput, ::testing::ValuesIn(malformedHeightmaps()),
                         [](const auto& info) { return info.param.name; });

TEST(HeightmapToImage, RefusalsLeaveAnExistingImageAlone)
{
    TemporaryDirectory dir;
    const std::string output = dir.path() / "map.png";
    writeFile(output, "older image");
    const std::string missing = dir.path() / "missing.bin";

    const ProcessResult absent = convert({missing, output});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err, "Failed to open file: " + missing + " (No such file or directory)\n");

    const ProcessResult directory = convert({dir.path().string(), output});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, "Failed to read file: " + dir.path().string() + " (Is a directory)\n");

    const std::string bad = dir.path() / "bad.bin";
    writeFile(bad, heightmapHeader(3));
    EXPECT_EQ(convert({bad, output}).status, 1);
    EXPECT_EQ(readFile(output), "older image");
}

TEST(HeightmapToImage, UsageForMissingOrExtraArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"map.bin"}, {"--shade", "map.bin"}, {"a.bin", "b.png", "c.png"}};
    for (const auto& args : cases) {
        const ProcessResult run = convert(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
                  "Usage: heightmap_to_image <terrain_file> <image_file> [--shade | --normals "
                  "[--directx]] [--z-scale S]\n");
        EXPECT_EQ(run.err, "");
    }
}

// Writes `heights` as a heightmap file and converts it, expecting success.
// A map with samples without data gets an alpha channel: `png` is its colour,
// and `alpha` has been checked to be 0 on exactly those samples.
struct Conversion {
    ProcessResult run;
    DecodedPng png;
    std::string pngPath;
};

// Without holes, no alpha; with them, alpha 0 on exactly the holes and the
// colour type's largest value elsewhere.
void expectAlphaOnHoles(const DecodedPng& png, const std::vector<float>& heights)
{
    const bool holes = std::any_of(heights.begin(), heights.end(),
                                   [](float h) { return !std::isfinite(h); });
    EXPECT_EQ(hasAlpha(png), holes);
    if (!holes) {
        return;
    }
    const std::vector<std::uint16_t> alpha = alphaOf(png);
    ASSERT_EQ(alpha.size(), heights.size());
    const std::uint16_t opaque = png.bitDepth == 16 ? 65535 : 255;
    for (std::size_t k = 0; k < heights.size(); ++k) {
        EXPECT_EQ(alpha[k], std::isfinite(heights[k]) ? opaque : 0) << "pixel " << k;
    }
}

Conversion convertHeights(const TemporaryDirectory& dir, std::int32_t n,
                          const std::vector<float>& heights, bool shade)
{
    const std::string input = dir.path() / "map.bin";
    const std::string output = dir.path() / "map.png";
    EXPECT_EQ(writeHeightmapFile(input, n, heights), WriteStatus::written);
    Conversion result;
    result.pngPath = output;
    result.run = shade ? convert({input, output, "--shade"}) : convert({input, output});
    EXPECT_EQ(result.run.status, 0) << result.run.err;
    EXPECT_EQ(result.run.err, "");
    const std::optional<DecodedPng> png = decodePng(output);
    EXPECT_TRUE(png.has_value()) << "not a readable PNG";
    if (png) {
        expectAlphaOnHoles(*png, heights);
        result.png = colourOnly(*png);
        EXPECT_EQ(result.png.width, static_cast<std::uint32_t>(n));
        EXPECT_EQ(result.png.height, static_cast<std::uint32_t>(n));
        EXPECT_EQ(result.png.bitDepth, shade ? 8 : 16);
        EXPECT_EQ(result.png.colorType, PNG_COLOR_TYPE_GRAY);
    }
    return result;
}

TEST(HeightmapToImage, SixteenBitLevelsSpanTheFiniteRange)
{
    TemporaryDirectory dir;
    const std::vector<float> heights = literalHeights(5, 10.0f);
    const Conversion c = convertHeights(dir, 5, heights, false);

    const float lowest = *std::min_element(heights.begin(), heights.end());
    ASSERT_EQ(c.png.texts.size(), 2u);
    EXPECT_EQ(c.png.texts.at("max_height"), "10");
    EXPECT_EQ(std::strtof(c.png.texts.at("min_height").c_str(), nullptr), lowest);
    EXPECT_EQ(c.run.out, "Wrote " + c.pngPath + " (5x5, 16-bit grayscale)\nHeights: " +
                             c.png.texts.at("min_height") + " to 10\n");

    ASSERT_EQ(c.png.pixels.size(), 25u);
    EXPECT_EQ(c.png.pixels[12], 65535) << "the centre is the highest sample";
    for (std::size_t k = 0; k < 25; ++k) {
        const double expected = std::round((static_cast<double>(heights[k]) - lowest) /
                                           (10.0 - static_cast<double>(lowest)) * 65535.0);
        EXPECT_EQ(c.png.pixels[k], expected) << "pixel " << k;
    }
    EXPECT_EQ(*std::min_element(c.png.pixels.begin(), c.png.pixels.end()), 0);
}

TEST(HeightmapToImage, ShortestTextReadsBackAsTheSameFloat)
{
    TemporaryDirectory dir;
    const std::vector<float> heights = {0.1f, -2.5e-5f, 3.4028235e38f, 1e-45f};
    const Conversion c = convertHeights(dir, 2, heights, false);
    EXPECT_EQ(c.png.texts.at("min_height"), "-2.5e-05");
    EXPECT_EQ(c.png.texts.at("max_height"), "3.4028235e+38");
    EXPECT_EQ(c.png.pixels, (std::vector<std::uint16_t>{0, 0, 65535, 0}));
}

TEST(HeightmapToImage, FlatMapIsZeroEverywhere)
{
    TemporaryDirectory dir;
    const Conversion c = convertHeights(dir, 8, literalHeights(8, 0.0f), false);
    EXPECT_EQ(c.png.pixels, std::vector<std::uint16_t>(64, 0));
    EXPECT_EQ(c.png.texts.at("min_height"), "0");
    EXPECT_EQ(c.png.texts.at("max_height"), "0");
}

TEST(HeightmapToImage, NonFiniteSamplesAreZeroAndCounted)
{
    TemporaryDirectory dir;
    const std::vector<float> heights = {1.0f, kNaN, 3.0f, -kInf, 2.0f, 5.0f, kInf, 4.0f, 3.0f};
    const Conversion c = convertHeights(dir, 3, heights, false);
    EXPECT_EQ(c.png.pixels,
              (std::vector<std::uint16_t>{0, 0, 32768, 0, 16384, 65535, 0, 49151, 32768}));
    EXPECT_EQ(c.png.texts.at("min_height"), "1");
    EXPECT_EQ(c.png.texts.at("max_height"), "5");
    EXPECT_EQ(c.run.out, "Wrote " + c.pngPath +
                             " (3x3, 16-bit grayscale)\nHeights: 1 to 5\nNot finite: 3 samples, "
                             "made transparent\n");
}

TEST(HeightmapToImage, NoFiniteSampleGivesZeroAndNoRange)
{
    TemporaryDirectory dir;
    const Conversion c = convertHeights(dir, 4, literalHeights(4, kNaN), false);
    EXPECT_EQ(c.png.pixels, std::vector<std::uint16_t>(16, 0));
    EXPECT_TRUE(c.png.texts.empty());
    EXPECT_EQ(c.run.out, "Wrote " + c.pngPath +
                             " (4x4, 16-bit grayscale)\nHeights: none finite\nNot finite: 16 "
                             "samples, made transparent\n");
}

TEST(HeightmapToImage, ShadedFlatMapIsEvenlyLit)
{
    TemporaryDirectory dir;
    const Conversion c = convertHeights(dir, 6, std::vector<float>(36, 7.5f), true);
    EXPECT_EQ(c.png.pixels, std::vector<std::uint16_t>(36, 180));
    EXPECT_TRUE(c.png.texts.empty());
    EXPECT_EQ(c.run.out,
              "Wrote " + c.pngPath + " (6x6, 8-bit shaded relief)\nHeights: 7.5 to 7.5\n");
}

TEST(HeightmapToImage, ShadingFollowsTheLightFromTheNorthWest)
{
    struct Ramp {
        const char* facing;
        int perRow;    // rise per row, southwards
        int perColumn; // rise per column, eastwards
        std::uint16_t level;
    };
    // round(255 * max(0, n . l)) with l = (-1/2, 1/2, sqrt(2)/2) in (east, north, up).
    const Ramp ramps[] = {
        {"north-west", 1, 1, 251},  {"north", 1, 0, 218}, {"west", 0, 1, 218},
        {"north-east", 1, -1, 104}, {"east", 0, -1, 37},  {"south-east", -1, -1, 0},
    };
    const std::int32_t n = 6;
    for (const Ramp& ramp : ramps) {
        std::vector<float> heights;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                heights.push_back(static_cast<float>(ramp.perRow * i + ramp.perColumn * j));
            }
        }
        TemporaryDirectory dir;
        const Conversion c = convertHeights(dir, n, heights, true);
        ASSERT_EQ(c.png.pixels.size(), 36u);
        for (int i = 1; i < n - 1; ++i) {
            for (int j = 1; j < n - 1; ++j) {
                EXPECT_EQ(c.png.pixels[static_cast<std::size_t>(i * n + j)], ramp.level)
                    << "slope facing " << ramp.facing << ", pixel " << i << "," << j;
            }
        }
    }
}

TEST(HeightmapToImage, ShadingTakesNonFiniteNeighboursAsTheCentre)
{
    TemporaryDirectory dir;
    std::vector<float> heights(25, 2.0f);
    heights[12] = kNaN;
    const Conversion c = convertHeights(dir, 5, heights, true);
    std::vector<std::uint16_t> expected(25, 180);
    expected[12] = 0;
    EXPECT_EQ(c.png.pixels, expected);
    EXPECT_EQ(c.run.out, "Wrote " + c.pngPath +
                             " (5x5, 8-bit shaded relief)\nHeights: 2 to 2\nNot finite: 1 "
                             "samples, made transparent\n");
}

TEST(HeightmapToImage, FailedWritesAreReportedAndCleanedUp)
{
    TemporaryDirectory dir;
    const std::string input = dir.path() / "map.bin";
    ASSERT_EQ(writeHeightmapFile(input, 64, literalHeights(64, 10.0f)), WriteStatus::written);

    const std::string full = dir.path() / "full.png";
    std::filesystem::create_symlink("/dev/full", full);
    const ProcessResult onFull = convert({input, full});
    EXPECT_EQ(onFull.status, 1);
    EXPECT_EQ(onFull.out, "");
    EXPECT_EQ(onFull.err, "Failed to write file: " + full + " (No space left on device)\n");
    EXPECT_TRUE(std::filesystem::is_symlink(full));
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

    // The file-size signal keeps its default action here: the tool itself
    // must turn it into a failed write.
    const std::string output = dir.path() / "map.png";
    const ProcessResult limited = convert({input, output, "--shade"}, {{}, 100});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, "");
    EXPECT_EQ(limited.err, "Failed to write file: " + output + " (File too large)\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    const std::string unopenable = dir.path() / "missing" / "map.png";
    const ProcessResult missing = convert({input, unopenable});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Failed to open file: " + unopenable + " (No such file or directory)\n");
}

// Writes `heights` as map.bin and converts it to `output` in the test's
// directory with `options`.
struct Export {
    ProcessResult run;
    std::string path;
};

Export exportHeights(const TemporaryDirectory& dir, std::int32_t n,
                     const std::vector<float>& heights, const std::string& output,
                     const std::vector<std::string>& options = {})
{
    const std::string input = dir.path() / "map.bin";
    EXPECT_EQ(writeHeightmapFile(input, n, heights), WriteStatus::written);
    Export result;
    result.path = dir.path() / output;
    std::vector<std::string> args = {input, result.path};
    args.insert(args.end(), options.begin(), options.end());
    result.run = convert(args);
    return result;
}

std::vector<float> rampHeights(std::int32_t n, float perRow, float perColumn)
{
    std::vector<float> heights;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            heights.push_back(perRow * static_cast<float>(i) + perColumn * static_cast<float>(j));
        }
    }
    return heights;
}

TEST(HeightmapToImage, RawLevelsAreThePngLevelsLittleEndian)
{
    const std::vector<float> withNonFinite = {1.0f, kNaN, 3.0f, -kInf, 2.0f,
                                              5.0f, kInf, 4.0f, 3.0f};
    struct Map {
        std::int32_t n;
        std::vector<float> heights;
    };
    const Map maps[] = {{3, withNonFinite},
                        {5, literalHeights(5, 10.0f)},
                        {8, std::vector<float>(64, 2.5f)},
                        {33, literalHeights(33, -7.25f)},
                        {4, literalHeights(4, kNaN)}};
    for (const Map& map : maps) {
        for (const char* name : {"map.r16", "map.raw"}) {
            TemporaryDirectory dir;
            const Export png = exportHeights(dir, map.n, map.heights, "map.png");
            const Export raw = exportHeights(dir, map.n, map.heights, name);
            ASSERT_EQ(raw.run.status, 0) << raw.run.err;
            EXPECT_EQ(raw.run.err, "");
            const std::optional<DecodedPng> withAlpha = decodePng(png.path);
            ASSERT_TRUE(withAlpha.has_value());
            const std::optional<DecodedPng> decoded = colourOnly(*withAlpha);
            const std::string bytes = readFile(raw.path).value_or("");
            const auto n = static_cast<std::size_t>(map.n);
            ASSERT_EQ(bytes.size(), 2 * n * n) << name << " of size " << map.n;
            for (std::size_t k = 0; k < n * n; ++k) {
                const auto level =
                    static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                               static_cast<unsigned char>(bytes[2 * k + 1]) << 8);
                ASSERT_EQ(level, decoded->pixels[k])
                    << name << " of size " << map.n << ", sample " << k;
            }
            // The same report but for the format's name.
            std::string expected = png.run.out;
            expected.replace(expected.find(png.path), png.path.size(), raw.path);
            expected.replace(expected.find("16-bit grayscale"), 16, "16-bit raw little-endian");
            if (expected.find("made transparent") != std::string::npos) {
                expected.replace(expected.find("made transparent"), 16, "written as 0");
            }
            EXPECT_EQ(raw.run.out, expected);
        }
    }
}

TEST(HeightmapToImage, ReportNamesWhatWasWritten)
{
    const std::vector<float> heights = {1.0f, kNaN, 3.0f, 2.0f};
    struct Case {
        std::string output;
        std::vector<std::string> options;
        std::string what;
        std::string nonFinite;
    };
    const Case cases[] = {
        {"map.png", {}, "16-bit grayscale", "made transparent"},
        {"map.r16", {}, "16-bit raw little-endian", "written as 0"},
        {"map.raw", {}, "16-bit raw little-endian", "written as 0"},
        {"map.tif", {}, "32-bit float GeoTIFF", "kept as they are"},
        {"map.tiff", {"--z-scale", "2"}, "32-bit float GeoTIFF", "kept as they are"},
        {"map.png", {"--shade"}, "8-bit shaded relief", "made transparent"},
        {"map.png", {"--normals"}, "normal map, OpenGL", "made transparent"},
        {"map.png",
         {"--normals", "--directx", "--z-scale", "3"},
         "normal map, DirectX",
         "made transparent"},
    };
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        const Export e = exportHeights(dir, 2, heights, c.output, c.options);
        EXPECT_EQ(e.run.status, 0) << e.run.err;
        EXPECT_EQ(e.run.err, "");
        EXPECT_EQ(e.run.out, "Wrote " + e.path + " (2x2, " + c.what +
                                 ")\nHeights: 1 to 3\nNot finite: 1 samples, " + c.nonFinite +
                                 "\n");
    }
}

TEST(HeightmapToImage, EveryRefusalWritesNothing)
{
    const std::string formats = " (use .png, .r16, .raw, .tif or .tiff)";
    struct Case {
        std::string output;
        std::vector<std::string> options;
        std::string message; // the path of the output follows where it ends in ": "
    };
    const Case cases[] = {
        {"map.jpg", {}, "Unknown image format: " + formats},
        {"map.exr", {"--normals"}, "Unknown image format: " + formats},
        {"map.tif", {"--shade"}, "--shade needs a .png output: "},
        {"map.r16", {"--normals"}, "--normals needs a .png output: "},
        {"map.raw", {"--shade", "--z-scale", "2"}, "--shade needs a .png output: "},
        {"map.png", {"--shade", "--normals"}, "Choose one of --shade and --normals"},
        {"map.png", {"--directx"}, "--directx needs --normals"},
        {"map.png", {"--shade", "--directx"}, "--directx needs --normals"},
        {"map.png", {"--normals", "--z-scale", "0"}, "Invalid z scale: 0"},
        {"map.png", {"--shade", "--z-scale", "-1.5"}, "Invalid z scale: -1.5"},
        {"map.png", {"--normals", "--z-scale", "nan"}, "Invalid z scale: nan"},
        {"map.png", {"--normals", "--z-scale"}, "Missing value after --z-scale"},
    };
    for (const Case& c : cases) {
        for (const bool existing : {false, true}) {
            TemporaryDirectory dir;
            const std::string output = dir.path() / c.output;
            if (existing) {
                writeFile(output, "older image");
            }
            const Export e = exportHeights(dir, 3, literalHeights(3, 10.0f), c.output, c.options);
            std::string message = c.message;
            if (message.starts_with("Unknown")) {
                message.insert(message.find(" ("), output);
            } else if (message.ends_with(": ")) {
                message += output;
            }
            EXPECT_EQ(e.run.status, 1);
            EXPECT_EQ(e.run.out, "");
            EXPECT_EQ(e.run.err, message + "\n");
            if (existing) {
                EXPECT_EQ(readFile(output), "older image") << c.message;
            } else {
                EXPECT_FALSE(std::filesystem::exists(output)) << c.message;
            }
        }
    }
}

TEST(HeightmapToImage, RefusesToWriteOverItsInput)
{
    for (const char* name : {"map.png", "map.r16", "map.tif"}) {
        for (const bool throughLink : {false, true}) {
            TemporaryDirectory dir;
            const std::string input = dir.path() / name;
            ASSERT_EQ(writeHeightmapFile(input, 3, literalHeights(3, 10.0f)), WriteStatus::written);
            const std::string before = readFile(input).value_or("");
            std::string output = input;
            if (throughLink) {
                output = dir.path() / (std::string("link.") + (name + 4));
                std::filesystem::create_symlink(input, output);
            }
            const ProcessResult run = convert({input, output});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "Input and output are the same file: " + output + "\n");
            EXPECT_EQ(readFile(input), before) << name;
        }
    }
}

TEST(HeightmapToImage, FailedWritesOfEveryFormatAreCleanedUp)
{
    TemporaryDirectory dir;
    const std::string input = dir.path() / "map.bin";
    ASSERT_EQ(writeHeightmapFile(input, 300, literalHeights(300, 10.0f)), WriteStatus::written);
    const std::vector<std::vector<std::string>> formats = {{"map.png"},
                                                           {"map.r16"},
                                                           {"map.raw"},
                                                           {"map.tif"},
                                                           {"map.tiff"},
                                                           {"map.png", "--shade"},
                                                           {"map.png", "--normals", "--directx"}};
    for (const auto& format : formats) {
        const std::string extension = format[0].substr(3);
        const std::string full = dir.path() / ("full" + extension);
        std::filesystem::remove(full);
        std::filesystem::create_symlink("/dev/full", full);
        std::vector<std::string> args = {input, full};
        args.insert(args.end(), format.begin() + 1, format.end());
        const ProcessResult onFull = convert(args);
        EXPECT_EQ(onFull.status, 1) << format[0];
        EXPECT_EQ(onFull.out, "");
        EXPECT_EQ(onFull.err, "Failed to write file: " + full + " (No space left on device)\n");
        EXPECT_TRUE(std::filesystem::is_symlink(full));
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

        // Early, half way, and where only the last byte (of a TIFF, its
        // directory) no longer fits. Above the length of the message, which
        // goes to a file under the same limit.
        const std::string output = dir.path() / format[0];
        args[1] = output;
        ASSERT_EQ(convert(args).status, 0);
        const std::optional<std::string> complete = readFile(output);
        const auto size = static_cast<rlim_t>(std::filesystem::file_size(output));
        ASSERT_GT(size, 400u) << format[0];
        for (const rlim_t limit : {rlim_t{200}, size / 2, size - 1}) {
            const ProcessResult limited = convert(args, {{}, limit});
            EXPECT_EQ(limited.status, 1) << format[0] << " limited to " << limit;
            EXPECT_EQ(limited.out, "");
            EXPECT_EQ(limited.err, "Failed to write file: " + output + " (File too large)\n");
            EXPECT_EQ(readFile(output), complete) << format[0] << " was not kept whole";
        }
        std::filesystem::remove(output);
        const ProcessResult fresh = convert(args, {{}, size / 2});
        EXPECT_EQ(fresh.status, 1) << format[0];
        EXPECT_FALSE(std::filesystem::exists(output)) << format[0];
        EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{}) << format[0];
    }
}

// One RGB triple of a normal map.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

void PrintTo(const Rgb& c, std::ostream* os)
{
    *os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

std::vector<Rgb> normalMapOf(std::int32_t n, const std::vector<float>& heights,
                             const std::vector<std::string>& options)
{
    TemporaryDirectory dir;
    std::vector<std::string> all = {"--normals"};
    all.insert(all.end(), options.begin(), options.end());
    const Export e = exportHeights(dir, n, heights, "normals.png", all);
    EXPECT_EQ(e.run.status, 0) << e.run.err;
    const std::optional<DecodedPng> png = decodePng(e.path);
    std::vector<Rgb> pixels;
    if (!png) {
        ADD_FAILURE() << "not a readable PNG";
        return pixels;
    }
    expectAlphaOnHoles(*png, heights);
    const DecodedPng colour = colourOnly(*png);
    EXPECT_EQ(colour.width, static_cast<std::uint32_t>(n));
    EXPECT_EQ(colour.height, static_cast<std::uint32_t>(n));
    EXPECT_EQ(colour.bitDepth, 8);
    EXPECT_EQ(colour.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_TRUE(colour.texts.empty());
    for (std::size_t k = 0; k + 2 < colour.pixels.size(); k += 3) {
        pixels.push_back({colour.pixels[k], colour.pixels[k + 1], colour.pixels[k + 2]});
    }
    return pixels;
}

TEST(HeightmapToImage, FlatNormalMapIsStraightUp)
{
    for (const bool directX : {false, true}) {
        const std::vector<Rgb> pixels = normalMapOf(7, std::vector<float>(49, -3.25f),
                                                    directX ? std::vector<std::string>{"--directx"}
                                                            : std::vector<std::string>{});
        EXPECT_EQ(pixels, std::vector<Rgb>(49, Rgb{128, 128, 255}));
    }
}

TEST(HeightmapToImage, NormalMapRampsInEveryDirectionBorderIncluded)
{
    // A slope of 2 leans the normal to (-+2, 0, 1) / sqrt 5: components
    // encoded as 13, 242 and 185; the repeated border halves it to a slope of
    // 1, (-+1, 0, 1) / sqrt 2: 37, 218 and 218. Green grows towards the north,
    // the top of the image, unless flipped for DirectX.
    struct Ramp {
        const char* rising;
        float perRow; // southwards
        float perColumn;
        bool borderIsRow;
        Rgb inside;
        Rgb border;
        Rgb insideDirectX;
        Rgb borderDirectX;
    };
    const Ramp ramps[] = {
        {"east", 0, 2, false, {13, 128, 185}, {37, 128, 218}, {13, 128, 185}, {37, 128, 218}},
        {"west", 0, -2, false, {242, 128, 185}, {218, 128, 218}, {242, 128, 185}, {218, 128, 218}},
        {"north", -2, 0, true, {128, 13, 185}, {128, 37, 218}, {128, 242, 185}, {128, 218, 218}},
        {"south", 2, 0, true, {128, 242, 185}, {128, 218, 218}, {128, 13, 185}, {128, 37, 218}},
    };
    constexpr std::int32_t n = 6;
    for (const Ramp& ramp : ramps) {
        for (const bool directX : {false, true}) {
            const std::vector<Rgb> pixels = normalMapOf(
                n, rampHeights(n, ramp.perRow, ramp.perColumn),
                directX ? std::vector<std::string>{"--directx"} : std::vector<std::string>{});
            ASSERT_EQ(pixels.size(), static_cast<std::size_t>(n * n));
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    const int across = ramp.borderIsRow ? i : j;
                    const bool onBorder = across == 0 || across == n - 1;
                    const Rgb expected = directX
                                             ? (onBorder ? ramp.borderDirectX : ramp.insideDirectX)
                                             : (onBorder ? ramp.border : ramp.inside);
                    EXPECT_EQ(pixels[static_cast<std::size_t>(i * n + j)], expected)
                        << "rising " << ramp.rising << (directX ? ", DirectX" : ", OpenGL")
                        << ", pixel " << i << "," << j;
                }
            }
        }
    }
}

TEST(HeightmapToImage, ZScaleMultipliesTheSlopesOfReliefAndNormals)
{
    constexpr std::int32_t n = 6;
    const std::vector<float> gentle = rampHeights(n, 0, 1);
    const std::vector<float> steep = rampHeights(n, 0, 2);
    const std::vector<Rgb> doubled = normalMapOf(n, gentle, {"--z-scale", "2"});
    EXPECT_EQ(doubled, normalMapOf(n, steep, {}));
    EXPECT_EQ(doubled[static_cast<std::size_t>(2 * n + 2)], (Rgb{13, 128, 185}));
    EXPECT_EQ(normalMapOf(n, steep, {"--z-scale", "0.5"}), normalMapOf(n, gentle, {}));

    TemporaryDirectory dir;
    const Export relief =
        exportHeights(dir, n, gentle, "relief.png", {"--shade", "--z-scale", "2"});
    ASSERT_EQ(relief.run.status, 0) << relief.run.err;
    const std::optional<DecodedPng> png = decodePng(relief.path);
    ASSERT_TRUE(png.has_value());
    // Rising east, facing the light from the north-west: lit as a slope of
    // 2, 195 inside and 218 on the halved border (see shaded_relief_test).
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(png->pixels[static_cast<std::size_t>(i * n + j)],
                      j == 0 || j == n - 1 ? 218 : 195)
                << "pixel " << i << "," << j;
        }
    }
}

TEST(HeightmapToImage, NormalMapTakesNonFiniteNeighboursAsTheCentre)
{
    constexpr std::int32_t n = 5;
    for (const float bad : {kNaN, kInf, -kInf}) {
        std::vector<float> heights = rampHeights(n, 0, 2);
        heights[2 * n + 2] = bad;
        const std::vector<Rgb> pixels = normalMapOf(n, heights, {});
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(n * n));
        EXPECT_EQ(pixels[2 * n + 2], (Rgb{128, 128, 255})) << "the sample itself is flat";
        // Beside it the missing neighbour counts as the centre, so the slope
        // eastwards drops from 2 to 1.5: (-1.5, 0, 1) / sqrt 3.25.
        EXPECT_EQ(pixels[2 * n + 1], (Rgb{21, 128, 198}));
        EXPECT_EQ(pixels[2 * n + 3], (Rgb{21, 128, 198}));
        EXPECT_EQ(pixels[0 * n + 2], (Rgb{13, 128, 185})) << "two rows away: unaffected";
    }
    const std::vector<Rgb> noneFinite = normalMapOf(3, literalHeights(3, kNaN), {"--directx"});
    EXPECT_EQ(noneFinite, std::vector<Rgb>(9, Rgb{128, 128, 255}));
}

TEST(HeightmapToImage, HugeZScaleKeepsNormalsOnTheSteepestSide)
{
    // Slopes past the double range still lean fully towards the downhill side.
    const std::vector<float> heights = rampHeights(4, 0, 1.0e38f);
    const std::vector<Rgb> pixels = normalMapOf(4, heights, {"--z-scale", "1e300"});
    ASSERT_EQ(pixels.size(), 16u);
    for (const Rgb& pixel : pixels) {
        EXPECT_EQ(pixel, (Rgb{0, 128, 128}));
    }
}

TEST(HeightmapToImage, LostReportIsAFailureAndTheImageStays)
{
    TemporaryDirectory dir;
    const std::string input = dir.path() / "map.bin";
    const std::string output = dir.path() / "map.png";
    const std::string full = dir.path() / "stdout";
    std::filesystem::create_symlink("/dev/full", full);
    ASSERT_EQ(writeHeightmapFile(input, 8, literalHeights(8, 10.0f)), WriteStatus::written);
    const ProcessResult run = convert({input, output}, {{}, {}, full});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write standard output\n");
    EXPECT_TRUE(decodePng(output).has_value()) << "the complete image was removed";
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

} // namespace
