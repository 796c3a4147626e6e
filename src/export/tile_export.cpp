#include <heightmap/export/tile_export.h>

#include "core/folder_entries.h"
#include "core/scratch_folder.h"
#include "export/tile_limits.h"
#include "export/tile_run_record.h"
#include "formats/layer_json.h"
#include "formats/quantized_mesh_writer.h"
#include "images/heightmap_image.h"
#include "reading/tile_source.h"
#include "tiles/pyramid_plan.h"
#include "tiles/tile_surface.h"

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
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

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
    if (!(options.finestErrorScale > 0.0) || options.finestErrorScale > 1.0) {
        throw std::invalid_argument("finest error scale outside (0, 1]");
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

// Thrown by a tile that finds the run asked to stop.
struct RunStopped {};

std::span<const std::byte> bytesOf(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Written before any tile, and only where no record is: shards started at
// once race for it, and the loser reads the winner's. A run that would mix
// other tiles into the folder is refused here, before it writes one.
void takeRunRecord(int output, const std::string& outputDir, const std::string& mine)
{
    const std::string path = outputDir + "/" + kRunRecordName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(output, kRunRecordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            std::string theirs;
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && theirs.size() < 65536) {
                theirs.append(buffer, static_cast<std::size_t>(got));
            }
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            if (error != 0) {
                throw TileFailure("Failed to read file: " + path + " (" + std::strerror(error) + ")", true);
            }
            if (std::string conflict = runRecordConflict(outputDir, theirs, mine); !conflict.empty()) {
                throw TileFailure(conflict, false);
            }
            return;
        }
        if (errno == ELOOP) {
            throw TileFailure("A symbolic link where the run record goes: " + path +
                                  " (links inside the output folder are not followed)",
                              true);
        }
        if (errno != ENOENT) {
            throw TileFailure("Failed to open file: " + path + " (" + std::strerror(errno) + ")", true);
        }
        const WriteResult written = writeFileAt(output, kRunRecordName, bytesOf(mine), Replace::no);
        if (written.status == WriteStatus::written) {
            return;
        }
        if (written.error != EEXIST) {
            throwUnlessWritten(path, written);
        }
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

struct TileCounts {
    std::uint64_t vertices = 0;
    std::uint64_t triangles = 0;
    double maxError = 0.0;
};

TileCounts makeTile(TileSource& source, const TileAddress& tile, const TileExportOptions& options,
                    int terrainLevel, int maxZoom, const std::string& outputDir,
                    const Folder& levelFolder)
{
    const auto side = static_cast<std::size_t>(options.tileSize) + 3;
    std::vector<float> grid(side * side);
    const Resampling resampling = levelResampling(options, tile.level, terrainLevel);
    if (std::string error = sampleTileGrid(source, tile, resampling, grid); !error.empty()) {
        throw TileFailure(error, false);
    }
    fillNoData(grid, options.fillHeight);
    const double bound =
        levelBound(tile.level, maxZoom, options.errorScale, options.finestErrorScale);
    if (std::string problem = heightsProblem(grid, tile, maxZoom, bound, options); !problem.empty()) {
        throw TileFailure(problem, false);
    }
    const TileSurface surface = meshTileSurface(tile, options.tileSize, grid, bound);
    if (std::string fault = unexplainedError(tile, surface, bound); !fault.empty()) {
        throw TileFailure(fault, false);
    }
    const std::string column =
        outputDir + "/" + std::to_string(tile.level) + "/" + std::to_string(tile.x);
    const Folder columnFolder = enterFolder(levelFolder.fd(), std::to_string(tile.x), column);
    const std::string name = std::to_string(tile.y) + ".terrain";
    // Field by field, so that a field added to the tile breaks nothing here.
    QuantizedMeshTile written{};
    written.header = surface.header;
    written.vertices = surface.vertices;
    written.triangles = surface.triangles;
    written.normals = surface.normals;
    std::vector<std::byte> bytes = quantizedMeshBytes(written);
    if (options.gzip) {
        bytes = gzipBytes(bytes);
    }
    throwUnlessWritten(column + "/" + name, writeFileAt(columnFolder.fd(), name, bytes));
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
    TileSourceOpen opened = openTileSource(terrainPath, sourceOptions);
    if (!opened.source) {
        result.error = opened.error;
        result.failure = opened.systemError ? FailureKind::system : FailureKind::terrain;
        return result;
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
    const std::uint64_t mine = shardTileCount(plan.count, shard);
    if (options.tilesTotal != nullptr) {
        options.tilesTotal->store(mine, std::memory_order_relaxed);
    }
    for (int level = 0; level <= result.maxZoom; ++level) {
        result.levels.push_back({level, 0, 0, 0,
                                 levelBound(level, result.maxZoom, options.errorScale,
                                            options.finestErrorScale),
                                 0.0});
    }
    // Sums and maxima, the same whichever order the tiles end in.
    std::mutex levelsMutex;
    try {
        takeRunRecord(output.fd(), outputDir, runRecord(options, result.maxZoom, opened.info));
        removeLitter(output.fd(), result.maxZoom);
        std::vector<Folder> levels;
        for (int level = 0; level <= result.maxZoom; ++level) {
            levels.push_back(enterFolder(output.fd(), std::to_string(level),
                                         outputDir + "/" + std::to_string(level)));
        }
        forEachPiece(mine, options.threads, [&](std::size_t i) {
            if (options.stop != nullptr && options.stop->load()) {
                throw RunStopped{};
            }
            const TileAddress tile = tileAt(plan, shardPosition(i, shard));
            if (options.level != nullptr) {
                options.level->store(tile.level, std::memory_order_relaxed);
            }
            const TileCounts counts =
                makeTile(*opened.source, tile, options, terrainLevel, result.maxZoom, outputDir,
                         levels[static_cast<std::size_t>(tile.level)]);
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
        std::vector<std::vector<TileRange>> available;
        for (const LevelLayout& layout : plan.levels) {
            available.push_back(levelRanges(layout));
        }
        throwUnlessWritten(outputDir + "/layer.json",
                           writeFileAt(output.fd(), "layer.json",
                                       bytesOf(layerJson(extent, result.maxZoom, available))));
    } catch (const TileFailure& failure) {
        result.error = failure.what();
        result.failure = failure.system ? FailureKind::system : FailureKind::terrain;
        result.levels.clear();
        result.tilesWritten = 0;
        return result;
    } catch (const RunStopped&) {
        result.error = "Stopped";
        result.stopped = true;
        return result;
    }
    return result;
}

} // namespace heightmap
