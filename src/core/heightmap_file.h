#pragma once
// The heightmap file: a little-endian signed 32-bit size n, then the n x n
// samples as little-endian IEEE-754 floats in row-major order; nothing else.

#include <heightmap/core/output_file.h>

#include <cstdint>
#include <span>
#include <string>

namespace heightmap {

// Creates or truncates `path` and writes the file for a size x size grid of
// `heights`, through OutputFile: every byte has been handed to the system and
// the file closed before `written` is returned, and after a failure no
// incomplete file is left. Throws std::invalid_argument unless
// 2 <= size <= kMaxGridSize and heights holds size * size samples.
WriteResult writeHeightmapFile(const std::string& path, std::int32_t size,
                               std::span<const float> heights);

// The whole generation for 2 <= size <= 46340: synthesises the grid, writes it
// to `outputFile` and prints the report on standard output. Any failure
// (memory, open, write) is printed as one line on standard error, and then
// false is returned.
bool generateHeightmap(const std::string& outputFile, std::int32_t size, float amplitude);

} // namespace heightmap
