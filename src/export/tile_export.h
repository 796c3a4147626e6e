#pragma once
// A terrain as a quantized-mesh pyramid for web globes (CesiumJS): the
// geographic TMS scheme in EPSG:4326, every tile within its level's error in
// metres and sharing its edge vertices with its neighbours, made on every
// core or as one of N shards. What heightmap_to_tiles and the Python module
// call.

#include <heightmap/terrain.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace heightmap {

enum class TileResampling { nearest, bilinear, cubic, average };

struct TileExportOptions {
    std::optional<int> maxZoom;  // 0 .. 24; unset: the terrain's own finest level
    int tileSize = 256;          // a power of two, 16 .. 1024
    double errorScale = 1.0;     // in (0, 1]: the bound of level L is this * 77067.34 m / 2^L
    // Unset: bilinear at the terrain's own finest level and finer, average coarser.
    std::optional<TileResampling> resampling;
    float fillHeight = 0.0f;     // where there is no data
    bool gzip = false;           // gzip members, to be served with Content-Encoding: gzip
    std::uint32_t shardIndex = 1; // the K-th of N parts, 1 <= K <= N
    std::uint32_t shardCount = 1;
    TerrainReadOptions read;     // band, encoding
    unsigned threads = 0;        // 0: every core
    // For a progress line, when set: the tiles this run makes, those done,
    // and the level of the latest one started.
    std::atomic<std::uint64_t>* tilesTotal = nullptr;
    std::atomic<std::uint64_t>* tilesDone = nullptr;
    std::atomic<int>* level = nullptr;
};

struct TileLevelReport {
    int level = 0;
    std::uint64_t tiles = 0; // written by this run
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    double bound = 0.0;    // metres
    double maxError = 0.0; // metres, the largest over the tiles written, as drawn or as queried
};

struct TileExportResult {
    std::string error; // one line; empty on success
    bool systemError = false; // the error is the system's (a folder, a file), not the terrain's
    std::array<double, 4> bounds{}; // west, south, east, north in degrees
    int maxZoom = 0;
    std::uint64_t tilesInPyramid = 0; // every shard's
    std::uint64_t tilesWritten = 0;
    std::vector<TileLevelReport> levels; // 0 .. maxZoom
};

// Reads the terrain tile by tile and writes OUT/L/x/y.terrain and
// OUT/layer.json (the same for every shard), each file whole or not at all.
// OUT is made when missing. The files do not depend on the thread count.
// Throws std::invalid_argument for options out of the ranges above.
TileExportResult exportTiles(const std::string& terrainPath, const std::string& outputDir,
                             const TileExportOptions& options);

} // namespace heightmap
