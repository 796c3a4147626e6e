#include "png_decode.h"

#include <png.h>

#include <cstdio>

std::optional<DecodedPng> decodePng(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    DecodedPng* decoded = new DecodedPng;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        delete decoded;
        return std::nullopt;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    decoded->width = png_get_image_width(png, info);
    decoded->height = png_get_image_height(png, info);
    decoded->bitDepth = png_get_bit_depth(png, info);
    decoded->colorType = png_get_color_type(png, info);
    png_textp texts = nullptr;
    const int textCount = png_get_text(png, info, &texts, nullptr);
    for (int k = 0; k < textCount; ++k) {
        decoded->texts[texts[k].key] = texts[k].text;
    }
    png_bytepp rows = png_get_rows(png, info);
    for (std::uint32_t i = 0; i < decoded->height; ++i) {
        for (std::uint32_t j = 0; j < decoded->width; ++j) {
            decoded->pixels.push_back(
                decoded->bitDepth == 16
                    ? static_cast<std::uint16_t>(rows[i][2 * j] << 8 | rows[i][2 * j + 1])
                    : rows[i][j]);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    std::optional<DecodedPng> result = std::move(*decoded);
    delete decoded;
    return result;
}
