// The entry: a map without holes and without a triangle cap goes to the
// tiled mesher; any other, or one that the tiles cannot take, is refined and
// decimated whole.

#include <heightmap/meshing/terrain_mesher.h>

#include "meshing/decimation.h"
#include "meshing/grid_mesh.h"
#include "meshing/land_cells.h"
#include "meshing/refinement.h"
#include "meshing/tiled_mesher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace heightmap {

namespace {

void checkSides(const Terrain& terrain, const char* function)
{
    if (terrain.width < 2 || terrain.height < 2 || !terrain.heights) {
        throw std::invalid_argument(
            std::string(function) + ": a terrain of " + std::to_string(terrain.width) + "x" +
            std::to_string(terrain.height) + " samples, at least 2x2 needed");
    }
}

void checkLimits(float zScale, const MeshingLimits& limits)
{
    if (!std::isfinite(zScale) || !(zScale > 0.0f)) {
        throw std::invalid_argument("meshTerrain: zScale must be finite and positive");
    }
    if (!std::isfinite(limits.maxError) || !(limits.maxError >= 0.0)) {
        throw std::invalid_argument("meshTerrain: maxError must be finite and not negative");
    }
    if (limits.maxTriangles < 2) {
        throw std::invalid_argument("meshTerrain: maxTriangles must be at least 2");
    }
}

// The map's two triangles refined until within the bound or the cap, then,
// when within the bound, decimated; the vertices numbered in order of first use.
TerrainMesh meshWhole(const ScanMap& map, const LandCells* land, const MeshingLimits& limits)
{
    MeasuredMesh mesh;
    mesh.holes = land != nullptr;
    const MeshBound bound{map, limits.maxError, land};
    Triangulation& tri = mesh.tri;
    const auto w = static_cast<std::uint32_t>(map.columns),
               h = static_cast<std::uint32_t>(map.rows);
    const auto corner = [&](std::uint32_t sample) {
        return tri.addVertex(sample, map.point(sample));
    };
    const std::uint32_t nw = corner(0), ne = corner(w - 1);
    const std::uint32_t sw = corner((h - 1) * w), se = corner(h * w - 1);
    const std::uint32_t first = tri.addTriangle(sw, se, ne);
    const std::uint32_t second = tri.addTriangle(sw, ne, nw);
    tri.link(3 * first + 2, 3 * second);
    Refinement refinement(mesh, bound, std::nullopt);
    refinement.rescan(first);
    refinement.rescan(second);

    // With holes the cap counts triangles over land, and every mixed
    // triangle is refined whatever the cap: the surface covers the land.
    const auto counted = [&]() -> std::uint64_t {
        return land != nullptr ? refinement.landTriangles() : tri.triangleCount();
    };
    while (!refinement.done()) {
        const std::uint32_t t = refinement.next();
        const bool mixed = land != nullptr && mesh.cover[t] == Cover::mixed;
        if (!mixed && counted() >= limits.maxTriangles) {
            break;
        }
        refinement.refine(t);
        if (limits.progress != nullptr) {
            limits.progress->store(counted(), std::memory_order_relaxed);
        }
    }
    // Vertices can go only when every triangle is within the bound: a mesh
    // stopped by the triangle cap keeps what it has.
    if (refinement.done()) {
        decimate(mesh, bound, std::vector<std::uint8_t>(tri.vertexCount(), 1), 4);
    }

    TerrainMesh out;
    std::vector<std::uint32_t> index(tri.vertexCount(), kNoSample);
    out.triangles.reserve(tri.corners.size() - 3 * tri.freed.size());
    for (std::uint32_t t = 0; t < tri.triangleCount(); ++t) {
        if (tri.corners[3 * t] == kNoSample || !mesh.isLand(t)) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            std::uint32_t& i = index[tri.corners[3 * t + k]];
            if (i == kNoSample) {
                i = static_cast<std::uint32_t>(out.vertices.size());
                out.vertices.push_back(tri.samples[tri.corners[3 * t + k]]);
            }
            out.triangles.push_back(i);
        }
        out.maxError = std::max(out.maxError, mesh.errors[t]);
    }
    return out;
}

} // namespace

TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits)
{
    checkSides(terrain, "meshTerrain");
    return meshTerrain(terrain, zScale, limits, surveyData(terrain, limits.threads));
}

TerrainMesh meshTerrain(const Terrain& terrain, float zScale, const MeshingLimits& limits,
                        const DataSurvey& survey)
{
    checkSides(terrain, "meshTerrain");
    checkLimits(zScale, limits);
    std::optional<LandCells> land;
    if (hasHoles(terrain, survey)) {
        land = findLandCells(terrain.heights.get(), terrain.width, terrain.height, terrain.noData,
                             limits.threads);
    }
    if (land && land->landCount == 0) {
        TerrainMesh mesh;
        mesh.leftOut = land->leftOut;
        return mesh;
    }
    // A cap needs the whole map's greedy order.
    if (limits.maxTriangles == std::numeric_limits<std::uint64_t>::max()) {
        std::optional<TerrainMesh> tiled =
            meshTiled(terrain, land ? &*land : nullptr, zScale, limits.maxError, limits.threads,
                      limits.progress);
        if (tiled) {
            tiled->leftOut = land ? land->leftOut : 0;
            return std::move(*tiled);
        }
    }
    const ScanMap map = makeScanMap(terrain.heights.get(), terrain.width, terrain.height, zScale,
                                    land.has_value(), terrain.noData);
    TerrainMesh mesh = meshWhole(map, land ? &*land : nullptr, limits);
    mesh.leftOut = land ? land->leftOut : 0;
    return mesh;
}

TerrainMesh gridMesh(const Terrain& terrain, unsigned threads)
{
    checkSides(terrain, "gridMesh");
    return gridMesh(terrain, surveyData(terrain, threads), threads);
}

TerrainMesh gridMesh(const Terrain& terrain, const DataSurvey& survey, unsigned threads)
{
    checkSides(terrain, "gridMesh");
    if (!hasHoles(terrain, survey)) {
        return fullGrid(terrain.width, terrain.height, threads);
    }
    return landGrid(findLandCells(terrain.heights.get(), terrain.width, terrain.height,
                                  terrain.noData, threads));
}

} // namespace heightmap
