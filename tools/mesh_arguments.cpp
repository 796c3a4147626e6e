#include "mesh_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <vector>

namespace heightmap_tools {

namespace {

enum class MeshOption { maxError, triangles, zScale, base, fit };

constexpr KnownOption meshOption(std::string_view name, MeshOption id)
{
    return {name, 1, static_cast<int>(id), false};
}

constexpr KnownOption kOptions[] = {
    meshOption("--max-error", MeshOption::maxError), meshOption("--triangles", MeshOption::triangles),
    meshOption("--z-scale", MeshOption::zScale),     meshOption("--base", MeshOption::base),
    meshOption("--fit", MeshOption::fit),
};

std::optional<Refusal> applyMeshOption(const OptionUse& use, MeshRequest& request)
{
    const std::string& text = use.values[0];
    switch (static_cast<MeshOption>(use.id)) {
    case MeshOption::maxError: {
        const std::optional<double> value = parseNumber(text);
        if (!value || *value < 0.0) {
            return invalidValue("max error", text);
        }
        request.maxError = *value == 0.0 ? 0.0 : *value; // -0 is 0
        return std::nullopt;
    }
    case MeshOption::triangles: {
        const std::optional<std::uint64_t> value = parseInteger(text);
        if (!value || *value < 2) {
            return invalidValue("triangle count", text);
        }
        request.maxTriangles = *value;
        return std::nullopt;
    }
    case MeshOption::zScale: {
        // Rounded once, straight to float: the factor every height is multiplied by.
        const std::optional<float> value = parseFloatNumber(text);
        if (!value || !(*value > 0.0f)) {
            return invalidValue("z scale", text);
        }
        request.zScale = *value;
        return std::nullopt;
    }
    case MeshOption::base:
    case MeshOption::fit: {
        const bool base = static_cast<MeshOption>(use.id) == MeshOption::base;
        const std::optional<double> value = parseNumber(text);
        if (!value || !(*value > 0.0)) {
            return invalidValue(base ? "base" : "fit length", text);
        }
        (base ? request.base : request.fit) = *value;
        return std::nullopt;
    }
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.name) + " (see --help)"};
}

} // namespace

std::variant<MeshRequest, Refusal> parseMeshArguments(std::span<const std::string> args)
{
    auto split = splitConverterCommandLine(args, kOptions);
    if (const auto* refusal = std::get_if<Refusal>(&split)) {
        return *refusal;
    }
    const CommandLine& line = std::get<CommandLine>(split);

    MeshRequest request;
    request.inputFile = line.paths[0];
    request.meshFile = line.paths[1];
    const std::optional<heightmap::MeshFormat> format =
        heightmap::meshFormatOfExtension(request.meshFile);
    if (!format) {
        return Refusal{false, heightmap::unknownMeshFormat(request.meshFile)};
    }
    request.format = *format;
    request.read.matchEpsg = heightmap::meshFormatRow(request.format).storesEpsg;
    const ConverterSettings settings{request.read, request.spacing, request.tile,
                                     request.threads, request.quiet};
    for (const OptionUse& use : line.options) {
        if (auto refused = use.shared ? applyConverterOption(use, settings)
                                      : applyMeshOption(use, request)) {
            return *refused;
        }
    }
    return request;
}

std::string meshUsage(const std::string& program)
{
    return "Usage: " + program +
           " <terrain_file> <mesh_file> [--max-error E] [--triangles N] [--z-scale S] "
           "[--base D]\n"
           "       [--fit L] [--band K] [--encoding NAME] [--spacing DX DY] [--tile Z/X/Y]\n"
           "       [--threads N] [--quiet]\n" +
           "Example: " + program + " heightmap_256.bin terrain.glb --max-error 0.05\n" +
           "\nFormats, from the mesh file's extension:\n" + heightmap::meshFormatsUsage() +
           "\nOptions:\n"
           "  --max-error E  no sample farther than E from the mesh, vertically, in mesh\n"
           "                 units (default: a thousandth of the height range; 0 keeps\n"
           "                 every sample)\n"
           "  --triangles N  stop refining at N triangles (at least 2)\n"
           "  --z-scale S    multiply every height by S (default 1)\n"
           "  --base D       a closed solid: walls down to a flat bottom D below the\n"
           "                 lowest height\n"
           "  --fit L        scale the whole mesh so that its longer horizontal side is L;\n"
           "                 --max-error and --base are then in those units\n" +
           kConverterOptionsUsage;
}

} // namespace heightmap_tools
