#pragma once
// The option grammar that heightmap_to_image and heightmap_to_mesh share.
//
// Options may come anywhere among the paths, each followed by its values; a
// later one overrides an earlier one, and every value given is checked.
// "--" ends the options: every argument after it is a path, so is "-".
// --help and --version answer at once, wherever they come.
//
// Numbers: an optional sign ('+' or '-'), decimal digits with an optional
// fraction and an optional exponent, as std::from_chars reads them ("2",
// "+2", "2.", ".5", "1e-3"). No blanks, no hex, no inf or nan, nothing after
// the number. A value that overflows, or that underflows to zero or below the
// type's smallest normal number, is refused rather than rounded.
// Integers: an optional '+' and decimal digits, within the type's range.

#include "option_table.h"
#include "refusal.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace heightmap_tools {

std::optional<double> parseNumber(std::string_view text);
// Rounded once, from the text straight to float.
std::optional<float> parseFloatNumber(std::string_view text);
std::optional<std::uint64_t> parseInteger(std::string_view text);

// One option as given: its row (of option_table.h) and the texts after it.
struct OptionUse {
    OptionRow row;
    std::vector<std::string> values;
};

struct CommandLine {
    std::vector<std::string> paths;
    std::vector<OptionUse> options; // in command-line order
};

// Splits the arguments by the flags of `known` (a row without one is a
// Python keyword alone). Refuses an unknown option with "Unknown
// option: ARG (see --help)" and an option without all its values with
// "Missing value after OPTION"; answers --help and --version.
std::variant<CommandLine, Refusal> splitCommandLine(std::span<const std::string> args,
                                                    std::span<const OptionRow> known);

} // namespace heightmap_tools
