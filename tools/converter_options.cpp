#include "converter_options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace heightmap_tools {

namespace {

// "Z/X/Y", three integers; the range is checked apart, to say it.
std::optional<std::array<std::uint64_t, 3>> parseTile(std::string_view text)
{
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::size_t slash = k + 1 < parts.size() ? text.find('/') : text.size();
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> part = parseInteger(text.substr(0, slash));
        if (!part) {
            return std::nullopt;
        }
        parts[k] = *part;
        text.remove_prefix(std::min(slash + 1, text.size()));
    }
    return parts;
}

} // namespace

std::variant<CommandLine, Refusal> splitConverterCommandLine(std::span<const std::string> args,
                                                             std::span<const KnownOption> own)
{
    std::vector<KnownOption> known(own.begin(), own.end());
    known.insert(known.end(), std::begin(kConverterOptions), std::end(kConverterOptions));
    auto split = splitCommandLine(args, known);
    if (const auto* line = std::get_if<CommandLine>(&split); line && line->paths.size() != 2) {
        return Refusal{true, ""};
    }
    return split;
}

std::optional<Refusal> applyConverterOption(const OptionUse& use, const ConverterSettings& settings)
{
    const std::string& text = use.values.empty() ? std::string() : use.values[0];
    switch (static_cast<ConverterOption>(use.id)) {
    case ConverterOption::band: {
        const std::optional<std::uint64_t> band = parseInteger(text);
        if (!band || *band < 1 || *band > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return invalidValue("band", text);
        }
        settings.read.band = static_cast<int>(*band);
        return std::nullopt;
    }
    case ConverterOption::encoding:
        if (text == "terrain-rgb") {
            settings.read.encoding = heightmap::HeightEncoding::terrainRgb;
        } else if (text == "terrarium") {
            settings.read.encoding = heightmap::HeightEncoding::terrarium;
        } else {
            return Refusal{false, "Unknown encoding: " + text + " (use terrain-rgb or terrarium)"};
        }
        return std::nullopt;
    case ConverterOption::spacing: {
        const std::optional<double> dx = parseNumber(use.values[0]);
        const std::optional<double> dy = parseNumber(use.values[1]);
        if (!dx || !dy || !(*dx > 0.0) || !(*dy > 0.0)) {
            return invalidValue("spacing", use.values[0] + " " + use.values[1]);
        }
        settings.spacing = std::array<double, 2>{*dx, *dy};
        return std::nullopt;
    }
    case ConverterOption::tile: {
        const std::optional<std::array<std::uint64_t, 3>> tile = parseTile(text);
        if (!tile) {
            return Refusal{false, "Invalid tile: " + text + " (use Z/X/Y)"};
        }
        const auto [zoom, x, y] = *tile;
        if (zoom > static_cast<std::uint64_t>(heightmap::kMaxTileZoom)) {
            return Refusal{false, "Tile out of range: " + text + " (zoom 0 to " +
                                      std::to_string(heightmap::kMaxTileZoom) + ")"};
        }
        const std::uint64_t tilesPerSide = std::uint64_t{1} << zoom;
        if (x >= tilesPerSide || y >= tilesPerSide) {
            return Refusal{false, "Tile out of range: " + text + " (x and y 0 to " +
                                      std::to_string(tilesPerSide - 1) + " at zoom " +
                                      std::to_string(zoom) + ")"};
        }
        settings.tile = heightmap::WebTile{static_cast<int>(zoom), static_cast<std::uint32_t>(x),
                                           static_cast<std::uint32_t>(y)};
        return std::nullopt;
    }
    case ConverterOption::threads: {
        const std::optional<std::uint64_t> threads = parseInteger(text);
        // 0 is every core, as the Python module's threads=0.
        if (!threads || *threads > std::numeric_limits<unsigned>::max()) {
            return invalidValue("thread count", text);
        }
        settings.threads = static_cast<unsigned>(*threads);
        return std::nullopt;
    }
    case ConverterOption::quiet:
        settings.quiet = true;
        return std::nullopt;
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.name) + " (see --help)"};
}

std::optional<std::string> placeTile(heightmap::Terrain& terrain,
                                     const std::optional<heightmap::WebTile>& tile,
                                     const std::string& path)
{
    if (!tile) {
        return std::nullopt;
    }
    const heightmap::Georeference& own = terrain.georeference;
    if (!own.crsWkt.empty() || own.geoTransform) {
        return "Already georeferenced: " + path + " (--tile places a raster without a CRS or "
                                                  "geotransform)";
    }
    heightmap::placeWebTile(terrain, *tile);
    return std::nullopt;
}

const char* const kConverterOptionsUsage =
    "\nInput, any raster that GDAL reads or a heightmap file:\n"
    "  --band K          the band of heights (default 1)\n"
    "  --encoding NAME   heights packed in RGB: terrain-rgb or terrarium\n"
    "  --spacing DX DY   the distance between samples, instead of the raster's own\n"
    "  --tile Z/X/Y      place a raster without a georeference as that XYZ web tile\n"
    "                    (Web Mercator)\n"
    "\nRunning:\n"
    "  --threads N       use N threads (0, the default: every core)\n"
    "  --quiet           no progress line on a terminal\n"
    "  --help            this text\n"
    "  --version         the version\n"
    "  --                the end of the options: what follows are paths\n";

const char* const kRunningOptionsUsage = std::strstr(kConverterOptionsUsage, "\nRunning:\n");

} // namespace heightmap_tools
