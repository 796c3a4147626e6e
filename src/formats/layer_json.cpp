#include "formats/layer_json.h"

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

std::string layerJson(const GeoExtent& bounds, int maxZoom, std::span<const TileAddress> tiles)
{
    if (maxZoom < 0 || maxZoom > kMaxGeographicLevel) {
        throw std::invalid_argument("layerJson: maxzoom outside 0 .. 30");
    }
    for (const double edge : {bounds.west, bounds.south, bounds.east, bounds.north}) {
        if (!std::isfinite(edge)) {
            throw std::invalid_argument("layerJson: bounds not finite");
        }
    }
    std::vector<std::vector<TileAddress>> levels(static_cast<std::size_t>(maxZoom) + 1);
    for (const TileAddress& tile : tiles) {
        if (tile.level < 0 || tile.level > maxZoom || tile.x >= tilesAcross(tile.level) ||
            tile.y >= tilesDown(tile.level)) {
            throw std::invalid_argument("layerJson: a tile above maxzoom or outside its level");
        }
        levels[static_cast<std::size_t>(tile.level)].push_back(tile);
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
    text += "  \"extensions\": [\"octvertexnormals\"],\n";
    text += "  \"available\": [";
    for (std::size_t level = 0; level < levels.size(); ++level) {
        text += level == 0 ? "\n    [" : ",\n    [";
        const std::vector<TileRange> ranges = tileRanges(levels[level]);
        for (std::size_t k = 0; k < ranges.size(); ++k) {
            const TileRange& r = ranges[k];
            text += k == 0 ? "" : ", ";
            text += "{\"startX\": " + std::to_string(r.startX) +
                    ", \"startY\": " + std::to_string(r.startY) +
                    ", \"endX\": " + std::to_string(r.endX) +
                    ", \"endY\": " + std::to_string(r.endY) + "}";
        }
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
