#pragma once
// One row for each option of a tool: its flag, the grammar of its value, its
// range, the tool's refusal and the Python keyword. The command-line parsers
// and the Python module check values through the same rows, so that a new
// option is one row and both refuse the same values.

#include "refusal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace heightmap_tools {

enum class Grammar {
    flag,           // no value
    number,         // a finite double, as command_line.h reads numbers
    floatNumber,    // the same, rounded once from the text to float
    integer,        // an unsigned decimal integer
    word,           // one of the row's words
    numberPair,     // two numbers: DX DY
    shard,          // K/N, two integers
    webTile,        // Z/X/Y, three integers within the web tiles' own range
    leadingInteger, // strtol's reading: blanks, a sign, text after the digits
    leadingFloat,   // strtof's reading, to float
    sample,         // a float32 sample value, infinities and NaN too (Python only)
    region,         // W,S,E,N: four numbers in degrees, latitudes within the poles, S <= N
    text,           // any text of range.low .. range.high characters, none a control character
    wordOrName,     // one of the row's words, or else a file's name or path (no blanks)
};

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Every number of a value lies in it; both ends included unless said.
struct Range {
    double low = -kUnbounded;
    double high = kUnbounded;
    bool lowExcluded = false;
    bool highExcluded = false;
    bool powerOfTwo = false;
};

struct OptionRow {
    int id = 0;      // a value of the tool's enum of its options, or of ConverterOption
    bool shared = false; // ConverterOption's
    std::string_view flag = {}; // "--max-zoom"; empty for a position or a keyword alone
    Grammar grammar = Grammar::flag;
    Range range = {};
    std::span<const std::string_view> words = {}; // Grammar::word: the values, in order
    // The tool's line for a value it refuses, "{}" the text given:
    // "Invalid max zoom: {} (levels 0 to 24)".
    std::string_view refusal = {};
    // A bound the tool states apart, "{}" the bound ("Size must be at least {}").
    std::string_view belowRange = {};
    std::string_view aboveRange = {};
    std::string_view keyword = {}; // Python's "max_zoom"; empty: none
};

// A value read by a row's grammar: its numbers in order (the number, DX DY,
// K N, Z X Y, W S E N), exact as double for the range, and as integers when
// the grammar's are; or the index of the word (Grammar::wordOrName: the
// words' count for a name, and the name in `text`).
struct OptionValue {
    std::array<double, 4> numbers{};
    std::array<std::uint64_t, 3> integers{};
    std::size_t word = 0;
    std::string text; // Grammar::text, and Grammar::wordOrName's name
};

constexpr int valueCount(const OptionRow& row)
{
    return row.grammar == Grammar::flag ? 0 : row.grammar == Grammar::numberPair ? 2 : 1;
}

template <typename Id> constexpr bool isRow(const OptionRow& row, Id id)
{
    return row.id == static_cast<int>(id);
}

// The row of `id` in `rows` (a tool's table holds each id once).
template <typename Id>
constexpr const OptionRow& rowOf(std::span<const OptionRow> rows, Id id, bool shared = false)
{
    std::size_t found = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        found = isRow(rows[k], id) && rows[k].shared == shared ? k : found;
    }
    return rows[found];
}

// A number as a value; an integer one of an integer grammar.
OptionValue numberValue(double number);
OptionValue integerValue(std::uint64_t integer);

// The value of the texts that follow the flag, in the row's grammar; nothing
// when they are not in it.
std::optional<OptionValue> readValue(const OptionRow& row, std::span<const std::string> texts);

// Whether every number of the value lies in the row's range: finite, zero or
// normal in the grammar's type (as the tool reads numbers), and for a shard
// K <= N.
bool inRange(const OptionRow& row, const OptionValue& value);

// The value of the texts, or the tool's line refusing them.
std::optional<OptionValue> checkedValue(const OptionRow& row, std::span<const std::string> texts,
                                        Refusal& refusal);

// The tool's line for the text it refuses.
std::string toolRefusal(const OptionRow& row, std::string_view text);
// The tool's line for an integer beyond a bound it states apart.
std::string boundRefusal(const OptionRow& row, double number);
// What the row takes, in words: "0 to 24", "finite and above 0", "'nearest',
// 'bilinear', 'cubic' or 'average'".
std::string rangeWords(const OptionRow& row);
// Python's line for a refused value, `text` its repr: "max_zoom= must be
// 0 to 24, not 30".
std::string keywordRefusal(const OptionRow& row, std::string_view text);

} // namespace heightmap_tools
