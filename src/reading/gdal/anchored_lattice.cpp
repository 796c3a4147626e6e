/*
 * Fills a window of a lattice with places, calling the costly exact function on few points where
 * the mapping is nearly bilinear. The window is covered by square cells aligned to multiples of
 * the anchor spacing, and each is either interpolated from its corners or split into quarters,
 * down to single indices. Cells are fixed by absolute index, not by the window's start, so
 * overlapping windows test the same squares.
 */
#include "reading/gdal/anchored_lattice.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace heightmap {

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-5, 4) is -((5
// + 3) / 4) = -2, not -1. Needs b > 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

struct Resolver {
    const LatticeWindow& window;
    const ExactPlaces& exact;
    const PlaceOffset& offset;
    LatticePlaces& places;

    // Row by row from the window's first index; the caller must pass an index inside the window.
    std::size_t at(std::int64_t column, std::int64_t row) const
    {
        return static_cast<std::size_t>(row - window.firstRow) * window.columns +
               static_cast<std::size_t>(column - window.firstColumn);
    }

    // The cell of `side` indices at (cellColumn, cellRow): bilinear between
    // its corners where its centre and edge midpoints keep within
    // kLatticeCheck of exact, else its four quarters; one index is exact.
    void resolve(std::int64_t cellColumn, std::int64_t cellRow, std::int64_t side)
    {
        const std::int64_t c0 = cellColumn * side;
        const std::int64_t r0 = cellRow * side;
        const std::int64_t columnEnd = window.firstColumn + window.columns;
        const std::int64_t rowEnd = window.firstRow + window.rows;
        // A cell covers c0 up to but not including c0 + side; cells wholly outside the window end
        // the recursion here.
        if (c0 >= columnEnd || c0 + side <= window.firstColumn || r0 >= rowEnd ||
            r0 + side <= window.firstRow) {
            return;
        }
        std::vector<std::int64_t> cs;
        std::vector<std::int64_t> rs;
        if (side == 1) {
            cs = {c0};
            rs = {r0};
        } else {
            const std::int64_t h = side / 2;
            // Corners, then the centre and the edges' midpoints.
            cs = {c0, c0 + side, c0, c0 + side, c0 + h, c0 + h, c0 + h, c0, c0 + side};
            rs = {r0, r0, r0 + side, r0 + side, r0 + h, r0, r0 + side, r0 + h, r0 + h};
        }
        std::vector<double> px;
        std::vector<double> py;
        std::vector<int> ok;
        exact(cs, rs, px, py, ok);
        if (side == 1) {
            const std::size_t k = at(c0, r0);
            // A single index that fails keeps NaN coordinates and done 0, without affecting its
            // neighbours.
            places.done[k] = ok[0] != 0 && std::isfinite(px[0]) && std::isfinite(py[0]) ? 1 : 0;
            places.x[k] = places.done[k] != 0 ? px[0] : kNone;
            places.y[k] = places.done[k] != 0 ? py[0] : kNone;
            return;
        }
        // u runs along the columns and w along the rows. Corners 0, 4, 8, 12 at u = 0.5, w = 0.25
        // give 2 * 0.75 + 10 * 0.25 = 4.
        const auto interpolate = [](const std::vector<double>& v, double u, double w) {
            return (v[0] * (1.0 - u) + v[1] * u) * (1.0 - w) + (v[2] * (1.0 - u) + v[3] * u) * w;
        };
        bool fits = true;
        // One failed point of the nine is enough to split the cell, so indices next to a failing
        // area are resolved on a finer scale.
        for (std::size_t k = 0; k < cs.size(); ++k) {
            fits = fits && ok[k] != 0 && std::isfinite(px[k]) && std::isfinite(py[k]);
        }
        // Starts after the four corners, which the interpolation reproduces by construction.
        for (std::size_t k = 4; fits && k < cs.size(); ++k) {
            const double u = static_cast<double>(cs[k] - c0) / static_cast<double>(side);
            const double w = static_cast<double>(rs[k] - r0) / static_cast<double>(side);
            fits = offset(interpolate(px, u, w) - px[k], interpolate(py, u, w) - py[k]) <=
                   kLatticeCheck;
        }
        if (!fits) {
            // Bit 0 of q picks the column half, bit 1 the row half: cell 3 of side 8 starts at 24,
            // and its halves are cells 6 and 7 of side 4, at 24 and 28. The quarters tile the cell
            // when side is even.
            for (int q = 0; q < 4; ++q) {
                resolve(cellColumn * 2 + (q & 1), cellRow * 2 + (q >> 1), side / 2);
            }
            return;
        }
        // Corners may lie outside the window, but only indices inside it are stored.
        for (std::int64_t r = std::max(r0, window.firstRow); r < std::min(r0 + side, rowEnd); ++r) {
            const double w = static_cast<double>(r - r0) / static_cast<double>(side);
            for (std::int64_t c = std::max(c0, window.firstColumn);
                 c < std::min(c0 + side, columnEnd); ++c) {
                const double u = static_cast<double>(c - c0) / static_cast<double>(side);
                const std::size_t k = at(c, r);
                places.x[k] = interpolate(px, u, w);
                places.y[k] = interpolate(py, u, w);
                places.done[k] = 1;
            }
        }
    }
};

} // namespace

LatticePlaces anchoredPlaces(const LatticeWindow& window, int anchorEvery, const ExactPlaces& exact,
                             const PlaceOffset& offset)
{
    const std::size_t count = static_cast<std::size_t>(window.columns) * window.rows;
    LatticePlaces places{std::vector<double>(count, kNone), std::vector<double>(count, kNone),
                         std::vector<int>(count, 0)};
    Resolver resolver{window, exact, offset, places};
    const std::int64_t side = std::max(anchorEvery, 1);
    // With a first row of -5, 8 rows and a side of 4, cr runs from -2 to 0, covering rows -8 to 3.
    for (std::int64_t cr = floorDiv(window.firstRow, side);
         cr * side < window.firstRow + window.rows; ++cr) {
        for (std::int64_t cc = floorDiv(window.firstColumn, side);
             cc * side < window.firstColumn + window.columns; ++cc) {
            resolver.resolve(cc, cr, side);
        }
    }
    return places;
}

} // namespace heightmap
