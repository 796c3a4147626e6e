#include "png_decode.h"

#include <png.h>

#include <cstdio>

namespace {

// libpng reports errors by longjmp into this frame, so it holds no object
// with a destructor.
bool readWhole(png_structp png, png_infop info, std::FILE* file)
{
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

} // namespace

std::optional<DecodedPng> decodePng(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::optional<DecodedPng> decoded;
    if (readWhole(png, info, file)) {
        DecodedPng& image = decoded.emplace();
        image.width = png_get_image_width(png, info);
        image.height = png_get_image_height(png, info);
        image.bitDepth = png_get_bit_depth(png, info);
        image.colorType = png_get_color_type(png, info);
        png_textp texts = nullptr;
        const int textCount = png_get_text(png, info, &texts, nullptr);
        for (int k = 0; k < textCount; ++k) {
            image.texts[texts[k].key] = texts[k].text;
        }
        image.channels = png_get_channels(png, info);
        png_bytepp rows = png_get_rows(png, info);
        const std::uint32_t samples = image.width * static_cast<std::uint32_t>(image.channels);
        for (std::uint32_t i = 0; i < image.height; ++i) {
            for (std::uint32_t k = 0; k < samples; ++k) {
                image.pixels.push_back(
                    image.bitDepth == 16
                        ? static_cast<std::uint16_t>(rows[i][2 * k] << 8 | rows[i][2 * k + 1])
                        : rows[i][k]);
            }
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return decoded;
}

bool hasAlpha(const DecodedPng& png)
{
    return (png.colorType & PNG_COLOR_MASK_ALPHA) != 0;
}

std::vector<std::uint16_t> alphaOf(const DecodedPng& png)
{
    std::vector<std::uint16_t> alpha;
    if (!hasAlpha(png)) {
        return alpha;
    }
    const auto channels = static_cast<std::size_t>(png.channels);
    for (std::size_t k = channels - 1; k < png.pixels.size(); k += channels) {
        alpha.push_back(png.pixels[k]);
    }
    return alpha;
}

DecodedPng colourOnly(const DecodedPng& png)
{
    if (!hasAlpha(png)) {
        return png;
    }
    DecodedPng colour = png;
    colour.colorType = png.colorType & ~PNG_COLOR_MASK_ALPHA;
    colour.channels = png.channels - 1;
    colour.pixels.clear();
    const auto channels = static_cast<std::size_t>(png.channels);
    for (std::size_t k = 0; k < png.pixels.size(); ++k) {
        if (k % channels != channels - 1) {
            colour.pixels.push_back(png.pixels[k]);
        }
    }
    return colour;
}
