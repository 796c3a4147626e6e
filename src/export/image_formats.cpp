/*
 * Keeps the table that ties each image format to its extensions, its wording and its writer
 * function, and answers lookups from it. The PNG writers share one pattern: a lambda fills a row
 * with colours, withHoles adds alpha when the range counted samples without data, and
 * writePngImage receives the result as its source of rows. Lookups by format, by extension and for
 * the usage text walk the same rows, so the table's order is also the order of the messages.
 */
#include <heightmap/export/image_formats.h>

#include <heightmap/formats/file_extension.h>
#include <heightmap/formats/geotiff_writer.h>
#include <heightmap/formats/png_writer.h>
#include <heightmap/formats/raw_writer.h>
#include <heightmap/images/normal_map.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

namespace heightmap {

namespace {

// Rows of `colorBytes` a pixel, and where the map has holes, as many bytes
// of alpha after each colour, opaque on data and transparent on the holes.
PngRowSource withHoles(const Terrain& terrain, bool holes, std::size_t colorBytes,
                       std::size_t alphaBytes,
                       std::function<void(std::int32_t row, std::span<std::uint8_t>)> colors)
{
    // The callers' lambdas refer to their own locals and arguments, and copying them into the
    // returned function copies only those references. The row source must therefore not be kept
    // after the calling writer returns.
    if (!holes) {
        return [colors](std::uint32_t i, std::span<std::uint8_t> bytes) {
            colors(static_cast<std::int32_t>(i), bytes);
        };
    }
    return [&terrain, colors, colorBytes, alphaBytes](std::uint32_t i,
                                                      std::span<std::uint8_t> bytes) {
        const auto row = static_cast<std::int32_t>(i);
        // Colours go first, packed without gaps at the front of the row: for RGBA at width 4 they
        // take bytes 0 to 11 of 16. appendAlpha then works on the whole row, so it has to come
        // second.
        colors(row, bytes.first(colorBytes * static_cast<std::size_t>(terrain.width)));
        appendAlpha(bytes, colorBytes, alphaBytes, terrain.row(row), terrain.noData);
    };
}

// A map without holes keeps the plain colour types, byte for byte.
bool hasHoles(const HeightRange& range)
{
    return range.nonFiniteCount > 0;
}

WriteResult writeLevelsPng(const std::string& path, const Terrain& terrain,
                           const ImageOptions& options, const HeightRange& range)
{
    std::vector<PngText> texts;
    if (range.finiteCount > 0) {
        texts = {{"min_height", shortestDecimal(range.lowest)},
                 {"max_height", shortestDecimal(range.highest)}};
    }
    const auto levels = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
        levelRow(terrain.row(i), range, bytes);
    };
    // One flag picks both the PNG colour type and the row layout, which must agree: 16-bit gray is
    // 2 bytes a pixel, gray with alpha 2 + 2.
    const bool holes = hasHoles(range);
    return writePngImage(path, static_cast<std::uint32_t>(terrain.width),
                         static_cast<std::uint32_t>(terrain.height),
                         holes ? PngColor::grayAlpha : PngColor::gray, 16, texts,
                         withHoles(terrain, holes, 2, 2, levels), options.threads);
}

// The options stay unnamed because they have no use here; the parameter is there to match the
// table's write pointer.
WriteResult writeRaw(const std::string& path, const Terrain& terrain, const ImageOptions&,
                     const HeightRange& range)
{
    return writeRawLevels(path, terrain, range);
}

WriteResult writeGeoTiff(const std::string& path, const Terrain& terrain,
                         const ImageOptions& options, const HeightRange&)
{
    return writeFloatGeoTiff(path, terrain, options.threads);
}

WriteResult writeRelief(const std::string& path, const Terrain& terrain,
                        const ImageOptions& options, const HeightRange& range)
{
    const auto relief = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
        shadeRow(terrain, i, bytes, options.zScale);
    };
    // The range serves here only to decide on the alpha channel; the shading itself does not use
    // it.
    const bool holes = hasHoles(range);
    return writePngImage(path, static_cast<std::uint32_t>(terrain.width),
                         static_cast<std::uint32_t>(terrain.height),
                         holes ? PngColor::grayAlpha : PngColor::gray, 8, {},
                         withHoles(terrain, holes, 1, 1, relief), options.threads);
}

WriteResult writeNormalMap(const std::string& path, const Terrain& terrain,
                           const ImageOptions& options, const HeightRange& range)
{
    const NormalConvention convention =
        options.directX ? NormalConvention::directX : NormalConvention::openGl;
    const auto normals = [&](std::int32_t i, std::span<std::uint8_t> bytes) {
        normalRow(terrain, i, options.zScale, convention, bytes);
    };
    const bool holes = hasHoles(range);
    // The 8 bits are per channel: 3 bytes of colour and, with holes, 1 of alpha.
    return writePngImage(path, static_cast<std::uint32_t>(terrain.width),
                         static_cast<std::uint32_t>(terrain.height),
                         holes ? PngColor::rgba : PngColor::rgb, 8, {},
                         withHoles(terrain, holes, 3, 1, normals), options.threads);
}

const std::vector<ImageFormatRow>& rows()
{
    // Built on the first call and kept until the program ends, so the spans and row references
    // handed out stay valid. The fields are filled by position, so a new field in ImageFormatRow
    // needs its value at the same place in each row.
    static const std::vector<ImageFormatRow> kRows = {
        {ImageFormat::grayscalePng, {"png"}, ImageFormat::grayscalePng, "16-bit grayscale",
         false, "made transparent", "16-bit grayscale, lowest height 0, highest 65535",
         writeLevelsPng},
        {ImageFormat::rawLevels, {"r16", "raw"}, ImageFormat::rawLevels,
         "16-bit raw little-endian", false, "written as 0",
         "the same levels, headerless, 16-bit little-endian", writeRaw},
        {ImageFormat::floatGeoTiff, {"tif", "tiff"}, ImageFormat::floatGeoTiff,
         "32-bit float GeoTIFF", false, "kept as they are",
         "the heights as 32-bit floats in a GeoTIFF", writeGeoTiff},
        {ImageFormat::shadedRelief, {}, ImageFormat::grayscalePng, "8-bit shaded relief", false,
         "made transparent", "", writeRelief},
        {ImageFormat::normalMap, {}, ImageFormat::grayscalePng, "normal map", true,
         "made transparent", "", writeNormalMap},
    };
    return kRows;
}

// ".r16, .raw"
std::string extensionList(const ImageFormatRow& row)
{
    std::string list;
    for (const std::string_view extension : row.extensions) {
        list.append(list.empty() ? "." : ", .").append(extension);
    }
    return list;
}

} // namespace

std::span<const ImageFormatRow> imageFormats()
{
    return rows();
}

const ImageFormatRow& imageFormatRow(ImageFormat format)
{
    for (const ImageFormatRow& row : rows()) {
        if (row.format == format) {
            return row;
        }
    }
    // Reached only by an enum value that the table lacks, such as a new format whose row was
    // forgotten.
    throw std::invalid_argument("imageFormatRow: a format without a row");
}

std::optional<ImageFormat> imageFormatOfExtension(const std::string& path)
{
    const std::string extension = lowercaseExtension(path);
    for (const ImageFormatRow& row : rows()) {
        // The relief and the normal map have empty lists, so a file name cannot select them.
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) !=
            row.extensions.end()) {
            return row.format;
        }
    }
    return std::nullopt;
}

std::string unknownImageFormat(const std::string& path)
{
    std::vector<std::string_view> all;
    for (const ImageFormatRow& row : rows()) {
        all.insert(all.end(), row.extensions.begin(), row.extensions.end());
    }
    std::string list;
    for (std::size_t k = 0; k < all.size(); ++k) {
        // The first entry is tested before the last, so a single extension would get no "or". With
        // five, the last separator is " or " and the others are commas.
        list += (k == 0 ? "" : k + 1 == all.size() ? " or " : ", ");
        list.append(".").append(all[k]);
    }
    return "Unknown image format: " + path + " (use " + list + ")";
}

std::string imageFileExtension(ImageFormat format)
{
    // Two lookups: a normal map's row names the grayscale PNG as its file, and that row's first
    // extension gives ".png". The row that file names must have an extension, since front() needs
    // a non-empty list.
    return std::string(".").append(imageFormatRow(imageFormatRow(format).file).extensions.front());
}

std::string imageFormatsUsage()
{
    std::size_t widest = 0;
    for (const ImageFormatRow& row : rows()) {
        widest = std::max(widest, extensionList(row).size());
    }
    std::string lines;
    for (const ImageFormatRow& row : rows()) {
        if (!row.extensions.empty()) {
            const std::string list = extensionList(row);
            // Pads to the widest list plus two spaces: ".tif, .tiff" has 11 characters, so ".png"
            // is followed by 11 - 4 + 2 = 9. The subtraction cannot wrap, because widest was taken
            // over the same rows.
            lines.append("  ").append(list).append(widest - list.size() + 2, ' ');
            lines.append(row.usage).append("\n");
        }
    }
    return lines;
}

} // namespace heightmap
