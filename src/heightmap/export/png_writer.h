#pragma once
// Writes grayscale and RGB PNG images row by row with libpng, so that
// only one row of the image is ever held in memory.

#include <heightmap/output_file.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

struct PngText {
    std::string keyword;
    std::string text;
};

// Called for each image row from the top: fill `bytes` with the row's samples,
// one byte each at 8 bits, two big-endian bytes each at 16 bits; for RGB the
// three samples of a pixel in turn.
using PngRowSource = std::function<void(std::uint32_t row, std::span<std::uint8_t> bytes)>;

// Creates or truncates `path` through OutputFile and writes a `width` x `height` grayscale PNG
// of `bitDepth` 8 or 16 bits, carrying `texts` as tEXt chunks.
WriteResult writeGrayscalePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                              int bitDepth,
                              const std::vector<PngText>& texts, const PngRowSource& rowSource);

// The same for an 8-bit RGB image, three bytes per pixel.
WriteResult writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                        const PngRowSource& rowSource);

} // namespace heightmap
