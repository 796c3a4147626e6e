#include "tiles/tile_curve.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace heightmap {

namespace {

std::uint64_t overlap(std::int64_t first, std::int64_t last, std::int64_t low, std::int64_t high)
{
    const std::int64_t from = std::max(first, low);
    const std::int64_t to = std::min(last, high);
    return to < from ? 0 : static_cast<std::uint64_t>(to - from + 1);
}

// How many of the level's tiles lie in the block of side 2^k at cell {bx, by}.
std::uint64_t tilesInBlock(const LevelLayout& layout, std::int64_t bx, std::int64_t by, int k)
{
    const std::int64_t side = std::int64_t{1} << k;
    const std::uint64_t rows =
        overlap(layout.rows.first, layout.rows.last, by * side, by * side + side - 1);
    std::uint64_t columns = 0;
    for (int r = 0; r < layout.runs; ++r) {
        columns += overlap(layout.columns[r].first, layout.columns[r].last, bx * side,
                           bx * side + side - 1);
    }
    return rows * columns;
}

} // namespace

std::array<std::uint64_t, 2> hilbertCell(std::uint64_t d, int order)
{
    // From the finest digit out: each digit places the curve so far in one
    // quadrant of the square twice its side, turned so that it joins its
    // neighbours along the curve.
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    for (int k = 0; k < order; ++k) {
        const std::uint64_t side = std::uint64_t{1} << k;
        const std::uint64_t right = (d >> 1) & 1;
        const std::uint64_t up = (d ^ right) & 1;
        if (up == 0) {
            if (right == 1) {
                x = side - 1 - x;
                y = side - 1 - y;
            }
            std::swap(x, y);
        }
        x += side * right;
        y += side * up;
        d >>= 2;
    }
    return {x, y};
}

TileAddress tileAlongCurve(const LevelLayout& layout, std::uint64_t rank)
{
    if (rank >= layout.count) {
        throw std::invalid_argument("rank beyond the level's tiles");
    }
    // The level's grid is two squares of 2^level tiles a side.
    const int order = layout.level;
    std::int64_t square = 0;
    if (const std::uint64_t west = tilesInBlock(layout, 0, 0, order); rank >= west) {
        rank -= west;
        square = 1;
    }
    // Down the quadrants, skipping the tiles of those before the rank's.
    std::uint64_t index = 0;
    for (int k = order - 1; k >= 0; --k) {
        for (std::uint64_t quadrant = 0; quadrant < 4; ++quadrant) {
            const std::uint64_t child = index * 4 + quadrant;
            const auto [cx, cy] = hilbertCell(child, order - k);
            const std::uint64_t inside =
                tilesInBlock(layout, (square << (order - k)) + static_cast<std::int64_t>(cx),
                             static_cast<std::int64_t>(cy), k);
            if (rank < inside) {
                index = child;
                break;
            }
            rank -= inside;
        }
    }
    const auto [x, y] = hilbertCell(index, order);
    return {layout.level, static_cast<std::uint32_t>((square << order) + static_cast<std::int64_t>(x)),
            static_cast<std::uint32_t>(y)};
}

} // namespace heightmap
