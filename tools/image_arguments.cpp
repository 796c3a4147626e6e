#include "image_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <optional>
#include <vector>

namespace heightmap_tools {

using heightmap::ImageFormat;

namespace {

// --shade and --normals, checked against each other and the format after
// every option is read.
struct ImageChoice {
    bool shade = false;
    bool normals = false;
};

std::optional<Refusal> applyImageOption(const OptionUse& use, ImageRequest& request,
                                        ImageChoice& choice)
{
    Refusal refusal;
    const std::optional<OptionValue> value = checkedValue(use.row, use.values, refusal);
    if (!value) {
        return refusal;
    }
    switch (static_cast<ImageOption>(use.row.id)) {
    case ImageOption::shade:
        choice.shade = true;
        return std::nullopt;
    case ImageOption::normals:
        choice.normals = true;
        return std::nullopt;
    case ImageOption::directX:
        request.directX = true;
        return std::nullopt;
    case ImageOption::zScale:
        request.zScale = value->numbers[0];
        return std::nullopt;
    case ImageOption::normalConvention:
        break;
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.row.flag) + " (see --help)"};
}

} // namespace

std::variant<ImageRequest, Refusal> parseImageArguments(std::span<const std::string> args)
{
    auto split = splitConverterCommandLine(args, kImageOptions);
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
        if (auto refused = use.row.shared ? applyConverterOption(use, settings)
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
