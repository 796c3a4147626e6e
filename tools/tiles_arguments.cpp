#include "tiles_arguments.h"

#include "converter_options.h"

#include <array>
#include <iterator>
#include <optional>
#include <vector>

namespace heightmap_tools {

namespace {

// "K/N", two integers.
std::optional<std::array<std::uint64_t, 2>> parseShard(std::string_view text)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> index = parseInteger(text.substr(0, slash));
    const std::optional<std::uint64_t> count = parseInteger(text.substr(slash + 1));
    if (!index || !count) {
        return std::nullopt;
    }
    return std::array<std::uint64_t, 2>{*index, *count};
}

enum class TilesOption {
    maxZoom, tileSize, errorScale, resampling, fillHeight, gzip, shard, beyondTerrain
};

constexpr KnownOption tilesOption(std::string_view name, int valueCount, TilesOption id)
{
    return {name, valueCount, static_cast<int>(id), false};
}

// The converters' shared options that place or space a raster do not apply:
// tiles need a terrain with a CRS, spaced as that says.
constexpr KnownOption kOptions[] = {
    tilesOption("--max-zoom", 1, TilesOption::maxZoom),
    tilesOption("--tile-size", 1, TilesOption::tileSize),
    tilesOption("--error-scale", 1, TilesOption::errorScale),
    tilesOption("--resampling", 1, TilesOption::resampling),
    tilesOption("--fill-height", 1, TilesOption::fillHeight),
    tilesOption("--gzip", 0, TilesOption::gzip),
    tilesOption("--shard", 1, TilesOption::shard),
    tilesOption("--beyond-terrain", 0, TilesOption::beyondTerrain),
    converterOption(ConverterOption::band),
    converterOption(ConverterOption::encoding),
    converterOption(ConverterOption::threads),
    converterOption(ConverterOption::quiet),
};

std::optional<Refusal> applyTilesOption(const OptionUse& use, heightmap::TileExportOptions& options)
{
    const std::string& text = use.values.empty() ? std::string() : use.values[0];
    switch (static_cast<TilesOption>(use.id)) {
    case TilesOption::maxZoom: {
        const std::optional<std::uint64_t> level = parseInteger(text);
        if (!level || *level > 24) {
            return Refusal{false, "Invalid max zoom: " + text + " (levels 0 to 24)"};
        }
        options.maxZoom = static_cast<int>(*level);
        return std::nullopt;
    }
    case TilesOption::tileSize: {
        const std::optional<std::uint64_t> size = parseInteger(text);
        if (!size || *size < 16 || *size > 1024 || (*size & (*size - 1)) != 0) {
            return Refusal{false, "Invalid tile size: " + text + " (a power of two from 16 to 1024)"};
        }
        options.tileSize = static_cast<int>(*size);
        return std::nullopt;
    }
    case TilesOption::errorScale: {
        const std::optional<double> scale = parseNumber(text);
        if (!scale || !(*scale > 0.0) || *scale > 1.0) {
            return Refusal{false, "Invalid error scale: " + text + " (above 0, at most 1)"};
        }
        options.errorScale = *scale;
        return std::nullopt;
    }
    case TilesOption::resampling: {
        static constexpr std::pair<std::string_view, heightmap::TileResampling> kNames[] = {
            {"nearest", heightmap::TileResampling::nearest},
            {"bilinear", heightmap::TileResampling::bilinear},
            {"cubic", heightmap::TileResampling::cubic},
            {"average", heightmap::TileResampling::average},
        };
        options.resampling.reset();
        for (const auto& [name, value] : kNames) {
            if (text == name) {
                options.resampling = value;
            }
        }
        if (!options.resampling) {
            return Refusal{false,
                           "Unknown resampling: " + text + " (use nearest, bilinear, cubic or average)"};
        }
        return std::nullopt;
    }
    case TilesOption::fillHeight: {
        const std::optional<float> height = parseFloatNumber(text);
        if (!height) {
            return invalidValue("fill height", text);
        }
        options.fillHeight = *height;
        return std::nullopt;
    }
    case TilesOption::gzip:
        options.gzip = true;
        return std::nullopt;
    case TilesOption::beyondTerrain:
        options.beyondTerrain = true;
        return std::nullopt;
    case TilesOption::shard: {
        const std::optional<std::array<std::uint64_t, 2>> shard = parseShard(text);
        if (!shard || (*shard)[0] < 1 || (*shard)[0] > (*shard)[1] || (*shard)[1] > 0xffffffffu) {
            return Refusal{false, "Invalid shard: " + text + " (K/N with 1 <= K <= N)"};
        }
        options.shardIndex = static_cast<std::uint32_t>((*shard)[0]);
        options.shardCount = static_cast<std::uint32_t>((*shard)[1]);
        return std::nullopt;
    }
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.name) + " (see --help)"};
}

} // namespace

std::span<const KnownOption> tilesOptions()
{
    return kOptions;
}

std::variant<TilesRequest, Refusal> parseTilesArguments(std::span<const std::string> args)
{
    auto split = splitCommandLine(args, kOptions);
    if (const auto* refusal = std::get_if<Refusal>(&split)) {
        return *refusal;
    }
    const CommandLine& line = std::get<CommandLine>(split);
    if (line.paths.size() != 2) {
        return Refusal{true, ""};
    }
    TilesRequest request;
    request.inputFile = line.paths[0];
    request.outputDir = line.paths[1];
    // Never set: kOptions leaves out --spacing and --tile.
    std::optional<std::array<double, 2>> spacing;
    std::optional<heightmap::WebTile> tile;
    const ConverterSettings settings{request.options.read, spacing, tile, request.options.threads,
                                     request.quiet};
    for (const OptionUse& use : line.options) {
        if (auto refused = use.shared ? applyConverterOption(use, settings)
                                  : applyTilesOption(use, request.options)) {
            return *refused;
        }
    }
    return request;
}

std::string tilesUsage(const std::string& program)
{
    return "Usage: " + program +
           " <terrain_file> <output_dir> [--max-zoom L] [--tile-size T]\n"
           "       [--error-scale F] [--resampling NAME] [--fill-height H] [--gzip]\n"
           "       [--shard K/N] [--band K] [--encoding NAME] [--threads N] [--quiet]\n"
           "       [--beyond-terrain]\n" +
           "Example: " + program + " dem.tif terrain --max-zoom 12\n" +
           "\nWrites a quantized-mesh-1.0 pyramid (geographic TMS, EPSG:4326) that web globes\n"
           "stream: OUTPUT_DIR/L/x/y.terrain and OUTPUT_DIR/layer.json.\n"
           "\nOptions:\n"
           "  --max-zoom L      the finest level, 0 to 24 (default: the terrain's own\n"
           "                    spacing)\n"
           "  --tile-size T     grid cells across a tile, a power of two from 16 to 1024\n"
           "                    (default 256)\n"
           "  --error-scale F   level L keeps every sample within F * 77067.34 m / 2^L,\n"
           "                    F above 0 and at most 1 (default 1)\n"
           "  --resampling NAME nearest, bilinear, cubic or average (default: bilinear at\n"
           "                    the terrain's own finest level and finer, average coarser)\n"
           "  --fill-height H   the height where there is no data (default 0)\n"
           "  --gzip            gzip the tiles, to be served with Content-Encoding: gzip\n"
           "  --shard K/N       make only the K-th of N parts of the tiles\n"
           "  --beyond-terrain  a --max-zoom more than 4 levels finer than the terrain's\n"
           "                    own and over a million tiles, refused without it\n"
           "\nInput, any raster that GDAL reads with a coordinate reference system:\n"
           "  --band K          the band of heights (default 1)\n"
           "  --encoding NAME   heights packed in RGB: terrain-rgb or terrarium\n" +
           kRunningOptionsUsage;
}

} // namespace heightmap_tools
