#include "mesh_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <vector>

namespace heightmap_tools {

std::variant<MeshRequest, Refusal> parseMeshArguments(std::span<const std::string> args)
{
    static constexpr KnownOption kOptions[] = {
        {"--max-error", 1}, {"--triangles", 1}, {"--z-scale", 1}, {"--base", 1}, {"--fit", 1},
    };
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
        const std::string& text = use.values.empty() ? std::string() : use.values[0];
        if (use.name == "--max-error") {
            const std::optional<double> value = parseNumber(text);
            if (!value || *value < 0.0) {
                return invalidValue("max error", text);
            }
            request.maxError = *value == 0.0 ? 0.0 : *value; // -0 is 0
        } else if (use.name == "--triangles") {
            const std::optional<std::uint64_t> value = parseInteger(text);
            if (!value || *value < 2) {
                return invalidValue("triangle count", text);
            }
            request.maxTriangles = *value;
        } else if (use.name == "--z-scale") {
            // Rounded once, straight to float: the factor every height is multiplied by.
            const std::optional<float> value = parseFloatNumber(text);
            if (!value || !(*value > 0.0f)) {
                return invalidValue("z scale", text);
            }
            request.zScale = *value;
        } else if (use.name == "--base" || use.name == "--fit") {
            const std::optional<double> value = parseNumber(text);
            if (!value || !(*value > 0.0)) {
                return invalidValue(use.name == "--base" ? "base" : "fit length", text);
            }
            (use.name == "--base" ? request.base : request.fit) = *value;
        } else if (auto refused = applyConverterOption(use, settings)) {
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
