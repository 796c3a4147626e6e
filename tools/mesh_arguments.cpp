#include "mesh_arguments.h"

#include "converter_options.h"

#include <iterator>
#include <vector>

namespace heightmap_tools {

namespace {

std::optional<Refusal> applyMeshOption(const OptionUse& use, MeshRequest& request)
{
    Refusal refusal;
    const std::optional<OptionValue> value = checkedValue(use.row, use.values, refusal);
    if (!value) {
        return refusal;
    }
    const double number = value->numbers[0];
    switch (static_cast<MeshOption>(use.row.id)) {
    case MeshOption::maxError:
        request.maxError = number == 0.0 ? 0.0 : number; // -0 is 0
        return std::nullopt;
    case MeshOption::triangles:
        request.maxTriangles = value->integers[0];
        return std::nullopt;
    case MeshOption::zScale:
        request.zScale = static_cast<float>(number);
        return std::nullopt;
    case MeshOption::base:
        request.base = number;
        return std::nullopt;
    case MeshOption::fit:
        request.fit = number;
        return std::nullopt;
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.row.flag) + " (see --help)"};
}

} // namespace

std::variant<MeshRequest, Refusal> parseMeshArguments(std::span<const std::string> args)
{
    auto split = splitConverterCommandLine(args, kMeshOptions);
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
        if (auto refused = use.row.shared ? applyConverterOption(use, settings)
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
