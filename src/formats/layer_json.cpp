#include "formats/layer_json.h"

#include "formats/text_escape.h"
#include "formats/tile_availability.h"

#include <heightmap/core/shortest_decimal.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace heightmap {

std::vector<TileRange> tileRanges(std::span<const TileAddress> tiles)
{
    std::vector<TileAddress> sorted(tiles.begin(), tiles.end());
    std::sort(sorted.begin(), sorted.end(), [](const TileAddress& a, const TileAddress& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    // Runs of each row, in order of (y, x).
    std::vector<TileRange> runs;
    for (const TileAddress& tile : sorted) {
        if (!runs.empty() && runs.back().startY == tile.y && runs.back().endX + 1 == tile.x) {
            ++runs.back().endX;
        } else {
            runs.push_back({tile.x, tile.y, tile.x, tile.y});
        }
    }
    // A run continues the rectangle that ends on the row below with the same
    // columns; those rectangles are kept in order of x.
    std::vector<TileRange> ranges;
    std::vector<std::size_t> open;
    std::vector<std::size_t> next;
    std::size_t candidate = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const TileRange& run = runs[k];
        if (k == 0 || run.startY != runs[k - 1].startY) {
            open.swap(next);
            next.clear();
            candidate = 0;
        }
        while (candidate < open.size() && (ranges[open[candidate]].endY + 1 != run.startY ||
                                           ranges[open[candidate]].startX < run.startX)) {
            ++candidate;
        }
        if (candidate < open.size() && ranges[open[candidate]].startX == run.startX &&
            ranges[open[candidate]].endX == run.endX) {
            ranges[open[candidate]].endY = run.startY;
            next.push_back(open[candidate]);
        } else {
            next.push_back(ranges.size());
            ranges.push_back(run);
        }
    }
    return ranges;
}

std::vector<TileRange> levelRanges(const LevelLayout& layout)
{
    if (layout.count == 0) {
        return {};
    }
    std::vector<TileRun> runs;
    for (int r = 0; r < layout.runs; ++r) {
        if (layout.columns[r].first <= layout.columns[r].last) {
            runs.push_back(layout.columns[r]);
        }
    }
    std::sort(runs.begin(), runs.end(),
              [](const TileRun& a, const TileRun& b) { return a.first < b.first; });
    // Every row has the same columns, so each merged run is one rectangle;
    // runs that touch or overlap (across the antimeridian) are one, as
    // tileRanges joins neighbouring tiles.
    std::vector<TileRange> ranges;
    for (const TileRun& run : runs) {
        const auto first = static_cast<std::uint32_t>(run.first);
        const auto last = static_cast<std::uint32_t>(run.last);
        if (!ranges.empty() && first <= ranges.back().endX + 1) {
            ranges.back().endX = std::max(ranges.back().endX, last);
        } else {
            ranges.push_back({first, static_cast<std::uint32_t>(layout.rows.first), last,
                              static_cast<std::uint32_t>(layout.rows.last)});
        }
    }
    return ranges;
}

void appendRanges(std::string& text, std::span<const TileRange> ranges, bool spaced)
{
    const char* const gap = spaced ? " " : "";
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const TileRange& r = ranges[k];
        text += k == 0 ? "" : spaced ? ", " : ",";
        text += std::string("{\"startX\":") + gap + std::to_string(r.startX) + "," + gap +
                "\"startY\":" + gap + std::to_string(r.startY) + "," + gap + "\"endX\":" + gap +
                std::to_string(r.endX) + "," + gap + "\"endY\":" + gap + std::to_string(r.endY) + "}";
    }
}

std::string layerJson(const GeoExtent& bounds, int maxZoom, std::span<const TileAddress> tiles)
{
    if (maxZoom < 0 || maxZoom > kMaxGeographicLevel) {
        throw std::invalid_argument("layerJson: maxzoom outside 0 .. 30");
    }
    std::vector<std::vector<TileAddress>> levels(static_cast<std::size_t>(maxZoom) + 1);
    for (const TileAddress& tile : tiles) {
        if (tile.level < 0 || tile.level > maxZoom || tile.x >= tilesAcross(tile.level) ||
            tile.y >= tilesDown(tile.level)) {
            throw std::invalid_argument("layerJson: a tile above maxzoom or outside its level");
        }
        levels[static_cast<std::size_t>(tile.level)].push_back(tile);
    }
    std::vector<std::vector<TileRange>> available;
    for (const std::vector<TileAddress>& level : levels) {
        available.push_back(tileRanges(level));
    }
    return layerJson(bounds, maxZoom, available);
}

std::string layerJson(const GeoExtent& bounds, int maxZoom,
                      std::span<const std::vector<TileRange>> available, const LayerExtras& extras)
{
    if (maxZoom < 0 || maxZoom > kMaxGeographicLevel) {
        throw std::invalid_argument("layerJson: maxzoom outside 0 .. 30");
    }
    if (available.size() != static_cast<std::size_t>(maxZoom) + 1) {
        throw std::invalid_argument("layerJson: not one list of ranges a level");
    }
    for (const double edge : {bounds.west, bounds.south, bounds.east, bounds.north}) {
        if (!std::isfinite(edge)) {
            throw std::invalid_argument("layerJson: bounds not finite");
        }
    }
    for (std::size_t level = 0; level < available.size(); ++level) {
        const int l = static_cast<int>(level);
        for (const TileRange& r : available[level]) {
            if (r.startX > r.endX || r.startY > r.endY || r.endX >= tilesAcross(l) ||
                r.endY >= tilesDown(l)) {
                throw std::invalid_argument("layerJson: a range empty or outside its level");
            }
        }
    }

    std::string text = "{\n";
    text += "  \"tilejson\": \"2.1.0\",\n";
    text += "  \"format\": \"quantized-mesh-1.0\",\n";
    text += "  \"version\": \"1.0.0\",\n";
    text += "  \"scheme\": \"tms\",\n";
    text += "  \"projection\": \"EPSG:4326\",\n";
    text += "  \"tiles\": [\"{z}/{x}/{y}.terrain?v={version}\"],\n";
    text += "  \"minzoom\": 0,\n";
    text += "  \"maxzoom\": " + std::to_string(maxZoom) + ",\n";
    text += "  \"bounds\": [" + shortestDecimal(bounds.west) + ", " +
            shortestDecimal(bounds.south) + ", " + shortestDecimal(bounds.east) + ", " +
            shortestDecimal(bounds.north) + "],\n";
    text += "  \"extensions\": [\"octvertexnormals\"";
    text += extras.waterMask ? ", \"watermask\"" : "";
    text += extras.metadataAvailability > 0 ? ", \"metadata\"" : "";
    text += "],\n";
    if (extras.metadataAvailability > 0) {
        text += "  \"metadataAvailability\": " + std::to_string(extras.metadataAvailability) + ",\n";
    }
    if (!extras.parentUrl.empty()) {
        text += "  \"parentUrl\": \"";
        appendEscaped(text, extras.parentUrl, true);
        text += "\",\n";
    }
    text += "  \"available\": [";
    const auto listed = static_cast<std::size_t>(listedLevels(maxZoom, extras.metadataAvailability));
    for (std::size_t level = 0; level < listed; ++level) {
        text += level == 0 ? "\n    [" : ",\n    [";
        appendRanges(text, available[level], true);
        text += "]";
    }
    text += "\n  ]\n}\n";
    return text;
}

WriteResult writeLayerJson(const std::string& path, const std::string& text)
{
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    file.write(text.data(), text.size());
    return file.finish();
}

} // namespace heightmap
