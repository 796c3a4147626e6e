#pragma once
// The command line of generate_heightmap: <size> <output_file> [amplitude].

#include "option_table.h"
#include "refusal.h"

#include <heightmap/core/height_field.h>

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace heightmap_tools {

enum class GenerateArgument { size, amplitude };

// Positions, not flags: <size> <output_file> [amplitude].
inline constexpr OptionRow kGenerateArguments[] = {
    {.id = static_cast<int>(GenerateArgument::size), .shared = false,
     .grammar = Grammar::leadingInteger, .range = {.low = 2, .high = heightmap::kMaxGridSize},
     .refusal = "Invalid size: {}", .belowRange = "Size must be at least {}",
     .aboveRange = "Size must be at most {}", .keyword = "size"},
    {.id = static_cast<int>(GenerateArgument::amplitude), .shared = false,
     .grammar = Grammar::leadingFloat, .refusal = "Invalid amplitude: {}", .keyword = "amplitude"},
};

struct GenerateRequest {
    std::int32_t size = 0; // 2 to heightmap::kMaxGridSize
    std::string outputFile;
    float amplitude = 10.0f;
};

// `args` are the arguments after the program name. Every conversion happens
// here, before any file is touched; nothing is printed.
std::variant<GenerateRequest, Refusal> parseGenerateArguments(std::span<const std::string> args);

std::string generateUsage(const std::string& program);

} // namespace heightmap_tools
