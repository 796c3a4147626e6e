/*
 * Turns a water file, raster or vector, into square byte masks over a tile in EPSG:4326, 255 for
 * water and 0 for land. Opening settles whether the file is a raster or a vector, refuses a CRS
 * that cannot be transformed to degrees and, for a vector, records the layers that hold polygons.
 * Sampling leases a reader from the source's pool, or opens one when none is idle, then warps the
 * raster or burns the polygons. The mutex guards the pool alone, so threads sample side by side,
 * each on its own dataset. Closing frees the pool, so no sampling may still be running.
 */
#include "reading/gdal/gdal_water_source.h"

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"

#include <heightmap/core/shortest_decimal.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace heightmap {

namespace {

// The vector formats a water file comes in: each driver is code that a
// crafted file reaches, the others stay shut.
const char* const kVectorDrivers[] = {"GPKG", "ESRI Shapefile", "GeoJSON", "GeoJSONSeq", "FlatGeobuf",
                                      "KML", "GML", "OpenFileGDB", "SQLite", nullptr};

Dataset openVector(const std::string& path)
{
    return Dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                     kVectorDrivers, nullptr, nullptr));
}

bool isPolygonal(OGRwkbGeometryType type)
{
    // Flattening drops the Z and M variants, so a polygon with heights counts like a flat one.
    const OGRwkbGeometryType flat = wkbFlatten(type);
    return flat == wkbPolygon || flat == wkbMultiPolygon || flat == wkbCurvePolygon || flat == wkbMultiSurface ||
           flat == wkbPolyhedralSurface || flat == wkbTIN || flat == wkbTriangle;
}

// Whether a layer holds a polygon: by its declared type, or by its features
// for a layer that declares none.
bool holdsPolygons(OGRLayer& layer)
{
    if (isPolygonal(layer.GetGeomType())) {
        return true;
    }
    // A layer declared as points or lines is turned down without reading a feature; an undeclared
    // or collection layer is read up to its first polygon.
    if (wkbFlatten(layer.GetGeomType()) != wkbUnknown && wkbFlatten(layer.GetGeomType()) != wkbGeometryCollection) {
        return false;
    }
    layer.ResetReading();
    for (const auto& feature : layer) {
        const OGRGeometry* geometry = feature->GetGeometryRef();
        if (geometry != nullptr && isPolygonal(geometry->getGeometryType())) {
            return true;
        }
    }
    return false;
}

OGRSpatialReference wgs84()
{
    OGRSpatialReference crs;
    crs.importFromEPSG(4326);
    // EPSG:4326 by itself puts latitude first. This order makes x the longitude, as the callers
    // pass west and east for x.
    crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return crs;
}

// GDALWarp's argument lists, owned.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    // The list points into the words themselves, so they must outlive it and stay unchanged while
    // it is in use. The closing null marks its end for GDAL.
    std::vector<char*> list;
    for (std::string& word : words) {
        list.push_back(word.data());
    }
    list.push_back(nullptr);
    return list;
}

} // namespace

// A thread's dataset with the transformations of its layers.
struct WaterReader {
    Dataset dataset;
    // For a vector: each polygon layer's, to EPSG:4326 and back.
    std::vector<std::unique_ptr<OGRCoordinateTransformation>> toDegrees;
    // Both lists run parallel to GdalWaterSource::layers, not to the file's layer numbers: with
    // layers {0, 2}, entry 1 belongs to layer 2.
    std::vector<std::unique_ptr<OGRCoordinateTransformation>> fromDegrees;
};

struct GdalWaterSource {
    std::string path;
    bool raster = false;
    std::vector<int> layers; // a vector's layers that hold polygons
    // Guards idle only. The path, the kind and the layers are fixed once the source is open, and
    // are read without it.
    std::mutex mutex;
    std::vector<WaterReader> idle;
};

namespace {

// A null dataset in the result is the one sign of failure, whether the file did not open or a
// transformation could not be made. A raster gets no transformations, as GDALWarp makes its own.
WaterReader openReader(const GdalWaterSource& source)
{
    WaterReader reader;
    reader.dataset = source.raster ? openRaster(source.path) : openVector(source.path);
    if (!reader.dataset || source.raster) {
        return reader;
    }
    const OGRSpatialReference degrees = wgs84();
    for (const int index : source.layers) {
        // Relies on openGdalWaterSource having refused polygon layers without a CRS. A copy is
        // taken because the axis order is changed on it.
        OGRSpatialReference crs(*reader.dataset->GetLayer(index)->GetSpatialRef());
        crs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        reader.toDegrees.emplace_back(OGRCreateCoordinateTransformation(&crs, &degrees));
        reader.fromDegrees.emplace_back(OGRCreateCoordinateTransformation(&degrees, &crs));
        if (!reader.toDegrees.back() || !reader.fromDegrees.back()) {
            reader.dataset.reset();
            return reader;
        }
    }
    return reader;
}

// A reader for this thread's tile, back in the pool when done.
class Lease {
  public:
    explicit Lease(GdalWaterSource& source) : source_(source)
    {
        {
            // Held just to take a reader out. A new one is opened after the lock is released, so a
            // slow open does not hold up other threads.
            const std::lock_guard lock(source.mutex);
            if (!source.idle.empty()) {
                reader_ = std::move(source.idle.back());
                source.idle.pop_back();
            }
        }
        if (!reader_.dataset) {
            reader_ = openReader(source);
        }
    }
    ~Lease()
    {
        // A reader that failed to open is not pooled, so the next lease tries the file again.
        if (reader_.dataset) {
            const std::lock_guard lock(source_.mutex);
            source_.idle.push_back(std::move(reader_));
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    WaterReader& get() { return reader_; }

  private:
    GdalWaterSource& source_;
    WaterReader reader_;
};

bool warpRaster(GDALDataset& from, const GeoExtent& tile, int side, std::span<std::uint8_t> out)
{
    // Nearest neighbour keeps the raster's own values: blending 0 with 80 would give 40 at the
    // shore, and so count as water. Pixels the raster does not cover stay NaN, which needs a
    // floating type, and "-et 0" transforms each pixel exactly rather than by interpolation.
    std::vector<std::string> words = {"-t_srs", "EPSG:4326", "-et", "0", "-r", "near", "-ot", "Float64",
                                      "-dstnodata", "nan", "-te", shortestDecimal(tile.west),
                                      shortestDecimal(tile.south), shortestDecimal(tile.east),
                                      shortestDecimal(tile.north), "-ts", std::to_string(side),
                                      std::to_string(side), "-of", "MEM", "-wo", "NUM_THREADS=1"};
    std::vector<char*> list = pointers(words);
    GDALWarpAppOptions* options = GDALWarpAppOptionsNew(list.data(), nullptr);
    if (options == nullptr) {
        return false;
    }
    GDALDatasetH handle = GDALDataset::ToHandle(&from);
    int usageError = 0;
    const Dataset warped(GDALDataset::FromHandle(GDALWarp("", nullptr, 1, &handle, options, &usageError)));
    GDALWarpAppOptionsFree(options);
    std::vector<double> values(out.size());
    if (!warped || warped->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, side, side, values.data(), side, side,
                                                      GDT_Float64, 0, 0, nullptr) != CE_None) {
        return false;
    }
    // Its nodata, warped to NaN, is land, as is a NaN it holds.
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Whatever is neither zero nor NaN is water: 80 gives 255, 0 gives 0. NaN needs its own
        // test because it compares unequal to 0.0.
        out[k] = values[k] != 0.0 && !std::isnan(values[k]) ? 255 : 0;
    }
    return true;
}

bool rasterisePolygons(const GdalWaterSource& source, WaterReader& reader, const GeoExtent& tile, int side,
                       std::span<std::uint8_t> out)
{
    std::vector<std::unique_ptr<OGRGeometry>> polygons;
    for (std::size_t k = 0; k < source.layers.size(); ++k) {
        OGRLayer* layer = reader.dataset->GetLayer(source.layers[k]);
        // Only the features near the tile, by their boxes in the layer's CRS.
        double xMin = 0.0;
        double yMin = 0.0;
        double xMax = 0.0;
        double yMax = 0.0;
        // The 21 extra points along each edge matter because a straight edge in degrees can bow
        // outwards in the layer's CRS, past the box of its corners.
        if (reader.fromDegrees[k]->TransformBounds(tile.west, tile.south, tile.east, tile.north, &xMin, &yMin,
                                                   &xMax, &yMax, 21)) {
            layer->SetSpatialFilterRect(xMin, yMin, xMax, yMax);
        } else {
            // The reader is pooled, so the last tile's filter may still be set. Without a box for
            // this tile it is cleared and the whole layer is read, which is slower but misses no
            // polygon.
            layer->SetSpatialFilter(nullptr);
        }
        layer->ResetReading();
        for (const auto& feature : *layer) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (geometry == nullptr || !isPolygonal(geometry->getGeometryType())) {
                continue;
            }
            // The feature owns its geometry and goes away with the loop step, so a clone is
            // transformed in place and kept.
            std::unique_ptr<OGRGeometry> inDegrees(geometry->clone());
            if (inDegrees->transform(reader.toDegrees[k].get()) == OGRERR_NONE) {
                polygons.push_back(std::move(inDegrees));
            }
        }
    }
    // With no polygon near, the tile is all land and this fill is the answer.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    if (polygons.empty()) {
        return true;
    }
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    const Dataset grid(memory == nullptr ? nullptr : memory->Create("", side, side, 1, GDT_Byte, nullptr));
    if (!grid) {
        return false;
    }
    const double step = (tile.east - tile.west) / side;
    // Row 0 lies along the northern edge, hence the negative step. One step serves both axes, so
    // the tile must span as many degrees in height as in width: 1 degree over 256 pixels gives
    // 0.00390625.
    double transform[6] = {tile.west, step, 0.0, tile.north, 0.0, -step};
    grid->SetGeoTransform(transform);
    std::vector<OGRGeometryH> handles;
    for (const auto& polygon : polygons) {
        handles.push_back(OGRGeometry::ToHandle(polygon.get()));
    }
    int band = 1;
    // One value for each polygon.
    const std::vector<double> burn(handles.size(), 255.0);
    // Given no transformer, GDAL places the vertices by the grid's geotransform; by default it
    // burns the pixels whose centres lie inside. The new grid starts at 0, and overlaps burn 255
    // twice, so order does not matter.
    if (GDALRasterizeGeometries(GDALDataset::ToHandle(grid.get()), 1, &band, static_cast<int>(handles.size()),
                                handles.data(), nullptr, nullptr, burn.data(), nullptr, nullptr, nullptr) != CE_None) {
        return false;
    }
    return grid->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, side, side, out.data(), side, side, GDT_Byte, 0, 0,
                                            nullptr) == CE_None;
}

GdalWaterSourceOpen refusal(std::string line)
{
    return {nullptr, std::move(line)};
}

} // namespace

GdalWaterSourceOpen openGdalWaterSource(const std::string& path)
{
    static const bool registered = [] {
        GDALAllRegister();
        return true;
    }();
    static_cast<void>(registered);
    const QuietGdal quiet;
    auto source = std::make_unique<GdalWaterSource>();
    source->path = path;
    // The raster reading comes first, so a file that opens as a raster is not tried as a vector.
    // This dataset serves the checks only; the first lease opens its own.
    if (const Dataset raster = openRaster(path)) {
        const OGRSpatialReference* crs = raster->GetSpatialRef();
        if (crs == nullptr || crs->IsEmpty()) {
            return refusal("The water raster has no coordinate reference system: " + path +
                           " (give it one with gdal_translate -a_srs EPSG:CODE " + path + " OUT.tif)");
        }
        double transform[6] = {};
        if (raster->GetGeoTransform(transform) != CE_None) {
            return refusal("Not a water file: " + path + " (a raster with a CRS but no geotransform)");
        }
        const OGRSpatialReference degrees = wgs84();
        const std::unique_ptr<OGRCoordinateTransformation> toDegrees(
            OGRCreateCoordinateTransformation(crs, &degrees));
        if (!toDegrees) {
            return refusal("Cannot transform the water raster's coordinate reference system to EPSG:4326: " +
                           path);
        }
        source->raster = true;
        // The caller now owns the source and gives it back through closeGdalWaterSource. An empty
        // message goes with success, a null source with refusal.
        return {source.release(), {}};
    }
    // Taken before the vector attempt, so that it tells why the raster reading failed.
    const std::string rasterReason = gdalReason(path, "");
    const Dataset vector = openVector(path);
    if (!vector) {
        return refusal("Not a water file: " + path + " (neither a raster nor a vector GDAL reads" +
                       (rasterReason.empty() ? std::string() : ": " + rasterReason) + ")");
    }
    for (int index = 0; index < vector->GetLayerCount(); ++index) {
        OGRLayer* layer = vector->GetLayer(index);
        if (!holdsPolygons(*layer)) {
            continue;
        }
        // Only layers with polygons need a CRS, but a single one without it refuses the whole
        // file.
        const OGRSpatialReference* crs = layer->GetSpatialRef();
        if (crs == nullptr || crs->IsEmpty()) {
            return refusal("The water layer " + std::string(layer->GetName()) +
                           " has no coordinate reference system: " + path);
        }
        source->layers.push_back(index);
    }
    if (source->layers.empty()) {
        return refusal("No polygons in the water file: " + path + " (its polygons are the water)");
    }
    // Each layer's transformation, made once here to refuse what PROJ cannot.
    if (!openReader(*source).dataset) {
        return refusal("Cannot transform the water layers' coordinate reference system to EPSG:4326: " + path);
    }
    return {source.release(), {}};
}

void closeGdalWaterSource(GdalWaterSource* source)
{
    // Closes the pooled datasets too. A lease still alive would return its reader to freed memory.
    delete source;
}

std::string sampleGdalWaterMask(GdalWaterSource& source, const GeoExtent& tile, std::span<std::uint8_t> out)
{
    // The side comes from the buffer: 65536 bytes give 256, while 65000 round to 255, whose square
    // is 65025, and are refused. Empty needs its own test, since 0 times 0 would match.
    const auto side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(out.size()))));
    if (out.empty() || static_cast<std::size_t>(side) * static_cast<std::size_t>(side) != out.size()) {
        return "sampleWaterMask: " + std::to_string(out.size()) + " bytes are no square";
    }
    const QuietGdal quiet;
    const auto failed = [&](const char* fallback) {
        return "Cannot read the water over " + shortestDecimal(tile.west) + " " + shortestDecimal(tile.south) +
               " " + shortestDecimal(tile.east) + " " + shortestDecimal(tile.north) + " from " + source.path +
               " (" + gdalReason(source.path, fallback) + ")";
    };
    Lease lease(source);
    WaterReader& reader = lease.get();
    // Only a newly opened reader can lack a dataset, as pooled ones have theirs.
    if (!reader.dataset) {
        return failed("it no longer opens");
    }
    const bool done = source.raster ? warpRaster(*reader.dataset, tile, side, out)
                                    : rasterisePolygons(source, reader, tile, side, out);
    return done ? std::string() : failed(source.raster ? "GDALWarp fails" : "GDALRasterizeGeometries fails");
}

} // namespace heightmap
