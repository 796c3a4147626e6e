#pragma once
// The command line of heightmap_to_mesh: <terrain_file> <mesh_file>
// [--max-error E] [--triangles N] [--z-scale S] [--base D] [--fit L], and the
// options of converter_options.h, in the grammar of command_line.h.

#include "option_table.h"
#include "refusal.h"

#include <heightmap/core/terrain.h>
#include <heightmap/export/mesh_export.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

struct MeshRequest {
    std::string inputFile;
    std::string meshFile;
    heightmap::MeshFormat format = heightmap::MeshFormat::glb;
    // Finite and >= 0; unset, a thousandth of the map's scaled height range.
    std::optional<double> maxError;
    // At least 2; unset, no limit.
    std::optional<std::uint64_t> maxTriangles;
    float zScale = 1.0f; // finite and > 0
    // Finite and > 0: the depth of the base's bottom below the lowest height.
    std::optional<double> base;
    heightmap::TerrainReadOptions read; // --band K, --encoding NAME
    // --spacing DX DY, finite and > 0: overrides the raster's own spacing.
    std::optional<std::array<double, 2>> spacing;
    // --tile Z/X/Y: where a raster without a georeference lies.
    std::optional<heightmap::WebTile> tile;
    // --fit L, finite and > 0: the longer horizontal side of the mesh in output units.
    std::optional<double> fit;
    unsigned threads = 0; // --threads N; 0: every core
    bool quiet = false;   // --quiet: no progress indicator
};

enum class MeshOption { maxError, triangles, zScale, base, fit };

inline constexpr OptionRow kMeshOptions[] = {
    {.id = static_cast<int>(MeshOption::maxError), .shared = false, .flag = "--max-error",
     .grammar = Grammar::number, .range = {.low = 0}, .refusal = "Invalid max error: {}",
     .keyword = "max_error"},
    {.id = static_cast<int>(MeshOption::triangles), .shared = false, .flag = "--triangles",
     .grammar = Grammar::integer, .range = {.low = 2}, .refusal = "Invalid triangle count: {}",
     .keyword = "triangles"},
    // Rounded once, straight to float: the factor every height is multiplied by.
    {.id = static_cast<int>(MeshOption::zScale), .shared = false, .flag = "--z-scale",
     .grammar = Grammar::floatNumber, .range = {.low = 0, .lowExcluded = true},
     .refusal = "Invalid z scale: {}", .keyword = "z_scale"},
    {.id = static_cast<int>(MeshOption::base), .shared = false, .flag = "--base",
     .grammar = Grammar::number, .range = {.low = 0, .lowExcluded = true},
     .refusal = "Invalid base: {}", .keyword = "base"},
    {.id = static_cast<int>(MeshOption::fit), .shared = false, .flag = "--fit",
     .grammar = Grammar::number, .range = {.low = 0, .lowExcluded = true},
     .refusal = "Invalid fit length: {}", .keyword = "fit"},
};

// `args` are the arguments after the program name. After the grammar's own
// refusals, other than two paths gives the usage; then the mesh file's extension
// and the values, in command-line order, are checked. Nothing is printed
// and no file is touched.
std::variant<MeshRequest, Refusal> parseMeshArguments(std::span<const std::string> args);

std::string meshUsage(const std::string& program);

} // namespace heightmap_tools
