// The command line of heightmap_to_image, parsed without a process.

#include "image_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using heightmap::ImageFormat;
using heightmap_tools::ImageRequest;
using heightmap_tools::parseImageArguments;
using heightmap_tools::Refusal;

struct AcceptedCase {
    std::vector<std::string> args;
    ImageFormat format;
    bool directX;
    double zScale;
};

TEST(ImageArguments, FormatComesFromTheExtensionAndTheOptions)
{
    const AcceptedCase cases[] = {
        {{"map.bin", "map.png"}, ImageFormat::grayscalePng, false, 1.0},
        {{"map.bin", "MAP.PNG"}, ImageFormat::grayscalePng, false, 1.0},
        {{"map.bin", "map.r16"}, ImageFormat::rawLevels, false, 1.0},
        {{"map.bin", "map.raw"}, ImageFormat::rawLevels, false, 1.0},
        {{"map.bin", "map.Raw"}, ImageFormat::rawLevels, false, 1.0},
        {{"map.bin", "map.tif"}, ImageFormat::floatGeoTiff, false, 1.0},
        {{"map.bin", "dir.png/map.tiff"}, ImageFormat::floatGeoTiff, false, 1.0},
        {{"map.bin", "map.png", "--shade"}, ImageFormat::shadedRelief, false, 1.0},
        {{"--shade", "map.bin", "map.png"}, ImageFormat::shadedRelief, false, 1.0},
        {{"map.bin", "map.png", "--normals"}, ImageFormat::normalMap, false, 1.0},
        {{"map.bin", "--directx", "map.png", "--normals"}, ImageFormat::normalMap, true, 1.0},
        {{"map.bin", "map.png", "--normals", "--z-scale", "2.5"},
         ImageFormat::normalMap,
         false,
         2.5},
        {{"map.bin", "map.png", "--z-scale", "+.125", "--shade"},
         ImageFormat::shadedRelief,
         false,
         0.125},
        {{"map.bin", "map.png", "--z-scale", "3", "--z-scale", "4", "--shade"},
         ImageFormat::shadedRelief,
         false,
         4.0},
        // Accepted and without effect: the height formats stay exact.
        {{"map.bin", "map.tif", "--z-scale", "3"}, ImageFormat::floatGeoTiff, false, 3.0},
        {{"-", "map.raw"}, ImageFormat::rawLevels, false, 1.0},
    };
    for (const AcceptedCase& c : cases) {
        const auto parsed = parseImageArguments(c.args);
        const auto* request = std::get_if<ImageRequest>(&parsed);
        ASSERT_NE(request, nullptr) << c.args[1] << ": " << std::get<Refusal>(parsed).message;
        const bool pathsFirst = c.args[0] != "--shade";
        EXPECT_EQ(request->inputFile, pathsFirst ? c.args[0] : c.args[1]);
        EXPECT_EQ(request->format, c.format) << c.args[1];
        EXPECT_EQ(request->directX, c.directX) << c.args[1];
        EXPECT_EQ(request->zScale, c.zScale) << c.args[1];
    }
}

struct RefusedCase {
    std::vector<std::string> args;
    std::string message;
};

std::vector<RefusedCase> refusedCases()
{
    const std::string formats = " (use .png, .r16, .raw, .tif or .tiff)";
    return {
        {{"map.bin", "map.jpg"}, "Unknown image format: map.jpg" + formats},
        {{"map.bin", "map"}, "Unknown image format: map" + formats},
        {{"map.bin", "map.png.bak"}, "Unknown image format: map.png.bak" + formats},
        {{"map.bin", "map.bin"}, "Unknown image format: map.bin" + formats},
        {{"map.bin", "map.jpg", "--shade"}, "Unknown image format: map.jpg" + formats},
        {{"map.bin", "map.tif", "--shade"}, "--shade needs a .png output: map.tif"},
        {{"map.bin", "map.r16", "--shade"}, "--shade needs a .png output: map.r16"},
        {{"map.bin", "map.raw", "--normals"}, "--normals needs a .png output: map.raw"},
        {{"map.bin", "map.tiff", "--normals", "--directx"},
         "--normals needs a .png output: map.tiff"},
        {{"map.bin", "map.png", "--shade", "--normals"}, "Choose one of --shade and --normals"},
        {{"map.bin", "map.tif", "--normals", "--shade"}, "Choose one of --shade and --normals"},
        {{"map.bin", "map.png", "--directx"}, "--directx needs --normals"},
        {{"map.bin", "map.png", "--directx", "--shade"}, "--directx needs --normals"},
        {{"map.bin", "map.tif", "--directx"}, "--directx needs --normals"},
        {{"map.bin", "map.png", "--normals", "--z-scale", "0"}, "Invalid z scale: 0"},
        {{"map.bin", "map.png", "--z-scale", "-2", "--shade"}, "Invalid z scale: -2"},
        {{"map.bin", "map.png", "--z-scale", "-0"}, "Invalid z scale: -0"},
        {{"map.bin", "map.png", "--z-scale", "inf"}, "Invalid z scale: inf"},
        {{"map.bin", "map.png", "--z-scale", "nan"}, "Invalid z scale: nan"},
        {{"map.bin", "map.png", "--z-scale", "1e999"}, "Invalid z scale: 1e999"},
        {{"map.bin", "map.png", "--z-scale", "1e-400"}, "Invalid z scale: 1e-400"},
        {{"map.bin", "map.png", "--z-scale", "2x"}, "Invalid z scale: 2x"},
        {{"map.bin", "map.png", "--z-scale", ""}, "Invalid z scale: "},
        {{"map.bin", "map.png", "--z-scale", "abc"}, "Invalid z scale: abc"},
        {{"map.bin", "map.png", "--z-scale", "0x1p1"}, "Invalid z scale: 0x1p1"},
        {{"map.bin", "map.png", "--z-scale", " 2"}, "Invalid z scale:  2"},
        {{"map.bin", "map.jpg", "--z-scale", "0"}, "Unknown image format: map.jpg" + formats},
        {{"map.bin", "map.png", "--normals", "--z-scale"}, "Missing value after --z-scale"},
        {{"map.bin", "map.png", "--shaded"}, "Unknown option: --shaded (see --help)"},
        {{"map.bin", "map.png", "--DirectX", "--normals"},
         "Unknown option: --DirectX (see --help)"},
        {{"map.bin", "map.png", "-z", "2"}, "Unknown option: -z (see --help)"},
    };
}

TEST(ImageArguments, RefusalsSayWhy)
{
    for (const RefusedCase& c : refusedCases()) {
        const auto parsed = parseImageArguments(c.args);
        const auto* refusal = std::get_if<Refusal>(&parsed);
        ASSERT_NE(refusal, nullptr) << c.message;
        EXPECT_FALSE(refusal->usage) << c.message;
        EXPECT_EQ(refusal->message, c.message);
    }
}

TEST(ImageArguments, UsageForMissingOrExtraPaths)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"map.bin"},
        {"map.bin", "map.png", "extra.png"},
        {"--normals", "map.png"},
        {"map.bin", "--", "map.png", "--shade"},
    };
    for (const auto& args : cases) {
        const auto parsed = parseImageArguments(args);
        const auto* refusal = std::get_if<Refusal>(&parsed);
        ASSERT_NE(refusal, nullptr) << args.size() << " arguments";
        EXPECT_TRUE(refusal->usage);
        EXPECT_EQ(refusal->message, "");
    }
}

TEST(ImageArguments, UsageNamesEveryFormatAndOption)
{
    const std::string usage = heightmap_tools::imageUsage("heightmap_to_image");
    EXPECT_EQ(usage.substr(0, usage.find('\n')),
              "Usage: heightmap_to_image <terrain_file> <image_file> [--shade | --normals "
              "[--directx]] [--z-scale S]");
    for (const char* word :
         {".png", ".r16", ".raw", ".tif", ".tiff", "--shade", "--normals", "--directx", "--z-scale",
          "--band", "--encoding", "--spacing", "--threads", "--quiet", "--help", "--version"}) {
        EXPECT_NE(usage.find(word), std::string::npos) << word;
    }
}

} // namespace
