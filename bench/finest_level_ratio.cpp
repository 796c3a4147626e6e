// finest_level_ratio MAP ACROSS DOWN [LEVEL] [BOUND] [HEIGHT_SCALE]: the
// triangles of a tiler's finest level against one mesh of its whole grid.
// The map's north-west ACROSS x DOWN tiles of 256 cells, (256 ACROSS + 1) x
// (256 DOWN + 1) samples, heights times HEIGHT_SCALE (default 1), are laid
// on level LEVEL (default 13) from the tile holding 46.5 N 14 E, each tile
// meshed by meshTileSurface (its apron from its neighbours, the map's border
// repeated outside) at BOUND metres (default the finest level's,
// 0.25 x 77067.34 / 2^LEVEL), its edges at half the bound and then at the
// bound less half the largest step (the crop's range over 32767, as the
// tiler takes the terrain's), against meshTerrain on the same samples at the
// same bound, which is `heightmap_to_mesh CROP OUT.glb --max-error BOUND` on
// that crop (the crop is written to CROP when the seventh argument names it).
// The same samples reach both: no warp, no fill.

#include "tiles/tile_surface.h"

#include "tiles/edge_simplification.h"

#include <heightmap/core/heightmap_file.h>
#include <heightmap/meshing/terrain_mesher.h>
#include <heightmap/reading/heightmap_reader.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

constexpr int kTileSize = 256;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "Usage: finest_level_ratio MAP ACROSS DOWN [LEVEL] [BOUND] [HEIGHT_SCALE] "
                     "[CROP]\n";
        return 1;
    }
    const int across = std::atoi(argv[2]);
    const int down = std::atoi(argv[3]);
    const int level = argc > 4 ? std::atoi(argv[4]) : 13;
    const double bound = argc > 5 && std::atof(argv[5]) > 0.0
                             ? std::atof(argv[5])
                             : 0.25 * 77067.34 / std::ldexp(1.0, level);
    const float scale = argc > 6 ? static_cast<float>(std::atof(argv[6])) : 1.0f;
    const HeightmapReadResult read = readHeightmapFile(argv[1], 0);
    if (!read.grid) {
        std::cerr << describeReadError(argv[1], read.error) << "\n";
        return 1;
    }
    const HeightGrid& map = *read.grid;
    const int width = across * kTileSize + 1;
    const int height = down * kTileSize + 1;
    if (across < 1 || down < 1 || width > map.size || height > map.size) {
        std::cerr << "finest_level_ratio: the map holds fewer than those tiles\n";
        return 1;
    }
    const auto at = [&](int i, int j) {
        i = std::clamp(i, 0, height - 1);
        j = std::clamp(j, 0, width - 1);
        return map.samples()[static_cast<std::size_t>(i) * static_cast<std::size_t>(map.size) +
                             static_cast<std::size_t>(j)] *
               scale;
    };

    const double tileDegrees = std::ldexp(180.0, -level);
    const auto west = static_cast<std::uint32_t>((14.0 + 180.0) / tileDegrees);
    const auto north = static_cast<std::uint32_t>((46.5 + 90.0) / tileDegrees);
    const int side = kTileSize + 3;
    std::vector<float> grid(static_cast<std::size_t>(side) * side);
    // The tiler's largest step: the crop's range, as the terrain's.
    float lowest = at(0, 0);
    float highest = lowest;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            lowest = std::min(lowest, at(i, j));
            highest = std::max(highest, at(i, j));
        }
    }
    const double largest = (double{highest} - double{lowest}) / 32767.0;
    const auto tiles = [&](double step) {
        std::uint64_t triangles = 0;
        double worst = 0.0;
        int unexplained = 0;
        for (int ty = 0; ty < down; ++ty) {
            for (int tx = 0; tx < across; ++tx) {
                for (int i = 0; i < side; ++i) {
                    for (int j = 0; j < side; ++j) {
                        grid[static_cast<std::size_t>(i) * side + j] =
                            at(ty * kTileSize + i - 1, tx * kTileSize + j - 1);
                    }
                }
                const TileAddress tile{level, west + static_cast<std::uint32_t>(tx),
                                       north - static_cast<std::uint32_t>(ty)};
                const TileSurface surface = meshTileSurface(tile, kTileSize, grid, bound, step);
                triangles += surface.triangles.size() / 3;
                worst = std::max(worst, surface.maxError);
                unexplained += unexplainedError(tile, surface, bound).empty() ? 0 : 1;
            }
        }
        std::cout << "  edges at " << edgeBound(bound, step) << " m: " << triangles
                  << " triangles (max error " << worst << " m, " << unexplained
                  << " tiles unexplained)";
        return triangles;
    };

    Terrain crop = makeTerrain(width, height);
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            crop.samples()[static_cast<std::size_t>(i) * width + j] = at(i, j);
        }
    }
    MeshingLimits limits;
    limits.maxError = bound;
    const TerrainMesh mesh = meshTerrain(crop, 1.0f, limits);
    const std::size_t meshTriangles = mesh.triangles.size() / 3;
    if (argc > 7 && width == height) {
        const WriteResult written = writeHeightmapFile(argv[7], width, crop.samples());
        if (written.status != WriteStatus::written) {
            std::cerr << "finest_level_ratio: cannot write " << argv[7] << "\n";
            return 1;
        }
    }
    std::cout << "level " << level << ", " << across << " x " << down << " tiles (" << width
              << " x " << height << " samples), bound " << bound << " m, largest step "
              << largest << " m; heightmap_to_mesh " << meshTriangles << " triangles (max error "
              << mesh.maxError << " m)\n";
    for (const double step : {std::numeric_limits<double>::infinity(), largest}) {
        const std::uint64_t triangles = tiles(step);
        std::cout << ", ratio "
                  << static_cast<double>(triangles) / static_cast<double>(meshTriangles) << "\n";
    }
    return 0;
}
