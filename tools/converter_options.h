#pragma once
// The options that heightmap_to_image and heightmap_to_mesh both take:
// --band K, --encoding terrain-rgb|terrarium, --spacing DX DY, --tile Z/X/Y,
// --threads N and --quiet.

#include "command_line.h"
#include "option_table.h"

#include <heightmap/core/terrain.h>

#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

// noData is Python's nodata= alone: the tools take a raster's own.
enum class ConverterOption { band, encoding, spacing, tile, threads, quiet, noData };

inline constexpr std::string_view kEncodingWords[] = {"terrain-rgb", "terrarium"};

inline constexpr OptionRow kConverterOptions[] = {
    {.id = static_cast<int>(ConverterOption::band), .shared = true, .flag = "--band",
     .grammar = Grammar::integer, .range = {.low = 1, .high = std::numeric_limits<int>::max()},
     .refusal = "Invalid band: {}", .keyword = "band"},
    {.id = static_cast<int>(ConverterOption::encoding), .shared = true, .flag = "--encoding",
     .grammar = Grammar::word, .words = kEncodingWords,
     .refusal = "Unknown encoding: {} (use terrain-rgb or terrarium)", .keyword = "encoding"},
    {.id = static_cast<int>(ConverterOption::spacing), .shared = true, .flag = "--spacing",
     .grammar = Grammar::numberPair, .range = {.low = 0, .lowExcluded = true},
     .refusal = "Invalid spacing: {}", .keyword = "spacing"},
    {.id = static_cast<int>(ConverterOption::tile), .shared = true, .flag = "--tile",
     .grammar = Grammar::webTile, .refusal = "Invalid tile: {} (use Z/X/Y)"},
    // 0 is every core, as the Python module's threads=0.
    {.id = static_cast<int>(ConverterOption::threads), .shared = true, .flag = "--threads",
     .grammar = Grammar::integer, .range = {.low = 0, .high = std::numeric_limits<unsigned>::max()},
     .refusal = "Invalid thread count: {}", .keyword = "threads"},
    {.id = static_cast<int>(ConverterOption::quiet), .shared = true, .flag = "--quiet",
     .grammar = Grammar::flag},
    {.id = static_cast<int>(ConverterOption::noData), .shared = true, .grammar = Grammar::sample,
     .keyword = "nodata"},
};

constexpr const OptionRow& converterOption(ConverterOption id)
{
    return rowOf(kConverterOptions, id, true);
}

// splitCommandLine over a converter's own options and the shared ones, two
// paths required (the usage otherwise).
std::variant<CommandLine, Refusal> splitConverterCommandLine(std::span<const std::string> args,
                                                             std::span<const OptionRow> own);

// Where those options land in a converter's request.
struct ConverterSettings {
    heightmap::TerrainReadOptions& read;
    std::optional<std::array<double, 2>>& spacing;
    std::optional<heightmap::WebTile>& tile;
    unsigned& threads;
    bool& quiet;
};

// `use` is one of kConverterOptions (its row `shared`); its values are
// checked by the row and stored.
std::optional<Refusal> applyConverterOption(const OptionUse& use, const ConverterSettings& settings);

// After reading, before --spacing: places the terrain as --tile says, or
// refuses a raster with a georeference of its own with one line that names
// `path`. Nothing without --tile.
std::optional<std::string> placeTile(heightmap::Terrain& terrain,
                                     const std::optional<heightmap::WebTile>& tile,
                                     const std::string& path);

// The lines of the usage text that describe them, "--help" and "--version".
extern const char* const kConverterOptionsUsage;
// Its last part: --threads, --quiet, --help, --version and "--".
extern const char* const kRunningOptionsUsage;

} // namespace heightmap_tools
