#pragma once
// The options that heightmap_to_image and heightmap_to_mesh both take:
// --band K, --encoding terrain-rgb|terrarium, --spacing DX DY, --tile Z/X/Y,
// --threads N and --quiet.

#include "command_line.h"

#include <heightmap/terrain.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

enum class ConverterOption { band, encoding, spacing, tile, threads, quiet };

constexpr KnownOption sharedOption(std::string_view name, int valueCount, ConverterOption id)
{
    return {name, valueCount, static_cast<int>(id), true};
}

inline constexpr KnownOption kConverterOptions[] = {
    sharedOption("--band", 1, ConverterOption::band),
    sharedOption("--encoding", 1, ConverterOption::encoding),
    sharedOption("--spacing", 2, ConverterOption::spacing),
    sharedOption("--tile", 1, ConverterOption::tile),
    sharedOption("--threads", 1, ConverterOption::threads),
    sharedOption("--quiet", 0, ConverterOption::quiet),
};

// The shared option of that id, for a tool that takes only some.
constexpr KnownOption converterOption(ConverterOption id)
{
    for (const KnownOption& option : kConverterOptions) {
        if (option.id == static_cast<int>(id)) {
            return option;
        }
    }
    return {};
}

// splitCommandLine over a converter's own options and the shared ones, two
// paths required (the usage otherwise).
std::variant<CommandLine, Refusal> splitConverterCommandLine(std::span<const std::string> args,
                                                             std::span<const KnownOption> own);

// Where those options land in a converter's request.
struct ConverterSettings {
    heightmap::TerrainReadOptions& read;
    std::optional<std::array<double, 2>>& spacing;
    std::optional<heightmap::WebTile>& tile;
    unsigned& threads;
    bool& quiet;
};

// `use` is one of kConverterOptions (`use.shared`); its values are checked
// and stored.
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
