#include "tiles_arguments.h"

#include "converter_options.h"

#include <array>
#include <iterator>
#include <optional>
#include <vector>

namespace heightmap_tools {

namespace {

std::optional<Refusal> applyTilesOption(const OptionUse& use, heightmap::TileExportOptions& options)
{
    Refusal refusal;
    const std::optional<OptionValue> value = checkedValue(use.row, use.values, refusal);
    if (!value) {
        return refusal;
    }
    const auto& integers = value->integers;
    switch (static_cast<TilesOption>(use.row.id)) {
    case TilesOption::maxZoom:
        options.maxZoom = static_cast<int>(integers[0]);
        return std::nullopt;
    case TilesOption::tileSize:
        options.tileSize = static_cast<int>(integers[0]);
        return std::nullopt;
    case TilesOption::errorScale:
        options.errorScale = value->numbers[0];
        return std::nullopt;
    case TilesOption::finestErrorScale:
        options.finestErrorScale = value->numbers[0];
        return std::nullopt;
    case TilesOption::resampling:
        options.resampling = static_cast<heightmap::TileResampling>(value->word);
        return std::nullopt;
    case TilesOption::fillHeight:
        options.fillHeight = static_cast<float>(value->numbers[0]);
        return std::nullopt;
    case TilesOption::gzip:
        options.gzip = true;
        return std::nullopt;
    case TilesOption::largeTerrain:
        options.largeTerrain = true;
        return std::nullopt;
    case TilesOption::beyondTerrain:
        options.beyondTerrain = true;
        return std::nullopt;
    case TilesOption::shard:
        options.shardIndex = static_cast<std::uint32_t>(integers[0]);
        options.shardCount = static_cast<std::uint32_t>(integers[1]);
        return std::nullopt;
    case TilesOption::update:
        options.update = true;
        return std::nullopt;
    case TilesOption::updateRegion: {
        const auto& n = value->numbers;
        options.updateRegion = std::array<double, 4>{n[0], n[1], n[2], n[3]};
        options.update = true;
        return std::nullopt;
    }
    case TilesOption::water:
        options.water = value->text;
        return std::nullopt;
    case TilesOption::metadataAvailability:
        options.metadataAvailability = static_cast<int>(integers[0]);
        return std::nullopt;
    case TilesOption::parent:
        options.parentUrl = value->text;
        return std::nullopt;
    case TilesOption::verticalDatum:
        options.verticalDatum = static_cast<heightmap::TileVerticalDatum>(value->word + 1);
        options.verticalGrid = value->text;
        return std::nullopt;
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.row.flag) + " (see --help)"};
}

} // namespace

std::variant<TilesRequest, Refusal> parseTilesArguments(std::span<const std::string> args)
{
    auto split = splitCommandLine(args, kTilesOptions);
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
    // Never set: kTilesOptions leaves out --spacing and --tile.
    std::optional<std::array<double, 2>> spacing;
    std::optional<heightmap::WebTile> tile;
    const ConverterSettings settings{request.options.read, spacing, tile, request.options.threads,
                                     request.quiet};
    for (const OptionUse& use : line.options) {
        if (auto refused = use.row.shared ? applyConverterOption(use, settings)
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
           "       [--error-scale F] [--finest-error-scale F] [--resampling NAME]\n"
           "       [--fill-height H] [--gzip] [--shard K/N] [--band K] [--encoding NAME]\n"
           "       [--threads N] [--quiet] [--beyond-terrain] [--update]\n"
           "       [--update-region W,S,E,N] [--water nodata|PATH]\n"
           "       [--metadata-availability M] [--parent URL] [--vertical-datum NAME]\n"
           "       [--large-terrain]\n" +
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
           "  --finest-error-scale F\n"
           "                    the finest level keeps to F times its bound, so that it\n"
           "                    keeps the terrain's relief, F above 0 and at most 1\n"
           "                    (default 0.25)\n"
           "  --resampling NAME nearest, bilinear, cubic or average (default: bilinear at\n"
           "                    the terrain's own finest level and finer, average coarser)\n"
           "  --fill-height H   the height where there is no data (default 0)\n"
           "  --gzip            gzip the tiles, to be served with Content-Encoding: gzip\n"
           "  --shard K/N       make only the K-th of N parts of the tiles\n"
           "  --large-terrain   a terrain of more than 2^31 samples (up to 2^40), refused\n"
           "                    without it: its overviews take a byte a sample in TMPDIR\n"
           "  --beyond-terrain  a --max-zoom more than 4 levels finer than the terrain's\n"
           "                    own and over a million tiles, refused without it\n"
           "  --update          against a pyramid of another version of the terrain:\n"
           "                    write only the tiles that change, listed in\n"
           "                    OUTPUT_DIR/.heightmap_updated (without it, a rerun keeps\n"
           "                    the tiles that an earlier run of the same terrain wrote)\n"
           "  --update-region W,S,E,N\n"
           "                    --update that makes only the tiles near this region of\n"
           "                    changed heights, in degrees\n"
           "  --water nodata|PATH\n"
           "                    a water mask in every tile: water where the terrain has\n"
           "                    no data, or where a raster is non-zero, or in a vector's\n"
           "                    polygons\n"
           "  --metadata-availability M\n"
           "                    tiles at levels 0, M, 2M ... list the tiles of the M\n"
           "                    levels below them, layer.json only the first levels;\n"
           "                    0 to 24, 0: layer.json lists every level (default 10)\n"
           "  --parent URL      layer.json's parentUrl: the pyramid a client takes tiles\n"
           "                    from where this one has none, relative to this one\n"
           "  --vertical-datum NAME\n"
           "                    what the terrain's heights are above, converted to the\n"
           "                    WGS 84 ellipsoid that the tiles hold: egm96, egm2008,\n"
           "                    ellipsoid (kept as they are) or a PROJ geoid grid's file\n"
           "                    (default: the CRS's vertical datum, EGM96 where it names\n"
           "                    none)\n"
           "\nInput, any raster that GDAL reads with a coordinate reference system:\n"
           "  --band K          the band of heights (default 1)\n"
           "  --encoding NAME   heights packed in RGB: terrain-rgb or terrarium\n" +
           kRunningOptionsUsage;
}

} // namespace heightmap_tools
