#pragma once
// One row an image format: everything the exporter, the tool and the Python
// module know of it. A new format is its writer and a row here.

#include <heightmap/core/output_file.h>
#include <heightmap/core/terrain.h>
#include <heightmap/images/heightmap_image.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace heightmap {

enum class ImageFormat {
    grayscalePng, // 16-bit levels of the heights with data
    rawLevels,    // the same levels, headerless, little-endian
    floatGeoTiff, // the heights themselves, georeferenced
    shadedRelief, // 8-bit relief lit from the north-west
    normalMap,    // 8-bit RGB tangent-space normals
};

struct ImageOptions {
    double zScale = 1.0;  // finite and above 0; the relief and the normal map only
    bool directX = false; // normal map with green towards the south
    // The PNG and GeoTIFF writers' threads, 0: every core. The file's bytes
    // do not depend on it.
    unsigned threads = 0;
};

struct ImageFormatRow {
    ImageFormat format;
    // Lower case, without the dot; none for a format that an option picks.
    std::vector<std::string_view> extensions;
    // The format whose extensions this one's file takes: itself, or for a
    // relief or normal map the 16-bit PNG.
    ImageFormat file;
    std::string_view name;   // in the report: "16-bit grayscale"
    bool normalConvention;   // the name goes on with ", OpenGL" or ", DirectX"
    std::string_view noDataFate; // "made transparent"
    std::string_view usage;  // after the extensions in the usage
    WriteResult (*write)(const std::string& path, const Terrain& terrain,
                         const ImageOptions& options, const HeightRange& range);
};

// Every format, those of extensions first, in the order the usage lists them.
std::span<const ImageFormatRow> imageFormats();

const ImageFormatRow& imageFormatRow(ImageFormat format);

// The format that a file name's extension asks for (any case), before
// --shade or --normals; otherwise nothing.
std::optional<ImageFormat> imageFormatOfExtension(const std::string& path);

// "Unknown image format: PATH (use .png, .r16, .raw, .tif or .tiff)"
std::string unknownImageFormat(const std::string& path);

// ".png": the first extension of the file that `format` writes.
std::string imageFileExtension(ImageFormat format);

// The usage's lines of the formats of extensions, each ending in a line
// feed: "  .png         16-bit grayscale, lowest height 0, highest 65535".
std::string imageFormatsUsage();

} // namespace heightmap
