#include <heightmap/export/tile_export.h>

#include "formats/layer_json.h"
#include "formats/quantized_mesh_writer.h"
#include "images/heightmap_image.h"
#include "reading/tile_source.h"
#include "tiles/pyramid_plan.h"
#include "tiles/tile_surface.h"

#include <heightmap/parallel.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>

namespace heightmap {

namespace {

void checkOptions(const TileExportOptions& options)
{
    const int size = options.tileSize;
    if (options.maxZoom && (*options.maxZoom < 0 || *options.maxZoom > kMaxPyramidLevel)) {
        throw std::invalid_argument("max zoom outside 0 .. 24");
    }
    if (size < 16 || size > 1024 || (size & (size - 1)) != 0) {
        throw std::invalid_argument("tile size not a power of two from 16 to 1024");
    }
    if (!(options.errorScale > 0.0) || options.errorScale > 1.0) {
        throw std::invalid_argument("error scale outside (0, 1]");
    }
    if (options.shardIndex < 1 || options.shardIndex > options.shardCount) {
        throw std::invalid_argument("shard outside 1 .. N");
    }
}

// A tile's failure, carried out of the pool to the one line the tool prints;
// `system` when the system refused a folder or a file, not the terrain.
struct TileFailure : std::runtime_error {
    TileFailure(const std::string& line, bool system) : std::runtime_error(line), system(system) {}
    bool system;
};

void makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        throw TileFailure("Failed to make folder: " + path + " (" + std::strerror(errno) + ")", true);
    }
}

void throwUnlessWritten(const std::string& path, const WriteResult& result)
{
    if (result.status != WriteStatus::written) {
        throw TileFailure((result.status == WriteStatus::openFailed ? "Failed to open file: "
                                                                    : "Failed to write file: ") +
                              path + " (" + result.reason() + ")",
                          true);
    }
}

// The terrain's own finest level decides the resampling unless asked: the
// grid is as fine as the terrain's samples there, coarser levels average.
Resampling levelResampling(const TileExportOptions& options, int level, int terrainLevel)
{
    if (!options.resampling) {
        return level >= terrainLevel ? Resampling::bilinear : Resampling::average;
    }
    switch (*options.resampling) {
    case TileResampling::nearest:
        return Resampling::nearest;
    case TileResampling::bilinear:
        return Resampling::bilinear;
    case TileResampling::cubic:
        return Resampling::cubic;
    case TileResampling::average:
        break;
    }
    return Resampling::average;
}

// The refusal of a pyramid beyond what the terrain supports, naming the
// finest level that is not.
std::string tooManyTiles(const GeoExtent& extent, int maxZoom, int terrainLevel,
                         const TileExportOptions& options)
{
    const std::uint64_t count = planPyramid(extent, maxZoom).count;
    char tiles[32];
    std::snprintf(tiles, sizeof tiles, count < 1'000'000'000 ? "%.0f" : "%.2g",
                  static_cast<double>(count));
    const std::string finest = std::to_string(finestWithinTerrain(extent, maxZoom, terrainLevel));
    const bool words = options.naming == OptionNaming::words;
    return "Too many tiles: " + std::string(words ? "--max-zoom " : "max_zoom=") +
           std::to_string(maxZoom) + " makes " + tiles +
           " tiles where this terrain's own finest level is " + std::to_string(terrainLevel) +
           (words ? " (give --max-zoom " + finest + " or lower, or --beyond-terrain to insist)"
                  : " (give max_zoom=" + finest + " or lower, or beyond_terrain=True to insist)");
}

std::string tileName(const TileAddress& tile)
{
    return std::to_string(tile.level) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);
}

// Two figures: what a refusal needs of a scale.
std::string roughly(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

// Up to two figures, so that "give X or more" holds.
double roundedUp(double value)
{
    const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1.0);
    return std::ceil(value / unit) * unit;
}

// As the report prints them.
std::string metres(double value)
{
    return shortestDecimal(static_cast<float>(value)) + " m";
}

std::string heightRange()
{
    return "(heights from " + std::to_string(static_cast<long>(kLowestHeight)) + " to " +
           std::to_string(static_cast<long>(kHighestHeight)) + " m)";
}

bool heightInRange(double height)
{
    return height >= kLowestHeight && height <= kHighestHeight;
}

std::string errorScaleNamed(double scale, OptionNaming naming)
{
    return (naming == OptionNaming::words ? "--error-scale " : "error_scale=") + roughly(scale);
}

// A finest bound below kFinestBound, with the scale that reaches it.
std::string boundTooFine(int maxZoom, const TileExportOptions& options)
{
    const double needed = kFinestBound / levelError(maxZoom, 1.0);
    const bool words = options.naming == OptionNaming::words;
    return "Too small an error scale: " + errorScaleNamed(options.errorScale, options.naming) +
           " gives level " + std::to_string(maxZoom) + " a bound of " +
           metres(levelError(maxZoom, options.errorScale)) +
           ", below the 1 mm that 16-bit heights resolve (give " +
           (needed <= 1.0 ? errorScaleNamed(roundedUp(needed), options.naming) + " or more, or "
                          : "") +
           (words ? "a lower --max-zoom)" : "a lower max_zoom)");
}

// Heights the format holds, and a bound the tile's 16-bit height steps can
// meet: half a step is what a vertex's height may be rounded by.
void checkHeights(std::span<const float> grid, const TileAddress& tile, int tileSize, double bound,
                  const TileExportOptions& options)
{
    const auto side = static_cast<std::size_t>(tileSize) + 3;
    double lowest = kHighestHeight;
    double highest = kLowestHeight;
    for (std::size_t i = 0; i < side; ++i) {
        for (std::size_t j = 0; j < side; ++j) {
            const double h = grid[i * side + j];
            if (!heightInRange(h)) {
                throw TileFailure("Heights beyond what a tile holds: " +
                                      shortestDecimal(static_cast<float>(h)) +
                                      " m in tile " + tileName(tile) + " " + heightRange(),
                                  false);
            }
            if (i > 0 && j > 0 && i + 1 < side && j + 1 < side) {
                lowest = std::min(lowest, h);
                highest = std::max(highest, h);
            }
        }
    }
    const double halfStep = 0.5 * (highest - lowest) / kQuantizedMax;
    if (bound < halfStep) {
        const double needed = halfStep / levelError(tile.level, 1.0);
        throw TileFailure(
            "Too fine a bound for tile " + tileName(tile) + ": its heights span " +
                metres(highest - lowest) + ", in 16-bit steps of " + metres(2.0 * halfStep) +
                ", and its bound is " + metres(bound) + " (give " +
                (needed <= 1.0 ? errorScaleNamed(roundedUp(needed), options.naming) + " or more"
                               : std::string(options.naming == OptionNaming::words
                                                 ? "a lower --max-zoom"
                                                 : "a lower max_zoom")) +
                ")",
            false);
    }
}

struct TileCounts {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    double maxError = 0.0;
};

TileCounts makeTile(TileSource& source, const TileAddress& tile, const TileExportOptions& options,
                    int terrainLevel, const std::string& outputDir)
{
    const auto side = static_cast<std::size_t>(options.tileSize) + 3;
    std::vector<float> grid(side * side);
    const Resampling resampling = levelResampling(options, tile.level, terrainLevel);
    if (std::string error = sampleTileGrid(source, tile, resampling, grid); !error.empty()) {
        throw TileFailure(error, false);
    }
    fillNoData(grid, options.fillHeight);
    const double bound = levelError(tile.level, options.errorScale);
    checkHeights(grid, tile, options.tileSize, bound, options);
    const TileSurface surface = meshTileSurface(tile, options.tileSize, grid, bound);
    if (std::string fault = unexplainedError(tile, surface, bound); !fault.empty()) {
        throw TileFailure(fault, false);
    }
    const std::string column =
        outputDir + "/" + std::to_string(tile.level) + "/" + std::to_string(tile.x);
    makeFolder(column);
    const std::string path = column + "/" + std::to_string(tile.y) + ".terrain";
    // Field by field, so that a field added to the tile breaks nothing here.
    QuantizedMeshTile written{};
    written.header = surface.header;
    written.vertices = surface.vertices;
    written.triangles = surface.triangles;
    written.normals = surface.normals;
    throwUnlessWritten(path, writeQuantizedMesh(path, written, options.gzip ? TileCompression::gzip
                                                                            : TileCompression::none));
    return {surface.vertices.size(), surface.triangles.size() / 3, surface.maxError};
}

} // namespace

TileExportResult exportTiles(const std::string& terrainPath, const std::string& outputDir,
                             const TileExportOptions& options)
{
    checkOptions(options);
    TileExportResult result;
    if (!heightInRange(options.fillHeight)) {
        result.error = (options.naming == OptionNaming::words
                            ? "Invalid fill height: "
                            : "fill_height= beyond what a tile holds: ") +
                       shortestDecimal(options.fillHeight) + " " + heightRange();
        return result;
    }
    // Before the terrain is read: a run that cannot write learns it at once.
    std::error_code error;
    if (std::filesystem::exists(outputDir, error) && !std::filesystem::is_directory(outputDir, error)) {
        result.error = "Not a folder: " + outputDir;
        result.systemError = true;
        return result;
    }
    std::filesystem::create_directories(outputDir, error);
    if (error) {
        result.error = "Failed to make folder: " + outputDir + " (" + error.message() + ")";
        result.systemError = true;
        return result;
    }
    TileSourceOptions sourceOptions;
    sourceOptions.read = options.read;
    sourceOptions.tileSize = options.tileSize;
    sourceOptions.threads = options.threads;
    TileSourceOpen opened = openTileSource(terrainPath, sourceOptions);
    if (!opened.source) {
        result.error = opened.error;
        return result;
    }
    const GeoExtent& extent = opened.info.extent;
    const int terrainLevel = opened.info.defaultMaxZoom;
    result.bounds = {extent.west, extent.south, extent.east, extent.north};
    result.maxZoom = options.maxZoom.value_or(terrainLevel);

    if (levelError(result.maxZoom, options.errorScale) < kFinestBound) {
        result.error = boundTooFine(result.maxZoom, options);
        return result;
    }
    if (!options.beyondTerrain && beyondTerrain(extent, result.maxZoom, terrainLevel)) {
        result.error = tooManyTiles(extent, result.maxZoom, terrainLevel, options);
        return result;
    }

    const PyramidPlan plan = planPyramid(extent, result.maxZoom);
    const Shard shard{options.shardIndex, options.shardCount};
    result.tilesInPyramid = plan.count;
    const std::uint64_t mine = shardTileCount(plan.count, shard);
    if (options.tilesTotal != nullptr) {
        options.tilesTotal->store(mine, std::memory_order_relaxed);
    }
    for (int level = 0; level <= result.maxZoom; ++level) {
        result.levels.push_back({level, 0, 0, 0, levelError(level, options.errorScale), 0.0});
    }
    // Sums and maxima, the same whichever order the tiles end in.
    std::mutex levelsMutex;
    try {
        for (int level = 0; level <= result.maxZoom; ++level) {
            makeFolder(outputDir + "/" + std::to_string(level));
        }
        forEachPiece(mine, options.threads, [&](std::size_t i) {
            const TileAddress tile = tileAt(plan, shardPosition(i, shard));
            if (options.level != nullptr) {
                options.level->store(tile.level, std::memory_order_relaxed);
            }
            const TileCounts counts =
                makeTile(*opened.source, tile, options, terrainLevel, outputDir);
            {
                const std::lock_guard lock(levelsMutex);
                TileLevelReport& level = result.levels[static_cast<std::size_t>(tile.level)];
                ++level.tiles;
                level.vertices += counts.vertices;
                level.triangles += counts.triangles;
                level.maxError = std::max(level.maxError, counts.maxError);
                ++result.tilesWritten;
            }
            if (options.tilesDone != nullptr) {
                options.tilesDone->fetch_add(1, std::memory_order_relaxed);
            }
        });
        // Every shard writes the same one, listing every shard's tiles.
        std::vector<TileAddress> all;
        for (int level = 0; level <= result.maxZoom; ++level) {
            const std::vector<TileAddress> more = levelTiles(extent, level);
            all.insert(all.end(), more.begin(), more.end());
        }
        const std::string layer = outputDir + "/layer.json";
        throwUnlessWritten(layer, writeLayerJson(layer, layerJson(extent, result.maxZoom, all)));
    } catch (const TileFailure& failure) {
        result.error = failure.what();
        result.systemError = failure.system;
        result.levels.clear();
        result.tilesWritten = 0;
        return result;
    }
    return result;
}

} // namespace heightmap
