#pragma once
// A terrain as a quantized-mesh pyramid for web globes (CesiumJS): the
// geographic TMS scheme in EPSG:4326, every tile within its level's error in
// metres and sharing its edge vertices with its neighbours, made on every
// core or as one of N shards. What heightmap_to_tiles and the Python module
// call.

#include <heightmap/core/failure.h>
#include <heightmap/core/terrain.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace heightmap {

enum class TileResampling { nearest, bilinear, cubic, average };

// What the terrain's heights are above; the tiles hold heights above the
// WGS 84 ellipsoid. fromCrs: the CRS's vertical CRS, and EGM96 where it
// names none (as Cesium ion's tiler takes them); grid: the geoid of a PROJ
// grid file (TileExportOptions::verticalGrid); ellipsoid: as they are.
enum class TileVerticalDatum { fromCrs, egm96, egm2008, ellipsoid, grid };

struct TileExportOptions {
    std::optional<int> maxZoom;  // 0 .. 24; unset: the terrain's own finest level
    int tileSize = 256;          // a power of two, 16 .. 1024
    double errorScale = 1.0;     // in (0, 1]: the bound of level L is this * 77067.34 m / 2^L
    // In (0, 1]: the finest level's bound is this much of its level's, so that
    // it keeps the DEM's relief (its full bound is about one sample's spacing).
    double finestErrorScale = 0.25;
    // Unset: bilinear at the terrain's own finest level and finer, average coarser.
    std::optional<TileResampling> resampling;
    float fillHeight = 0.0f;     // where there is no data
    bool gzip = false;           // gzip members, to be served with Content-Encoding: gzip
    std::uint32_t shardIndex = 1; // the K-th of N parts, 1 <= K <= N
    std::uint32_t shardCount = 1;
    // Levels far beyond the terrain's own finest one, however many tiles.
    bool beyondTerrain = false;
    // A terrain past the other tools' limit of samples (see tile_source.h).
    bool largeTerrain = false;
    // Against a pyramid of another version of the terrain: every tile made
    // and compared with its file, only those that differ written, and
    // listed in OUT/.heightmap_updated. Without it, a rerun keeps the whole
    // tiles that an earlier run of the same options and terrain wrote.
    bool update = false;
    // With update: only the tiles whose grids can see this region (west,
    // south, east, north in degrees; west > east across the antimeridian)
    // are made; the others are left as they are.
    std::optional<std::array<double, 4>> updateRegion;
    // A water mask in every tile: "nodata" (the samples without data are
    // water) or the path of a raster (non-zero is water) or a vector (its
    // polygons are); empty: none.
    std::string water;
    // Tiles at levels 0, M, 2M ... list the tiles of the next M levels below
    // them (quantized-mesh's metadata), layer.json only the first levels;
    // 0 .. 24, 0: layer.json lists every level.
    int metadataAvailability = 10;
    // layer.json's parentUrl: the pyramid a client takes tiles from where
    // this one has none (relative to this one's URL); empty: none. At most
    // 512 characters, none of them a control character.
    std::string parentUrl;
    TerrainReadOptions read;     // band, encoding
    TileVerticalDatum verticalDatum = TileVerticalDatum::fromCrs;
    std::string verticalGrid;    // TileVerticalDatum::grid: the grid's file name (in PROJ's folders) or path
    unsigned threads = 0;        // 0: every core
    OptionNaming naming = OptionNaming::words;
    // For a progress line, when set: the tiles this run makes, those done,
    // and the level of the latest one started.
    std::atomic<std::uint64_t>* tilesTotal = nullptr;
    std::atomic<std::uint64_t>* tilesDone = nullptr;
    std::atomic<int>* level = nullptr;
    // When set and true, no further tile starts: those being written are
    // finished, and the run ends with `stopped`.
    const std::atomic<bool>* stop = nullptr;
};

struct TileLevelReport {
    int level = 0;
    std::uint64_t tiles = 0; // made by this run or kept from an earlier one
    std::uint64_t kept = 0;  // of them, kept whole from an earlier run (their error not measured)
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    double bound = 0.0;    // metres
    double maxError = 0.0; // metres, the largest over the tiles made, as drawn or as queried
};

struct TileExportResult {
    std::string error; // one line; empty on success
    // Whose the error is: the system's (a folder, a file) or the terrain's.
    FailureKind failure = FailureKind::terrain;
    bool stopped = false; // by TileExportOptions::stop
    std::array<double, 4> bounds{}; // west, south, east, north in degrees
    int maxZoom = 0;
    std::uint64_t tilesInPyramid = 0; // every shard's
    std::uint64_t tilesWritten = 0;
    std::uint64_t tilesKept = 0;      // whole tiles of an earlier run of the same terrain and options
    std::uint64_t tilesUnchanged = 0; // update: made, the same bytes as their files, left alone
    std::uint64_t tilesOutsideRegion = 0; // update: not made, their grids away from the region
    // Update: the file listing the tiles written, "L/X/Y" a line, and how
    // many it lists (after a stopped update, every tile made).
    std::string updatedList;
    std::uint64_t tilesListed = 0;
    std::vector<TileLevelReport> levels; // 0 .. maxZoom
    // What the terrain's heights were taken above, and why, as the report's
    // line "Heights: " says it: "above EGM96 (the CRS names no vertical
    // datum; --vertical-datum names another)".
    std::string heights;
};

// Reads the terrain tile by tile and writes OUT/L/x/y.terrain and
// OUT/layer.json (the same for every shard), each file whole or not at all.
// OUT is made when missing. The files do not depend on the thread count.
// First it writes OUT/.heightmap_run, the options that decide the tiles
// and the terrain file's version, and refuses a run whose options differ
// from those recorded there (with `update`, the version may differ); it
// removes the temporary files that killed runs left. Under a record of the
// same options and terrain, a tile file that reads back whole is kept, so
// that a stopped run run again writes only the rest, and ends with the
// files of one run. Symbolic links inside
// OUT are never followed: one where a folder goes is refused, one where a
// file goes is replaced.
// Throws std::invalid_argument for options out of the ranges above.
TileExportResult exportTiles(const std::string& terrainPath, const std::string& outputDir,
                             const TileExportOptions& options);

} // namespace heightmap
