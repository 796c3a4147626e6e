#include <heightmap/formats/geotiff_writer.h>

#include "formats/pieces_in_flight.h"

#include <heightmap/core/parallel.h>
#include <heightmap/images/heightmap_image.h>
#include <heightmap/reading/gdal_plugin.h>

#include <geotiff.h>
#include <libdeflate.h>
#include <geovalues.h>
#include <tiffio.h>
#include <xtiffio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace heightmap {

namespace {

constexpr std::uint32_t kTileSide = 256;
// Past level 1 DEFLATE gains little on float heights: at 4096, level 6 writes
// 27.9 MB instead of 29.6 MB, in 1.43 s instead of 0.64 s. libdeflate, as
// libtiff itself uses it when it has it.
constexpr int kDeflateLevel = 1;

// libtiff reports through these instead of standard error. The first error
// keeps errno as the failed call left it: the reason of a failed write.
int onTiffError(TIFF* /*tif*/, void* userData, const char* /*module*/, const char* /*format*/,
                va_list /*arguments*/)
{
    int& error = *static_cast<int*>(userData);
    if (error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    return 1;
}

int onTiffWarning(TIFF* /*tif*/, void* /*userData*/, const char* /*module*/, const char* /*format*/,
                  va_list /*arguments*/)
{
    return 1;
}

void onGeoTiffError(GTIF* /*gtif*/, int /*level*/, const char* /*format*/, ...) {}

// Classic TIFF offsets end at 4 GiB. DEFLATE can grow data that does not
// compress by a fraction of a percent, so decide on the tiles' raw size.
bool needsBigTiff(std::uint32_t width, std::uint32_t height)
{
    const std::uint64_t tilesAcross = (width + kTileSide - 1) / kTileSide;
    const std::uint64_t tilesDown = (height + kTileSide - 1) / kTileSide;
    const std::uint64_t tileBytes = std::uint64_t{kTileSide} * kTileSide * sizeof(float);
    const std::uint64_t worstCase = tilesAcross * tilesDown * (tileBytes + tileBytes / 256 + 64);
    return worstCase + (std::uint64_t{1} << 20) >= (std::uint64_t{1} << 32);
}

bool setTags(TIFF* tif, std::uint32_t width, std::uint32_t height)
{
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) == 1 &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTileSide) == 1 &&
           TIFFSetField(tif, TIFFTAG_TILELENGTH, kTileSide) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) == 1 &&
           TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT) == 1 &&
           TIFFSetField(tif, TIFFTAG_ZIPQUALITY, kDeflateLevel) == 1;
}

// GDAL reads the value back as a double and rounds it to the band's float:
// the float's exact value in decimal comes back as the same float.
std::string noDataText(float noData)
{
    return std::isnan(noData) ? "nan" : shortestDecimal(static_cast<double>(noData));
}

// libtiff does not know GDAL's tag: made known to this file only.
bool setNoData(TIFF* tif, float noData)
{
    static const TIFFFieldInfo field = {
        TIFFTAG_GDAL_NODATA, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
        const_cast<char*>("GDALNoDataValue")};
    const std::string text = noDataText(noData);
    return TIFFMergeFieldInfo(tif, &field, 1) == 0 &&
           TIFFSetField(tif, TIFFTAG_GDAL_NODATA, text.c_str()) == 1;
}

// The mesh exporter's frame, samples dx and dy apart: raster (0, 0), the
// outer corner of the first sample, lies half a sample west and north of
// that sample's centre (0, (height - 1) dy).
std::array<double, 6> meshFrame(const Terrain& terrain)
{
    const double top = (static_cast<double>(terrain.height) - 0.5) * terrain.dy;
    return {-0.5 * terrain.dx, terrain.dx, 0.0, top, 0.0, -terrain.dy};
}

// GDAL's convention for point rasters: the tiepoint and the transformation
// give the centre of the first sample instead of its outer corner.
bool setRasterToModel(TIFF* tif, const std::array<double, 6>& t, bool pixelIsPoint)
{
    const double shift = pixelIsPoint ? 0.5 : 0.0;
    const double x = t[0] + shift * t[1] + shift * t[2];
    const double y = t[3] + shift * t[4] + shift * t[5];
    if (t[2] == 0.0 && t[4] == 0.0 && t[1] > 0.0 && t[5] < 0.0) {
        const double scale[3] = {t[1], -t[5], 0.0};
        const double tiepoint[6] = {0.0, 0.0, 0.0, x, y, 0.0};
        return TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale) == 1 &&
               TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tiepoint) == 1;
    }
    // Not north-up: the pixel scale cannot say it, a full matrix can.
    const double matrix[16] = {t[1], t[2], 0.0, x,   t[4], t[5], 0.0, y,
                               0.0,  0.0,  0.0, 0.0, 0.0,  0.0,  0.0, 1.0};
    return TIFFSetField(tif, TIFFTAG_GEOTRANSMATRIX, 16, matrix) == 1;
}

// GDAL's own translation of a CRS into GeoKeys, from the GDAL plugin.
bool setCrsKeys(GTIF* gtif, const std::string& crsWkt)
{
    const GdalPlugin* gdal = gdalPlugin();
    return gdal != nullptr && gdal->setCrsKeys(gtif, crsWkt);
}

// As GDAL writes: without a CRS, no GeoKeys at all for an area raster (a
// lone raster-type key makes GDAL build a CRS without a datum and fail).
bool setGeoKeys(TIFF* tif, const std::string& crsWkt, bool pixelIsPoint)
{
    if (crsWkt.empty() && !pixelIsPoint) {
        return true;
    }
    GTIF* gtif = GTIFNewEx(tif, onGeoTiffError, nullptr);
    if (gtif == nullptr) {
        return false;
    }
    const bool written =
        (crsWkt.empty() || setCrsKeys(gtif, crsWkt)) &&
        GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1,
                   pixelIsPoint ? RasterPixelIsPoint : RasterPixelIsArea) == 1 &&
        GTIFWriteKeys(gtif) == 1;
    GTIFFree(gtif);
    return written;
}

bool setGeoreferencing(TIFF* tif, const Terrain& terrain)
{
    const Georeference& georeference = terrain.georeference;
    const bool pixelIsPoint = georeference.geoTransform && georeference.pixelIsPoint;
    // A raster's own geotransform places it in its CRS: the spacing, even a
    // caller's, does not move it.
    const std::array<double, 6> transform =
        georeference.geoTransform.value_or(meshFrame(terrain));
    return setRasterToModel(tif, transform, pixelIsPoint) &&
           setGeoKeys(tif, georeference.crsWkt, pixelIsPoint) &&
           (!terrain.noData || setNoData(tif, *terrain.noData));
}

// libtiff's floating-point predictor (PREDICTOR=3) on one tile row, in place:
// the bytes of the samples split into planes, the most significant first,
// then each byte less the one before it.
void predictFloatRow(std::span<std::uint8_t> row)
{
    constexpr std::size_t kBytes = sizeof(float);
    const std::size_t samples = row.size() / kBytes;
    std::array<std::uint8_t, kTileSide * kBytes> planes;
    for (std::size_t j = 0; j < samples; ++j) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &row[j * kBytes], kBytes);
        for (std::size_t p = 0; p < kBytes; ++p) {
            planes[p * samples + j] = static_cast<std::uint8_t>(bits >> (8 * (kBytes - 1 - p)));
        }
    }
    row[0] = planes[0];
    for (std::size_t k = 1; k < row.size(); ++k) {
        row[k] = static_cast<std::uint8_t>(planes[k] - planes[k - 1]);
    }
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const
    {
        libdeflate_free_compressor(compressor);
    }
};

// What one place in a batch keeps from batch to batch, so that no tile
// allocates: fresh buffers fault in page by page, and their faults and
// unmappings stall every thread of the process.
struct TileSlot {
    // libdeflate's compressor is not shared between threads.
    std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor;
    std::vector<std::uint8_t> samples;                   // the tile, predicted
    std::array<std::vector<std::uint8_t>, 2> compressed; // for batches b % 2
};

// The tile whose top left sample is (top, left), as libtiff would store it,
// into `compressed`: padded with zeros past the terrain's edge (no reader
// shows them), predicted row by row, then one zlib stream.
void compressTile(const Terrain& terrain, std::uint32_t top, std::uint32_t left, TileSlot& slot,
                  std::vector<std::uint8_t>& compressed)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto height = static_cast<std::uint32_t>(terrain.height);
    const std::uint32_t rows = std::min(kTileSide, height - top);
    const std::uint32_t columns = std::min(kTileSide, width - left);
    constexpr std::size_t kRowBytes = std::size_t{kTileSide} * sizeof(float);
    std::vector<std::uint8_t>& tile = slot.samples;
    tile.resize(kTileSide * kRowBytes);
    for (std::uint32_t r = 0; r < kTileSide; ++r) {
        std::uint8_t* row = &tile[r * kRowBytes];
        const std::size_t copied = r < rows ? columns * sizeof(float) : 0;
        if (copied > 0) {
            // memcpy, so that every NaN keeps its payload.
            std::memcpy(row, &terrain.heights[std::size_t{top + r} * width + left], copied);
        }
        std::memset(row + copied, 0, kRowBytes - copied);
        predictFloatRow(std::span(row, kRowBytes));
    }
    compressed.resize(libdeflate_zlib_compress_bound(slot.compressor.get(), tile.size()));
    const std::size_t length = libdeflate_zlib_compress(
        slot.compressor.get(), tile.data(), tile.size(), compressed.data(), compressed.size());
    if (length == 0) {
        throw std::logic_error("writing a GeoTIFF: a tile outgrew its compression bound");
    }
    compressed.resize(length);
}

// Bytes of tiles between two starts of the disk's writeback, as OutputFile
// does for its own writes: the final fsync then waits for the last of them
// only.
constexpr std::size_t kWritebackBytes = std::size_t{16} << 20;

// The tiles are compressed on the threads a batch at a time and handed to
// libtiff in tile order, a batch while the next is compressed, so the file
// does not depend on the thread count.
bool writeTiles(TIFF* tif, OutputFile& file, const Terrain& terrain, unsigned threads)
{
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto height = static_cast<std::uint32_t>(terrain.height);
    const std::uint32_t tilesAcross = (width + kTileSide - 1) / kTileSide;
    const std::uint32_t tilesDown = (height + kTileSide - 1) / kTileSide;
    const std::size_t tileCount = std::size_t{tilesAcross} * tilesDown;
    const std::size_t batchSize = std::min(tileCount, piecesInFlight(threads));
    const std::size_t batchCount = (tileCount + batchSize - 1) / batchSize;
    std::vector<TileSlot> slots(batchSize);
    const auto tilesIn = [&](std::size_t b) {
        return std::min(batchSize, tileCount - b * batchSize);
    };
    const auto produce = [&](std::size_t b) {
        forEachPiece(tilesIn(b), threads, [&](std::size_t k) {
            TileSlot& slot = slots[k];
            if (!slot.compressor) {
                slot.compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
                if (!slot.compressor) {
                    throw std::bad_alloc();
                }
            }
            const auto tile = static_cast<std::uint32_t>(b * batchSize + k);
            compressTile(terrain, tile / tilesAcross * kTileSide, tile % tilesAcross * kTileSide,
                         slot, slot.compressed[b % 2]);
        });
    };
    bool written = true;
    std::size_t sinceWriteback = 0;
    const auto consume = [&](std::size_t b) {
        for (std::size_t k = 0; k < tilesIn(b) && written; ++k) {
            std::vector<std::uint8_t>& tile = slots[k].compressed[b % 2];
            written = TIFFWriteRawTile(tif, static_cast<std::uint32_t>(b * batchSize + k),
                                       tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
            sinceWriteback += tile.size();
        }
        if (sinceWriteback >= kWritebackBytes) {
            file.startWriteback();
            sinceWriteback = 0;
        }
        return written;
    };
    overlapBatches(batchCount, produce, consume);
    return written;
}

} // namespace

WriteResult writeFloatGeoTiff(const std::string& path, const Terrain& terrain, unsigned threads)
{
    if (terrain.width < 1 || terrain.height < 1 || terrain.heights == nullptr) {
        throw std::invalid_argument("writeFloatGeoTiff: a terrain without samples");
    }
    if (!terrain.georeference.crsWkt.empty() && gdalPlugin() == nullptr) {
        return {WriteStatus::writeFailed, ENOTSUP};
    }
    const auto width = static_cast<std::uint32_t>(terrain.width);
    const auto height = static_cast<std::uint32_t>(terrain.height);
    // Opening a FIFO waits for its reader: refuse it before that.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return {WriteStatus::openFailed, ESPIPE};
    }
    OutputFile file = OutputFile::open(path);
    if (!file.isOpen()) {
        return file.finish();
    }
    // libtiff goes back to patch the header: on a FIFO or a terminal the
    // reader would get a broken start, so nothing is written at all.
    if (!file.seekable()) {
        file.fail(ESPIPE);
        file.finish();
        return {WriteStatus::openFailed, ESPIPE};
    }
    // libtiff closes the descriptor it was given; OutputFile keeps its own
    // open, to check the last close and to remove a failed file.
    const int copy = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        file.fail(errno);
        return file.finish();
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        ::close(copy);
        file.fail(ENOMEM);
        return file.finish();
    }
    int error = 0;
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
    XTIFFInitialize(); // makes the GeoTIFF tags known to libtiff

    errno = 0;
    TIFF* tif = TIFFFdOpenExt(copy, path.c_str(), needsBigTiff(width, height) ? "w8l" : "wl", options);
    if (tif == nullptr) {
        ::close(copy);
        file.fail(error != 0 ? error : (errno != 0 ? errno : EIO));
    } else {
        errno = 0;
        const bool written = setTags(tif, width, height) && setGeoreferencing(tif, terrain) &&
                             writeTiles(tif, file, terrain, threads) &&
                             TIFFWriteDirectory(tif) == 1;
        if (!written) {
            file.fail(error != 0 ? error : EIO);
        }
        TIFFClose(tif);
    }
    TIFFOpenOptionsFree(options);
    return file.finish();
}

} // namespace heightmap
