#include <heightmap/model/mesh_model.h>

#include "model/model_builder.h"
#include "model/outline_base.h"

#include <heightmap/core/parallel.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace heightmap {

using namespace model_building;

namespace {

// The mesh vertices on each side of the rectangle, walked counter-clockwise seen
// from above (south side west to east, east side northwards, north side
// westwards, west side southwards), each side from corner to corner.
using Border = std::array<std::vector<std::uint32_t>, 4>;

struct Layout {
    std::uint64_t borderVertices = 0; // vertices on the border, each corner once
    float lowest = 0.0f;              // scaled heights of the mesh's vertices
    float highest = 0.0f;
    // The rows and columns that the vertices span: the whole rectangle unless
    // the mesh covers only the land cells.
    std::uint32_t firstRow = 0;
    std::uint32_t lastRow = 0;
    std::uint32_t firstColumn = 0;
    std::uint32_t lastColumn = 0;
};


void checkMesh(const Terrain& terrain, const TerrainMesh& mesh, const MeshModelOptions& options)
{
    if (terrain.width < 1 || terrain.height < 1 || !terrain.heights) {
        throw std::invalid_argument("buildMeshModel: a terrain without samples");
    }
    const double dx = terrain.dx * options.horizontalScale;
    const double dy = terrain.dy * options.horizontalScale;
    if (!(std::isfinite(dx) && dx > 0.0 && std::isfinite(dy) && dy > 0.0)) {
        throw std::invalid_argument("buildMeshModel: a spacing that is not finite and positive");
    }
    if (mesh.vertices.empty() || mesh.triangles.size() % 3 != 0) {
        throw std::invalid_argument("buildMeshModel: no vertices, or a partial triangle");
    }
    // Each bound is a maximum, so that the loops stay free of branches.
    const auto largest = [&](const std::vector<std::uint32_t>& values, std::size_t piece) {
        const std::size_t end = std::min(values.size(), (piece + 1) * kPiece);
        std::uint32_t found = 0;
        for (std::size_t k = piece * kPiece; k < end; ++k) {
            found = std::max(found, values[k]);
        }
        return found;
    };
    forEachPiece(pieceCount(mesh.vertices.size()), options.threads, [&](std::size_t piece) {
        if (largest(mesh.vertices, piece) >= terrain.sampleCount()) {
            throw std::invalid_argument("buildMeshModel: a vertex outside the terrain");
        }
    });
    forEachPiece(pieceCount(mesh.triangles.size()), options.threads, [&](std::size_t piece) {
        if (largest(mesh.triangles, piece) >= mesh.vertices.size()) {
            throw std::invalid_argument("buildMeshModel: a triangle corner that is not a vertex");
        }
    });
}

Border findBorder(const TerrainMesh& mesh, const Terrain& terrain)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto lastRow = static_cast<std::uint32_t>(terrain.height - 1);
    const auto lastColumn = width - 1;
    std::array<std::vector<std::pair<std::uint32_t, std::uint32_t>>, 4> keyed;
    for (std::uint32_t v = 0; v < mesh.vertices.size(); ++v) {
        const std::uint32_t row = mesh.vertices[v] / width;
        const std::uint32_t column = mesh.vertices[v] % width;
        // Keys grow in the direction of the walk.
        if (row == lastRow) {
            keyed[0].push_back({column, v});
        }
        if (column == lastColumn) {
            keyed[1].push_back({lastRow - row, v});
        }
        if (row == 0) {
            keyed[2].push_back({lastColumn - column, v});
        }
        if (column == 0) {
            keyed[3].push_back({row, v});
        }
    }
    Border border;
    for (std::size_t side = 0; side < 4; ++side) {
        const std::uint32_t last = side % 2 == 0 ? lastColumn : lastRow;
        std::sort(keyed[side].begin(), keyed[side].end());
        if (keyed[side].size() < 2 || keyed[side].front().first != 0 ||
            keyed[side].back().first != last) {
            throw std::invalid_argument("buildMeshModel: the mesh lacks a corner of the rectangle");
        }
        for (std::size_t k = 1; k < keyed[side].size(); ++k) {
            if (keyed[side][k].first == keyed[side][k - 1].first) {
                throw std::invalid_argument("buildMeshModel: two vertices at one sample");
            }
        }
        for (const auto& entry : keyed[side]) {
            border[side].push_back(entry.second);
        }
    }
    return border;
}

Layout layOut(const Terrain& terrain, const TerrainMesh& mesh, const Border* border,
              const MeshModelOptions& options)
{
    Layout layout;
    if (border != nullptr) {
        for (const auto& side : *border) {
            layout.borderVertices += side.size() - 1;
        }
    }
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto measure = [&](std::size_t begin, std::size_t end) {
        Layout part;
        part.lowest = std::numeric_limits<float>::infinity();
        part.highest = -std::numeric_limits<float>::infinity();
        part.firstRow = part.firstColumn = std::numeric_limits<std::uint32_t>::max();
        for (std::size_t k = begin; k < end; ++k) {
            const std::uint32_t sample = mesh.vertices[k];
            const float z = scaledHeight(terrain.heights[sample], options.zScale);
            if (!std::isfinite(z)) {
                throw std::invalid_argument("buildMeshModel: a scaled height that is not finite");
            }
            part.lowest = std::min(part.lowest, z);
            part.highest = std::max(part.highest, z);
            const std::uint32_t row = sample / width;
            const std::uint32_t column = sample % width;
            part.firstRow = std::min(part.firstRow, row);
            part.lastRow = std::max(part.lastRow, row);
            part.firstColumn = std::min(part.firstColumn, column);
            part.lastColumn = std::max(part.lastColumn, column);
        }
        return part;
    };
    const std::size_t count = mesh.vertices.size();
    std::vector<Layout> parts(pieceCount(count));
    forEachPiece(parts.size(), options.threads, [&](std::size_t piece) {
        parts[piece] = measure(piece * kPiece, std::min(count, (piece + 1) * kPiece));
    });
    // Joined in index order, so that of equal extremes (0 and -0) the same
    // one wins as in one pass.
    const Layout all = measure(0, 0);
    layout.lowest = all.lowest;
    layout.highest = all.highest;
    layout.firstRow = all.firstRow;
    layout.firstColumn = all.firstColumn;
    for (const Layout& part : parts) {
        layout.lowest = std::min(layout.lowest, part.lowest);
        layout.highest = std::max(layout.highest, part.highest);
        layout.firstRow = std::min(layout.firstRow, part.firstRow);
        layout.lastRow = std::max(layout.lastRow, part.lastRow);
        layout.firstColumn = std::min(layout.firstColumn, part.firstColumn);
        layout.lastColumn = std::max(layout.lastColumn, part.lastColumn);
    }
    if (options.bottom && !(std::isfinite(*options.bottom) && *options.bottom < layout.lowest)) {
        throw std::invalid_argument("buildMeshModel: the bottom is not below the surface");
    }
    return layout;
}


MeshSummary summarize(const Terrain& terrain, const TerrainMesh& mesh, const Layout& layout,
                      const Outline* outline, const MeshModelOptions& options)
{
    MeshSummary summary;
    summary.vertices = mesh.vertices.size();
    summary.triangles = mesh.triangles.size() / 3;
    summary.attributes = options.attributes;
    if (outline != nullptr) {
        summary.vertices += outlineBaseVertices(*outline, summary.vertices, options.attributes);
        summary.triangles += outlineBaseTriangles(*outline, summary.triangles);
    } else if (options.bottom) {
        const std::uint64_t b = layout.borderVertices;
        // Walls: one copy of each side's vertices at the top and one at the
        // bottom (the four corners on two sides each); then the bottom's ring
        // and its centre. Without attributes the walls share the surface's
        // border and the bottom's ring.
        summary.vertices += options.attributes ? 2 * (b + 4) + b + 1 : b + 1;
        summary.triangles += 2 * b + b;
    }
    const Spacing spacing = meshSpacing(terrain, options);
    const float west = eastOf(spacing, layout.firstColumn);
    const float east = eastOf(spacing, layout.lastColumn);
    const float north = alongRows(spacing, terrain.height, layout.firstRow, options.frame);
    const float south = alongRows(spacing, terrain.height, layout.lastRow, options.frame);
    const float lowest = options.bottom ? *options.bottom : layout.lowest;
    if (options.frame == MeshFrame::zUp) {
        summary.bounds = {{west, south, lowest}, {east, north, layout.highest}};
    } else {
        summary.bounds = {{west, lowest, north}, {east, layout.highest, south}};
    }
    summary.placement = meshPlacement(terrain, options.horizontalScale);
    return summary;
}

// std::vector zero-fills on one thread, and on fresh memory that is mostly
// the kernel's page faults, which it takes on every thread at once when
// asked first. Only advice: where the kernel cannot, resize faults as ever.
template <typename T> void resizeFresh(std::vector<T>& values, std::size_t count, unsigned threads)
{
    values.reserve(count);
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(values.data() + values.size());
    const auto end = reinterpret_cast<std::uintptr_t>(values.data() + count);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;
    constexpr std::uintptr_t kStep = std::uintptr_t{16} << 20;
    if (page > 0 && last > first) {
        forEachPiece((last - first + kStep - 1) / kStep, threads, [&](std::size_t piece) {
            const std::uintptr_t from = first + piece * kStep;
            const std::uintptr_t to = std::min(last, from + kStep);
            [[maybe_unused]] const int ignored =
                ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        });
    }
#endif
    values.resize(count);
}

// Horn's slopes over the 3 x 3 neighbourhood, per unit of dx eastwards and of
// dy northwards, the border repeated past the edge and neighbours without data
// taken as the centre, as the shaded relief takes them: a simplified mesh then
// shades like the whole map.
Direction surfaceNormal(const Terrain& terrain, const Spacing& spacing, std::int32_t row,
                        std::int32_t column, float zScale)
{
    const std::int32_t w = terrain.width;
    const auto rowAt = [&](std::int32_t i) {
        return terrain.heights.get() +
               static_cast<std::size_t>(std::clamp(i, 0, terrain.height - 1)) *
                   static_cast<std::size_t>(w);
    };
    const float* const rows[3] = {rowAt(row - 1), rowAt(row), rowAt(row + 1)};
    const std::int32_t columns[3] = {std::max(column - 1, 0), column, std::min(column + 1, w - 1)};
    const float centre = rows[1][columns[1]];
    if (!hasData(centre, terrain.noData)) {
        return {0.0, 0.0, 1.0};
    }
    const auto slopes = [&](double scale) {
        double z[3][3];
        for (int di = 0; di < 3; ++di) {
            for (int dj = 0; dj < 3; ++dj) {
                const float h = rows[di][columns[dj]];
                z[di][dj] = static_cast<double>(hasData(h, terrain.noData) ? h : centre) * scale;
            }
        }
        const double towardsEast =
            ((z[0][2] + 2 * z[1][2] + z[2][2]) - (z[0][0] + 2 * z[1][0] + z[2][0])) / 8.0;
        const double towardsSouth =
            ((z[2][0] + 2 * z[2][1] + z[2][2]) - (z[0][0] + 2 * z[0][1] + z[0][2])) / 8.0;
        return std::array<double, 2>{towardsEast / spacing.dx, -towardsSouth / spacing.dy};
    };
    std::array<double, 2> slope = slopes(zScale);
    if (!std::isfinite(slope[0]) || !std::isfinite(slope[1])) {
        // Heights scaled past the double range: scaling the slope instead gives
        // an infinite slope where the neighbours would give inf - inf.
        const std::array<double, 2> unscaled = slopes(1.0);
        slope = {unscaled[0] * zScale, unscaled[1] * zScale};
    }
    const double length = std::sqrt(1.0 + slope[0] * slope[0] + slope[1] * slope[1]);
    return {-slope[0] / length, -slope[1] / length, 1.0 / length};
}


void buildBase(const Terrain& terrain, const TerrainMesh& mesh, const Border& border,
               const MeshModelOptions& options, ModelBuilder& builder)
{
    const float bottom = *options.bottom;
    const auto height = [&](std::uint32_t vertex) {
        return scaledHeight(terrain.heights[mesh.vertices[vertex]], options.zScale);
    };
    // The bottom's ring: every border vertex once, in the order of the walk.
    std::vector<std::uint32_t> ring;
    std::vector<std::uint32_t> ringBottom;
    for (const auto& side : border) {
        ring.insert(ring.end(), side.begin(), side.end() - 1);
    }
    if (!options.attributes) {
        for (const std::uint32_t vertex : ring) {
            ringBottom.push_back(builder.addSample(mesh.vertices[vertex], bottom, kDown));
        }
    }

    std::size_t ringStart = 0;
    for (std::size_t s = 0; s < 4; ++s) {
        const std::vector<std::uint32_t>& side = border[s];
        std::vector<std::uint32_t> tops;
        std::vector<std::uint32_t> bottoms;
        for (std::size_t k = 0; k < side.size(); ++k) {
            if (options.attributes) {
                const std::uint32_t sample = mesh.vertices[side[k]];
                tops.push_back(builder.addSample(sample, height(side[k]), kWallNormals[s]));
                bottoms.push_back(builder.addSample(sample, bottom, kWallNormals[s]));
            } else {
                tops.push_back(side[k]);
                bottoms.push_back(ringBottom[(ringStart + k) % ring.size()]);
            }
        }
        // Walking with the solid on the left, the wall faces right: outwards.
        for (std::size_t k = 0; k + 1 < side.size(); ++k) {
            builder.triangle(tops[k], bottoms[k], bottoms[k + 1]);
            builder.triangle(tops[k], bottoms[k + 1], tops[k + 1]);
        }
        ringStart += side.size() - 1;
    }

    if (options.attributes) {
        for (const std::uint32_t vertex : ring) {
            ringBottom.push_back(builder.addSample(mesh.vertices[vertex], bottom, kDown));
        }
    }
    // A fan from the centre: no three of its corners are ever in line, as a
    // fan from a corner of the rectangle would be.
    const std::uint32_t centre =
        builder.add((terrain.height - 1) / 2.0, (terrain.width - 1) / 2.0, bottom, kDown);
    for (std::size_t r = 0; r < ringBottom.size(); ++r) {
        builder.triangle(centre, ringBottom[(r + 1) % ringBottom.size()], ringBottom[r]);
    }
}

} // namespace

std::optional<MeshPlacement> meshPlacement(const Terrain& terrain, double horizontalScale)
{
    const Georeference& georeference = terrain.georeference;
    if (georeference.crsWkt.empty() && !georeference.geoTransform) {
        return std::nullopt;
    }
    return MeshPlacement{georeference.crsWkt, georeference.epsg, northWestCentre(terrain),
                         horizontalScale, {terrain.dx, terrain.dy}};
}

namespace {

// The checks and the counts, before any vertex is stored.
struct Plan {
    std::optional<Border> border;   // the base of a mesh over the whole rectangle
    std::optional<Outline> outline; // or of one over the land cells only
    MeshSummary summary;
};

// Whether some sample of the terrain has no data, in pieces of rows.
bool hasSampleWithoutData(const Terrain& terrain, unsigned threads)
{
    const std::size_t count = terrain.sampleCount();
    std::vector<char> found(pieceCount(count), 0);
    forEachPiece(found.size(), threads, [&](std::size_t piece) {
        const std::size_t end = std::min(count, (piece + 1) * kPiece);
        bool any = false;
        for (std::size_t k = piece * kPiece; k < end; ++k) {
            any |= !hasData(terrain.heights[k], terrain.noData);
        }
        found[piece] = any;
    });
    return std::find(found.begin(), found.end(), 1) != found.end();
}

Plan plan(const Terrain& terrain, const TerrainMesh& mesh, const MeshModelOptions& options)
{
    checkMesh(terrain, mesh, options);
    Plan planned;
    if (options.bottom) {
        if (hasSampleWithoutData(terrain, options.threads)) {
            planned.outline = findOutline(terrain, mesh, options.threads);
        } else {
            planned.border = findBorder(mesh, terrain);
        }
    }
    planned.summary = summarize(
        terrain, mesh,
        layOut(terrain, mesh, planned.border ? &*planned.border : nullptr, options),
        planned.outline ? &*planned.outline : nullptr, options);
    return planned;
}

// `indices` are the mesh's triangles, copied or taken from it; of `mesh`
// only the vertices are read.
MeshModel build(const Terrain& terrain, const TerrainMesh& mesh, const Plan& planned,
                std::vector<std::uint32_t> indices, const MeshModelOptions& options)
{
    const MeshSummary& summary = planned.summary;
    MeshModel model;
    model.frame = options.frame;
    model.bounds = summary.bounds;
    model.placement = summary.placement;
    model.indices = std::move(indices);
    if (planned.border) {
        model.indices.reserve(3 * summary.triangles);
        model.positions.reserve(3 * summary.vertices);
        if (options.attributes) {
            model.normals.reserve(3 * summary.vertices);
            model.texcoords.reserve(2 * summary.vertices);
        }
    }
    ModelBuilder builder(terrain, options, model);
    const Spacing spacing = meshSpacing(terrain, options);
    const auto w = static_cast<std::uint32_t>(terrain.width);
    const std::size_t surface = mesh.vertices.size();
    resizeFresh(model.positions, 3 * surface, options.threads);
    if (options.attributes) {
        resizeFresh(model.normals, 3 * surface, options.threads);
        resizeFresh(model.texcoords, 2 * surface, options.threads);
    }
    // Each vertex on its own: pieces of a fixed size on any number of threads.
    forEachPiece(pieceCount(surface), options.threads, [&](std::size_t piece) {
        const std::size_t end = std::min(surface, (piece + 1) * kPiece);
        for (std::size_t k = piece * kPiece; k < end; ++k) {
            const std::uint32_t sample = mesh.vertices[k];
            const auto row = static_cast<std::int32_t>(sample / w);
            const auto column = static_cast<std::int32_t>(sample % w);
            const Direction normal =
                options.attributes ? surfaceNormal(terrain, spacing, row, column, options.zScale)
                                   : kDown;
            builder.set(k, row, column, scaledHeight(terrain.heights[sample], options.zScale),
                        normal);
        }
    });
    if (planned.border) {
        buildBase(terrain, mesh, *planned.border, options, builder);
    }
    if (planned.outline) {
        buildOutlineBase(terrain, mesh, *planned.outline, options, model);
    }
    return model;
}

} // namespace

MeshSummary summarizeMeshModel(const Terrain& terrain, const TerrainMesh& mesh,
                               const MeshModelOptions& options)
{
    return plan(terrain, mesh, options).summary;
}

MeshModel buildMeshModel(const Terrain& terrain, const TerrainMesh& mesh,
                         const MeshModelOptions& options)
{
    const Plan planned = plan(terrain, mesh, options);
    return build(terrain, mesh, planned, mesh.triangles, options);
}

MeshModel buildMeshModel(const Terrain& terrain, TerrainMesh&& mesh,
                         const MeshModelOptions& options)
{
    const Plan planned = plan(terrain, mesh, options);
    return build(terrain, mesh, planned, std::move(mesh.triangles), options);
}

} // namespace heightmap
