#include "reading/gdal/gdal_terrain_reader.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace heightmap {

namespace {

// GDAL's block cache during a read: enough for a strip of block rows of
// most tiled rasters, small against the grid it fills.
constexpr GIntBig kBlockCacheBytes = GIntBig{8} << 20;
// Scratch for bands that are converted rather than read as float32.
constexpr std::size_t kScratchBytes = std::size_t{8} << 20;

// Everything GDAL would print goes to CPLGetLastErrorMsg instead, on every
// path out of the read.
struct QuietGdal {
    QuietGdal()
    {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietGdal() { CPLPopErrorHandler(); }
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
};

struct SmallBlockCache {
    GIntBig saved = GDALGetCacheMax64();
    SmallBlockCache() { GDALSetCacheMax64(std::min(saved, kBlockCacheBytes)); }
    ~SmallBlockCache() { GDALSetCacheMax64(saved); }
    SmallBlockCache(const SmallBlockCache&) = delete;
    SmallBlockCache& operator=(const SmallBlockCache&) = delete;
};

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

void registerDrivers()
{
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    static_cast<void>(registered);
}

// GDAL's last message on one line, without the path it often starts with
// (the line names the path already) and without its closing full stop.
std::string gdalReason(const std::string& path, const char* fallback)
{
    std::string message = CPLGetLastErrorMsg();
    std::replace_if(message.begin(), message.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; }, ' ');
    if (message.find("not recognized as a supported file format") != std::string::npos) {
        return "no GDAL driver recognises it";
    }
    while (message.starts_with(path) && message.size() > path.size() &&
           (message[path.size()] == ':' || message[path.size()] == ',')) {
        message.erase(0, path.size() + 1);
        message.erase(0, message.find_first_not_of(' '));
    }
    while (!message.empty() && (message.back() == '.' || std::isspace(static_cast<unsigned char>(message.back())))) {
        message.pop_back();
    }
    return message.empty() ? fallback : message;
}

std::string number(double value)
{
    // The shortest text that reads back as the same double.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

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

// Rows of `width` values from `heights[first]` on, in double: the band's
// values with scale and offset, or a web map's RGB decoded.
struct Strip {
    int firstRow;
    int rows;
};

bool readFloatStrip(GDALRasterBand& band, int width, const Strip& strip, float* out)
{
    return band.RasterIO(GF_Read, 0, strip.firstRow, width, strip.rows, out, width, strip.rows,
                         GDT_Float32, 0, 0, nullptr) == CE_None;
}

// Reads band values whose conversion to float must happen after the scale
// and offset: in double through a bounded scratch, rounded once.
bool readScaledStrip(GDALRasterBand& band, int width, const Strip& strip, double scale,
                     double offset, std::vector<double>& scratch, float* out)
{
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(strip.rows);
    scratch.resize(count);
    if (band.RasterIO(GF_Read, 0, strip.firstRow, width, strip.rows, scratch.data(), width,
                      strip.rows, GDT_Float64, 0, 0, nullptr) != CE_None) {
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = static_cast<float>(scratch[k] * scale + offset);
    }
    return true;
}

bool readEncodedStrip(GDALDataset& dataset, HeightEncoding encoding, int width, const Strip& strip,
                      std::vector<unsigned char>& scratch, float* out)
{
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(strip.rows);
    scratch.resize(3 * count);
    int bands[3] = {1, 2, 3};
    // Pixel-interleaved into the scratch, so each block is read once for all three bands.
    if (dataset.RasterIO(GF_Read, 0, strip.firstRow, width, strip.rows, scratch.data(), width,
                         strip.rows, GDT_Byte, 3, bands, 3, 3 * static_cast<GSpacing>(width), 1,
                         nullptr) != CE_None) {
        return false;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const double r = scratch[3 * k];
        const double g = scratch[3 * k + 1];
        const double b = scratch[3 * k + 2];
        const double h = encoding == HeightEncoding::terrainRgb
                             ? -10000.0 + (r * 65536.0 + g * 256.0 + b) * 0.1
                             : r * 256.0 + g + b / 256.0 - 32768.0;
        out[k] = static_cast<float>(h);
    }
    return true;
}

// Band types whose every value float32 holds exactly: read straight as
// float32, then scaled in double from the exact value.
bool floatHoldsEveryValue(GDALDataType type)
{
    switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_Float32:
        return true;
    default:
        return false;
    }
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

std::optional<int> epsgCode(const OGRSpatialReference& crs)
{
    const auto code = [](const OGRSpatialReference& srs) -> std::optional<int> {
        const char* authority = srs.GetAuthorityName(nullptr);
        const char* value = srs.GetAuthorityCode(nullptr);
        if (authority == nullptr || value == nullptr || std::strcmp(authority, "EPSG") != 0) {
            return std::nullopt;
        }
        return std::atoi(value);
    };
    if (const std::optional<int> own = code(crs)) {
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
std::string readCrs(const GDALDataset& dataset, int height, Placement& placement,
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
        g.epsg = epsgCode(*crs);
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
               number(latitude) + " degrees)";
    }
    const MetresPerDegree metres = metresPerDegree(latitude, crs->GetSemiMajor(nullptr),
                                                   crs->GetInvFlattening(nullptr));
    placement.dx *= degreesPerUnit * metres.longitude;
    placement.dy *= degreesPerUnit * metres.latitude;
    g.degreesLatitude = latitude;
    return {};
}

// The geotransform as GDAL gives it, refused when it does not map rows and
// columns onto the axes; none when the raster has none.
std::string readGeoTransform(GDALDataset& dataset, Placement& placement, const std::string& path)
{
    std::array<double, 6> t{};
    if (dataset.GetGeoTransform(t.data()) != CE_None) {
        return {};
    }
    if (t[2] != 0.0 || t[4] != 0.0) {
        return "Rotated or sheared raster: " + path + " (geotransform terms " + number(t[2]) +
               " and " + number(t[4]) + ", expected 0)";
    }
    if (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); }) ||
        t[1] == 0.0 || t[5] == 0.0) {
        return "Not a terrain file: " + path + " (its geotransform gives pixels of " + number(t[1]) +
               " x " + number(t[5]) + ")";
    }
    placement.georeference.geoTransform = t;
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

GdalTerrainRead readGdalTerrain(const std::string& gdalPath, const TerrainReadOptions& options,
                                std::uint64_t maxSamples)
{
    registerDrivers();
    const QuietGdal quiet;
    const SmallBlockCache cache;
    const Dataset dataset(GDALDataset::Open(gdalPath.c_str(),
                                            GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                            nullptr, nullptr, nullptr));
    if (!dataset) {
        return {std::nullopt, false,
                "Not a terrain file: " + gdalPath + " (" +
                    gdalReason(gdalPath, "GDAL does not open it") + ")"};
    }
    const int width = dataset->GetRasterXSize();
    const int height = dataset->GetRasterYSize();
    const bool encoded = options.encoding != HeightEncoding::band;

    GDALRasterBand* band = nullptr;
    if (encoded) {
        if (std::string line = checkEncodingBands(*dataset, options.encoding, gdalPath); !line.empty()) {
            return failure(std::move(line));
        }
    } else {
        const int count = dataset->GetRasterCount();
        if (options.band < 1 || options.band > count) {
            return failure("Band " + std::to_string(options.band) + " does not exist: " + gdalPath +
                           " has " + bandCount(count));
        }
        band = dataset->GetRasterBand(options.band);
        if (GDALDataTypeIsComplex(band->GetRasterDataType())) {
            return failure("Band " + std::to_string(options.band) + " of " + gdalPath + " is " +
                           GDALGetDataTypeName(band->GetRasterDataType()) +
                           ": heights must be real numbers");
        }
    }
    if (width < 1 || height < 1) {
        return failure("Not a terrain file: " + gdalPath + " (" + std::to_string(width) + "x" +
                       std::to_string(height) + " samples)");
    }
    const std::uint64_t samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (samples > std::min<std::uint64_t>(maxSamples, kMaxTerrainSamples)) {
        return failure("Too large: " + gdalPath + " is " + std::to_string(width) + "x" +
                       std::to_string(height) + ", more than " +
                       std::to_string(std::min<std::uint64_t>(maxSamples, kMaxTerrainSamples)) +
                       " samples");
    }

    Placement placement;
    if (std::string line = readGeoTransform(*dataset, placement, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    if (std::string line = readCrs(*dataset, height, placement, gdalPath); !line.empty()) {
        return failure(std::move(line));
    }
    const char* areaOrPoint = dataset->GetMetadataItem(GDALMD_AREA_OR_POINT);
    placement.georeference.pixelIsPoint =
        areaOrPoint != nullptr && EQUAL(areaOrPoint, GDALMD_AOP_POINT);

    double scale = 1.0;
    double offset = 0.0;
    std::optional<float> noData;
    if (band != nullptr) {
        int hasScale = 0;
        int hasOffset = 0;
        const double bandScale = band->GetScale(&hasScale);
        const double bandOffset = band->GetOffset(&hasOffset);
        scale = hasScale ? bandScale : 1.0;
        offset = hasOffset ? bandOffset : 0.0;
        int hasNoData = 0;
        const double raw = band->GetNoDataValue(&hasNoData);
        if (hasNoData) {
            // The nodata value is in the band's raw units: it goes through the
            // same scale and offset as the samples, so that the samples that
            // held it still equal it. A data sample whose height rounds to the
            // same float counts as nodata too.
            noData = static_cast<float>(raw * scale + offset);
        }
    }
    const bool scaled = scale != 1.0 || offset != 0.0;

    Terrain terrain = makeTerrain(width, height);
    terrain.dx = placement.dx;
    terrain.dy = placement.dy;
    terrain.georeference = std::move(placement.georeference);
    terrain.noData = noData;

    // Whole block rows at a time, so that each block is decoded once while
    // the cache stays small; at least enough rows to fill the scratch.
    int blockWidth = 0;
    int blockHeight = 0;
    (band != nullptr ? band : dataset->GetRasterBand(1))->GetBlockSize(&blockWidth, &blockHeight);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * sizeof(double) * 3;
    const int rowsForScratch = static_cast<int>(std::max<std::size_t>(1, kScratchBytes / rowBytes));
    const int stripRows = std::max(1, blockHeight) * std::max(1, rowsForScratch / std::max(1, blockHeight));

    // float64 and 32- or 64-bit integer bands lose what float32 cannot hold:
    // heights come out rounded to the nearest float (about 7 significant
    // digits), once, after the scale and offset.
    const bool direct = !encoded && !scaled;
    const bool floatThenScale = !encoded && scaled && floatHoldsEveryValue(band->GetRasterDataType());
    std::vector<double> doubles;
    std::vector<unsigned char> bytes;
    for (int first = 0; first < height; first += stripRows) {
        const Strip strip{first, std::min(stripRows, height - first)};
        float* out = terrain.heights.get() + static_cast<std::size_t>(first) * static_cast<std::size_t>(width);
        bool read = false;
        if (encoded) {
            read = readEncodedStrip(*dataset, options.encoding, width, strip, bytes, out);
        } else if (direct || floatThenScale) {
            read = readFloatStrip(*band, width, strip, out);
            if (read && floatThenScale) {
                const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(strip.rows);
                for (std::size_t k = 0; k < count; ++k) {
                    out[k] = static_cast<float>(static_cast<double>(out[k]) * scale + offset);
                }
            }
        } else {
            read = readScaledStrip(*band, width, strip, scale, offset, doubles, out);
        }
        if (!read) {
            return failure("Failed to read file: " + gdalPath + " (" +
                           gdalReason(gdalPath, "GDAL cannot read its samples") + ")");
        }
    }
    orientNorthWest(terrain);
    return {std::move(terrain), true, {}};
}

} // namespace heightmap
