#include "converter_options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace heightmap_tools {

std::variant<CommandLine, Refusal> splitConverterCommandLine(std::span<const std::string> args,
                                                             std::span<const OptionRow> own)
{
    std::vector<OptionRow> known(own.begin(), own.end());
    known.insert(known.end(), std::begin(kConverterOptions), std::end(kConverterOptions));
    auto split = splitCommandLine(args, known);
    if (const auto* line = std::get_if<CommandLine>(&split); line && line->paths.size() != 2) {
        return Refusal{true, ""};
    }
    return split;
}

std::optional<Refusal> applyConverterOption(const OptionUse& use, const ConverterSettings& settings)
{
    Refusal refusal;
    const std::optional<OptionValue> value = checkedValue(use.row, use.values, refusal);
    if (!value) {
        return refusal;
    }
    const auto& integers = value->integers;
    switch (static_cast<ConverterOption>(use.row.id)) {
    case ConverterOption::band:
        settings.read.band = static_cast<int>(integers[0]);
        return std::nullopt;
    case ConverterOption::encoding:
        settings.read.encoding = value->word == 0 ? heightmap::HeightEncoding::terrainRgb
                                                  : heightmap::HeightEncoding::terrarium;
        return std::nullopt;
    case ConverterOption::spacing:
        settings.spacing = std::array<double, 2>{value->numbers[0], value->numbers[1]};
        return std::nullopt;
    case ConverterOption::tile:
        settings.tile = heightmap::WebTile{static_cast<int>(integers[0]),
                                           static_cast<std::uint32_t>(integers[1]),
                                           static_cast<std::uint32_t>(integers[2])};
        return std::nullopt;
    case ConverterOption::threads:
        settings.threads = static_cast<unsigned>(integers[0]);
        return std::nullopt;
    case ConverterOption::quiet:
        settings.quiet = true;
        return std::nullopt;
    case ConverterOption::noData:
        break;
    }
    // An id outside the enum: no option of this table.
    return Refusal{false, "Unknown option: " + std::string(use.row.flag) + " (see --help)"};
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
