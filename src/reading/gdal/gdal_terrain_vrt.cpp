/*
 * Writes a small VRT file into a folder the caller gives and returns its path. bandVrt has
 * GDALTranslate wrap one band of a raster; decodedVrt builds a derived band over three byte bands,
 * whose pixel function computes heights whenever the VRT is read. Neither copies samples, so the
 * source raster must stay in place as long as the VRT is used. Both finish in writeVrt and report
 * failure by an empty path plus a line in `failure`.
 */
#include "reading/gdal/gdal_terrain_vrt.h"

#include "reading/gdal/gdal_dataset.h"
#include "reading/gdal/gdal_messages.h"

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <gdal_vrt.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace heightmap {

namespace {


// The VRT names its source by the absolute path, whatever the working folder.
std::filesystem::path absolutePath(const std::string& path)
{
    // A path that the file system does not know, such as one under /vsimem/, comes back unchanged,
    // since making it absolute would break it. The error code overloads keep both calls from
    // throwing on a file system error.
    std::error_code error;
    return std::filesystem::exists(path, error) ? std::filesystem::absolute(path, error)
                                                : std::filesystem::path(path);
}

// Heights from Terrain-RGB or Terrarium bytes, as the terrain reader decodes
// them: in double, rounded once to float by the VRT's band.
template <HeightEncoding encoding>
CPLErr decodeHeights(void** sources, int count, void* data, int columns, int rows, GDALDataType,
                     GDALDataType bufferType, int pixelSpace, int lineSpace)
{
    // The formulas need red, green and blue in that order, which is the order decodedVrt adds its
    // sources.
    if (count != 3) {
        return CE_Failure;
    }
    const auto* red = static_cast<const double*>(sources[0]);
    const auto* green = static_cast<const double*>(sources[1]);
    const auto* blue = static_cast<const double*>(sources[2]);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            // The sources are packed row after row with no padding; the cast comes before the
            // product so that it is not computed in int.
            const std::size_t k = static_cast<std::size_t>(i) * columns + j;
            const double r = red[k];
            const double g = green[k];
            const double b = blue[k];
            // Terrain-RGB bytes 1, 134, 160 give 65536 + 34304 + 160 = 100000 tenths above -10000,
            // so height 0. Terrarium bytes 128, 10, 128 give 32768 + 10 + 0.5 - 32768 = 10.5.
            const double h = encoding == HeightEncoding::terrainRgb
                                 ? -10000.0 + (r * 65536.0 + g * 256.0 + b) * 0.1
                                 : r * 256.0 + g + b / 256.0 - 32768.0;
            const float rounded = static_cast<float>(h);
            // The caller chooses the buffer's type and spacing, so each value is converted and
            // placed on its own rather than stored as a float.
            GDALCopyWords(&rounded, GDT_Float32, 0,
                          static_cast<GByte*>(data) + static_cast<GSpacing>(lineSpace) * i +
                              static_cast<GSpacing>(pixelSpace) * j,
                          bufferType, pixelSpace, 1);
        }
    }
    return CE_None;
}

const char* pixelFunction(HeightEncoding encoding)
{
    // A static's initialiser runs once even when several threads arrive together. The VRT stores
    // just the function's name, so a process must have registered it before reading the band.
    static const bool registered = [] {
        GDALAddDerivedBandPixelFunc("heightmap_terrain_rgb", decodeHeights<HeightEncoding::terrainRgb>);
        GDALAddDerivedBandPixelFunc("heightmap_terrarium", decodeHeights<HeightEncoding::terrarium>);
        return true;
    }();
    static_cast<void>(registered);
    return encoding == HeightEncoding::terrainRgb ? "heightmap_terrain_rgb" : "heightmap_terrarium";
}

// The VRT's XML written to `vrt` by hand, so that a failure says what the
// system said (GDAL's writer says only that the document is not whole).
std::string writeVrt(GDALDataset& dataset, const std::string& vrt)
{
    const std::string cannot = "Cannot write the temporary VRT " + vrt + ": ";
    // The first string of this metadata domain is the whole document; the dataset owns it, so it
    // is not freed here.
    char** xml = dataset.GetMetadata("xml:VRT");
    if (xml == nullptr || xml[0] == nullptr) {
        return cannot + gdalReason(vrt, "GDAL gives no XML for it");
    }
    std::FILE* file = std::fopen(vrt.c_str(), "wb");
    if (file == nullptr) {
        return cannot + std::strerror(errno);
    }
    const std::size_t length = std::strlen(xml[0]);
    int error = std::fwrite(xml[0], 1, length, file) == length ? 0 : errno;
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here. An
    // earlier write error is kept, being the first cause.
    if (std::fclose(file) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        // A partly written VRT must not remain for GDAL to find.
        std::remove(vrt.c_str());
        return cannot + std::strerror(error);
    }
    return {};
}

std::string notTerrain(const std::string& path)
{
    return "Not a terrain file: " + path + " (" + gdalReason(path, "its band does not copy") + ")";
}

} // namespace

std::string decodedVrt(const std::string& path, HeightEncoding encoding, const std::filesystem::path& folder,
                       std::string& failure)
{
    const std::filesystem::path absolute = absolutePath(path);
    const Dataset encoded = openRaster(absolute.string());
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("VRT");
    // Set before the first check so that each early return below already carries a line;
    // writeVrt's result replaces it, empty on success.
    failure = notTerrain(path);
    if (!encoded || driver == nullptr) {
        return {};
    }
    const int width = encoded->GetRasterXSize();
    const int height = encoded->GetRasterYSize();
    Dataset decoded(driver->Create("", width, height, 0, GDT_Float32, nullptr));
    if (!decoded) {
        return {};
    }
    const std::string function = std::string("PixelFunctionType=") + pixelFunction(encoding);
    // Float64 sources are what make the casts to double in decodeHeights valid.
    const char* const bandOptions[] = {"subClass=VRTDerivedRasterBand", function.c_str(),
                                       "SourceTransferType=Float64", nullptr};
    if (decoded->AddBand(GDT_Float32, const_cast<char**>(bandOptions)) != CE_None) {
        return {};
    }
    auto* band = static_cast<VRTSourcedRasterBandH>(GDALRasterBand::ToHandle(decoded->GetRasterBand(1)));
    for (int k = 1; k <= 3; ++k) {
        // Equal source and destination windows map pixels one to one, without resampling.
        if (VRTAddSimpleSource(band, GDALRasterBand::ToHandle(encoded->GetRasterBand(k)), 0, 0, width, height, 0,
                               0, width, height, nullptr, VRT_NODATA_UNSET) != CE_None) {
            return {};
        }
    }
    std::array<double, 6> t{};
    if (encoded->GetGeoTransform(t.data()) == CE_None) {
        decoded->SetGeoTransform(t.data());
    }
    decoded->SetSpatialRef(encoded->GetSpatialRef());
    decoded->GetRasterBand(1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
    const std::string vrt = (folder / "decoded.vrt").string();
    failure = writeVrt(*decoded, vrt);
    return failure.empty() ? vrt : std::string();
}

// The band alone as a VRT in `folder`, so that GDALWarp sees that band only
// and overviews can be built beside it without touching the terrain.
std::string bandVrt(GDALDataset& dataset, const std::string& path, int band, bool nanNoData,
                    const std::filesystem::path& folder, std::string& failure)
{
    const std::filesystem::path absolute = absolutePath(path);
    const std::string bandNumber = std::to_string(band);
    // Without `nanNoData` the null in the middle ends the list early, and GDAL never reaches
    // "nan".
    char* list[] = {const_cast<char*>("-of"), const_cast<char*>("VRT"), const_cast<char*>("-b"),
                    const_cast<char*>(bandNumber.c_str()),
                    nanNoData ? const_cast<char*>("-a_nodata") : nullptr, const_cast<char*>("nan"),
                    nullptr};
    GDALTranslateOptions* options = GDALTranslateOptionsNew(list, nullptr);
    // A VRT records the name its source was opened under, so a relative path is reopened by its
    // absolute one; otherwise the caller's dataset serves.
    Dataset named = absolute != path ? openRaster(absolute.string()) : nullptr;
    GDALDataset* from = named ? named.get() : &dataset;
    Dataset copied(GDALDataset::FromHandle(GDALTranslate("", GDALDataset::ToHandle(from), options, nullptr)));
    GDALTranslateOptionsFree(options);
    if (!copied) {
        failure = notTerrain(path);
        return {};
    }
    const std::string vrt = (folder / "terrain.vrt").string();
    failure = writeVrt(*copied, vrt);
    return failure.empty() ? vrt : std::string();
}

} // namespace heightmap
