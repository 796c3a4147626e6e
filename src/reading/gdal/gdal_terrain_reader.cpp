#include "reading/gdal/gdal_terrain_reader.h"

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"
#include "reading/gdal/gdal_sample_reader.h"

#include <heightmap/core/shortest_decimal.h>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <exception>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace heightmap {

namespace {

std::string bandCount(int count)
{
    return std::to_string(count) + (count == 1 ? " band" : " bands");
}

GdalTerrainRead failure(std::string line)
{
    return {std::nullopt, true, std::move(line)};
}

const char* encodingName(HeightEncoding encoding)
{
    return encoding == HeightEncoding::terrainRgb ? "terrain-rgb" : "terrarium";
}

void flipRows(Terrain& terrain)
{
    const std::size_t width = static_cast<std::size_t>(terrain.width);
    float* heights = terrain.heights.get();
    for (std::size_t top = 0, bottom = static_cast<std::size_t>(terrain.height) - 1; top < bottom;
         ++top, --bottom) {
        std::swap_ranges(heights + top * width, heights + (top + 1) * width, heights + bottom * width);
    }
}

void flipColumns(Terrain& terrain)
{
    for (std::size_t i = 0; i < static_cast<std::size_t>(terrain.height); ++i) {
        float* row = terrain.heights.get() + i * static_cast<std::size_t>(terrain.width);
        std::reverse(row, row + terrain.width);
    }
}

std::optional<int> epsgCode(const OGRSpatialReference& crs, bool matchEpsg)
{
    const auto code = [](const OGRSpatialReference& srs) -> std::optional<int> {
        const char* authority = srs.GetAuthorityName(nullptr);
        const char* value = srs.GetAuthorityCode(nullptr);
        if (authority == nullptr || value == nullptr || std::strcmp(authority, "EPSG") != 0) {
            return std::nullopt;
        }
        return std::atoi(value);
    };
    if (const std::optional<int> own = code(crs); own || !matchEpsg) {
        return own;
    }
    // A WKT without an authority (ESRI .prj files, ENVI headers) may still be
    // a CRS of the EPSG register, which PROJ's database recognises.
    OGRSpatialReference guess(crs);
    if (guess.AutoIdentifyEPSG() == OGRERR_NONE) {
        return code(guess);
    }
    const std::unique_ptr<OGRSpatialReference, void (*)(OGRSpatialReference*)> match(
        crs.FindBestMatch(90, "EPSG", nullptr), [](OGRSpatialReference* srs) { srs->Release(); });
    return match ? code(*match) : std::nullopt;
}

// Where the samples lie and how far apart, before any sample is read.
struct Placement {
    Georeference georeference;
    double dx = 1.0;
    double dy = 1.0;
};

// The CRS, and for a geographic one the spacing in metres at the raster's
// centre latitude. GDAL hands rasters' CRSs in GIS order: x is the longitude.
std::string readCrs(const GDALDataset& dataset, int height, bool matchEpsg, Placement& placement,
                    const std::string& path)
{
    Georeference& g = placement.georeference;
    const OGRSpatialReference* crs = dataset.GetSpatialRef();
    if (crs != nullptr && !crs->IsEmpty()) {
        char* wkt = nullptr;
        const char* const options[] = {"FORMAT=WKT2_2019", "MULTILINE=NO", nullptr};
        if (crs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr) {
            g.crsWkt = wkt;
        }
        CPLFree(wkt);
        g.epsg = epsgCode(*crs, matchEpsg);
    }
    if (!g.geoTransform) {
        return {};
    }
    const std::array<double, 6>& t = *g.geoTransform;
    placement.dx = std::abs(t[1]);
    placement.dy = std::abs(t[5]);
    if (crs == nullptr || !crs->IsGeographic()) {
        return {};
    }
    const double degreesPerUnit = crs->GetAngularUnits(nullptr) * 180.0 / std::numbers::pi;
    const double latitude = (t[3] + t[5] * height / 2.0) * degreesPerUnit;
    if (!(std::abs(latitude) < 90.0)) {
        return "Not a terrain file: " + path + " (geographic, but its centre latitude is " +
               shortestDecimal(latitude) + " degrees)";
    }
    const MetresPerDegree metres = metresPerDegree(latitude, crs->GetSemiMajor(nullptr),
                                                   crs->GetInvFlattening(nullptr));
    placement.dx *= degreesPerUnit * metres.longitude;
    placement.dy *= degreesPerUnit * metres.latitude;
    g.degreesLatitude = latitude;
    return {};
}

// The geotransform as GDAL gives it (its two axes swapped for a raster that
// is `transposed`), refused when it does not map rows and columns onto the
// axes; none when the raster has none.
std::string readGeoTransform(GDALDataset& dataset, bool transposed, Placement& placement,
                             const std::string& path)
{
    std::array<double, 6> t{};
    if (dataset.GetGeoTransform(t.data()) != CE_None) {
        return {};
    }
    if (t[2] != 0.0 || t[4] != 0.0) {
        return "Rotated or sheared raster: " + path + " (geotransform terms " +
               shortestDecimal(t[2]) + " and " + shortestDecimal(t[4]) + ", expected 0)";
    }
    if (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); }) ||
        t[1] == 0.0 || t[5] == 0.0) {
        return "Not a terrain file: " + path + " (its geotransform gives pixels of " +
               shortestDecimal(t[1]) + " x " + shortestDecimal(t[5]) + ")";
    }
    if (transposed) {
        t = {t[3], t[5], 0.0, t[0], 0.0, t[1]};
    }
    placement.georeference.geoTransform = t;
    return {};
}

// Whether the raster's x axis is the CRS's northing or latitude (an axis
// mapping in the CRS's own order, latitude first for EPSG:4326).
bool northingAlongColumns(const OGRSpatialReference* crs)
{
    if (crs == nullptr || crs->IsEmpty()) {
        return false;
    }
    const std::vector<int>& mapping = crs->GetDataAxisToSRSAxisMapping();
    if (mapping.size() < 2) {
        return false;
    }
    OGRAxisOrientation orientation = OAO_Other;
    crs->GetAxis(nullptr, std::abs(mapping[0]) - 1, &orientation);
    return orientation == OAO_North || orientation == OAO_South;
}

// The grid read with the raster's rows and columns swapped.
Terrain transpose(const Terrain& read)
{
    Terrain turned = makeTerrain(read.height, read.width);
    const std::size_t width = static_cast<std::size_t>(read.width);
    const std::size_t height = static_cast<std::size_t>(read.height);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            turned.heights[j * height + i] = read.heights[i * width + j];
        }
    }
    return turned;
}

// GDAL decodes a whole block at a time, across every band that a
// pixel-interleaved file stores in it. A read that would need far more than
// the samples it takes (many bands interleaved, blocks far larger than the
// raster) is refused before GDAL reserves it: a few hundred bytes of header
// can promise gigabytes.
constexpr std::uint64_t kBlockBytesAlways = std::uint64_t{64} << 20;

std::string byteSize(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000000000u) {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    }
    return text;
}

std::string checkBlockCost(GDALDataset& dataset, GDALRasterBand& band, int bandsRead, const std::string& path)
{
    int blockWidth = 0;
    int blockHeight = 0;
    band.GetBlockSize(&blockWidth, &blockHeight);
    const std::uint64_t sampleBytes =
        static_cast<std::uint64_t>(std::max(1, GDALGetDataTypeSizeBytes(band.GetRasterDataType())));
    const char* interleave = dataset.GetMetadataItem("INTERLEAVE", "IMAGE_STRUCTURE");
    const std::uint64_t bandsInBlock =
        interleave != nullptr && EQUAL(interleave, "PIXEL")
            ? static_cast<std::uint64_t>(std::max(1, dataset.GetRasterCount()))
            : 1;
    const std::uint64_t oneBand = static_cast<std::uint64_t>(std::max(1, blockWidth)) *
                                  static_cast<std::uint64_t>(std::max(1, blockHeight)) * sampleBytes;
    const std::uint64_t samples = static_cast<std::uint64_t>(dataset.GetRasterXSize()) *
                                  static_cast<std::uint64_t>(dataset.GetRasterYSize());
    const std::uint64_t allowed = std::max(kBlockBytesAlways, 4 * samples * sampleBytes *
                                                                  static_cast<std::uint64_t>(bandsRead));
    const std::uint64_t block = oneBand * bandsInBlock;
    if (block <= allowed) {
        return {};
    }
    const std::string blockSize = std::to_string(blockWidth) + "x" + std::to_string(blockHeight);
    const std::string cost = byteSize(block) + " to decode for " + std::to_string(samples) + " samples";
    if (oneBand <= allowed) {
        return "Too costly to read: " + path + " (each block of " + blockSize + " samples interleaves " +
               bandCount(dataset.GetRasterCount()) + ": " + cost + ")";
    }
    return "Too costly to read: " + path + " (blocks of " + blockSize + " samples for a raster of " +
           std::to_string(dataset.GetRasterXSize()) + "x" + std::to_string(dataset.GetRasterYSize()) +
           ": " + cost + ")";
}

// Without --band, a raster of several 8-bit colour bands is most likely a
// web map tile, whose first band alone gives no heights.
std::string checkBandChoice(GDALDataset& dataset, const std::optional<int>& band, const std::string& path)
{
    const int count = dataset.GetRasterCount();
    if (band) {
        if (*band < 1 || *band > count) {
            return "Band " + std::to_string(*band) + " does not exist: " + path + " has " + bandCount(count);
        }
        return {};
    }
    if (count < 1) {
        return "Band 1 does not exist: " + path + " has 0 bands";
    }
    int colours = 0;
    for (int k = 1; k <= count; ++k) {
        GDALRasterBand* b = dataset.GetRasterBand(k);
        colours += b->GetColorInterpretation() != GCI_AlphaBand ? 1 : 0;
    }
    if (count >= 2 && colours >= 2 && dataset.GetRasterBand(1)->GetRasterDataType() == GDT_Byte) {
        return "Which heights? " + path + " has " + bandCount(count) +
               " of 8 bits: give --encoding terrain-rgb or terrarium for a web map tile, or --band K for one band";
    }
    return {};
}

// Rows and columns come out north first and west first, the geotransform
// still describing the samples.
void orientNorthWest(Terrain& terrain)
{
    if (!terrain.georeference.geoTransform) {
        return;
    }
    std::array<double, 6>& t = *terrain.georeference.geoTransform;
    if (t[5] > 0.0) {
        flipRows(terrain);
        t[3] += terrain.height * t[5];
        t[5] = -t[5];
    }
    if (t[1] < 0.0) {
        flipColumns(terrain);
        t[0] += terrain.width * t[1];
        t[1] = -t[1];
    }
}

std::string checkEncodingBands(GDALDataset& dataset, HeightEncoding encoding, const std::string& path)
{
    const int count = dataset.GetRasterCount();
    const std::string needs = std::string("Encoding ") + encodingName(encoding) +
                              " needs 8-bit RGB or RGBA bands: " + path;
    if (count < 3) {
        return needs + " has " + bandCount(count);
    }
    for (int k = 1; k <= 3; ++k) {
        const GDALDataType type = dataset.GetRasterBand(k)->GetRasterDataType();
        if (type != GDT_Byte) {
            return needs + " has band " + std::to_string(k) + " of " + GDALGetDataTypeName(type);
        }
    }
    return {};
}

// Samples that the band's mask marks as without data (alpha 0, a mask band
// of its own) become NaN, as every hole is; a nodata value already marks its
// samples itself. Read in strips of about a million samples.
std::string applyMask(GDALRasterBand& band, int bandNumber, const std::string& path, Terrain& terrain)
{
    if ((band.GetMaskFlags() & (GMF_ALL_VALID | GMF_NODATA)) != 0) {
        return {};
    }
    GDALRasterBand* mask = band.GetMaskBand();
    const std::size_t width = static_cast<std::size_t>(terrain.width);
    const int rows = static_cast<int>(std::clamp<std::size_t>((std::size_t{1} << 20) / width, 1, 4096));
    std::vector<GByte> strip(width * static_cast<std::size_t>(rows));
    for (int row = 0; row < terrain.height; row += rows) {
        const int count = std::min(rows, terrain.height - row);
        if (mask == nullptr || mask->RasterIO(GF_Read, 0, row, terrain.width, count, strip.data(), terrain.width,
                                              count, GDT_Byte, 0, 0, nullptr) != CE_None) {
            return "Failed to read file: " + path + " (mask of band " + std::to_string(bandNumber) + ": " +
                   gdalReason(path, "GDAL gives no reason") + ")";
        }
        float* heights = terrain.heights.get() + static_cast<std::size_t>(row) * width;
        for (std::size_t k = 0; k < width * static_cast<std::size_t>(count); ++k) {
            if (strip[k] == 0) {
                heights[k] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
    return {};
}

} // namespace

MetresPerDegree metresPerDegree(double latitudeDegrees, double a, double inverseFlattening)
{
    const double f = inverseFlattening == 0.0 ? 0.0 : 1.0 / inverseFlattening;
    const double e2 = f * (2.0 - f);
    const double phi = latitudeDegrees * std::numbers::pi / 180.0;
    const double s = std::sin(phi);
    const double w = 1.0 - e2 * s * s;
    const double radian = std::numbers::pi / 180.0;
    return {radian * a * (1.0 - e2) / (w * std::sqrt(w)), radian * a * std::cos(phi) / std::sqrt(w)};
}

std::string checkBands(GDALDataset& dataset, const TerrainReadOptions& options, const std::string& path)
{
    const bool encoded = options.encoding != HeightEncoding::band;
    if (encoded) {
        if (std::string line = checkEncodingBands(dataset, options.encoding, path); !line.empty()) {
            return line;
        }
    } else {
        if (std::string line = checkBandChoice(dataset, options.band, path); !line.empty()) {
            return line;
        }
        const int chosen = options.band.value_or(1);
        const GDALDataType type = dataset.GetRasterBand(chosen)->GetRasterDataType();
        if (GDALDataTypeIsComplex(type)) {
            return "Band " + std::to_string(chosen) + " of " + path + " is " + GDALGetDataTypeName(type) +
                   ": heights must be real numbers";
        }
    }
    const int width = dataset.GetRasterXSize();
    const int height = dataset.GetRasterYSize();
    if (width < 1 || height < 1) {
        return "Not a terrain file: " + path + " (" + std::to_string(width) + "x" + std::to_string(height) +
               " samples)";
    }
    return {};
}

std::string checkReadCost(GDALDataset& dataset, const TerrainReadOptions& options, const std::string& path)
{
    const bool encoded = options.encoding != HeightEncoding::band;
    return checkBlockCost(dataset, *dataset.GetRasterBand(encoded ? 1 : options.band.value_or(1)),
                          encoded ? 3 : 1, path);
}

namespace {

GdalTerrainRead readOnThisThread(const std::string& gdalPath, const TerrainReadOptions& options,
                                 std::uint64_t maxSamples, unsigned threads)
{
    const QuietGdal quiet;
    const Dataset dataset = openRaster(gdalPath);
    if (!dataset) {
        return {std::nullopt, false, openFailure(gdalPath)};
    }
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    const bool encoded = options.encoding != HeightEncoding::band;
    if (std::string line = checkBands(*dataset, options, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    GDALRasterBand* band = encoded ? nullptr : dataset->GetRasterBand(options.band.value_or(1));
    const std::uint64_t samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (samples > std::min<std::uint64_t>(maxSamples, kMaxTerrainSamples)) {
        return failure("Too large: " + gdalPath + " is " + std::to_string(width) + "x" +
                       std::to_string(height) + ", more than " +
                       std::to_string(std::min<std::uint64_t>(maxSamples, kMaxTerrainSamples)) +
                       " samples");
    }
    if (std::string line = checkReadCost(*dataset, options, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    // Columns along the CRS's northing or latitude: the grid is turned so
    // that they run east, as every other raster's.
    const bool transposed = northingAlongColumns(dataset->GetSpatialRef());
    Placement placement;
    if (std::string line = readGeoTransform(*dataset, transposed, placement, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    if (std::string line = readCrs(*dataset, transposed ? width : height, options.matchEpsg, placement, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    const char* areaOrPoint = dataset->GetMetadataItem(GDALMD_AREA_OR_POINT);
    placement.georeference.pixelIsPoint =
        areaOrPoint != nullptr && EQUAL(areaOrPoint, GDALMD_AOP_POINT);

    SampleSource source{options.encoding, options.band.value_or(1), 1.0, 0.0};
    std::optional<float> noData;
    if (band != nullptr) {
        int hasScale = 0;
        int hasOffset = 0;
        const double bandScale = band->GetScale(&hasScale);
        const double bandOffset = band->GetOffset(&hasOffset);
        source.scale = hasScale ? bandScale : 1.0;
        source.offset = hasOffset ? bandOffset : 0.0;
        int hasNoData = 0;
        const double raw = band->GetNoDataValue(&hasNoData);
        if (hasNoData) {
            // The nodata value is in the band's raw units: it goes through the
            // same scale and offset as the samples, so that the samples that
            // held it still equal it. A data sample whose height rounds to the
            // same float counts as nodata too.
            noData = static_cast<float>(raw * source.scale + source.offset);
        }
    }

    // float64 and 32- or 64-bit integer bands lose what float32 cannot hold:
    // heights come out rounded to the nearest float (about 7 significant
    // digits), once, after the scale and offset.
    Terrain terrain = makeTerrain(width, height);
    if (std::string line = readSamples(*dataset, gdalPath, source, terrain, threads); !line.empty()) {
        return failure(std::move(line));
    }
    const int maskedBand = encoded ? 1 : options.band.value_or(1);
    if (std::string line = applyMask(*dataset->GetRasterBand(maskedBand), maskedBand, gdalPath, terrain);
        !line.empty()) {
        return failure(std::move(line));
    }
    if (transposed) {
        terrain = transpose(terrain);
    }
    terrain.dx = placement.dx;
    terrain.dy = placement.dy;
    terrain.georeference = std::move(placement.georeference);
    terrain.noData = noData;
    orientNorthWest(terrain);
    return {std::move(terrain), true, {}};
}

} // namespace

GdalTerrainRead readGdalTerrain(const std::string& gdalPath, const TerrainReadOptions& options,
                                std::uint64_t maxSamples, unsigned threads)
{
    startGdal();
    // GDAL keeps a PROJ context and its CRS cache per thread, and what a
    // thread read before shows in the CRS of what it reads next (a datum
    // after an EPSG:4326 file becomes its ensemble). A thread of its own
    // gives every read the CRS of a fresh process.
    GdalTerrainRead read;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            read = readOnThisThread(gdalPath, options, maxSamples, threads);
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return read;
}

} // namespace heightmap
