#pragma once
// The command line of heightmap_to_tiles: <terrain_file> <output_dir>
// [--max-zoom L] [--tile-size T] [--error-scale F] [--finest-error-scale F]
// [--resampling NAME]
// [--fill-height H] [--gzip] [--shard K/N] [--beyond-terrain] [--update]
// [--update-region W,S,E,N] [--water nodata|PATH] [--metadata-availability M]
// [--parent URL] [--vertical-datum NAME] [--large-terrain], with --band, --encoding,
// --threads and --quiet as the other converters take them, in the grammar
// of command_line.h.

#include "command_line.h"
#include "converter_options.h"
#include "option_table.h"
#include "refusal.h"

#include <heightmap/export/tile_export.h>

#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

enum class TilesOption {
    maxZoom, tileSize, errorScale, finestErrorScale, resampling, fillHeight, gzip, shard, beyondTerrain,
    update, updateRegion, water, metadataAvailability, parent, verticalDatum, largeTerrain
};

// In the order of heightmap::TileResampling.
inline constexpr std::string_view kResamplingWords[] = {"nearest", "bilinear", "cubic", "average"};

// In the order of heightmap::TileVerticalDatum after fromCrs; any other
// value is a PROJ grid's file name or path.
inline constexpr std::string_view kVerticalDatumWords[] = {"egm96", "egm2008", "ellipsoid"};

// The converters' shared options that place or space a raster do not apply:
// tiles need a terrain with a CRS, spaced as that says.
inline constexpr OptionRow kTilesOptions[] = {
    {.id = static_cast<int>(TilesOption::maxZoom), .shared = false, .flag = "--max-zoom",
     .grammar = Grammar::integer, .range = {.low = 0, .high = 24},
     .refusal = "Invalid max zoom: {} (levels 0 to 24)", .keyword = "max_zoom"},
    {.id = static_cast<int>(TilesOption::tileSize), .shared = false, .flag = "--tile-size",
     .grammar = Grammar::integer, .range = {.low = 16, .high = 1024, .powerOfTwo = true},
     .refusal = "Invalid tile size: {} (a power of two from 16 to 1024)", .keyword = "tile_size"},
    {.id = static_cast<int>(TilesOption::errorScale), .shared = false, .flag = "--error-scale",
     .grammar = Grammar::number, .range = {.low = 0, .high = 1, .lowExcluded = true},
     .refusal = "Invalid error scale: {} (above 0, at most 1)", .keyword = "error_scale"},
    {.id = static_cast<int>(TilesOption::finestErrorScale), .shared = false,
     .flag = "--finest-error-scale", .grammar = Grammar::number,
     .range = {.low = 0, .high = 1, .lowExcluded = true},
     .refusal = "Invalid finest error scale: {} (above 0, at most 1)",
     .keyword = "finest_error_scale"},
    {.id = static_cast<int>(TilesOption::resampling), .shared = false, .flag = "--resampling",
     .grammar = Grammar::word, .words = kResamplingWords,
     .refusal = "Unknown resampling: {} (use nearest, bilinear, cubic or average)",
     .keyword = "resampling"},
    {.id = static_cast<int>(TilesOption::fillHeight), .shared = false, .flag = "--fill-height",
     .grammar = Grammar::floatNumber, .refusal = "Invalid fill height: {}", .keyword = "fill_height"},
    {.id = static_cast<int>(TilesOption::gzip), .shared = false, .flag = "--gzip",
     .grammar = Grammar::flag, .keyword = "gzip"},
    {.id = static_cast<int>(TilesOption::shard), .shared = false, .flag = "--shard",
     .grammar = Grammar::shard, .range = {.low = 1, .high = 0xffffffffu},
     .refusal = "Invalid shard: {} (K/N with 1 <= K <= N)", .keyword = "shard"},
    {.id = static_cast<int>(TilesOption::beyondTerrain), .shared = false, .flag = "--beyond-terrain",
     .grammar = Grammar::flag, .keyword = "beyond_terrain"},
    {.id = static_cast<int>(TilesOption::update), .shared = false, .flag = "--update",
     .grammar = Grammar::flag, .keyword = "update"},
    // Longitudes as far round as a terrain's own may lie (0 to 360 E, past 180).
    {.id = static_cast<int>(TilesOption::updateRegion), .shared = false, .flag = "--update-region",
     .grammar = Grammar::region, .range = {.low = -360, .high = 720},
     .refusal = "Invalid update region: {} (W,S,E,N in degrees, latitudes -90 to 90, S <= N)",
     .keyword = "update_region"},
    {.id = static_cast<int>(TilesOption::water), .shared = false, .flag = "--water",
     .grammar = Grammar::text, .range = {.low = 1, .high = 4096},
     .refusal = "Invalid water: {} (use nodata or a file's path)",
     .keyword = "water"},
    {.id = static_cast<int>(TilesOption::metadataAvailability), .shared = false,
     .flag = "--metadata-availability", .grammar = Grammar::integer, .range = {.low = 0, .high = 24},
     .refusal = "Invalid metadata availability: {} (levels 0 to 24, 0 for none)",
     .keyword = "metadata_availability"},
    {.id = static_cast<int>(TilesOption::parent), .shared = false, .flag = "--parent",
     .grammar = Grammar::text, .range = {.low = 1, .high = 512},
     .refusal = "Invalid parent URL: {} (1 to 512 characters, none a control character)",
     .keyword = "parent"},
    {.id = static_cast<int>(TilesOption::verticalDatum), .shared = false, .flag = "--vertical-datum",
     .grammar = Grammar::wordOrName, .words = kVerticalDatumWords,
     .refusal = "Invalid vertical datum: {} (egm96, egm2008, ellipsoid or a PROJ grid's file name or path, "
                "without blanks)",
     .keyword = "vertical_datum"},
    {.id = static_cast<int>(TilesOption::largeTerrain), .shared = false, .flag = "--large-terrain",
     .grammar = Grammar::flag, .keyword = "large_terrain"},
    converterOption(ConverterOption::band),
    converterOption(ConverterOption::encoding),
    converterOption(ConverterOption::threads),
    converterOption(ConverterOption::quiet),
};

struct TilesRequest {
    std::string inputFile;
    std::string outputDir;
    heightmap::TileExportOptions options;
    bool quiet = false;
};

// `args` are the arguments after the program name. Other than two paths gives
// the usage; the values are checked in command-line order. Nothing is
// printed and no file is touched.
std::variant<TilesRequest, Refusal> parseTilesArguments(std::span<const std::string> args);

std::string tilesUsage(const std::string& program);

} // namespace heightmap_tools
