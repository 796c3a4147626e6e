#include "image_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <optional>
#include <vector>

namespace heightmap_tools {

using heightmap::ImageFormat;

std::variant<ImageRequest, Refusal> parseImageArguments(std::span<const std::string> args)
{
    static constexpr KnownOption kOptions[] = {
        {"--shade", 0}, {"--normals", 0}, {"--directx", 0}, {"--z-scale", 1},
    };
    auto split = splitConverterCommandLine(args, kOptions);
    if (const auto* refusal = std::get_if<Refusal>(&split)) {
        return *refusal;
    }
    const CommandLine& line = std::get<CommandLine>(split);

    ImageRequest request;
    request.inputFile = line.paths[0];
    request.outputFile = line.paths[1];
    const std::optional<ImageFormat> format = heightmap::imageFormatOfExtension(request.outputFile);
    if (!format) {
        return Refusal{false, "Unknown image format: " + request.outputFile +
                                  " (use .png, .r16, .raw, .tif or .tiff)"};
    }
    bool shade = false;
    bool normals = false;
    const ConverterSettings settings{request.read, request.spacing, request.tile,
                                     request.threads, request.quiet};
    for (const OptionUse& use : line.options) {
        if (use.name == "--shade") {
            shade = true;
        } else if (use.name == "--normals") {
            normals = true;
        } else if (use.name == "--directx") {
            request.directX = true;
        } else if (use.name == "--z-scale") {
            const std::optional<double> zScale = parseNumber(use.values[0]);
            if (!zScale || !(*zScale > 0.0)) {
                return invalidValue("z scale", use.values[0]);
            }
            request.zScale = *zScale;
        } else if (auto refused = applyConverterOption(use, settings)) {
            return *refused;
        }
    }
    if (shade && normals) {
        return Refusal{false, "Choose one of --shade and --normals"};
    }
    if ((shade || normals) && format != ImageFormat::grayscalePng) {
        return Refusal{false, std::string(shade ? "--shade" : "--normals") +
                                  " needs a .png output: " + request.outputFile};
    }
    if (request.directX && !normals) {
        return Refusal{false, "--directx needs --normals"};
    }
    request.format = shade ? ImageFormat::shadedRelief : normals ? ImageFormat::normalMap : *format;
    // No image stores an EPSG code (the GeoTIFF's keys come from the WKT).
    request.read.matchEpsg = false;
    return request;
}

std::string imageUsage(const std::string& program)
{
    return "Usage: " + program +
           " <terrain_file> <image_file> [--shade | --normals [--directx]] [--z-scale S]\n"
           "       [--band K] [--encoding NAME] [--spacing DX DY] [--tile Z/X/Y]\n"
           "       [--threads N] [--quiet]\n" +
           "Example: " + program + " heightmap_256.bin heightmap_256.png\n" +
           "\nFormat, by the image file's extension:\n"
           "  .png         16-bit grayscale, lowest height 0, highest 65535\n"
           "  .r16, .raw   the same levels, headerless, 16-bit little-endian\n"
           "  .tif, .tiff  the heights as 32-bit floats in a GeoTIFF\n"
           "\nOptions, for .png:\n"
           "  --shade      8-bit shaded relief, lit from the north-west\n"
           "  --normals    8-bit RGB normal map, OpenGL convention (green north)\n"
           "  --directx    with --normals: green flipped, DirectX convention\n"
           "  --z-scale S  heights times S for --shade and --normals (default 1)\n" +
           kConverterOptionsUsage;
}

} // namespace heightmap_tools
