#include "meshing/grid_mesh.h"

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

namespace heightmap {

namespace {

// Columns of cells per band of the full grid: two rows of a band's vertices
// fit a vertex cache of 16 or more.
constexpr std::uint32_t kGridBand = 7;

} // namespace

// The tile's whole grid, built at once: two triangles per inner cell, and a
// strip along each side that joins the inner samples next to it to the
// side's border vertices. Whatever refinement made is dropped.
TileGrid buildTileGrid(Triangulation& tri, const ScanMap& map, TileFrame frame,
                       std::span<const std::uint32_t> border)
{
    tri.clear();
    // Border vertices first, once each, counter-clockwise from the
    // south-west corner; sides[k] is where side k (south, east, north, west)
    // starts.
    const Point low = frame.low, high = frame.high;
    const std::array<Point, 4> corner{low, Point{high.x, low.y}, high, Point{low.x, high.y}};
    std::array<std::uint32_t, 5> sides{};
    std::array<bool, 4> cornerAdded{};
    for (const std::uint32_t sample : border) {
        const Point q = map.point(sample);
        const auto k = static_cast<std::size_t>(
            std::find_if(corner.begin(), corner.end(),
                         [&](Point c) { return c.x == q.x && c.y == q.y; }) -
            corner.begin());
        if (k < 4) {
            // Two sides end at each corner.
            if (cornerAdded[k]) {
                continue;
            }
            cornerAdded[k] = true;
            sides[k] = static_cast<std::uint32_t>(tri.samples.size());
        }
        tri.addVertex(sample, q);
    }
    const auto borderCount = static_cast<std::uint32_t>(tri.samples.size());
    sides[4] = borderCount;
    const auto innerW = static_cast<std::uint32_t>(high.x - low.x - 1);
    const auto innerH = static_cast<std::uint32_t>(high.y - low.y - 1);
    // Sized once: growing them costs more than building the grid.
    const std::size_t vertices = borderCount + std::size_t{innerW} * innerH;
    const std::size_t triangles =
        2 * std::size_t{innerW - 1} * (innerH - 1) + borderCount + 2 * (innerW + innerH - 2);
    tri.samples.reserve(vertices);
    tri.points.reserve(vertices);
    tri.corners.reserve(3 * triangles);
    tri.twins.reserve(3 * triangles);
    for (std::int32_t y = low.y + 1; y < high.y; ++y) {
        for (std::int32_t x = low.x + 1; x < high.x; ++x) {
            tri.addVertex(map.sample({x, y}), Point{x, y});
        }
    }
    const auto inner = [&](std::uint32_t cx, std::uint32_t cy) {
        return borderCount + cy * innerW + cx;
    };
    TileGrid grid{borderCount, std::vector<std::uint8_t>(tri.samples.size(), 0)};
    for (std::uint32_t cy = 1; cy + 1 < innerH; ++cy) {
        std::fill_n(grid.gridStar.begin() + inner(1, cy), innerW - 2, 1);
    }

    // Inner cells: (sw, se, ne) then (sw, ne, nw), cell by cell along rows.
    const std::uint32_t cellsW = innerW - 1, cellsH = innerH - 1;
    const auto cellTriangle = [&](std::uint32_t cx, std::uint32_t cy) {
        return 2 * (cy * cellsW + cx);
    };
    for (std::uint32_t cy = 0; cy < cellsH; ++cy) {
        for (std::uint32_t cx = 0; cx < cellsW; ++cx) {
            const std::uint32_t sw = inner(cx, cy), se = inner(cx + 1, cy);
            const std::uint32_t ne = inner(cx + 1, cy + 1), nw = inner(cx, cy + 1);
            const std::uint32_t a = tri.addTriangle(sw, se, ne), b = tri.addTriangle(sw, ne, nw);
            tri.link(3 * a + 2, 3 * b);
            if (cy > 0) {
                tri.link(3 * a, 3 * (cellTriangle(cx, cy - 1) + 1) + 1);
            }
            if (cx > 0) {
                tri.link(3 * (cellTriangle(cx - 1, cy)) + 1, 3 * b + 2);
            }
        }
    }
    // The inner chain of side k, in the side's direction, and for each of its
    // edges the inner cells' half-edge along it, in that direction.
    const auto innerChain = [&](std::size_t side, std::uint32_t j) {
        switch (side) {
        case 0:
            return inner(j, 0);
        case 1:
            return inner(innerW - 1, j);
        case 2:
            return inner(innerW - 1 - j, innerH - 1);
        default:
            return inner(0, innerH - 1 - j);
        }
    };
    const auto innerEdge = [&](std::size_t side, std::uint32_t j) {
        switch (side) {
        case 0:
            return 3 * cellTriangle(j, 0);
        case 1:
            return 3 * cellTriangle(cellsW - 1, j) + 1;
        case 2:
            return 3 * (cellTriangle(cellsW - 1 - j, cellsH - 1) + 1) + 1;
        default:
            return 3 * (cellTriangle(0, cellsH - 1 - j) + 1) + 2;
        }
    };
    // Each strip zips its border chain to its inner chain, taking the shorter
    // of the two possible next rungs. Every rung runs border -> inner; a
    // triangle's rung to the previous one is its third half-edge.
    std::uint32_t firstRung = kNoSample, rung = kNoSample;
    for (std::size_t side = 0; side < 4; ++side) {
        const std::uint32_t innerCount = side % 2 == 0 ? innerW : innerH;
        const Point start = corner[side];
        const Point end = corner[(side + 1) % 4];
        const Point direction{(end.x > start.x) - (end.x < start.x),
                              (end.y > start.y) - (end.y < start.y)};
        const auto along = [&](std::uint32_t vertex) {
            const Point q = tri.points[vertex];
            return (q.x - start.x) * direction.x + (q.y - start.y) * direction.y;
        };
        const std::uint32_t last = sides[side + 1] - sides[side]; // border edges
        const auto borderVertex = [&](std::uint32_t i) {
            return i < last || side < 3 ? sides[side] + i : 0;
        };
        std::uint32_t i = 0, j = 0;
        while (i < last || j + 1 < innerCount) {
            const auto innerAt = static_cast<std::int32_t>(j + 1);
            const bool alongBorder =
                j + 1 == innerCount ||
                (i < last && std::abs(along(borderVertex(i + 1)) - innerAt) <=
                                 std::abs(along(borderVertex(i)) - innerAt - 1));
            std::uint32_t t;
            if (alongBorder) {
                t = tri.addTriangle(borderVertex(i), borderVertex(i + 1), innerChain(side, j));
                ++i;
            } else {
                t = tri.addTriangle(borderVertex(i), innerChain(side, j + 1), innerChain(side, j));
                tri.link(3 * t + 1, innerEdge(side, j));
                ++j;
            }
            if (rung == kNoSample) {
                firstRung = 3 * t + 2;
            } else {
                tri.link(3 * t + 2, rung);
            }
            rung = 3 * t + (alongBorder ? 1 : 0);
        }
    }
    tri.link(firstRung, rung);
    return grid;
}

TerrainMesh fullGrid(std::int32_t width, std::int32_t height, unsigned threads)
{
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    TerrainMesh mesh;
    mesh.vertices.resize(static_cast<std::size_t>(w) * h);
    mesh.triangles.resize(6 * static_cast<std::size_t>(w - 1) * (h - 1));
    // Bands of kGridBand columns of cells, each walked row by row: a vertex is
    // used again while a GPU's vertex cache still holds it, so that the grid
    // needs no reordering of its own. Band b starts after b full bands.
    const std::uint32_t bands = (w - 2) / kGridBand + 1;
    forEachPiece(bands, threads, [&](std::size_t band) {
        const auto j0 = static_cast<std::uint32_t>(band) * kGridBand;
        const std::uint32_t j1 = std::min(j0 + kGridBand, w - 1);
        std::uint32_t* out = mesh.triangles.data() + 6 * std::size_t{h - 1} * j0;
        for (std::uint32_t i = 0; i + 1 < h; ++i) {
            for (std::uint32_t j = j0; j < j1; ++j) {
                const std::uint32_t nw = i * w + j, ne = nw + 1, sw = nw + w, se = sw + 1;
                const std::uint32_t cell[6] = {sw, se, ne, sw, ne, nw};
                out = std::copy(std::begin(cell), std::end(cell), out);
            }
        }
        for (std::uint32_t i = 0; i < h; ++i) {
            for (std::uint32_t j = j0; j < (j1 + 1 == w ? w : j1); ++j) {
                mesh.vertices[std::size_t{i} * w + j] = i * w + j;
            }
        }
    });
    return mesh;
}

// Two triangles per land cell, as fullGrid lays them out; the corners of
// land cells in sample order are the vertices.
TerrainMesh landGrid(const LandCells& land)
{
    const auto w = static_cast<std::uint32_t>(land.width),
               h = static_cast<std::uint32_t>(land.height);
    const std::uint32_t cellsPerRow = w - 1;
    const auto isLandCell = [&](std::uint32_t i, std::uint32_t j) {
        // Sample row i is the north edge of cell row h - 2 - i.
        return land.land.test(static_cast<std::uint64_t>(h - 2 - i) * cellsPerRow + j);
    };
    TerrainMesh mesh;
    mesh.leftOut = land.leftOut;
    std::vector<std::uint32_t> index(static_cast<std::size_t>(w) * h, kNoSample);
    for (std::uint32_t i = 0; i < h; ++i) {
        for (std::uint32_t j = 0; j < w; ++j) {
            bool corner = false;
            for (std::uint32_t ci = i == 0 ? 0 : i - 1; ci <= std::min(i, h - 2); ++ci) {
                for (std::uint32_t cj = j == 0 ? 0 : j - 1; cj <= std::min(j, w - 2); ++cj) {
                    corner |= isLandCell(ci, cj);
                }
            }
            if (corner) {
                index[i * w + j] = static_cast<std::uint32_t>(mesh.vertices.size());
                mesh.vertices.push_back(i * w + j);
            }
        }
    }
    mesh.triangles.reserve(6 * land.landCount);
    for (std::uint32_t i = 0; i + 1 < h; ++i) {
        for (std::uint32_t j = 0; j + 1 < w; ++j) {
            if (!isLandCell(i, j)) {
                continue;
            }
            const std::uint32_t nw = index[i * w + j], ne = index[i * w + j + 1];
            const std::uint32_t sw = index[(i + 1) * w + j], se = index[(i + 1) * w + j + 1];
            mesh.triangles.insert(mesh.triangles.end(), {sw, se, ne, sw, ne, nw});
        }
    }
    return mesh;
}

} // namespace heightmap
