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
        return Refusal{false, heightmap::unknownImageFormat(request.outputFile)};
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
    const ImageFormat chosen =
        shade ? ImageFormat::shadedRelief : normals ? ImageFormat::normalMap : *format;
    if (heightmap::imageFormatRow(chosen).file != *format) {
        return Refusal{false, std::string(shade ? "--shade" : "--normals") + " needs a " +
                                  heightmap::imageFileExtension(chosen) +
                                  " output: " + request.outputFile};
    }
    if (request.directX && !normals) {
        return Refusal{false, "--directx needs --normals"};
    }
    request.format = chosen;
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
           "\nFormat, by the image file's extension:\n" + heightmap::imageFormatsUsage() +
           "\nOptions, for .png:\n"
           "  --shade      8-bit shaded relief, lit from the north-west\n"
           "  --normals    8-bit RGB normal map, OpenGL convention (green north)\n"
           "  --directx    with --normals: green flipped, DirectX convention\n"
           "  --z-scale S  heights times S for --shade and --normals (default 1)\n" +
           kConverterOptionsUsage;
}

} // namespace heightmap_tools
