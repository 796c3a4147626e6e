#pragma once
// The command line of heightmap_to_image: <terrain_file> <image_file>
// [--shade | --normals [--directx]] [--z-scale S], and the options of
// converter_options.h, in the grammar of command_line.h.

#include "option_table.h"
#include "refusal.h"

#include <heightmap/core/terrain.h>
#include <heightmap/export/image_export.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

struct ImageRequest {
    std::string inputFile;
    std::string outputFile;
    // Chosen by the image file's extension, and for .png by --shade or --normals.
    heightmap::ImageFormat format = heightmap::ImageFormat::grayscalePng;
    bool directX = false; // normal map with green flipped
    double zScale = 1.0;  // finite and above 0; used by the relief and the normal map only
    heightmap::TerrainReadOptions read; // --band K, --encoding NAME
    // --spacing DX DY, finite and > 0: overrides the raster's own spacing.
    std::optional<std::array<double, 2>> spacing;
    // --tile Z/X/Y: where a raster without a georeference lies.
    std::optional<heightmap::WebTile> tile;
    unsigned threads = 0; // --threads N; 0: every core
    bool quiet = false;   // --quiet: no progress indicator
};

// normalConvention is Python's normals= alone, the tool's --normals and
// --directx in one word.
enum class ImageOption { shade, normals, directX, zScale, normalConvention };

inline constexpr std::string_view kNormalConventions[] = {"opengl", "directx"};

inline constexpr OptionRow kImageOptions[] = {
    {.id = static_cast<int>(ImageOption::shade), .shared = false, .flag = "--shade",
     .grammar = Grammar::flag, .keyword = "shade"},
    {.id = static_cast<int>(ImageOption::normals), .shared = false, .flag = "--normals",
     .grammar = Grammar::flag},
    {.id = static_cast<int>(ImageOption::directX), .shared = false, .flag = "--directx",
     .grammar = Grammar::flag},
    {.id = static_cast<int>(ImageOption::zScale), .shared = false, .flag = "--z-scale",
     .grammar = Grammar::number, .range = {.low = 0, .lowExcluded = true},
     .refusal = "Invalid z scale: {}", .keyword = "z_scale"},
    {.id = static_cast<int>(ImageOption::normalConvention), .shared = false,
     .grammar = Grammar::word, .words = kNormalConventions, .keyword = "normals"},
};

// `args` are the arguments after the program name. After the grammar's own
// refusals, other than two paths gives the usage; then the image file's extension,
// the values in command-line order and the options that depend on the
// format are checked. Nothing is printed and no file is looked at.
std::variant<ImageRequest, Refusal> parseImageArguments(std::span<const std::string> args);

std::string imageUsage(const std::string& program);

} // namespace heightmap_tools
