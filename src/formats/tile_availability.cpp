#include "formats/tile_availability.h"

#include <algorithm>
#include <cstdint>

namespace heightmap {

std::vector<TileRange> rangesBelow(std::span<const TileRange> ranges, int level,
                                   const TileAddress& root)
{
    const int depth = level - root.level;
    const std::uint64_t firstX = std::uint64_t{root.x} << depth;
    const std::uint64_t firstY = std::uint64_t{root.y} << depth;
    const std::uint64_t lastX = firstX + (std::uint64_t{1} << depth) - 1;
    const std::uint64_t lastY = firstY + (std::uint64_t{1} << depth) - 1;
    std::vector<TileRange> below;
    for (const TileRange& r : ranges) {
        const std::uint64_t startX = std::max<std::uint64_t>(r.startX, firstX);
        const std::uint64_t startY = std::max<std::uint64_t>(r.startY, firstY);
        const std::uint64_t endX = std::min<std::uint64_t>(r.endX, lastX);
        const std::uint64_t endY = std::min<std::uint64_t>(r.endY, lastY);
        if (startX <= endX && startY <= endY) {
            below.push_back({static_cast<std::uint32_t>(startX), static_cast<std::uint32_t>(startY),
                             static_cast<std::uint32_t>(endX), static_cast<std::uint32_t>(endY)});
        }
    }
    return below;
}

bool carriesAvailability(int level, int maxZoom, int metadataAvailability)
{
    return metadataAvailability > 0 && level < maxZoom && level % metadataAvailability == 0;
}

std::string availabilityMetadata(const TileAddress& tile,
                                 std::span<const std::vector<TileRange>> available,
                                 int metadataAvailability)
{
    const int maxZoom = static_cast<int>(available.size()) - 1;
    if (!carriesAvailability(tile.level, maxZoom, metadataAvailability)) {
        return {};
    }
    const int last = std::min(tile.level + metadataAvailability, maxZoom);
    std::string text = "{\"available\":[";
    for (int level = tile.level + 1; level <= last; ++level) {
        text += level == tile.level + 1 ? "[" : ",[";
        appendRanges(text, rangesBelow(available[static_cast<std::size_t>(level)], level, tile), false);
        text += "]";
    }
    text += "]}";
    return text;
}

int listedLevels(int maxZoom, int metadataAvailability)
{
    if (metadataAvailability <= 0) {
        return maxZoom + 1;
    }
    return std::min({metadataAvailability, 10, maxZoom}) + 1;
}

} // namespace heightmap
