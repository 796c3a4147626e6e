#include "meshing/tile_mesher.h"

#include "meshing/decimation.h"
#include "meshing/grid_mesh.h"
#include "meshing/refinement.h"

#include <cmath>

namespace heightmap {

namespace {

// A tile whose refinement has made this share of its grid's triangles is
// noise to the bound: its grid, decimated, then costs less than refining on.
constexpr double kGridShare = 0.3;
// A tile goes to its grid at once when this share of its inner samples are
// spikes: farther than twice the bound from the midpoint of their neighbours
// along each of four directions. No plane holds a spike and both neighbours
// of any direction within the bound, so nearly every sample becomes a vertex
// and refining first would only cost.
constexpr double kSpikeShare = 0.5;
// Refinement steps of a tile between two updates of the shared progress count.
constexpr std::uint32_t kProgressSteps = 1024;

bool mostlySpikes(const ScanMap& map, TileFrame frame, double maxError)
{
    const double reach = 4.0 * maxError;
    std::uint64_t spikes = 0;
    for (std::int32_t y = frame.low.y + 1; y < frame.high.y; ++y) {
        const float* north = map.row(y + 1);
        const float* here = map.row(y);
        const float* south = map.row(y - 1);
        for (std::int32_t x = frame.low.x + 1; x < frame.high.x; ++x) {
            const auto z = [&](const float* row, std::int32_t at) {
                return static_cast<double>(scaledHeight(row[at], map.zScale));
            };
            const double twice = 2.0 * z(here, x);
            spikes += std::fabs(twice - z(here, x - 1) - z(here, x + 1)) > reach &&
                      std::fabs(twice - z(north, x) - z(south, x)) > reach &&
                      std::fabs(twice - z(north, x - 1) - z(south, x + 1)) > reach &&
                      std::fabs(twice - z(north, x + 1) - z(south, x - 1)) > reach;
        }
    }
    const double inner = static_cast<double>(frame.high.x - frame.low.x - 1) *
                         static_cast<double>(frame.high.y - frame.low.y - 1);
    return static_cast<double>(spikes) > kSpikeShare * inner;
}

// The corners' two triangles, then the other border vertices inserted on
// their sides: a Delaunay triangulation of the border, as refinement needs.
void triangulateBorder(Triangulation& tri, const ScanMap& map, TileFrame frame,
                       std::span<const std::uint32_t> border)
{
    const auto corner = [&](Point q) { return tri.addVertex(map.sample(q), q); };
    const std::uint32_t sw = corner(frame.low);
    const std::uint32_t se = corner({frame.high.x, frame.low.y});
    const std::uint32_t ne = corner(frame.high);
    const std::uint32_t nw = corner({frame.low.x, frame.high.y});
    const std::uint32_t first = tri.addTriangle(sw, se, ne);
    const std::uint32_t second = tri.addTriangle(sw, ne, nw);
    tri.link(3 * first + 2, 3 * second);
    std::vector<std::uint32_t> touched;
    std::uint32_t at = first;
    for (const std::uint32_t sample : border) {
        const Point q = map.point(sample);
        // The corners end two sides each; every other border sample comes once.
        if ((q.x == frame.low.x || q.x == frame.high.x) &&
            (q.y == frame.low.y || q.y == frame.high.y)) {
            continue;
        }
        tri.insert(tri.locate(at, q), sample, q, touched);
        touched.clear();
        at = tri.triangleCount() - 1;
    }
}

// Whether some cell of the tile is not land.
bool tileHasHoles(const LandCells& land, TileFrame frame)
{
    const auto cellsPerRow = static_cast<std::uint64_t>(land.width - 1);
    for (std::int32_t r = frame.low.y; r < frame.high.y; ++r) {
        const std::uint64_t row = static_cast<std::uint64_t>(r) * cellsPerRow;
        const std::uint64_t first = row + static_cast<std::uint64_t>(frame.low.x);
        const std::uint64_t end = row + static_cast<std::uint64_t>(frame.high.x);
        if (land.land.rank(end) - land.land.rank(first) != end - first) {
            return true;
        }
    }
    return false;
}

bool hasInnerCells(TileFrame frame)
{
    return frame.high.x - frame.low.x >= 3 && frame.high.y - frame.low.y >= 3;
}

} // namespace

bool holedGridTile(const ScanMap& map, const LandCells* land, TileFrame frame, double maxError)
{
    return land != nullptr && hasInnerCells(frame) && tileHasHoles(*land, frame) &&
           mostlySpikes(map, frame, maxError);
}

TileMesh meshTile(const ScanMap& map, const LandCells* land, TileFrame frame,
                  std::span<const std::uint32_t> border, double maxError, bool holedGrid,
                  std::atomic<std::uint64_t>* progress)
{
    // A tile of land only is meshed as on a map without holes: its samples
    // all have data, and no triangle need be classified.
    if (land != nullptr && !tileHasHoles(*land, frame)) {
        land = nullptr;
    }
    MeasuredMesh mesh;
    mesh.holes = land != nullptr;
    const MeshBound bound{map, maxError, land};
    Refinement refinement(mesh, bound, frame);
    const auto columns = static_cast<std::size_t>(frame.high.x - frame.low.x + 1);
    const auto rows = static_cast<std::size_t>(frame.high.y - frame.low.y + 1);
    // With holes the grid's cells are classified exactly only when every
    // border sample next to land is a vertex: such a tile goes to its grid
    // at once, any other refines.
    const bool gridRoutes = hasInnerCells(frame) && land == nullptr;
    const double gridTriangles =
        2.0 * static_cast<double>(columns - 1) * static_cast<double>(rows - 1);
    std::uint64_t reported = 0;
    const auto report = [&] {
        if (progress != nullptr) {
            progress->fetch_add(mesh.tri.triangleCount() - reported, std::memory_order_relaxed);
            reported = mesh.tri.triangleCount();
        }
    };
    TileGrid grid;
    std::uint32_t fixedVertices = 0; // the border's
    const auto toGrid = [&] {
        refinement.clear();
        mesh.clear();
        grid = buildTileGrid(mesh.tri, map, frame, border);
        fixedVertices = grid.borderVertices;
        refinement.rescanAll();
    };
    const bool spikes = holedGrid || (gridRoutes && mostlySpikes(map, frame, maxError));
    if (spikes) {
        toGrid();
    } else {
        triangulateBorder(mesh.tri, map, frame, border);
        fixedVertices = mesh.tri.vertexCount();
        refinement.rescanAll();
    }
    for (std::uint32_t step = 1; !spikes && !refinement.done(); ++step) {
        const auto triangles = static_cast<double>(mesh.tri.triangleCount());
        if (gridRoutes && triangles > kGridShare * gridTriangles) {
            toGrid();
            break;
        }
        refinement.refine(refinement.next());
        if (step % kProgressSteps == 0) {
            report();
        }
    }
    report();
    decimate(mesh, bound, std::vector<std::uint8_t>(mesh.tri.vertexCount(), 1), fixedVertices,
             grid.gridStar);

    const Triangulation& tri = mesh.tri;
    const auto kept = static_cast<std::uint32_t>(tri.triangleCount() - tri.freed.size());
    TileMesh out;
    out.triangles.reserve(3 * std::size_t{kept});
    out.errors.reserve(kept);
    out.worst.reserve(kept);
    for (std::uint32_t t = 0; t < tri.triangleCount(); ++t) {
        if (tri.corners[3 * t] == kNoSample || !mesh.isLand(t)) {
            continue;
        }
        for (std::uint32_t k = 0; k < 3; ++k) {
            out.triangles.push_back(tri.samples[tri.corners[3 * t + k]]);
        }
        out.errors.push_back(mesh.errors[t]);
        out.worst.push_back(mesh.worst[t]);
        out.maxError = std::max(out.maxError, mesh.errors[t]);
    }
    out.borderBreached = refinement.borderBreached();
    return out;
}

} // namespace heightmap
