#include "model/outline_base.h"

#include "model/model_builder.h"

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace heightmap {

using namespace model_building;

namespace {

struct Sample {
    std::int64_t row = 0;
    std::int64_t column = 0;
};

Sample sampleAt(const Terrain& terrain, std::uint32_t index)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    return {static_cast<std::int64_t>(index / width), static_cast<std::int64_t>(index % width)};
}

// Cell (row, column) spans samples row to row + 1 and column to column + 1.
bool isLand(const Terrain& terrain, std::int64_t row, std::int64_t column)
{
    if (row < 0 || column < 0 || row >= terrain.height - 1 || column >= terrain.width - 1) {
        return false;
    }
    const float* north = terrain.heights.get() + row * terrain.width + column;
    const float* south = north + terrain.width;
    return hasData(north[0], terrain.noData) && hasData(north[1], terrain.noData) &&
           hasData(south[0], terrain.noData) && hasData(south[1], terrain.noData);
}

// Which way an edge runs along the grid: 0 east, 1 north, 2 west, 3 south,
// so that its wall, outside on its right, faces kWallNormals[heading];
// -1 for an edge across cells, which never lies on the outline.
int heading(const Sample& a, const Sample& b)
{
    if (a.row == b.row) {
        return b.column > a.column ? 0 : 2;
    }
    if (a.column == b.column) {
        return b.row < a.row ? 1 : 3;
    }
    return -1;
}

// The first cell on the right of edge a -> b. A mesh over exactly the land
// cells, without T-junctions, has land on both sides of an edge along the
// grid, or no land all along its right.
bool landOnTheRight(const Terrain& terrain, const Sample& a, const Sample& b, int side)
{
    switch (side) {
    case 0:
        return isLand(terrain, a.row, a.column);
    case 1:
        return isLand(terrain, b.row, a.column);
    case 2:
        return isLand(terrain, a.row - 1, b.column);
    default:
        return isLand(terrain, a.row, a.column - 1);
    }
}

bool isPinch(const Terrain& terrain, const Sample& s)
{
    const bool northWest = isLand(terrain, s.row - 1, s.column - 1);
    const bool northEast = isLand(terrain, s.row - 1, s.column);
    const bool southWest = isLand(terrain, s.row, s.column - 1);
    const bool southEast = isLand(terrain, s.row, s.column);
    return northWest == southEast && northEast == southWest && northWest != northEast;
}

} // namespace

Outline findOutline(const Terrain& terrain, const TerrainMesh& mesh, unsigned threads)
{
    const std::size_t triangles = mesh.triangles.size() / 3;
    std::vector<Outline> parts(pieceCount(triangles));
    forEachPiece(parts.size(), threads, [&](std::size_t piece) {
        const std::size_t end = std::min(triangles, (piece + 1) * kPiece);
        for (std::size_t t = piece * kPiece; t < end; ++t) {
            for (std::size_t k = 0; k < 3; ++k) {
                const std::uint32_t from = mesh.triangles[3 * t + k];
                const Sample a = sampleAt(terrain, mesh.vertices[from]);
                const Sample b =
                    sampleAt(terrain, mesh.vertices[mesh.triangles[3 * t + (k + 1) % 3]]);
                const int side = heading(a, b);
                if (side < 0 || landOnTheRight(terrain, a, b, side)) {
                    continue;
                }
                parts[piece].edges.push_back(3 * t + k);
                if (isPinch(terrain, a)) {
                    parts[piece].pinches.push_back(from);
                }
            }
        }
    });
    Outline outline;
    for (const Outline& part : parts) {
        outline.edges.insert(outline.edges.end(), part.edges.begin(), part.edges.end());
        outline.pinches.insert(outline.pinches.end(), part.pinches.begin(), part.pinches.end());
    }
    std::sort(outline.pinches.begin(), outline.pinches.end());
    outline.pinches.erase(std::unique(outline.pinches.begin(), outline.pinches.end()),
                          outline.pinches.end());
    return outline;
}

// The surface's vertices, then the pinches' second ones, then the floor's,
// one under each of those, then with attributes four a wall.
std::uint64_t outlineBaseVertices(const Outline& outline, std::uint64_t surfaceVertices,
                                  bool attributes)
{
    const std::uint64_t top = surfaceVertices + outline.pinches.size();
    return top - surfaceVertices + top + (attributes ? 4 * outline.edges.size() : 0);
}

// The floor is the surface's triangulation laid flat, so that it meets the
// walls at exactly the outline's vertices; then two triangles a wall.
std::uint64_t outlineBaseTriangles(const Outline& outline, std::uint64_t surfaceTriangles)
{
    return surfaceTriangles + 2 * outline.edges.size();
}

void buildOutlineBase(const Terrain& terrain, const TerrainMesh& mesh, const Outline& outline,
                      const MeshModelOptions& options, MeshModel& model)
{
    const float bottom = *options.bottom;
    const std::size_t first = mesh.vertices.size();
    const std::vector<std::uint32_t>& pinches = outline.pinches;
    const std::size_t top = first + pinches.size();
    const std::size_t triangles = model.indices.size() / 3;
    const std::size_t walls = outline.edges.size();
    const std::size_t floorStart = top;
    const std::size_t wallStart = 2 * top;
    const std::size_t vertices = wallStart + (options.attributes ? 4 * walls : 0);
    model.positions.resize(3 * vertices);
    if (options.attributes) {
        model.normals.resize(3 * vertices);
        model.texcoords.resize(2 * vertices);
    }
    model.indices.resize(3 * (2 * triangles + 2 * walls));
    const auto sampleOf = [&](std::size_t vertex) {
        return sampleAt(terrain, mesh.vertices[vertex < first ? vertex : pinches[vertex - first]]);
    };
    const ModelBuilder builder(terrain, options, model);

    // A pinch's second vertex is its first's twin, taken by the triangles
    // west of it, and one float step west of it: files that join corners by
    // position (STL, and slicers reading OBJ) then see two solids that do
    // not touch rather than four walls on one edge.
    const auto isTwin = [&](std::size_t vertex) { return vertex >= first && vertex < top; };
    const auto stepWest = [&](std::size_t vertex) {
        float& x = model.positions[3 * vertex];
        x = std::nextafter(x, -std::numeric_limits<float>::infinity());
    };
    for (std::size_t k = 0; k < pinches.size(); ++k) {
        std::copy_n(model.positions.data() + 3 * pinches[k], 3,
                    model.positions.data() + 3 * (first + k));
        stepWest(first + k);
        if (options.attributes) {
            std::copy_n(model.normals.data() + 3 * pinches[k], 3,
                        model.normals.data() + 3 * (first + k));
            std::copy_n(model.texcoords.data() + 2 * pinches[k], 2,
                        model.texcoords.data() + 2 * (first + k));
        }
    }
    if (!pinches.empty()) {
        forEachPiece(pieceCount(triangles), options.threads, [&](std::size_t piece) {
            const std::size_t end = std::min(triangles, (piece + 1) * kPiece);
            for (std::size_t t = piece * kPiece; t < end; ++t) {
                std::uint32_t* corner = model.indices.data() + 3 * t;
                std::array<std::int64_t, 3> column{};
                for (std::size_t k = 0; k < 3; ++k) {
                    column[k] = sampleOf(corner[k]).column;
                }
                for (std::size_t k = 0; k < 3; ++k) {
                    const auto found = std::lower_bound(pinches.begin(), pinches.end(), corner[k]);
                    if (found != pinches.end() && *found == corner[k] &&
                        column[0] + column[1] + column[2] < 3 * column[k]) {
                        corner[k] = static_cast<std::uint32_t>(first + (found - pinches.begin()));
                    }
                }
            }
        });
    }

    forEachPiece(pieceCount(top), options.threads, [&](std::size_t piece) {
        const std::size_t end = std::min(top, (piece + 1) * kPiece);
        for (std::size_t v = piece * kPiece; v < end; ++v) {
            const Sample s = sampleOf(v);
            builder.set(floorStart + v, static_cast<double>(s.row), static_cast<double>(s.column),
                        bottom, kDown);
            if (isTwin(v)) {
                stepWest(floorStart + v);
            }
        }
    });
    const auto floorOf = [&](std::uint32_t vertex) {
        return static_cast<std::uint32_t>(floorStart + vertex);
    };
    forEachPiece(pieceCount(triangles), options.threads, [&](std::size_t piece) {
        const std::size_t end = std::min(triangles, (piece + 1) * kPiece);
        for (std::size_t t = piece * kPiece; t < end; ++t) {
            const std::uint32_t* corner = model.indices.data() + 3 * t;
            std::uint32_t* under = model.indices.data() + 3 * (triangles + t);
            under[0] = floorOf(corner[0]);
            under[1] = floorOf(corner[2]);
            under[2] = floorOf(corner[1]);
        }
    });

    forEachPiece(pieceCount(walls), options.threads, [&](std::size_t piece) {
        const std::size_t end = std::min(walls, (piece + 1) * kPiece);
        for (std::size_t e = piece * kPiece; e < end; ++e) {
            const std::uint64_t slot = outline.edges[e];
            const std::uint64_t t = slot / 3;
            const std::uint32_t a = model.indices[slot];
            const std::uint32_t b = model.indices[3 * t + (slot % 3 + 1) % 3];
            std::array<std::uint32_t, 4> corner = {a, floorOf(a), b, floorOf(b)};
            if (options.attributes) {
                const Sample sa = sampleOf(a);
                const Sample sb = sampleOf(b);
                const Direction& normal = kWallNormals[static_cast<std::size_t>(heading(sa, sb))];
                const std::size_t w = wallStart + 4 * e;
                const float* ta = model.positions.data() + 3 * std::size_t{a};
                const float* tb = model.positions.data() + 3 * std::size_t{b};
                const bool zUp = options.frame == MeshFrame::zUp;
                const float ha = zUp ? ta[2] : ta[1];
                const float hb = zUp ? tb[2] : tb[1];
                builder.set(w, static_cast<double>(sa.row), static_cast<double>(sa.column), ha,
                            normal);
                builder.set(w + 1, static_cast<double>(sa.row), static_cast<double>(sa.column),
                            bottom, normal);
                builder.set(w + 2, static_cast<double>(sb.row), static_cast<double>(sb.column), hb,
                            normal);
                builder.set(w + 3, static_cast<double>(sb.row), static_cast<double>(sb.column),
                            bottom, normal);
                for (std::size_t k = 0; k < 4; ++k) {
                    corner[k] = static_cast<std::uint32_t>(w + k);
                    if (isTwin(k < 2 ? a : b)) {
                        stepWest(w + k);
                    }
                }
            }
            // Walking with the land on the left, the wall faces right: outwards.
            std::uint32_t* out = model.indices.data() + 3 * (2 * triangles + 2 * e);
            out[0] = corner[0];
            out[1] = corner[1];
            out[2] = corner[3];
            out[3] = corner[0];
            out[4] = corner[3];
            out[5] = corner[2];
        }
    });
}

} // namespace heightmap
