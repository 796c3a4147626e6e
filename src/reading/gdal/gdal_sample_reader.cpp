#include "reading/gdal/gdal_sample_reader.h"

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"

#include <heightmap/core/parallel.h>

#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace heightmap {

namespace {

// Samples a window holds at most, unless one block alone holds more: small
// enough that every thread's blocks and scratch stay a few MiB, large enough
// that a window costs GDAL little more than its blocks.
constexpr std::int64_t kWindowSamples = std::int64_t{1} << 18;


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

// Drivers whose blocks are read at random, at the same cost in any order;
// others (PNG, JPEG, ...) decode from the start and are read on one thread.
bool readsBlocksAtRandom(GDALDataset& dataset)
{
    const GDALDriver* driver = dataset.GetDriver();
    return driver != nullptr && std::strcmp(driver->GetDescription(), "GTiff") == 0;
}

// The datasets of the threads: the caller's first, then one opened per
// thread that needs one, each used by one window at a time.
class DatasetPool {
  public:
    DatasetPool(GDALDataset& first, std::string path) : path_(std::move(path)) { free_.push_back(&first); }

    GDALDataset* take()
    {
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                GDALDataset* dataset = free_.back();
                free_.pop_back();
                return dataset;
            }
        }
        Dataset opened = openRaster(path_);
        if (!opened) {
            return nullptr;
        }
        const std::lock_guard lock(mutex_);
        owned_.push_back(std::move(opened));
        return owned_.back().get();
    }

    void give(GDALDataset* dataset)
    {
        const std::lock_guard lock(mutex_);
        free_.push_back(dataset);
    }

  private:
    std::string path_;
    std::mutex mutex_;
    std::vector<GDALDataset*> free_;
    std::vector<Dataset> owned_;
};

// A window that GDAL could not read, with its line.
struct WindowFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WindowTarget {
    float* first;          // the window's first sample in the grid
    std::size_t lineSpace; // samples from one of its rows to the next
    int rows;
    int columns;
    std::size_t count() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns); }
    float* row(int i) const { return first + static_cast<std::size_t>(i) * lineSpace; }
};

bool readFloats(GDALRasterBand& band, int x, int y, const WindowTarget& to)
{
    return band.RasterIO(GF_Read, x, y, to.columns, to.rows, to.first, to.columns, to.rows, GDT_Float32,
                         sizeof(float), static_cast<GSpacing>(to.lineSpace * sizeof(float)),
                         nullptr) == CE_None;
}

void applyScale(const SampleSource& source, const WindowTarget& to)
{
    for (int i = 0; i < to.rows; ++i) {
        float* out = to.row(i);
        for (int j = 0; j < to.columns; ++j) {
            out[j] = static_cast<float>(static_cast<double>(out[j]) * source.scale + source.offset);
        }
    }
}

// A window of whole blocks of a GeoTIFF band, each read straight into a
// scratch of one block and converted as RasterIO converts (GDALCopyWords),
// so that no block passes through GDAL's cache, whose one lock the threads
// would share.
bool readBlocks(GDALRasterBand& band, const SampleSource& source, int x, int y, const WindowTarget& to)
{
    int blockWidth = 0;
    int blockHeight = 0;
    band.GetBlockSize(&blockWidth, &blockHeight);
    const GDALDataType type = band.GetRasterDataType();
    const int typeBytes = GDALGetDataTypeSizeBytes(type);
    const bool scaled = source.scale != 1.0 || source.offset != 0.0;
    const bool viaFloat = !scaled || floatHoldsEveryValue(type);
    std::vector<unsigned char> block(static_cast<std::size_t>(blockWidth) * static_cast<std::size_t>(blockHeight) *
                                     static_cast<std::size_t>(typeBytes));
    std::vector<double> values(viaFloat ? 0 : static_cast<std::size_t>(blockWidth));
    for (int by = y / blockHeight; by * blockHeight < y + to.rows; ++by) {
        for (int bx = x / blockWidth; bx * blockWidth < x + to.columns; ++bx) {
            if (band.ReadBlock(bx, by, block.data()) != CE_None) {
                // Worded as GDAL words it when RasterIO reads the block.
                const std::string reason = CPLGetLastErrorMsg();
                CPLError(CE_Failure, CPLE_AppDefined, "band %d: IReadBlock failed at X offset %d, Y offset %d%s%s",
                         band.GetBand(), bx, by, reason.empty() ? "" : ": ", reason.c_str());
                return false;
            }
            const int top = by * blockHeight;
            const int left = bx * blockWidth;
            const int rows = std::min(blockHeight, y + to.rows - top);
            const int columns = std::min(blockWidth, x + to.columns - left);
            for (int i = 0; i < rows; ++i) {
                const unsigned char* in = block.data() + static_cast<std::size_t>(i) * blockWidth * typeBytes;
                float* out = to.row(top - y + i) + (left - x);
                if (viaFloat) {
                    GDALCopyWords(in, type, typeBytes, out, GDT_Float32, sizeof(float), columns);
                    continue;
                }
                GDALCopyWords(in, type, typeBytes, values.data(), GDT_Float64, sizeof(double), columns);
                for (int j = 0; j < columns; ++j) {
                    out[j] = static_cast<float>(values[j] * source.scale + source.offset);
                }
            }
        }
    }
    if (scaled && viaFloat) {
        applyScale(source, to);
    }
    return true;
}

bool readWindow(GDALDataset& dataset, const SampleSource& source, int x, int y, const WindowTarget& to)
{
    if (source.encoding != HeightEncoding::band) {
        std::vector<unsigned char> rgb(3 * to.count());
        int bands[3] = {1, 2, 3};
        // Pixel-interleaved, so each block is read once for all three bands.
        if (dataset.RasterIO(GF_Read, x, y, to.columns, to.rows, rgb.data(), to.columns, to.rows, GDT_Byte,
                             3, bands, 3, 3 * static_cast<GSpacing>(to.columns), 1, nullptr) != CE_None) {
            return false;
        }
        const unsigned char* p = rgb.data();
        for (int i = 0; i < to.rows; ++i) {
            float* out = to.row(i);
            for (int j = 0; j < to.columns; ++j, p += 3) {
                const double r = p[0];
                const double g = p[1];
                const double b = p[2];
                const double h = source.encoding == HeightEncoding::terrainRgb
                                     ? -10000.0 + (r * 65536.0 + g * 256.0 + b) * 0.1
                                     : r * 256.0 + g + b / 256.0 - 32768.0;
                out[j] = static_cast<float>(h);
            }
        }
        return true;
    }
    GDALRasterBand& band = *dataset.GetRasterBand(source.band);
    const bool scaled = source.scale != 1.0 || source.offset != 0.0;
    if (!scaled || floatHoldsEveryValue(band.GetRasterDataType())) {
        if (!readFloats(band, x, y, to)) {
            return false;
        }
        if (scaled) {
            applyScale(source, to);
        }
        return true;
    }
    // Values that float32 cannot hold go through double, rounded once after
    // the scale and offset.
    std::vector<double> values(to.count());
    if (band.RasterIO(GF_Read, x, y, to.columns, to.rows, values.data(), to.columns, to.rows, GDT_Float64, 0,
                      0, nullptr) != CE_None) {
        return false;
    }
    const double* v = values.data();
    for (int i = 0; i < to.rows; ++i) {
        float* out = to.row(i);
        for (int j = 0; j < to.columns; ++j) {
            out[j] = static_cast<float>(*v++ * source.scale + source.offset);
        }
    }
    return true;
}

} // namespace

std::vector<RasterWindow> rasterWindows(std::int64_t width, std::int64_t height, std::int64_t blockWidth,
                                        std::int64_t blockHeight)
{
    const std::int64_t bw = std::clamp<std::int64_t>(blockWidth, 1, width);
    const std::int64_t bh = std::clamp<std::int64_t>(blockHeight, 1, height);
    const std::int64_t blocks = std::max<std::int64_t>(1, kWindowSamples / (bw * bh));
    // Along the rows first, so that a strip of blocks is one window's.
    const std::int64_t across = std::min(blocks, (width + bw - 1) / bw);
    const std::int64_t down = std::max<std::int64_t>(1, blocks / across);
    const std::int64_t columns = across * bw;
    const std::int64_t rows = down * bh;
    std::vector<RasterWindow> windows;
    for (std::int64_t row = 0; row < height; row += rows) {
        for (std::int64_t column = 0; column < width; column += columns) {
            windows.push_back({row, column, std::min(rows, height - row), std::min(columns, width - column)});
        }
    }
    return windows;
}

std::string readSamples(GDALDataset& dataset, const std::string& gdalPath, const SampleSource& source,
                        Terrain& terrain, unsigned threads)
{
    int blockWidth = 0;
    int blockHeight = 0;
    dataset.GetRasterBand(source.encoding == HeightEncoding::band ? source.band : 1)
        ->GetBlockSize(&blockWidth, &blockHeight);
    const std::vector<RasterWindow> windows = rasterWindows(terrain.width, terrain.height, blockWidth, blockHeight);
    DatasetPool pool(dataset, gdalPath);
    const bool random = readsBlocksAtRandom(dataset);
    const bool byBlocks = random && source.encoding == HeightEncoding::band;
    const std::size_t width = static_cast<std::size_t>(terrain.width);
    try {
        forEachPiece(windows.size(), random ? threads : 1, [&](std::size_t k) {
            const QuietGdal quiet;
            const RasterWindow& w = windows[k];
            GDALDataset* own = pool.take();
            if (own == nullptr) {
                throw WindowFailure("Failed to read file: " + gdalPath + " (" +
                                    gdalReason(gdalPath, "GDAL does not open it again") + ")");
            }
            const WindowTarget to{terrain.heights.get() + static_cast<std::size_t>(w.row) * width +
                                      static_cast<std::size_t>(w.column),
                                  width, static_cast<int>(w.rows), static_cast<int>(w.columns)};
            const int x = static_cast<int>(w.column);
            const int y = static_cast<int>(w.row);
            const bool read = byBlocks ? readBlocks(*own->GetRasterBand(source.band), source, x, y, to)
                                       : readWindow(*own, source, x, y, to);
            // The blocks are done with: GDAL's cache, shared by the process,
            // would otherwise keep the whole raster.
            own->FlushCache(false);
            const std::string reason = read ? std::string() : gdalReason(gdalPath, "GDAL cannot read its samples");
            pool.give(own);
            if (!read) {
                throw WindowFailure("Failed to read file: " + gdalPath + " (" + reason + ")");
            }
        });
    } catch (const WindowFailure& failure) {
        return failure.what();
    }
    return {};
}

} // namespace heightmap
