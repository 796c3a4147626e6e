#include "image_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <optional>
#include <vector>

namespace heightmap_tools {

using heightmap::ImageFormat;

namespace {

enum class ImageOption { shade, normals, directX, zScale };

constexpr KnownOption imageOption(std::string_view name, int valueCount, ImageOption id)
{
    return {name, valueCount, static_cast<int>(id), false};
}

constexpr KnownOption kOptions[] = {
    imageOption("--shade", 0, ImageOption::shade),
    imageOption("--normals", 0, ImageOption::normals),
    imageOption("--directx", 0, ImageOption::directX),
    imageOption("--z-scale", 1, ImageOption::zScale),
};

// --shade and --normals, checked against each other and the format after
// every option is read.
struct ImageChoice {
    bool shade = false;
    bool normals = false;
};

std::optional<Refusal> applyImageOption(const OptionUse& use, ImageRequest& request,
                                        ImageChoice& choice)
{
    switch (static_cast<ImageOption>(use.id)) {
    case ImageOption::shade:
        choice.shade = true;
        return std::nullopt;
    case ImageOption::normals:
        choice.normals = true;
        return std::nullopt;
    case ImageOption::directX:
        request.directX = true;
        return std::nullopt;
    case ImageOption::zScale: {
        const std::optional<double> zScale = parseNumber(use.values[0]);
        if (!zScale || !(*zScale > 0.0)) {
            return invalidValue("z scale", use.values[0]);
        }
        request.zScale = *zScale;
        return std::nullopt;
    }
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.name) + " (see --help)"};
}

} // namespace

std::variant<ImageRequest, Refusal> parseImageArguments(std::span<const std::string> args)
{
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
    ImageChoice choice;
    const ConverterSettings settings{request.read, request.spacing, request.tile,
                                     request.threads, request.quiet};
    for (const OptionUse& use : line.options) {
        if (auto refused = use.shared ? applyConverterOption(use, settings)
                                      : applyImageOption(use, request, choice)) {
            return *refused;
        }
    }
    const bool shade = choice.shade;
    const bool normals = choice.normals;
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
