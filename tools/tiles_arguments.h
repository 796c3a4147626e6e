#pragma once
// The command line of heightmap_to_tiles: <terrain_file> <output_dir>
// [--max-zoom L] [--tile-size T] [--error-scale F] [--resampling NAME]
// [--fill-height H] [--gzip] [--shard K/N], with --band, --encoding,
// --threads and --quiet as the other converters take them, in the grammar
// of command_line.h.

#include "command_line.h"
#include "refusal.h"

#include <heightmap/export/tile_export.h>

#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

struct TilesRequest {
    std::string inputFile;
    std::string outputDir;
    heightmap::TileExportOptions options;
    bool quiet = false;
};

// `args` are the arguments after the program name. Other than two paths gives
// the usage; the values are checked in command-line order. Nothing is
// printed and no file is touched.
std::variant<TilesRequest, Refusal> parseTilesArguments(std::span<const std::string> args);

std::string tilesUsage(const std::string& program);

// Every option that parseTilesArguments takes.
std::span<const KnownOption> tilesOptions();

} // namespace heightmap_tools
