// Writes a terrain built in memory through the library's image entry, so that
// the GDAL checks can give it a CRS, a geotransform and a nodata value
// without a GeoTIFF reader in the way.
//
// image_export_probe HEIGHTS WIDTH HEIGHT OUTPUT FORMAT [--spacing DX DY]
//     [--geotransform T0 .. T5] [--crs WKT_FILE] [--point] [--nodata V]
//     [--z-scale S] [--directx]
// HEIGHTS: width * height little-endian float32 samples, row 0 north.
// FORMAT: png, raw, tif, shade or normals. Prints the report lines.

#include <heightmap/core/terrain.h>
#include <heightmap/export/image_export.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace heightmap;

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage()
{
    std::cerr << "usage: image_export_probe HEIGHTS WIDTH HEIGHT OUTPUT FORMAT [options]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 5) {
        return usage();
    }
    const std::map<std::string, ImageFormat> formats = {
        {"png", ImageFormat::grayscalePng}, {"raw", ImageFormat::rawLevels},
        {"tif", ImageFormat::floatGeoTiff}, {"shade", ImageFormat::shadedRelief},
        {"normals", ImageFormat::normalMap}};
    const auto format = formats.find(args[4]);
    if (format == formats.end()) {
        return usage();
    }
    Terrain terrain = makeTerrain(std::stoi(args[1]), std::stoi(args[2]));
    const std::string samples = contents(args[0]);
    if (samples.size() != terrain.sampleCount() * sizeof(float)) {
        std::cerr << "image_export_probe: " << args[0] << " holds " << samples.size()
                  << " bytes, not width * height floats\n";
        return 2;
    }
    std::memcpy(terrain.heights.get(), samples.data(), samples.size());

    ImageOptions options;
    for (std::size_t k = 5; k < args.size(); ++k) {
        const auto next = [&] { return k + 1 < args.size() ? args[++k] : std::string("?"); };
        if (args[k] == "--spacing") {
            terrain.dx = std::stod(next());
            terrain.dy = std::stod(next());
        } else if (args[k] == "--geotransform") {
            std::array<double, 6> t{};
            for (double& value : t) {
                value = std::stod(next());
            }
            terrain.georeference.geoTransform = t;
        } else if (args[k] == "--crs") {
            terrain.georeference.crsWkt = contents(next());
        } else if (args[k] == "--point") {
            terrain.georeference.pixelIsPoint = true;
        } else if (args[k] == "--nodata") {
            terrain.noData = std::stof(next());
        } else if (args[k] == "--z-scale") {
            options.zScale = std::stod(next());
        } else if (args[k] == "--directx") {
            options.directX = true;
        } else {
            return usage();
        }
    }
    const ImageWriteResult written = writeImageFile(args[3], format->second, terrain, options);
    if (!(written.written == WriteStatus::written)) {
        std::cerr << "image_export_probe: " << args[3] << ": " << written.written.reason() << "\n";
        return 1;
    }
    for (const std::string& line :
         imageReport(args[3], format->second, options, terrain, written.range)) {
        std::cout << line << "\n";
    }
    return 0;
}
