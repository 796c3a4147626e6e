#include <heightmap/model/mesh_model.h>

#include <heightmap/core/parallel.h>

#include <meshoptimizer.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace heightmap {

namespace {

// Triangles per piece of the cache ordering: pieces are ordered apart, on
// every core, each with its own vertices numbered locally, at the cost of a
// cold cache at each piece's start (about 1 % more misses of a 16-entry
// cache on the jacksboro DEM than pieces four times as long).
constexpr std::size_t kCachePieceTriangles = std::size_t{1} << 16;
constexpr std::uint32_t kNoVertex = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFullCacheOptimisationTriangles = std::size_t{1} << 22;
constexpr unsigned kFifoCacheSize = 16;

} // namespace

void orderForGpu(MeshModel& model, unsigned threads)
{
    const std::size_t vertexCount = model.vertexCount();
    std::vector<std::uint32_t>& indices = model.indices;
    const std::size_t pieceIndices = 3 * kCachePieceTriangles;
    const std::size_t pieces = (indices.size() + pieceIndices - 1) / pieceIndices;
    // meshoptimizer's full optimiser costs about a third of a microsecond per
    // triangle: seconds for a grid of millions. Its FIFO variant is a few
    // times faster for a slightly worse cache hit rate, which a grid, already
    // coherent, hardly notices.
    const bool fast = model.triangleCount() > kFullCacheOptimisationTriangles;
    const auto optimise = [&](std::uint32_t* part, std::size_t count, std::size_t vertices) {
        if (fast) {
            meshopt_optimizeVertexCacheFifo(part, part, count, vertices, kFifoCacheSize);
        } else {
            meshopt_optimizeVertexCache(part, part, count, vertices);
        }
    };
    const auto orderPiece = [&](std::size_t piece) {
        const std::span<std::uint32_t> part(
            indices.data() + piece * pieceIndices,
            std::min(pieceIndices, indices.size() - piece * pieceIndices));
        // Local numbers in order of first use, so that meshoptimizer's
        // per-vertex tables are the piece's size, not the model's.
        const auto [low, high] = std::minmax_element(part.begin(), part.end());
        std::vector<std::uint32_t> local(std::size_t{*high} - *low + 1, kNoVertex);
        std::vector<std::uint32_t> global;
        std::vector<std::uint32_t> numbered(part.size());
        for (std::size_t k = 0; k < part.size(); ++k) {
            std::uint32_t& slot = local[part[k] - *low];
            if (slot == kNoVertex) {
                slot = static_cast<std::uint32_t>(global.size());
                global.push_back(part[k]);
            }
            numbered[k] = slot;
        }
        optimise(numbered.data(), numbered.size(), global.size());
        for (std::size_t k = 0; k < part.size(); ++k) {
            part[k] = global[numbered[k]];
        }
    };
    if (pieces <= 1) {
        optimise(indices.data(), indices.size(), vertexCount);
    } else {
        forEachPiece(pieces, threads, orderPiece);
    }
    std::vector<unsigned int> remap(vertexCount);
    const std::size_t used =
        meshopt_optimizeVertexFetchRemap(remap.data(), indices.data(), indices.size(), vertexCount);
    constexpr std::size_t kRemapPiece = std::size_t{1} << 20;
    forEachPiece((indices.size() + kRemapPiece - 1) / kRemapPiece, threads, [&](std::size_t piece) {
        const std::size_t end = std::min(indices.size(), (piece + 1) * kRemapPiece);
        for (std::size_t k = piece * kRemapPiece; k < end; ++k) {
            indices[k] = remap[indices[k]];
        }
    });
    const auto reorder = [&](std::vector<float>& values, std::size_t components) {
        if (values.empty()) {
            return;
        }
        std::vector<float> moved(used * components);
        forEachPiece((vertexCount + kRemapPiece - 1) / kRemapPiece, threads,
                     [&](std::size_t piece) {
                         const std::size_t end = std::min(vertexCount, (piece + 1) * kRemapPiece);
                         for (std::size_t v = piece * kRemapPiece; v < end; ++v) {
                             if (remap[v] != kNoVertex) {
                                 std::copy_n(values.data() + v * components, components,
                                             moved.data() + std::size_t{remap[v]} * components);
                             }
                         }
                     });
        values = std::move(moved);
    };
    reorder(model.positions, 3);
    reorder(model.normals, 3);
    reorder(model.texcoords, 2);
    if (used != vertexCount) {
        // A vertex no triangle uses has gone, and the bounds may have moved.
        model.bounds.min.fill(std::numeric_limits<float>::infinity());
        model.bounds.max.fill(-std::numeric_limits<float>::infinity());
        for (std::size_t k = 0; k < model.positions.size(); ++k) {
            model.bounds.min[k % 3] = std::min(model.bounds.min[k % 3], model.positions[k]);
            model.bounds.max[k % 3] = std::max(model.bounds.max[k % 3], model.positions[k]);
        }
    }
}

} // namespace heightmap
