// Tiles fixed by the map's size, their borders simplified as lines, then
// meshed apart and joined in tile order with the vertices in sample order.

#include "meshing/tiled_mesher.h"

#include "meshing/decimation.h"
#include "meshing/land_cells.h"
#include "meshing/measured_mesh.h"
#include "meshing/tile_mesher.h"
#include <heightmap/core/parallel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace heightmap {

namespace {

// The tiles joined: vertices in sample order, and the triangles of every
// tile in tile order, their half-edges linked across the tile borders.
struct JoinedMesh {
    std::vector<std::uint32_t> vertices; // the sample of each vertex
    std::vector<std::uint32_t> corners;  // per half-edge: the vertex it starts at
    std::vector<std::uint32_t> twins;    // per half-edge: the opposite one, or kNoSample
    std::vector<double> errors;          // per triangle
    std::vector<std::uint32_t> worst;    // per triangle: a sample, or kNoSample
};

// Cells a side of a tile: a quarter of the map's longer side, so that every
// map of a few hundred samples has several tiles to share out, within bounds:
// small tiles cost triangles along their borders, large ones leave cores idle.
// The tile borders are decimated again, over the joined mesh, when they hold
// at least one vertex in this many.
constexpr std::size_t kSeamShare = 100;

std::int32_t tileCells(std::int32_t width, std::int32_t height)
{
    return std::clamp((std::max(width, height) - 1) / 4, 128, 512);
}

// The tile edges along one axis of `samples` samples: 0, ..., samples - 1,
// spread evenly.
std::vector<std::int32_t> cutAxis(std::int32_t samples, std::int32_t tile)
{
    const std::int32_t cells = samples - 1;
    const std::int32_t count = std::max(1, (cells + tile - 1) / tile);
    std::vector<std::int32_t> edges(static_cast<std::size_t>(count) + 1);
    for (std::int32_t k = 0; k <= count; ++k) {
        edges[static_cast<std::size_t>(k)] =
            static_cast<std::int32_t>(std::int64_t{cells} * k / count);
    }
    return edges;
}

// The positions kept along the straight run of samples first .. last (point
// coordinates, stepping by `step`), its ends among them: each sample left
// out is within the bound of the line between the kept ones around it.
// Split at the worst sample, as the 2-D refinement does, with the margin
// that refinement allows for rounding and more, so that a triangle's plane
// over the segment, rounded otherwise, still finds it in bound.
std::vector<std::int32_t> simplifyLine(const ScanMap& map, Point first, Point step,
                                       std::int32_t length, double maxError)
{
    const auto sampleAt = [&](std::int32_t k) {
        return map.sample({first.x + step.x * k, first.y + step.y * k});
    };
    std::vector<std::uint8_t> kept(static_cast<std::size_t>(length) + 1, 0);
    kept.front() = kept.back() = 1;
    std::vector<std::pair<std::int32_t, std::int32_t>> pending{{0, length}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (b - a < 2) {
            continue;
        }
        const double za = map.height(sampleAt(a));
        const double dz = map.height(sampleAt(b)) - za;
        const double slope = dz / static_cast<double>(b - a);
        const double limit =
            std::max(maxError * (1.0 - 1e-9) - (std::fabs(za) + std::fabs(dz)) * 0x1p-40, 0.0);
        double worst = -1.0;
        std::int32_t at = a;
        for (std::int32_t k = a + 1; k < b; ++k) {
            const double e =
                std::fabs(map.height(sampleAt(k)) - (za + slope * static_cast<double>(k - a)));
            if (e > worst) {
                worst = e;
                at = k;
            }
        }
        if (worst > limit || (maxError == 0.0 && worst > 0.0)) {
            kept[static_cast<std::size_t>(at)] = 1;
            pending.push_back({a, at});
            pending.push_back({at, b});
        }
    }
    std::vector<std::int32_t> positions;
    for (std::int32_t k = 0; k <= length; ++k) {
        if (kept[static_cast<std::size_t>(k)]) {
            positions.push_back(k);
        }
    }
    return positions;
}

// simplifyLine on a map with holes: the line is cut wherever the land on
// either side of it begins or ends, so that both tiles find there the
// vertex where their land's edge meets the border; runs with land on some
// side are simplified (or, for a tile meshed from its grid, kept whole),
// runs with none keep their ends only.
std::vector<std::int32_t> simplifyBorder(const ScanMap& map, const LandCells* land, Point first,
                                         Point step, std::int32_t length, double maxError,
                                         bool everySample)
{
    if (land == nullptr) {
        return simplifyLine(map, first, step, length, maxError);
    }
    const auto cellsPerRow = static_cast<std::int64_t>(land->width - 1);
    const auto isLand = [&](std::int64_t c, std::int64_t r) {
        return c >= 0 && r >= 0 && c < cellsPerRow && r < land->height - 1 &&
               land->land.test(static_cast<std::uint64_t>(r * cellsPerRow + c));
    };
    // The cells on both sides of segment k: below and above along x, left
    // and right along y.
    const auto sides = [&](std::int32_t k) {
        const std::int64_t x = first.x + step.x * k, y = first.y + step.y * k;
        return step.x != 0 ? (isLand(x, y - 1) ? 1 : 0) | (isLand(x, y) ? 2 : 0)
                           : (isLand(x - 1, y) ? 1 : 0) | (isLand(x, y) ? 2 : 0);
    };
    std::vector<std::int32_t> positions{0};
    for (std::int32_t start = 0; start < length;) {
        const int pattern = sides(start);
        std::int32_t end = start + 1;
        while (end < length && sides(end) == pattern) {
            ++end;
        }
        if (pattern != 0 && everySample) {
            for (std::int32_t k = start + 1; k <= end; ++k) {
                positions.push_back(k);
            }
        } else if (pattern != 0) {
            const Point from{first.x + step.x * start, first.y + step.y * start};
            for (const std::int32_t k : simplifyLine(map, from, step, end - start, maxError)) {
                if (k > 0) {
                    positions.push_back(start + k);
                }
            }
        } else {
            positions.push_back(end);
        }
        start = end;
    }
    return positions;
}

// A tile border keeps vertices that a mesh of the whole map would not need:
// the vertices marked in `seam` (and, around a removal, the ones next to it)
// are tried again on the joined mesh, as the tiles' decimation does.
TerrainMesh decimateSeams(const ScanMap& map, const LandCells* land, double maxError,
                          JoinedMesh&& joined, std::vector<std::uint8_t> seam)
{
    MeasuredMesh mesh;
    Triangulation& tri = mesh.tri;
    tri.samples = std::move(joined.vertices);
    tri.points.resize(tri.samples.size());
    for (std::size_t v = 0; v < tri.samples.size(); ++v) {
        tri.points[v] = map.point(tri.samples[v]);
    }
    tri.corners = std::move(joined.corners);
    tri.twins = std::move(joined.twins);
    mesh.errors = std::move(joined.errors);
    mesh.worst = std::move(joined.worst);
    // The map's corners stay as the boundary rule keeps them; every other
    // vertex may go once a change reaches it.
    const std::vector<std::uint32_t> vertexEdge =
        decimate(mesh, MeshBound{map, maxError, land}, std::move(seam), 0);

    std::vector<std::uint32_t> index(tri.samples.size(), kNoSample);
    TerrainMesh out;
    for (std::uint32_t v = 0; v < tri.samples.size(); ++v) {
        if (vertexEdge[v] != kNoSample) {
            index[v] = static_cast<std::uint32_t>(out.vertices.size());
            out.vertices.push_back(tri.samples[v]);
        }
    }
    out.triangles.reserve(tri.corners.size() - 3 * tri.freed.size());
    for (std::uint32_t t = 0; t < tri.triangleCount(); ++t) {
        if (tri.corners[3 * t] == kNoSample) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            out.triangles.push_back(index[tri.corners[3 * t + k]]);
        }
        out.maxError = std::max(out.maxError, mesh.errors[t]);
    }
    return out;
}

} // namespace

std::optional<TerrainMesh> meshTiled(const Terrain& terrain, const LandCells* land, float zScale,
                                     double maxError, unsigned threads,
                                     std::atomic<std::uint64_t>* progress)
{
    const float* heights = terrain.heights.get();
    const std::int32_t width = terrain.width, height = terrain.height;
    const std::int32_t tile = tileCells(width, height);
    const std::vector<std::int32_t> xs = cutAxis(width, tile), ys = cutAxis(height, tile);
    const std::size_t tilesX = xs.size() - 1, tilesY = ys.size() - 1;
    if (tilesX * tilesY < 2) {
        return std::nullopt;
    }
    const ScanMap map =
        makeScanMap(heights, width, height, zScale, land != nullptr, terrain.noData);
    // A map that the rectangle's two triangles may already hold within the
    // bound goes whole, where they can stay two; the check stops at the first
    // sample beyond it, early on any other map.
    const Point sw{0, 0}, se{width - 1, 0}, ne{width - 1, height - 1}, nw{0, height - 1};
    ScanScratch scratch;
    // With holes the land's edge needs refining whatever the heights.
    bool planar = land == nullptr;
    for (const auto& corners : {std::array{sw, se, ne}, std::array{sw, ne, nw}}) {
        const std::uint32_t samples[3] = {map.sample(corners[0]), map.sample(corners[1]),
                                          map.sample(corners[2])};
        planar = planar && !measureTriangle(map, scratch, corners.data(), samples, maxError).over;
    }
    if (planar) {
        return std::nullopt;
    }

    // The tiles with holes that mesh from their grid, whose borders keep
    // every sample next to land.
    std::vector<std::uint8_t> holedGrid(tilesX * tilesY, 0);
    if (land != nullptr) {
        forEachPiece(holedGrid.size(), threads, [&](std::size_t tile) {
            const std::size_t j = tile / tilesX, i = tile % tilesX;
            holedGrid[tile] =
                holedGridTile(map, land, {{xs[i], ys[j]}, {xs[i + 1], ys[j + 1]}}, maxError);
        });
    }
    const auto gridAt = [&](std::size_t i, std::size_t j) {
        return i < tilesX && j < tilesY && holedGrid[j * tilesX + i];
    };
    // Border lines: along x at each ys[j] per tile column i (index j tilesX + i),
    // then along y at each xs[i] per tile row j (after them, j (tilesX + 1) + i).
    const std::size_t alongX = (tilesY + 1) * tilesX, alongY = tilesY * (tilesX + 1);
    std::vector<std::vector<std::int32_t>> lines(alongX + alongY);
    forEachPiece(lines.size(), threads, [&](std::size_t line) {
        if (line < alongX) {
            const std::size_t j = line / tilesX, i = line % tilesX;
            lines[line] = simplifyBorder(map, land, {xs[i], ys[j]}, {1, 0}, xs[i + 1] - xs[i],
                                         maxError, gridAt(i, j - 1) || gridAt(i, j));
        } else {
            const std::size_t j = (line - alongX) / (tilesX + 1),
                              i = (line - alongX) % (tilesX + 1);
            lines[line] = simplifyBorder(map, land, {xs[i], ys[j]}, {0, 1}, ys[j + 1] - ys[j],
                                         maxError, gridAt(i - 1, j) || gridAt(i, j));
        }
    });

    std::vector<TileMesh> tiles(tilesX * tilesY);
    forEachPiece(tiles.size(), threads, [&](std::size_t tile) {
        const std::size_t j = tile / tilesX, i = tile % tilesX;
        const TileFrame frame{{xs[i], ys[j]}, {xs[i + 1], ys[j + 1]}};
        // Counter-clockwise from the south-west corner.
        std::vector<std::uint32_t> border;
        for (const std::int32_t k : lines[j * tilesX + i]) {
            border.push_back(map.sample({frame.low.x + k, frame.low.y}));
        }
        for (const std::int32_t k : lines[alongX + j * (tilesX + 1) + i + 1]) {
            border.push_back(map.sample({frame.high.x, frame.low.y + k}));
        }
        const std::vector<std::int32_t>& north = lines[(j + 1) * tilesX + i];
        for (auto k = north.rbegin(); k != north.rend(); ++k) {
            border.push_back(map.sample({frame.low.x + *k, frame.high.y}));
        }
        const std::vector<std::int32_t>& west = lines[alongX + j * (tilesX + 1) + i];
        for (auto k = west.rbegin(); k != west.rend(); ++k) {
            border.push_back(map.sample({frame.low.x, frame.low.y + *k}));
        }
        tiles[tile] = meshTile(map, land, frame, border, maxError, holedGrid[tile] != 0, progress);
    });

    JoinedMesh joined;
    RankedBits used;
    const std::uint64_t samples =
        std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height);
    used.bits.assign(static_cast<std::size_t>((samples + 31) / 32), 0);
    std::vector<std::size_t> offsets(tiles.size() + 1, 0); // in triangles
    double tilesMaxError = 0.0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        if (tiles[t].borderBreached) {
            return std::nullopt;
        }
        tilesMaxError = std::max(tilesMaxError, tiles[t].maxError);
        offsets[t + 1] = offsets[t] + tiles[t].errors.size();
    }
    // Neighbouring tiles share their border samples, and so the words of
    // the bit set that hold them.
    forEachPiece(tiles.size(), threads, [&](std::size_t t) {
        for (const std::uint32_t s : tiles[t].triangles) {
            std::atomic_ref<std::uint32_t>(used.bits[s >> 5])
                .fetch_or(std::uint32_t{1} << (s & 31), std::memory_order_relaxed);
        }
    });
    used.before.resize(used.bits.size());
    std::uint32_t count = 0;
    for (std::size_t k = 0; k < used.bits.size(); ++k) {
        used.before[k] = count;
        count += static_cast<std::uint32_t>(std::popcount(used.bits[k]));
    }
    joined.vertices.resize(count);
    constexpr std::size_t kWords = 4096;
    forEachPiece((used.bits.size() + kWords - 1) / kWords, threads, [&](std::size_t piece) {
        const std::size_t end = std::min(used.bits.size(), (piece + 1) * kWords);
        for (std::size_t k = piece * kWords; k < end; ++k) {
            std::uint32_t* out = joined.vertices.data() + used.before[k];
            for (std::uint32_t word = used.bits[k]; word != 0; word &= word - 1) {
                *out++ = static_cast<std::uint32_t>(32 * k) +
                         static_cast<std::uint32_t>(std::countr_zero(word));
            }
        }
    });

    // The vertices on the tile borders inside the map, found on the bit set
    // line by line: their numbers among the vertices.
    std::vector<std::uint32_t> seamVertices;
    const auto collect = [&](std::int32_t x, std::int32_t y) {
        const std::uint64_t sample =
            static_cast<std::uint64_t>(height - 1 - y) * static_cast<std::uint64_t>(width) +
            static_cast<std::uint64_t>(x);
        if (used.test(sample)) {
            seamVertices.push_back(static_cast<std::uint32_t>(used.rank(sample)));
        }
    };
    for (std::size_t i = 1; i + 1 < xs.size(); ++i) {
        for (std::int32_t y = 0; y < height; ++y) {
            collect(xs[i], y);
        }
    }
    for (std::size_t j = 1; j + 1 < ys.size(); ++j) {
        for (std::int32_t x = 0; x < width; ++x) {
            if (!std::binary_search(xs.begin() + 1, xs.end() - 1, x)) {
                collect(x, ys[j]);
            }
        }
    }
    // Each vertex that goes saves two triangles: when the borders hold too
    // few of them to pay for a pass over the whole mesh, the tiles are simply
    // joined.
    if (seamVertices.size() * kSeamShare < joined.vertices.size()) {
        TerrainMesh mesh;
        mesh.triangles.resize(3 * offsets.back());
        forEachPiece(tiles.size(), threads, [&](std::size_t t) {
            std::uint32_t* out = mesh.triangles.data() + 3 * offsets[t];
            for (const std::uint32_t s : tiles[t].triangles) {
                *out++ = static_cast<std::uint32_t>(used.rank(s));
            }
            tiles[t] = {};
        });
        mesh.vertices = std::move(joined.vertices);
        mesh.maxError = tilesMaxError;
        return mesh;
    }

    // Each tile's half-edges paired by their ends; those left over lie on a
    // tile border and, but for the map's own sides, meet their twins in the
    // neighbouring tile: the same segment of the same border line.
    struct Edge {
        std::uint32_t low, high, halfEdge;
        bool operator<(const Edge& other) const
        {
            return low < other.low || (low == other.low && high < other.high);
        }
    };
    const auto pair = [](std::vector<Edge>& edges, std::vector<std::uint32_t>& twins,
                         std::vector<Edge>* unpaired) {
        std::sort(edges.begin(), edges.end());
        for (std::size_t k = 0; k < edges.size();) {
            if (k + 1 < edges.size() && edges[k].low == edges[k + 1].low &&
                edges[k].high == edges[k + 1].high) {
                twins[edges[k].halfEdge] = edges[k + 1].halfEdge;
                twins[edges[k + 1].halfEdge] = edges[k].halfEdge;
                k += 2;
            } else {
                if (unpaired == nullptr) {
                    throw std::logic_error("meshTiled: tile borders do not meet");
                }
                unpaired->push_back(edges[k++]);
            }
        }
    };
    const std::size_t halfEdges = 3 * offsets.back();
    joined.corners.resize(halfEdges);
    joined.twins.assign(halfEdges, kNoSample);
    joined.errors.resize(offsets.back());
    joined.worst.resize(offsets.back());
    std::vector<std::vector<Edge>> open(tiles.size());
    // A half-edge left over in its tile either meets its twin across a tile
    // border or bounds the surface: the cell on its right (its triangle is on
    // its left) lies outside the map or, with holes, is not land.
    const auto boundsSurface = [&](std::uint32_t a, std::uint32_t b) {
        const Point p = map.point(a), q = map.point(b);
        std::int64_t c = 0, r = 0;
        if (p.y == q.y) {
            c = std::min(p.x, q.x);
            r = q.x > p.x ? p.y - 1 : p.y;
        } else if (p.x == q.x) {
            r = std::min(p.y, q.y);
            c = q.y > p.y ? p.x : p.x - 1;
        } else {
            return false;
        }
        if (c < 0 || r < 0 || c >= width - 1 || r >= height - 1) {
            return true;
        }
        return land != nullptr && !land->land.test(static_cast<std::uint64_t>(r) *
                                                       static_cast<std::uint64_t>(width - 1) +
                                                   static_cast<std::uint64_t>(c));
    };
    forEachPiece(tiles.size(), threads, [&](std::size_t t) {
        const TileMesh& tile = tiles[t];
        const auto first = static_cast<std::uint32_t>(3 * offsets[t]);
        std::vector<Edge> edges(tile.triangles.size());
        for (std::uint32_t e = 0; e < tile.triangles.size(); ++e) {
            const std::uint32_t a = tile.triangles[e];
            const std::uint32_t b = tile.triangles[e % 3 == 2 ? e - 2 : e + 1];
            joined.corners[first + e] = static_cast<std::uint32_t>(used.rank(a));
            edges[e] = {std::min(a, b), std::max(a, b), first + e};
        }
        std::vector<Edge> unpaired;
        pair(edges, joined.twins, &unpaired);
        for (const Edge& edge : unpaired) {
            const std::uint32_t e = edge.halfEdge - first;
            if (!boundsSurface(tile.triangles[e], tile.triangles[e % 3 == 2 ? e - 2 : e + 1])) {
                open[t].push_back(edge);
            }
        }
        std::copy(tile.errors.begin(), tile.errors.end(), joined.errors.begin() + offsets[t]);
        std::copy(tile.worst.begin(), tile.worst.end(), joined.worst.begin() + offsets[t]);
        tiles[t] = {};
    });
    std::vector<Edge> borders;
    for (const std::vector<Edge>& edges : open) {
        borders.insert(borders.end(), edges.begin(), edges.end());
    }
    pair(borders, joined.twins, nullptr);

    std::vector<std::uint8_t> seam(joined.vertices.size(), 0);
    for (const std::uint32_t v : seamVertices) {
        seam[v] = 1;
    }
    return decimateSeams(map, land, maxError, std::move(joined), std::move(seam));
}

} // namespace heightmap
