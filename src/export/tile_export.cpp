#include <heightmap/export/tile_export.h>

#include "core/folder_entries.h"
#include "core/read_file_at.h"
#include "core/scratch_folder.h"
#include "export/terrain_identity.h"
#include "export/tile_limits.h"
#include "export/tile_run_record.h"
#include "export/update_region.h"
#include "formats/layer_json.h"
#include "formats/quantized_mesh_reader.h"
#include "formats/quantized_mesh_writer.h"
#include "formats/tile_availability.h"
#include "images/heightmap_image.h"
#include "reading/tile_source.h"
#include "reading/water_source.h"
#include "tiles/pyramid_plan.h"
#include "tiles/tile_surface.h"
#include "tiles/water_mask.h"

#include <heightmap/core/parallel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace heightmap {

namespace {

// The run record holds it on one line, layer.json in a JSON string.
bool parentUrlFits(const std::string& url)
{
    return url.size() <= 512 && std::none_of(url.begin(), url.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
           });
}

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
    if (!(options.finestErrorScale > 0.0) || options.finestErrorScale > 1.0) {
        throw std::invalid_argument("finest error scale outside (0, 1]");
    }
    if (options.shardIndex < 1 || options.shardIndex > options.shardCount) {
        throw std::invalid_argument("shard outside 1 .. N");
    }
    if (const auto& region = options.updateRegion) {
        const auto [west, south, east, north] = *region;
        if (!std::isfinite(west) || !std::isfinite(east) || !(south >= -90.0) ||
            !(north <= 90.0) || !(south <= north)) {
            throw std::invalid_argument("update region not west, south, east, north in degrees");
        }
    }
    if (options.metadataAvailability < 0 || options.metadataAvailability > kMaxPyramidLevel) {
        throw std::invalid_argument("metadata availability outside 0 .. 24");
    }
    if (!parentUrlFits(options.parentUrl)) {
        throw std::invalid_argument("parent URL longer than 512 characters or with a control character");
    }
}

// A tile's file is far below it; a larger one is no tile of this run.
constexpr std::size_t kLargestTileFile = std::size_t{256} << 20;

// The update's marker, there from its start to its end, and its list of
// the tiles it wrote; a shard of several has its own.
constexpr const char* kUpdatingName = ".heightmap_updating";
constexpr const char* kUpdatedName = ".heightmap_updated";

std::string shardSuffix(const TileExportOptions& options)
{
    std::string suffix;
    if (options.shardCount > 1) {
        suffix.push_back('.');
        suffix += std::to_string(options.shardIndex);
    }
    return suffix;
}

// A tile's failure, carried out of the pool to the one line the tool prints;
// `system` when the system refused a folder or a file, not the terrain.
struct TileFailure : std::runtime_error {
    TileFailure(const std::string& line, bool system) : std::runtime_error(line), system(system) {}
    bool system;
};

// An open folder's descriptor, closed with the object.
class Folder {
  public:
    explicit Folder(int fd = -1) : fd_(fd) {}
    Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Folder& operator=(Folder&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Folder()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The folder `name` in `parent`, made when missing. Others may write in a
// shared output folder: a link planted where a folder goes is refused, never
// followed out of it.
Folder enterFolder(int parent, const std::string& name, const std::string& shown)
{
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw TileFailure("Failed to make folder: " + shown + " (" + std::strerror(errno) + ")", true);
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat found {};
        if (error == ELOOP || (::fstatat(parent, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISLNK(found.st_mode))) {
            throw TileFailure("A symbolic link where a folder goes: " + shown +
                                  " (links inside the output folder are not followed)",
                              true);
        }
        throw TileFailure("Failed to make folder: " + shown + " (" + std::strerror(error) + ")", true);
    }
    return Folder(fd);
}

// Dot names are the writers' temporaries and the run's record.
std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names = folderEntries(folder);
    std::erase_if(names, [](const std::string& name) { return name[0] == '.'; });
    return names;
}

// What a run killed without a word (SIGKILL, a crash) left in the levels
// this run writes: its temporary files, whose writers are gone.
void removeLitter(int output, int maxZoom)
{
    removeStaleTemporaries(output);
    for (int level = 0; level <= maxZoom; ++level) {
        const int levelFd = ::openat(output, std::to_string(level).c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (levelFd < 0) {
            continue;
        }
        const Folder levelFolder(levelFd);
        removeStaleTemporaries(levelFd);
        for (const std::string& column : namesIn(levelFd)) {
            const int columnFd = ::openat(levelFd, column.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (columnFd >= 0) {
                const Folder columnFolder(columnFd);
                removeStaleTemporaries(columnFd);
            }
        }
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

// The overviews' folder, in the termination signals' cover: the GDAL
// plugin holds a cover of its own that the tool's handler does not see.
class ScratchFolder {
  public:
    ScratchFolder() : path_(makeScratchFolder("heightmap-tiles")) {}
    ~ScratchFolder()
    {
        if (!path_.empty()) {
            removeCoveredFolder(path_);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Each level's ranges, every shard's tiles.
std::vector<std::vector<TileRange>> plannedRanges(const PyramidPlan& plan)
{
    std::vector<std::vector<TileRange>> available;
    for (const LevelLayout& layout : plan.levels) {
        available.push_back(levelRanges(layout));
    }
    return available;
}

// Thrown by a tile that finds the run asked to stop.
struct RunStopped {};

std::span<const std::byte> bytesOf(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The record a run found, or wrote when there was none.
struct TakenRecord {
    bool found = false;
    std::string text;
};

// Written before any tile, and only where no record is: shards started at
// once race for it, and the loser reads the winner's. A run that would mix
// other tiles into the folder is refused here, before it writes one.
TakenRecord takeRunRecord(int output, const std::string& outputDir, const std::string& mine,
                          bool update)
{
    const std::string path = outputDir + "/" + kRunRecordName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const FileRead read = readFileAt(output, kRunRecordName, 65536);
        if (read.status == ReadStatus::read) {
            std::string theirs(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
            if (std::string conflict = runRecordConflict(outputDir, theirs, mine, update);
                !conflict.empty()) {
                throw TileFailure(conflict, false);
            }
            return {true, std::move(theirs)};
        }
        if (read.status == ReadStatus::link) {
            throw TileFailure("A symbolic link where the run record goes: " + path +
                                  " (links inside the output folder are not followed)",
                              true);
        }
        if (read.status == ReadStatus::tooLarge) {
            throw TileFailure(runRecordConflict(outputDir, std::string(), mine), false);
        }
        if (read.status == ReadStatus::failed || read.status == ReadStatus::notRegular) {
            throw TileFailure("Failed to read file: " + path + " (" + std::strerror(read.error) + ")",
                              true);
        }
        const WriteResult written = writeFileAt(output, kRunRecordName, bytesOf(mine), Replace::no);
        if (written.status == WriteStatus::written) {
            return {false, mine};
        }
        if (written.error != EEXIST) {
            throwUnlessWritten(path, written);
        }
    }
    return {true, mine};
}

// Leaves a file that holds these bytes already as it is, its time too.
void writeIfChanged(int folder, const std::string& path, const std::string& name,
                    std::span<const std::byte> bytes)
{
    const FileRead read = readFileAt(folder, name, bytes.size());
    if (read.status == ReadStatus::read && std::ranges::equal(read.bytes, bytes)) {
        return;
    }
    throwUnlessWritten(path, writeFileAt(folder, name, bytes));
}

void removeFile(int folder, const std::string& path, const std::string& name)
{
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw TileFailure("Failed to remove file: " + path + " (" + std::strerror(errno) + ")", true);
    }
}

// An update stopped before its end leaves its marker: the tiles it wrote
// are then its new version and the old, mixed.
std::string stoppedUpdate(int output)
{
    for (const std::string& name : folderEntries(output)) {
        if (name.starts_with(kUpdatingName)) {
            return name;
        }
    }
    return {};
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
    // Leaves the switch for the final return, which also gives every path a value.
    case TileResampling::average:
        break;
    }
    return Resampling::average;
}

// The largest 16-bit height step any tile of the run can have, which both
// tiles of an edge know alike: a tile's heights lie within the terrain's and
// the fill where the resampling keeps within its samples (cubic need not).
double largestStep(const TileSourceInfo& info, Resampling resampling, float fill)
{
    if (resampling == Resampling::cubic) {
        return std::numeric_limits<double>::infinity();
    }
    const double lowest = std::min(info.lowest, static_cast<double>(fill));
    const double highest = std::max(info.highest, static_cast<double>(fill));
    return (highest - lowest) / kQuantizedMax;
}

// --water's word for the samples without data; anything else is a file.
constexpr const char* kNoDataWater = "nodata";

// The tile's mask, before its grid is filled: none without --water.
std::vector<std::uint8_t> tileWaterMask(const TileExportOptions& options, WaterSource* water,
                                        const TileAddress& tile, std::span<const float> grid)
{
    if (options.water.empty()) {
        return {};
    }
    if (water == nullptr) {
        return compactWaterMask(noDataWaterMask(grid, options.tileSize));
    }
    std::vector<std::uint8_t> mask(kWaterMaskSide * kWaterMaskSide);
    if (std::string error = sampleWaterMask(*water, tile, mask); !error.empty()) {
        throw TileFailure(error, false);
    }
    return compactWaterMask(std::move(mask));
}

VerticalDatum sourceDatum(TileVerticalDatum datum)
{
    switch (datum) {
    case TileVerticalDatum::fromCrs: return VerticalDatum::fromCrs;
    case TileVerticalDatum::egm96: return VerticalDatum::egm96;
    case TileVerticalDatum::egm2008: return VerticalDatum::egm2008;
    case TileVerticalDatum::ellipsoid: return VerticalDatum::ellipsoid;
    case TileVerticalDatum::grid: return VerticalDatum::grid;
    }
    return VerticalDatum::fromCrs;
}

// The report's "Heights: " line after its first word: the datum, and why.
std::string heightsText(const TileSourceInfo& info, const TileExportOptions& options)
{
    const bool words = options.naming == OptionNaming::words;
    const std::string other = words ? "--vertical-datum names another" : "vertical_datum= names another";
    std::string given;
    switch (options.verticalDatum) {
    case TileVerticalDatum::fromCrs: break;
    case TileVerticalDatum::egm96: given = "egm96"; break;
    case TileVerticalDatum::egm2008: given = "egm2008"; break;
    case TileVerticalDatum::ellipsoid: given = "ellipsoid"; break;
    case TileVerticalDatum::grid: given = options.verticalGrid; break;
    }
    std::string why;
    switch (info.heightsSource) {
    case HeightsSource::option:
        why = words ? "--vertical-datum " + given : "vertical_datum='" + given + "'";
        break;
    case HeightsSource::verticalCrs:
        why = "the CRS's vertical CRS; " + other;
        break;
    case HeightsSource::noVerticalCrs:
        why = "the CRS names no vertical datum; " + other;
        break;
    case HeightsSource::ellipsoidalCrs:
        why = "the CRS's heights are ellipsoidal; " + other;
        break;
    }
    return "above " + info.heightsDatum + " (" + why + ")";
}

// What remains of a tile once its mesh is written and dropped, for the sums per level.
struct TileCounts {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    double maxError = 0.0;
};

struct MadeTile {
    std::vector<std::byte> bytes;
    TileCounts counts;
};

MadeTile makeTile(TileSource& source, const TileSourceInfo& info, WaterSource* water,
                  const TileAddress& tile, const TileExportOptions& options, int terrainLevel,
                  int maxZoom, const std::string& metadata)
{
    const auto side = static_cast<std::size_t>(options.tileSize) + 3;
    std::vector<float> grid(side * side);
    const Resampling resampling = levelResampling(options, tile.level, terrainLevel);
    if (std::string error = sampleTileGrid(source, tile, resampling, grid); !error.empty()) {
        throw TileFailure(error, false);
    }
    const std::vector<std::uint8_t> waterMask = tileWaterMask(options, water, tile, grid);
    fillNoData(grid, options.fillHeight);
    const double bound =
        levelBound(tile.level, maxZoom, options.errorScale, options.finestErrorScale);
    if (std::string problem = heightsProblem(grid, tile, maxZoom, bound, options); !problem.empty()) {
        throw TileFailure(problem, false);
    }
    // The mesher refuses a tile whose heights its edges were not made for:
    // a line and status 1, never an abort.
    const TileSurface surface = [&] {
        try {
            return meshTileSurface(tile, options.tileSize, grid, bound,
                                   largestStep(info, resampling, options.fillHeight));
        } catch (const std::invalid_argument& fault) {
            throw TileFailure("Cannot mesh tile " + std::to_string(tile.level) + "/" +
                                  std::to_string(tile.x) + "/" + std::to_string(tile.y) + " (" +
                                  fault.what() + "): a fault of the tiler",
                              false);
        }
    }();
    if (std::string fault = unexplainedError(tile, surface, bound); !fault.empty()) {
        throw TileFailure(fault, false);
    }
    // Field by field, so that a field added to the tile breaks nothing here.
    QuantizedMeshTile written{};
    written.header = surface.header;
    written.vertices = surface.vertices;
    written.triangles = surface.triangles;
    written.normals = surface.normals;
    written.waterMask = waterMask;
    written.metadata = metadata;
    std::vector<std::byte> bytes = quantizedMeshBytes(written);
    if (options.gzip) {
        bytes = gzipBytes(bytes);
    }
    return {std::move(bytes),
            {surface.vertices.size(), surface.triangles.size() / 3, surface.maxError}};
}

std::string tileName(const TileAddress& tile)
{
    return std::to_string(tile.y) + ".terrain";
}

// The bytes of the tile's file, when a regular file holds its name.
std::optional<std::vector<std::byte>> tileOnDisk(const Folder& levelFolder, const TileAddress& tile)
{
    const int columnFd = ::openat(levelFolder.fd(), std::to_string(tile.x).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (columnFd < 0) {
        return std::nullopt;
    }
    const Folder columnFolder(columnFd);
    FileRead read = readFileAt(columnFd, tileName(tile), kLargestTileFile);
    if (read.status != ReadStatus::read) {
        return std::nullopt;
    }
    return std::move(read.bytes);
}

void writeTile(const TileAddress& tile, std::span<const std::byte> bytes,
               const std::string& outputDir, const Folder& levelFolder)
{
    const std::string column =
        outputDir + "/" + std::to_string(tile.level) + "/" + std::to_string(tile.x);
    const Folder columnFolder = enterFolder(levelFolder.fd(), std::to_string(tile.x), column);
    const std::string name = tileName(tile);
    throwUnlessWritten(column + "/" + name, writeFileAt(columnFolder.fd(), name, bytes));
}

std::string tileLine(const TileAddress& tile)
{
    return std::to_string(tile.level) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y) +
           "\n";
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
        result.failure = FailureKind::system;
        return result;
    }
    std::filesystem::create_directories(outputDir, error);
    if (error) {
        result.error = "Failed to make folder: " + outputDir + " (" + error.message() + ")";
        result.failure = FailureKind::system;
        return result;
    }
    // Given by the user, it may be a link; inside it, nothing is followed.
    const Folder output(::open(outputDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (output.fd() < 0) {
        result.error = "Failed to open folder: " + outputDir + " (" + std::strerror(errno) + ")";
        result.failure = FailureKind::system;
        return result;
    }
    const ScratchFolder scratch;
    TileSourceOptions sourceOptions;
    sourceOptions.scratchFolder = scratch.path();
    sourceOptions.read = options.read;
    sourceOptions.tileSize = options.tileSize;
    sourceOptions.threads = options.threads;
    sourceOptions.verticalDatum = sourceDatum(options.verticalDatum);
    sourceOptions.verticalGrid = options.verticalGrid;
    sourceOptions.naming = options.naming;
    sourceOptions.largeTerrain = options.largeTerrain;
    TileSourceOpen opened = openTileSource(terrainPath, sourceOptions);
    if (!opened.source) {
        result.error = opened.error;
        result.failure = opened.systemError ? FailureKind::system : FailureKind::terrain;
        return result;
    }
    std::unique_ptr<WaterSource> water;
    if (!options.water.empty() && options.water != kNoDataWater) {
        WaterSourceOpen waterOpened = openWaterSource(options.water);
        if (!waterOpened.source) {
            result.error = waterOpened.error;
            return result;
        }
        water = std::move(waterOpened.source);
    }
    result.heights = heightsText(opened.info, options);
    const GeoExtent& extent = opened.info.extent;
    const int terrainLevel = opened.info.defaultMaxZoom;
    result.bounds = {extent.west, extent.south, extent.east, extent.north};
    result.maxZoom = options.maxZoom.value_or(terrainLevel);

    if (levelBound(result.maxZoom, result.maxZoom, options.errorScale, options.finestErrorScale) <
        kFinestBound) {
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
    const std::uint64_t mine = shardTileCount(plan, shard);
    if (options.tilesTotal != nullptr) {
        options.tilesTotal->store(mine, std::memory_order_relaxed);
    }
    for (int level = 0; level <= result.maxZoom; ++level) {
        result.levels.push_back({.level = level,
                                 .bound = levelBound(level, result.maxZoom, options.errorScale,
                                                     options.finestErrorScale)});
    }
    std::optional<GeoExtent> region;
    if (options.updateRegion) {
        const auto [west, south, east, north] = *options.updateRegion;
        region = GeoExtent{west, south, east, north};
    }
    const bool update = options.update || region.has_value();
    // Sums and maxima, the same whichever order the tiles end in.
    std::mutex levelsMutex;
    std::vector<std::uint64_t> written; // update: the shard's positions i written
    try {
        const std::string myRecord =
            runRecord(options, result.maxZoom, opened.info, terrainIdentity(terrainPath));
        const TakenRecord record = takeRunRecord(output.fd(), outputDir, myRecord, update);
        const std::string stopped = stoppedUpdate(output.fd());
        if (!update && !stopped.empty()) {
            throw TileFailure("An update of " + outputDir + " was stopped before its end (" +
                                  outputDir + "/" + stopped + "): run it again with --update",
                              false);
        }
        removeLitter(output.fd(), result.maxZoom);
        // After a stopped update, a tile the same as its file may be one it
        // wrote: every tile made is listed.
        std::string updating = kUpdatingName;
        updating += shardSuffix(options);
        std::string listName = kUpdatedName;
        listName += shardSuffix(options);
        bool listEveryTile = false;
        if (update) {
            const FileRead marker = readFileAt(output.fd(), updating, 0);
            listEveryTile = marker.status != ReadStatus::missing ||
                            readFileAt(output.fd(), kUpdatingName, 0).status != ReadStatus::missing;
            throwUnlessWritten(outputDir + "/" + updating,
                               writeFileAt(output.fd(), updating, std::span<const std::byte>()));
            removeFile(output.fd(), outputDir + "/" + listName, listName);
        }
        // Tiles are kept only under a record that matches: files that were
        // there before it may be anything.
        const bool resume = record.found && !update;
        std::vector<Folder> levels;
        for (int level = 0; level <= result.maxZoom; ++level) {
            levels.push_back(enterFolder(output.fd(), std::to_string(level),
                                         outputDir + "/" + std::to_string(level)));
        }
        // Every shard writes the same layer.json and metadata, from the plan.
        const std::vector<std::vector<TileRange>> available = plannedRanges(plan);
        forEachPiece(mine, options.threads, [&](std::size_t i) {
            if (options.stop != nullptr && options.stop->load()) {
                throw RunStopped{};
            }
            const TileAddress tile = shardTile(plan, shard, i);
            if (options.level != nullptr) {
                options.level->store(tile.level, std::memory_order_relaxed);
            }
            const Folder& levelFolder = levels[static_cast<std::size_t>(tile.level)];
            const auto count = [&](const TileCounts& counts, bool kept, bool wrote) {
                const std::lock_guard lock(levelsMutex);
                TileLevelReport& level = result.levels[static_cast<std::size_t>(tile.level)];
                ++level.tiles;
                level.kept += kept ? 1 : 0;
                level.vertices += counts.vertices;
                level.triangles += counts.triangles;
                level.maxError = std::max(level.maxError, counts.maxError);
                result.tilesKept += kept ? 1 : 0;
                result.tilesWritten += wrote ? 1 : 0;
                result.tilesUnchanged += !kept && !wrote ? 1 : 0;
                if (update && (wrote || listEveryTile)) {
                    written.push_back(i);
                }
            };
            if (region && !gridSeesRegion(tile, options.tileSize,
                                          opened.info.finestSpacingMetres, *region)) {
                const std::lock_guard lock(levelsMutex);
                ++result.tilesOutsideRegion;
            } else if (const auto onDisk = resume ? tileOnDisk(levelFolder, tile) : std::nullopt;
                       const auto kept = onDisk ? quantizedMeshCounts(*onDisk, options.gzip)
                                                : std::nullopt) {
                count({kept->vertices, kept->triangles, 0.0}, true, false);
            } else {
                const MadeTile made =
                    makeTile(*opened.source, opened.info, water.get(), tile, options, terrainLevel,
                             result.maxZoom,
                             availabilityMetadata(tile, available, options.metadataAvailability));
                const auto before = update ? tileOnDisk(levelFolder, tile) : std::nullopt;
                const bool same = before && std::ranges::equal(*before, made.bytes);
                if (!same) {
                    writeTile(tile, made.bytes, outputDir, levelFolder);
                }
                count(made.counts, false, !same);
            }
            if (options.tilesDone != nullptr) {
                options.tilesDone->fetch_add(1, std::memory_order_relaxed);
            }
        });
        LayerExtras extras;
        extras.waterMask = !options.water.empty();
        extras.metadataAvailability = options.metadataAvailability;
        extras.parentUrl = options.parentUrl;
        writeIfChanged(output.fd(), outputDir + "/layer.json", "layer.json",
                       bytesOf(layerJson(extent, result.maxZoom, available, extras)));
        if (update) {
            std::ranges::sort(written);
            std::string list;
            for (const std::uint64_t i : written) {
                list += tileLine(shardTile(plan, shard, i));
            }
            result.updatedList = outputDir + "/" + listName;
            result.tilesListed = written.size();
            throwUnlessWritten(result.updatedList,
                               writeFileAt(output.fd(), listName, bytesOf(list)));
            writeIfChanged(output.fd(), outputDir + "/" + kRunRecordName, kRunRecordName,
                           bytesOf(updatedRunRecord(record.text, myRecord)));
            removeFile(output.fd(), outputDir + "/" + updating, updating);
        }
    } catch (const TileFailure& failure) {
        result.error = failure.what();
        result.failure = failure.system ? FailureKind::system : FailureKind::terrain;
        result.levels.clear();
        result.tilesWritten = 0;
        result.tilesKept = 0;
        result.tilesUnchanged = 0;
        result.tilesOutsideRegion = 0;
        result.updatedList.clear();
        result.tilesListed = 0;
        return result;
    } catch (const RunStopped&) {
        result.error = "Stopped";
        result.stopped = true;
        return result;
    }
    return result;
}

} // namespace heightmap
