#include "reading/gdal/gdal_tile_source.h"

#include "reading/gdal/gdal_cell_average.h"
#include "reading/gdal/gdal_lattice_warp.h"
#include "reading/gdal/ellipsoidal_heights.h"
#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"
#include "reading/gdal/gdal_terrain_reader.h"
#include "reading/gdal/gdal_terrain_vrt.h"

#include <heightmap/core/parallel.h>
#include <heightmap/core/shortest_decimal.h>

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

namespace heightmap {

namespace {


// A folder of our own for the files GDAL must find by name (the band's VRT,
// its overviews), removed with the source; or why there is none. Under
// TMPDIR as mkdtemp's callers read it: unset or empty, /tmp.
struct TemporaryFolder {
    std::filesystem::path path;
    std::string error;
};

TemporaryFolder makeTemporaryFolder(const std::string& terrain)
{
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "";
    std::string pattern = (folder.empty() ? "/tmp" : folder) + "/heightmap-tiles-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        return {{}, "Cannot make a temporary folder for " + terrain + "'s overviews in " +
                        (folder.empty() ? "/tmp" : "TMPDIR=" + folder) + " (" + std::strerror(error) + ")"};
    }
    return {pattern, {}};
}

const char* resamplingName(Resampling resampling)
{
    switch (resampling) {
    case Resampling::nearest: return "near";
    case Resampling::bilinear: return "bilinear";
    case Resampling::cubic: return "cubic";
    case Resampling::average: return "average";
    }
    return "near";
}

} // namespace

// The terrain at full resolution or one of its overviews.
struct Resolution {
    int overview = -1;         // GDAL's OVERVIEW_LEVEL; -1 for the full resolution
    double spacingMetres = 0;  // the finer pixel spacing
    double degreesAcross = 0;  // a pixel's extent in longitude at the terrain's centre
    double degreesDown = 0;    // and in latitude
    std::vector<Dataset> idle; // one a thread that ever warped at it, kept for the next tile
};

struct GdalTileSource {
    std::string path;     // as given, for messages
    std::string warpPath; // what each thread opens: the terrain, or its band's VRT with overviews
    TileSourceOptions options;
    double scale = 1.0;
    double offset = 0.0;
    // A float band that declares no nodata: its NaN are none all the same,
    // which GDAL's kernels would otherwise spread into their neighbours.
    bool nanNoData = false;
    std::filesystem::path temporary;
    // The terrain's CRS, null when it is WGS 84 in degrees; and how the
    // average's cells land in it (but the transform, one a thread).
    std::unique_ptr<OGRSpatialReference> crs;
    CellFrame frame;
    // The terrain's extent in degrees as open found it: the warps skip the
    // samples that cannot meet it.
    GeoExtent footprint;
    std::unique_ptr<EllipsoidalHeights> heights; // none: the heights are ellipsoidal already

    std::mutex mutex;
    std::vector<Resolution> resolutions; // full resolution first, then coarser
    std::vector<std::unique_ptr<OGRCoordinateTransformation>> idleTransforms;

    ~GdalTileSource()
    {
        resolutions.clear();
        if (!temporary.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(temporary, ignored);
        }
    }
};

namespace {

Dataset openResolution(const std::string& path, int overview)
{
    const std::string level = "OVERVIEW_LEVEL=" + std::to_string(overview);
    const char* const openOptions[] = {level.c_str(), nullptr};
    return Dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                     nullptr, overview >= 0 ? openOptions : nullptr, nullptr));
}

// A dataset for this thread's warp, back in the pool when done.
class Lease {
  public:
    Lease(GdalTileSource& source, Resolution& resolution) : source_(source), resolution_(resolution)
    {
        {
            const std::lock_guard lock(source.mutex);
            if (!resolution.idle.empty()) {
                dataset_ = std::move(resolution.idle.back());
                resolution.idle.pop_back();
            }
        }
        if (!dataset_) {
            dataset_ = openResolution(source.warpPath, resolution.overview);
        }
    }
    ~Lease()
    {
        if (dataset_) {
            const std::lock_guard lock(source_.mutex);
            resolution_.idle.push_back(std::move(dataset_));
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    GDALDataset* get() const { return dataset_.get(); }

  private:
    GdalTileSource& source_;
    Resolution& resolution_;
    Dataset dataset_;
};

// A transform from degrees to the terrain's CRS for this thread's average,
// back in the pool when done; null when the CRS is WGS 84 in degrees.
class TransformLease {
  public:
    explicit TransformLease(GdalTileSource& source) : source_(source)
    {
        if (!source.crs) {
            return;
        }
        {
            const std::lock_guard lock(source.mutex);
            if (!source.idleTransforms.empty()) {
                transform_ = std::move(source.idleTransforms.back());
                source.idleTransforms.pop_back();
            }
        }
        if (!transform_) {
            OGRSpatialReference degrees;
            degrees.importFromEPSG(4326);
            degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            transform_.reset(OGRCreateCoordinateTransformation(&degrees, source.crs.get()));
        }
    }
    ~TransformLease()
    {
        if (transform_) {
            const std::lock_guard lock(source_.mutex);
            source_.idleTransforms.push_back(std::move(transform_));
        }
    }
    TransformLease(const TransformLease&) = delete;
    TransformLease& operator=(const TransformLease&) = delete;
    // False when the CRS needs a transform that does not build.
    bool ready() const { return !source_.crs || transform_; }
    OGRCoordinateTransformation* get() const { return transform_.get(); }

  private:
    GdalTileSource& source_;
    std::unique_ptr<OGRCoordinateTransformation> transform_;
};

// The finest resolution as coarse as the level's step along a meridian,
// chosen by the level alone so that neighbours read the same.
Resolution& resolutionFor(GdalTileSource& source, double step)
{
    const double stepMetres = step * 111320.0;
    std::size_t chosen = 0;
    while (chosen + 1 < source.resolutions.size() && source.resolutions[chosen + 1].spacingMetres <= stepMetres) {
        ++chosen;
    }
    return source.resolutions[chosen];
}

// GDALWarp's arguments for the window (its source opened at `resolution`).
// The kernel's scale is fixed here: GDAL would take it from each warp's
// source window, so that a sample shared by two tiles would differ between
// them in the last bits.
std::vector<std::string> warpArguments(const GdalTileSource& source, const Resolution& resolution,
                                       const GridWindow& window, Resampling resampling)
{
    // Pixel centres on the samples: every edge below is a dyadic multiple of
    // 45 degrees, exact in doubles, so that a sample shared by two tiles is
    // computed from the same coordinates in both.
    const double half = window.step / 2.0;
    const double west = window.west - half;
    const double north = window.north + half;
    const double east = west + window.columns * window.step;
    const double south = north - window.rows * window.step;
    std::vector<std::string> arguments = {"-t_srs", "EPSG:4326", "-et", "0", "-r", resamplingName(resampling), "-ot", "Float32",
            "-dstnodata", "nan", "-ovr", "NONE", "-wo", "XSCALE=" + shortestDecimal(resolution.degreesAcross / window.step),
            "-wo", "YSCALE=" + shortestDecimal(resolution.degreesDown / window.step), "-te", shortestDecimal(west), shortestDecimal(south),
            shortestDecimal(east), shortestDecimal(north), "-ts", std::to_string(window.columns), std::to_string(window.rows)};
    if (source.nanNoData) {
        arguments.insert(arguments.end(), {"-srcnodata", "nan"});
    }
    // GDAL would shift a compound CRS's heights on its own, a missing grid
    // silently skipped; the heights are made ellipsoidal after the warp.
    arguments.push_back("-novshift");
    return arguments;
}

GridWindow wholeGrid(const TileGridPlace& place)
{
    return {place.west, place.north, place.step, place.samples, place.samples};
}

// Columns of the grid beyond the turn the terrain is read in, from
// `firstColumn`, and the window where they lie a whole turn round.
struct WrappedColumns {
    int firstColumn;
    GridWindow window;
};

// Where a longitude is read: within [west, west + 360). A geographic
// terrain's turn starts half a turn west of its centre, so that one from 0 to
// 360 E (ETOPO5's, a pixel wider than the globe) is read whole, GDALWarp
// reading no longitude round on its own; any other's starts at 180 W.
double readTurnWest(const GdalTileSource& source)
{
    return source.frame.turn > 0.0 ? source.frame.centre * (360.0 / source.frame.turn) - 180.0 : -180.0;
}

// GDALWarp leaves the samples at 180 E without data on a terrain that ends
// there, though the tile across has them at 180 W; warped at the longitude
// in the terrain's own turn, a sample is the same in every tile that holds
// it. The kernel's fixed scale makes a narrow window's samples those of a
// whole tile's warp. Every longitude here is exact (see warpArguments).
std::vector<WrappedColumns> wrappedColumns(const TileGridPlace& place, double turnWest)
{
    const int n = place.samples;
    const auto longitude = [&](int column) { return place.west + column * place.step; };
    const auto turns = [&](int column) { return std::floor((longitude(column) - turnWest) / 360.0); };
    std::vector<WrappedColumns> wrapped;
    for (int first = 0; first < n;) {
        int end = first + 1;
        while (end < n && turns(end) == turns(first)) {
            ++end;
        }
        if (const double shift = -360.0 * turns(first); shift != 0.0) {
            wrapped.push_back({first, {longitude(first) + shift, place.north, place.step, end - first, n}});
        }
        first = end;
    }
    return wrapped;
}

// Samples first .. end - 1 of a window's columns or rows.
struct SampleRange {
    int first = 0;
    int end = 0;
};

// The smallest range of the `count` places from `start` on, `step` apart,
// that holds every one within [low, low + width], modulo a turn when
// `turn` is set. Rounding only moves a place across the margin its caller
// keeps: the samples it warps do not depend on the window.
SampleRange placesWithin(double start, double step, int count, double low, double width, bool turn)
{
    SampleRange range{count, 0};
    for (int k = 0; k < count; ++k) {
        double d = start + k * step - low;
        if (turn) {
            d -= 360.0 * std::floor(d / 360.0);
        }
        if (d >= 0.0 && d <= width) {
            range.first = std::min(range.first, k);
            range.end = k + 1;
        }
    }
    return range.first < range.end ? range : SampleRange{};
}

// The part of the window whose samples can meet the terrain: its footprint
// widened by the kernel's reach (a few samples and pixels) and a hundredth
// of its size for the corners' transform, whose edges bend between the
// points it takes. Outside it a sample's source point (an average's cell)
// lies off the raster, and has no data.
GridWindow windowOnTerrain(const GdalTileSource& source, const Resolution& resolution, const GridWindow& window)
{
    const GeoExtent& f = source.footprint;
    const double across = f.west <= f.east ? f.east - f.west : f.east + 360.0 - f.west;
    const double down = f.north - f.south;
    // A cell's box in the raster's pixels leans with the CRS's grid, by more
    // degrees of longitude the nearer the pole.
    const double farthest = std::min(std::max(std::abs(f.south), std::abs(f.north)), 89.5);
    const double stretch = 1.0 / std::cos(farthest * std::numbers::pi / 180.0);
    const double marginAcross = 4.0 * stretch * window.step + 4.0 * resolution.degreesAcross + 0.01 * across;
    const double marginDown = 4.0 * window.step + 4.0 * resolution.degreesDown + 0.01 * down;
    SampleRange columns{0, window.columns};
    if (std::isfinite(across) && across + 2.0 * marginAcross < 360.0) {
        columns = placesWithin(window.west, window.step, window.columns, f.west - marginAcross,
                               across + 2.0 * marginAcross, true);
    }
    SampleRange rows{0, window.rows};
    if (std::isfinite(down)) {
        rows = placesWithin(-window.north, window.step, window.rows, -(f.north + marginDown), down + 2.0 * marginDown,
                            false);
    }
    return {window.west + columns.first * window.step, window.north - rows.first * window.step, window.step,
            columns.end - columns.first, rows.end - rows.first};
}

// The window's warp over its part on the terrain, NaN elsewhere.
bool warpOnTerrain(const GdalTileSource& source, GDALDataset& from, const Resolution& resolution,
                   const GridWindow& window, Resampling resampling, float* out, std::size_t lineFloats)
{
    for (int r = 0; r < window.rows; ++r) {
        std::fill_n(out + r * lineFloats, window.columns, std::numeric_limits<float>::quiet_NaN());
    }
    const GridWindow part = windowOnTerrain(source, resolution, window);
    if (part.columns == 0 || part.rows == 0) {
        return true;
    }
    // Both offsets are whole steps: the part's edges stay exact.
    const auto firstColumn = static_cast<std::size_t>(std::lround((part.west - window.west) / window.step));
    const auto firstRow = static_cast<std::size_t>(std::lround((window.north - part.north) / window.step));
    LatticeWarp warp;
    warp.algorithm = resampling == Resampling::nearest ? GRA_NearestNeighbour
                     : resampling == Resampling::cubic ? GRA_Cubic
                                                       : GRA_Bilinear;
    warp.xScale = resolution.degreesAcross / window.step;
    warp.yScale = resolution.degreesDown / window.step;
    warp.nanNoData = source.nanNoData;
    // WGS 84 in degrees takes no PROJ: its exact places cost nothing.
    warp.anchorEvery = source.crs ? kAnchorEvery : 1;
    return warpOnLattice(from, warp, part, out + firstRow * lineFloats + firstColumn, lineFloats);
}

struct Bounds {
    double xMin, yMin, xMax, yMax;
};

// The raster's corners in its CRS.
Bounds rasterBounds(const std::array<double, 6>& t, int width, int height)
{
    Bounds b{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const int i : {0, height}) {
        for (const int j : {0, width}) {
            const double x = t[0] + j * t[1] + i * t[2];
            const double y = t[3] + j * t[4] + i * t[5];
            b = {std::min(b.xMin, x), std::min(b.yMin, y), std::max(b.xMax, x), std::max(b.yMax, y)};
        }
    }
    return b;
}

// The finer pixel spacing in metres at the raster's centre: a geographic
// CRS's degrees on its own ellipsoid.
double finestSpacing(const OGRSpatialReference& crs, const std::array<double, 6>& t, double centreLatitude)
{
    const double along = std::hypot(t[1], t[4]);
    const double down = std::hypot(t[2], t[5]);
    if (!crs.IsGeographic()) {
        return std::min(along, down) * crs.GetLinearUnits(nullptr);
    }
    const double degreesPerUnit = crs.GetAngularUnits(nullptr) * 180.0 / std::numbers::pi;
    const MetresPerDegree metres =
        metresPerDegree(centreLatitude, crs.GetSemiMajor(nullptr), crs.GetInvFlattening(nullptr));
    return std::min(along * degreesPerUnit * metres.longitude, down * degreesPerUnit * metres.latitude);
}

// Overview factors 2, 4, ... until one reaches `needed` or the overview is
// one sample across its narrower side: GDAL 3.6 crashes building a
// compressed overview whose factor exceeds the raster's width.
std::vector<int> overviewFactors(int width, int height, double needed)
{
    std::vector<int> factors;
    for (int factor = 2; std::min(width, height) / factor >= 1 && factor / 2 < needed; factor *= 2) {
        factors.push_back(factor);
    }
    return factors;
}

// Whether the extent can be a place on Earth: a grid of pixels centred on
// the poles or on both 0 and 360 reaches half a pixel beyond; longitudes
// past 180 are the tiler's to wrap. A pixel taller or wider than the globe
// gives no slack.
bool onTheGlobe(const GeoExtent& e, int width, int height)
{
    if (!std::isfinite(e.west) || !std::isfinite(e.east) || !std::isfinite(e.south) || !std::isfinite(e.north)) {
        return false;
    }
    const double across = e.west <= e.east ? e.east - e.west : e.east + 360.0 - e.west;
    const double pixelDown = std::min((e.north - e.south) / height, 180.0);
    const double pixelAcross = std::min(across / width, 360.0);
    return e.south >= -90.0 - pixelDown && e.north <= 90.0 + pixelDown && across <= 360.0 + pixelAcross &&
           e.west >= -360.0 - pixelAcross && e.east <= 720.0 + pixelAcross;
}

const char* crsKind(const OGRSpatialReference& crs)
{
    if (crs.IsCompound()) {
        return "compound";
    }
    if (crs.IsProjected()) {
        return "projected";
    }
    if (crs.IsGeocentric()) {
        return "geocentric";
    }
    if (crs.IsGeographic()) {
        return "geographic";
    }
    return crs.IsVertical() ? "vertical" : "engineering";
}

// Why a CRS that names an authority's code of another kind of CRS is not
// transformed, or empty: PROJ 9.1 crashes looking for the operations from a
// GEOGCS that names a geocentric CRS's code (EPSG:4978, EPSG:4385).
std::string namedOtherKind(const OGRSpatialReference& crs)
{
    const char* authority = crs.GetAuthorityName(nullptr);
    const char* code = crs.GetAuthorityCode(nullptr);
    const auto plain = [](const char* word) {
        return word != nullptr && *word != '\0' && std::all_of(word, word + std::strlen(word), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
        });
    };
    if (!plain(authority) || !plain(code)) {
        return {};
    }
    const std::string name = std::string(authority) + ":" + code;
    OGRSpatialReference named;
    if (named.SetFromUserInput(name.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get()) !=
        OGRERR_NONE) {
        return {};
    }
    const std::string own = crsKind(crs);
    const std::string its = crsKind(named);
    return own == its ? std::string() : "its CRS is " + own + " but names " + name + ", a " + its + " CRS";
}

constexpr GIntBig kTileCacheBytes = GIntBig{64} << 20;

// A terrain this small (16 MiB of floats) builds its overviews on one thread, uncompressed.
constexpr std::uint64_t kSmallTerrainSamples = std::uint64_t{1} << 22;

// When building the overviews failed for want of room (or of any write) in
// the scratch folder, not for the terrain: the line naming the folder and
// the system's reason, from a probe of one overview block written and synced
// there, or GDAL's own word of a write; empty otherwise.
std::string scratchWriteFailure(const std::filesystem::path& folder, const std::string& terrain,
                                const std::string& gdalSays)
{
    const std::filesystem::path probe = folder / ".room";
    int error = 0;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
    } else {
        const std::vector<char> block(256 * 256 * 4);
        const ssize_t wrote = ::write(fd, block.data(), block.size());
        if (wrote < 0) {
            error = errno;
        } else if (wrote != static_cast<ssize_t>(block.size())) {
            error = ENOSPC; // the disk took what it had room for
        } else if (::fsync(fd) != 0) {
            error = errno;
        }
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        ::unlink(probe.c_str());
    }
    std::string lower = gdalSays;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (error == 0 && lower.find("write") == std::string::npos && lower.find("space") == std::string::npos) {
        return {};
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string where = tmpdir != nullptr && *tmpdir != '\0' ? "TMPDIR=" + std::string(tmpdir) : "/tmp";
    return "Cannot write " + terrain + "'s overviews in " + where + ": " + folder.string() + " (" +
           (error != 0 ? std::strerror(error) : gdalSays) +
           "; they take about a third of the terrain's size there)";
}

GdalTileSourceOpen refusal(std::string line)
{
    return {nullptr, {}, true, std::move(line)};
}

// The range of every height the band and its overviews hold, as
// sampleGdalTileGrid scales them (a monotone map, so the bounds of any
// tile's heights): one exact pass over the samples, the same in every
// process of a sharded run. Left infinite when a band has no data or
// infinities.
void heightRange(GDALRasterBand& band, const GdalTileSource& source, TileSourceInfo& info)
{
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    for (int k = -1; k < band.GetOverviewCount(); ++k) {
        GDALRasterBand* b = k < 0 ? &band : band.GetOverview(k);
        double range[2] = {0.0, 0.0};
        if (b == nullptr || b->ComputeRasterMinMax(FALSE, range) != CE_None ||
            !std::isfinite(range[0]) || !std::isfinite(range[1])) {
            return;
        }
        lowest = std::min(lowest, range[0]);
        highest = std::max(highest, range[1]);
    }
    const auto scaled = [&](double h) { return static_cast<float>(h * source.scale + source.offset); };
    const double a = scaled(lowest);
    const double b = scaled(highest);
    if (std::isfinite(a) && std::isfinite(b)) {
        info.lowest = std::min(a, b);
        info.highest = std::max(a, b);
    }
}

} // namespace

GdalTileSourceOpen openGdalTileSource(const std::string& path, const TileSourceOptions& options)
{
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    static_cast<void>(registered);
    const QuietGdal quiet;
    // GDAL's block cache is one for the process, whatever the threads; its
    // default of 5% of the memory holds many times what the warps of a tile
    // on every core touch. Lowered, never raised, and left to GDAL_CACHEMAX
    // where the user sets it.
    if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
        GDALSetCacheMax64(std::min<GIntBig>(GDALGetCacheMax64(), kTileCacheBytes));
    }
    const Dataset dataset = openRaster(path);
    if (!dataset) {
        return {nullptr, {}, false, openFailure(path)};
    }
    if (std::string line = checkBands(*dataset, options.read, path); !line.empty()) {
        return refusal(std::move(line));
    }
    // The other tools' limit unless asked for more: past it, building the
    // overviews alone would read for hours a file of a few bytes that
    // promises them.
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    const std::uint64_t limit = options.largeTerrain ? kMaxTiledSamples : kMaxTerrainSamples;
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > limit) {
        const std::string larger = options.naming == OptionNaming::keywords ? "large_terrain=True" : "--large-terrain";
        return refusal("Too large: " + path + " is " + std::to_string(width) + "x" + std::to_string(height) +
                       ", more than " + std::to_string(limit) + " samples" +
                       (options.largeTerrain ? std::string()
                                             : " (give " + larger + " to tile up to " +
                                                   std::to_string(kMaxTiledSamples) +
                                                   ": its overviews take about a byte a sample in TMPDIR)"));
    }
    if (std::string line = checkReadCost(*dataset, options.read, path); !line.empty()) {
        return refusal(std::move(line));
    }
    const OGRSpatialReference* crs = dataset->GetSpatialRef();
    if (crs == nullptr || crs->IsEmpty()) {
        return refusal("The terrain has no coordinate reference system: " + path +
                       " (give it one with gdal_translate -a_srs EPSG:CODE " + path + " OUT.tif)");
    }
    std::array<double, 6> t{};
    if (dataset->GetGeoTransform(t.data()) != CE_None) {
        return refusal("Not a terrain file: " + path + " (it has a CRS but no geotransform)");
    }
    if (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); })) {
        return refusal("Not a terrain file: " + path + " (its geotransform " + shortestDecimal(t[0]) + " " + shortestDecimal(t[1]) +
                       " " + shortestDecimal(t[2]) + " " + shortestDecimal(t[3]) + " " + shortestDecimal(t[4]) + " " + shortestDecimal(t[5]) +
                       " is not finite)");
    }
    if (t[1] * t[5] - t[2] * t[4] == 0.0) {
        return refusal("Not a terrain file: " + path + " (its geotransform gives pixels of " + shortestDecimal(t[1]) +
                       " x " + shortestDecimal(t[5]) + ")");
    }
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const auto cannot = [&](const char* fallback) {
        return refusal("Cannot transform the terrain's coordinate reference system to EPSG:4326: " + path +
                       " (" + gdalReason(path, fallback) + ")");
    };
    if (const std::string why = namedOtherKind(*crs); !why.empty()) {
        return refusal("Cannot transform the terrain's coordinate reference system to EPSG:4326: " + path + " (" +
                       why + ")");
    }
    CPLErrorReset();
    const std::unique_ptr<OGRCoordinateTransformation> toDegrees(
        OGRCreateCoordinateTransformation(crs, &wgs84));
    if (!toDegrees) {
        // PROJ's own message spells out both CRSs in WKT: their names say as much.
        const char* name = crs->GetName();
        return refusal("Cannot transform the terrain's coordinate reference system to EPSG:4326: " + path +
                       " (PROJ finds no coordinate operation from " + (name != nullptr ? name : "it") +
                       " to WGS 84)");
    }
    const Bounds b = rasterBounds(t, width, height);
    const auto noPlace = [&](const GeoExtent& e) {
        return refusal("Not a terrain file: " + path + " (its extent, longitudes " + shortestDecimal(e.west) + " to " +
                       shortestDecimal(e.east) + " and latitudes " + shortestDecimal(e.south) + " to " + shortestDecimal(e.north) +
                       ", is no place on Earth)");
    };
    // PROJ clamps the bounds it transforms to the globe: a geographic
    // terrain's own are checked before (x is the longitude, in GIS order).
    if (crs->IsGeographic()) {
        const double degrees = crs->GetAngularUnits(nullptr) * 180.0 / std::numbers::pi;
        const GeoExtent own{b.xMin * degrees, b.yMin * degrees, b.xMax * degrees, b.yMax * degrees};
        if (!onTheGlobe(own, width, height)) {
            return noPlace(own);
        }
    }
    GdalTileSourceOpen opened;
    GeoExtent& e = opened.info.extent;
    if (!toDegrees->TransformBounds(b.xMin, b.yMin, b.xMax, b.yMax, &e.west, &e.south, &e.east, &e.north, 21)) {
        return cannot("the terrain's corners do not transform");
    }
    const GeoExtent footprint = e;
    if (!onTheGlobe(e, width, height)) {
        return noPlace(e);
    }
    double centreX = t[0] + width / 2.0 * t[1] + height / 2.0 * t[2];
    double centreY = t[3] + width / 2.0 * t[4] + height / 2.0 * t[5];
    if (!toDegrees->Transform(1, &centreX, &centreY)) {
        return cannot("the terrain's centre does not transform");
    }
    // The terrain reader's limit: the spacing in metres of a degree there.
    if (crs->IsGeographic() && !(std::abs(centreY) < 90.0)) {
        return refusal("Not a terrain file: " + path + " (geographic, but its centre latitude is " +
                       shortestDecimal(centreY) + " degrees)");
    }
    opened.info.finestSpacingMetres = finestSpacing(*crs, t, centreY);
    EllipsoidalHeightsOpen heights = openEllipsoidalHeights(*crs, options, e, path);
    if (!heights.error.empty()) {
        return refusal(std::move(heights.error));
    }
    opened.info.heightsDatum = std::move(heights.datum);
    opened.info.heightsSource = heights.source;

    auto source = std::make_unique<GdalTileSource>();
    source->heights = std::move(heights.conversion);
    source->path = path;
    source->footprint = footprint;
    source->warpPath = path;
    source->options = options;
    if (!(crs->IsGeographic() && crs->IsSame(&wgs84))) {
        source->crs.reset(crs->Clone());
        source->crs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    if (crs->IsGeographic()) {
        // Degrees as their WKT rounds them are 360 to the turn exactly, so
        // that a cell taken round keeps its bits.
        const double degreesPerUnit = crs->GetAngularUnits(nullptr) * 180.0 / std::numbers::pi;
        source->frame.turn = std::abs(degreesPerUnit - 1.0) < 1e-9 ? 360.0 : 360.0 / degreesPerUnit;
        source->frame.centre = t[0] + width / 2.0 * t[1] + height / 2.0 * t[2];
    }
    const int bandNumber = options.read.band.value_or(1);
    GDALRasterBand* band = dataset->GetRasterBand(bandNumber);
    int hasScale = 0;
    int hasOffset = 0;
    const double bandScale = band->GetScale(&hasScale);
    const double bandOffset = band->GetOffset(&hasOffset);
    // An encoding's heights are its own: the bands' scale does not apply.
    const bool encoded = options.read.encoding != HeightEncoding::band;
    source->scale = hasScale && !encoded ? bandScale : 1.0;
    source->offset = hasOffset && !encoded ? bandOffset : 0.0;
    int hasNoData = 0;
    band->GetNoDataValue(&hasNoData);
    // The decoded band declares NaN too: its tiles are those of the same heights stored as floats.
    source->nanNoData = encoded || (!hasNoData && GDALDataTypeIsFloating(band->GetRasterDataType()));

    // Level 0's step against the terrain's: without overviews, a coarse
    // tile's warp would read the whole terrain for a few samples. Always
    // ours, never the file's own: the pyramid is then the same whatever
    // overviews a copy of the terrain carries.
    const double coarsestStep = 180.0 / options.tileSize * 111320.0;
    const double coarser = coarsestStep / opened.info.finestSpacingMetres;
    const std::vector<int> factors = overviewFactors(width, height, coarser);
    const bool needsOverviews = coarser > 2.0 && !factors.empty();
    if (needsOverviews || dataset->GetRasterCount() > 1) {
        TemporaryFolder temporary = options.scratchFolder.empty()
                                        ? makeTemporaryFolder(path)
                                        : TemporaryFolder{options.scratchFolder, {}};
        if (temporary.path.empty()) {
            return {nullptr, {}, true, std::move(temporary.error), true};
        }
        source->temporary = std::move(temporary.path);
        std::string failure;
        source->warpPath = encoded ? decodedVrt(path, options.read.encoding, source->temporary, failure)
                                   : bandVrt(*dataset, path, bandNumber, source->nanNoData,
                                             source->temporary, failure);
        if (source->warpPath.empty()) {
            return refusal(std::move(failure));
        }
    }
    if (needsOverviews) {
        const Dataset vrt = openRaster(source->warpPath);
        // Thread-local settings: the process's stay as they were. A small
        // terrain's overviews take less time than starting threads and a
        // compressor; both give the same pixels.
        const bool small =
            static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kSmallTerrainSamples;
        const std::string threads = small ? "1" : std::to_string(threadCount(options.threads));
        CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", threads.c_str());
        CPLSetThreadLocalConfigOption("COMPRESS_OVERVIEW", small ? "NONE" : "ZSTD");
        const CPLErr built = !vrt ? CE_Failure
                                  : vrt->BuildOverviews("AVERAGE", static_cast<int>(factors.size()),
                                                        factors.data(), 0, nullptr, nullptr, nullptr);
        CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
        CPLSetThreadLocalConfigOption("COMPRESS_OVERVIEW", nullptr);
        // The build's buffers stay in the allocator's arenas otherwise, on
        // top of what the tiles' warps then take: a gigabyte on a large mosaic.
        ::malloc_trim(0);
        if (built != CE_None) {
            const std::string reason = gdalReason(path, "GDAL gives no reason");
            if (std::string full = scratchWriteFailure(source->temporary, path, reason); !full.empty()) {
                return {nullptr, {}, true, std::move(full), true};
            }
            return refusal("Cannot build overviews of " + path + " (" + reason + ")");
        }
    }
    // A pixel's extent in degrees at the centre, from its two sides.
    std::array<double, 3> xs = {t[0] + width / 2.0 * t[1] + height / 2.0 * t[2], 0.0, 0.0};
    std::array<double, 3> ys = {t[3] + width / 2.0 * t[4] + height / 2.0 * t[5], 0.0, 0.0};
    xs[1] = xs[0] + t[1];
    ys[1] = ys[0] + t[4];
    xs[2] = xs[0] + t[2];
    ys[2] = ys[0] + t[5];
    if (!toDegrees->Transform(3, xs.data(), ys.data())) {
        return cannot("the terrain's centre does not transform");
    }
    const double lonAlong = std::abs(xs[1] - xs[0]);
    const double lonDown = std::abs(xs[2] - xs[0]);
    const double latAlong = std::abs(ys[1] - ys[0]);
    const double latDown = std::abs(ys[2] - ys[0]);
    const Dataset warped = openRaster(source->warpPath);
    GDALRasterBand* warpedBand = warped ? warped->GetRasterBand(1) : nullptr;
    if (warpedBand == nullptr) {
        return refusal("Not a terrain file: " + path + " (" + gdalReason(path, "its band does not open") + ")");
    }
    const auto resolution = [&](int overview, double fx, double fy) {
        Resolution r;
        r.overview = overview;
        r.spacingMetres = opened.info.finestSpacingMetres * std::min(fx, fy);
        r.degreesAcross = lonAlong * fx + lonDown * fy;
        r.degreesDown = latAlong * fx + latDown * fy;
        return r;
    };
    source->resolutions.push_back(resolution(-1, 1.0, 1.0));
    for (int k = 0; needsOverviews && k < warpedBand->GetOverviewCount(); ++k) {
        GDALRasterBand* overview = warpedBand->GetOverview(k);
        source->resolutions.push_back(resolution(k, static_cast<double>(width) / overview->GetXSize(),
                                                 static_cast<double>(height) / overview->GetYSize()));
    }
    heightRange(*warpedBand, *source, opened.info);
    // The geoid lies within 107 m of the ellipsoid everywhere (EGM2008: -106.9
    // to +85.8 m), and a national height system follows it: the converted
    // heights stay within this of the terrain's own.
    constexpr double kGeoidHeightBound = 150.0;
    if (source->heights) {
        opened.info.lowest -= kGeoidHeightBound;
        opened.info.highest += kGeoidHeightBound;
    }
    // Finest first, as the choice of a level's resolution walks them.
    std::stable_sort(source->resolutions.begin() + 1, source->resolutions.end(),
                     [](const Resolution& a, const Resolution& b) { return a.spacingMetres < b.spacingMetres; });
    opened.source = source.release();
    opened.opened = true;
    return opened;
}

int gdalTileOverview(GdalTileSource& source, const TileGridPlace& place)
{
    return resolutionFor(source, place.step).overview;
}

std::vector<TileWarp> gdalTileWarps(GdalTileSource& source, const TileGridPlace& place, Resampling resampling)
{
    if (resampling == Resampling::average) {
        return {};
    }
    const Resolution& resolution = resolutionFor(source, place.step);
    const auto warp = [&](const GridWindow& window, int firstColumn) {
        TileWarp w{warpArguments(source, resolution, window, resampling), firstColumn, window.columns};
        if (resolution.overview >= 0) {
            w.arguments.insert(w.arguments.begin(), {"-oo", "OVERVIEW_LEVEL=" + std::to_string(resolution.overview)});
        }
        return w;
    };
    std::vector<TileWarp> warps = {warp(wholeGrid(place), 0)};
    for (const WrappedColumns& wrapped : wrappedColumns(place, readTurnWest(source))) {
        warps.push_back(warp(wrapped.window, wrapped.firstColumn));
    }
    return warps;
}

void closeGdalTileSource(GdalTileSource* source)
{
    delete source;
}

std::string sampleGdalTileGrid(GdalTileSource& source, const TileGridPlace& place, Resampling resampling,
                               std::span<float> out)
{
    const std::size_t n = static_cast<std::size_t>(place.samples);
    if (out.size() != n * n) {
        return "sampleTileGrid: the grid holds " + std::to_string(out.size()) + " floats, not " +
               std::to_string(n * n);
    }
    const QuietGdal quiet;
    const std::string tileName = std::to_string(place.tile.level) + "/" + std::to_string(place.tile.x) + "/" +
                                 std::to_string(place.tile.y);
    const auto failed = [&](const char* fallback) {
        return "Cannot warp tile " + tileName + " from " + source.path + " (" +
               gdalReason(source.warpPath, fallback) + ")";
    };
    Resolution& resolution = resolutionFor(source, place.step);
    const Lease lease(source, resolution);
    if (lease.get() == nullptr) {
        return failed("it no longer opens");
    }
    if (resampling == Resampling::average) {
        const TransformLease transform(source);
        if (!transform.ready()) {
            return failed("PROJ builds no transform to its CRS");
        }
        CellFrame frame = source.frame;
        frame.toRaster = transform.get();
        frame.anchorEvery = kAnchorEvery;
        // Only the cells that can meet the terrain: the rest cover no pixel.
        const GridWindow part = windowOnTerrain(source, resolution, wholeGrid(place));
        std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
        std::vector<float> cells(static_cast<std::size_t>(part.columns) * part.rows);
        if (!cells.empty() && !averageCells(*lease.get(), frame, part, cells)) {
            return failed("its pixels do not read");
        }
        const auto firstColumn = static_cast<std::size_t>(std::lround((part.west - place.west) / place.step));
        const auto firstRow = static_cast<std::size_t>(std::lround((place.north - part.north) / place.step));
        for (int r = 0; r < part.rows; ++r) {
            std::copy_n(cells.data() + static_cast<std::size_t>(r) * part.columns, part.columns,
                        out.data() + (firstRow + r) * n + firstColumn);
        }
    } else {
        if (!warpOnTerrain(source, *lease.get(), resolution, wholeGrid(place), resampling, out.data(), n)) {
            return failed("GDALWarp fails");
        }
        for (const WrappedColumns& wrapped : wrappedColumns(place, readTurnWest(source))) {
            if (!warpOnTerrain(source, *lease.get(), resolution, wrapped.window, resampling,
                            out.data() + wrapped.firstColumn, n)) {
                return failed("GDALWarp fails");
            }
        }
    }
    // No data stays NaN (the scale and offset keep it so) for the tiles
    // stage to fill or to read as what it is; an infinite height, or one
    // that the scale takes there, is none either. Beyond a pole a cell's
    // box or GDAL's kernel still reaches the terrain: those rows hold no
    // data either.
    const float none = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t r = 0; r < n; ++r) {
        const double latitude = place.north - static_cast<double>(r) * place.step;
        float* row = out.data() + r * n;
        if (!(std::abs(latitude) <= 90.0)) {
            std::fill(row, row + n, none);
            continue;
        }
        for (std::size_t c = 0; c < n; ++c) {
            const auto height = static_cast<float>(static_cast<double>(row[c]) * source.scale + source.offset);
            row[c] = std::isinf(height) ? none : height;
        }
    }
    if (source.heights && !source.heights->convert(place, out)) {
        return "Cannot convert the heights of tile " + tileName + " from " + source.path +
               " to the ellipsoid (PROJ's operation does not copy)";
    }
    return {};
}

} // namespace heightmap
