#pragma once
// Decodes a PNG of any colour type (gray, RGB, with or without alpha) with
// libpng, as a reader of the exported files would.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int channels = 0;
    std::map<std::string, std::string> texts;
    std::vector<std::uint16_t> pixels; // row-major, `channels` samples per pixel
};

std::optional<DecodedPng> decodePng(const std::string& path);

// Whether the colour type carries an alpha channel (gray and alpha, RGBA).
bool hasAlpha(const DecodedPng& png);
// The alpha of every pixel, row-major; empty without an alpha channel.
std::vector<std::uint16_t> alphaOf(const DecodedPng& png);
// The image without its alpha channel: gray or RGB, the colours as they were.
DecodedPng colourOnly(const DecodedPng& png);
