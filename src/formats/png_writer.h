#pragma once
// Writes gray and RGB PNG images, with or without alpha, whose rows come
// from a function, so that the image is never held in memory whole. Blocks
// of rows are filtered and compressed on several threads; the file's bytes
// do not depend on how many.

#include <heightmap/core/output_file.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace heightmap {

struct PngText {
    std::string keyword; // 1 to 79 Latin-1 characters, no leading, trailing or double spaces
    std::string text;    // Latin-1, no NUL
};

// PNG's colour types: the samples of a pixel, in this order.
enum class PngColor : std::uint8_t { gray = 0, rgb = 2, grayAlpha = 4, rgba = 6 };

// Fills `bytes` with image row `row` (0 is the top): one byte a sample at 8
// bits, two big-endian bytes at 16 bits; the samples of a pixel in turn
// (gray then alpha, red, green, blue then alpha). Called from several threads at once, for different rows, and
// possibly more than once for a row: it must be a pure function of the row
// that only reads shared data.
using PngRowSource = std::function<void(std::uint32_t row, std::span<std::uint8_t> bytes)>;

// Creates or truncates `path` through OutputFile and writes a `width` x
// `height` grayscale PNG of `bitDepth` 8 or 16 bits, carrying `texts` as tEXt
// chunks, on up to `threads` threads (0: every core). Throws
// std::invalid_argument, before opening the file, for a size outside 1 to
// 2^31 - 1 or a text that PNG does not allow; an exception from `rowSource`
// comes through, and no file is left.
WriteResult writeGrayscalePng(const std::string& path, std::uint32_t width, std::uint32_t height,
                              int bitDepth, const std::vector<PngText>& texts,
                              const PngRowSource& rowSource, unsigned threads = 0);

// The same for an 8-bit RGB image, three bytes per pixel.
WriteResult writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                        const PngRowSource& rowSource, unsigned threads = 0);

// The same for any of the colour types, at `bitDepth` 8 or 16 bits a sample.
WriteResult writePngImage(const std::string& path, std::uint32_t width, std::uint32_t height,
                          PngColor color, int bitDepth, const std::vector<PngText>& texts,
                          const PngRowSource& rowSource, unsigned threads = 0);

} // namespace heightmap
