// libFuzzer target: the tools' argument parsers, each given every input. The
// input is the argument list after the program name, each argument ended by a
// NUL byte.

#include "generate_arguments.h"
#include "image_arguments.h"
#include "mesh_arguments.h"

#include <heightmap/core/height_field.h>
#include <heightmap/core/terrain.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "argument fuzzer: %s\n", what);
        std::abort();
    }
}

std::vector<std::string> splitArguments(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args;
    std::string current;
    for (std::size_t k = 0; k < size; ++k) {
        if (data[k] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[k]));
        }
    }
    if (!current.empty()) {
        args.push_back(current);
    }
    return args;
}

bool contains(std::span<const std::string> args, const std::string& word)
{
    return std::find(args.begin(), args.end(), word) != args.end();
}

// A refusal is either the usage text or one message; never both, never
// neither. --help and --version come with no text, and only when asked for.
void checkRefusal(const heightmap_tools::Refusal& refusal, std::span<const std::string> args)
{
    using heightmap_tools::Reply;
    if (refusal.reply != Reply::refusal) {
        require(!refusal.usage && refusal.message.empty(), "a reply with a refusal's text");
        require(contains(args, refusal.reply == Reply::help ? "--help" : "--version"),
                "a reply that was not asked for");
        return;
    }
    require(refusal.usage == refusal.message.empty(), "a refusal without exactly one text");
}

// What both converters take besides their own options.
template <typename Request>
void checkConverterOptions(const Request& request, std::span<const std::string> args)
{
    require(!request.read.band || *request.read.band >= 1, "a band below 1");
    require(!request.spacing || (std::isfinite((*request.spacing)[0]) &&
                                 std::isfinite((*request.spacing)[1]) &&
                                 (*request.spacing)[0] > 0.0 && (*request.spacing)[1] > 0.0),
            "a spacing out of range");
    require(request.threads == 0 || contains(args, "--threads"), "threads not asked for");
    require(!request.tile || (contains(args, "--tile") && heightmap::isValidWebTile(*request.tile)),
            "a tile out of range or not asked for");
    require(!request.quiet || contains(args, "--quiet"), "quiet not asked for");
}

void checkGenerate(std::span<const std::string> args)
{
    const auto parsed = heightmap_tools::parseGenerateArguments(args);
    if (const auto* refusal = std::get_if<heightmap_tools::Refusal>(&parsed)) {
        checkRefusal(*refusal, args);
        require(refusal->usage == (args.size() < 2), "usage for a complete command line");
        return;
    }
    const auto& request = std::get<heightmap_tools::GenerateRequest>(parsed);
    require(args.size() >= 2, "a request from fewer than two arguments");
    require(request.size >= 2 && request.size <= heightmap::kMaxGridSize, "a size out of range");
    require(request.outputFile == args[1], "the output file is not the second argument");
    require(args.size() > 2 || request.amplitude == 10.0f, "the default amplitude is not 10");
}

bool endsWithIgnoringCase(const std::string& text, const std::string& lowerSuffix)
{
    if (text.size() < lowerSuffix.size()) {
        return false;
    }
    std::string tail = text.substr(text.size() - lowerSuffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return tail == lowerSuffix;
}

// A path that looks like an option can come only after "--".
bool isPathArgument(std::span<const std::string> args, const std::string& path)
{
    return contains(args, path) && (!(path.size() > 1 && path[0] == '-') || contains(args, "--"));
}

void checkImage(std::span<const std::string> args)
{
    using heightmap::ImageFormat;
    const auto parsed = heightmap_tools::parseImageArguments(args);
    if (const auto* refusal = std::get_if<heightmap_tools::Refusal>(&parsed)) {
        checkRefusal(*refusal, args);
        return;
    }
    const auto& request = std::get<heightmap_tools::ImageRequest>(parsed);
    require(isPathArgument(args, request.inputFile) && isPathArgument(args, request.outputFile),
            "an image path that is not one of the arguments");
    const bool png = endsWithIgnoringCase(request.outputFile, ".png");
    switch (request.format) {
    case ImageFormat::grayscalePng:
    case ImageFormat::shadedRelief:
    case ImageFormat::normalMap:
        require(png, "a PNG format for another extension");
        break;
    case ImageFormat::rawLevels:
        require(endsWithIgnoringCase(request.outputFile, ".r16") ||
                    endsWithIgnoringCase(request.outputFile, ".raw"),
                "raw levels for another extension");
        break;
    case ImageFormat::floatGeoTiff:
        require(endsWithIgnoringCase(request.outputFile, ".tif") ||
                    endsWithIgnoringCase(request.outputFile, ".tiff"),
                "a GeoTIFF for another extension");
        break;
    }
    require(!request.directX || request.format == ImageFormat::normalMap,
            "--directx without a normal map");
    require(std::isfinite(request.zScale) && request.zScale > 0.0, "a z scale out of range");
    checkConverterOptions(request, args);
}

void checkMesh(std::span<const std::string> args)
{
    const auto parsed = heightmap_tools::parseMeshArguments(args);
    if (const auto* refusal = std::get_if<heightmap_tools::Refusal>(&parsed)) {
        checkRefusal(*refusal, args);
        return;
    }
    const auto& request = std::get<heightmap_tools::MeshRequest>(parsed);
    require(isPathArgument(args, request.inputFile) && isPathArgument(args, request.meshFile),
            "a mesh path that is not one of the arguments");
    const char* extension = request.format == heightmap::MeshFormat::glb   ? ".glb"
                            : request.format == heightmap::MeshFormat::obj ? ".obj"
                                                                                 : ".stl";
    require(endsWithIgnoringCase(request.meshFile, extension),
            "a mesh format for another extension");
    require(!request.maxError || (std::isfinite(*request.maxError) && *request.maxError >= 0.0 &&
                                  !std::signbit(*request.maxError)),
            "a max error out of range");
    require(!request.maxTriangles || *request.maxTriangles >= 2, "a triangle count below 2");
    require(std::isfinite(request.zScale) && request.zScale > 0.0f, "a z scale out of range");
    require(!request.base || (std::isfinite(*request.base) && *request.base > 0.0),
            "a base out of range");
    require(!request.fit || (std::isfinite(*request.fit) && *request.fit > 0.0),
            "a fit length out of range");
    checkConverterOptions(request, args);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string> args = splitArguments(data, size);
    checkGenerate(args);
    checkImage(args);
    checkMesh(args);
    return 0;
}
