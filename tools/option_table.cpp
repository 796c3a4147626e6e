/*
 * Reads the text of an option by the grammar its table row names, checks the value against the
 * row's range and words the refusals. checkedValue is the usual way in: it runs readValue, then
 * inRange, and picks the message; the two steps can also be called apart when the range has to
 * wait. An OptionValue has separate slots for numbers, integers, a word's index and text, and for
 * each grammar readValue and inRange must agree on the slots used. rangeWords and keywordRefusal
 * describe the same rows for callers that pass keywords instead of flags.
 */
#include "option_table.h"

#include "command_line.h"

#include <heightmap/core/terrain.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace heightmap_tools {

namespace {

// "A/B" or "A/B/C": integers between slashes; the range is checked apart, to say it.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> parseSlashed(std::string_view text)
{
    std::array<std::uint64_t, N> parts{};
    for (std::size_t k = 0; k < N; ++k) {
        // Every part but the last must end in a slash; the last takes all that is left. An extra
        // slash, as in "1/2/3/4" read as three parts, stays in the last part, "3/4", and goes to
        // parseInteger with it.
        const std::size_t slash = k + 1 < N ? text.find('/') : text.size();
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> part = parseInteger(text.substr(0, slash));
        if (!part) {
            return std::nullopt;
        }
        parts[k] = *part;
        // For the last part slash + 1 is one past the end, and removing more than the view holds
        // is undefined, hence the min.
        text.remove_prefix(std::min(slash + 1, text.size()));
    }
    return parts;
}

// generate_heightmap's size: leading blanks, a sign and trailing text are
// accepted; no digits, or a value outside the signed 32-bit range, is not.
std::optional<long> parseLeadingInteger(const std::string& text)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would look like a
    // failure of this call.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // "12abc" gives 12, while "abc" leaves end at the start and is refused. The explicit 32-bit
    // limits matter where long has 64 bits; where it has 32, ERANGE covers them.
    if (end == text.c_str() || errno == ERANGE ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return value;
}

// Rounded once, straight to float; overflow and underflow are refused.
std::optional<float> parseLeadingFloat(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    // strtof also accepts "inf" and "nan" without ERANGE, and inRange lets them pass for this
    // grammar. "1e39" is past float's range and is refused.
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// Stores each part twice: exactly in integers, and as a double in numbers, where the range checks
// look.
template <std::size_t N> OptionValue integersValue(const std::array<std::uint64_t, N>& parts)
{
    OptionValue value;
    for (std::size_t k = 0; k < N; ++k) {
        value.integers[k] = parts[k];
        value.numbers[k] = static_cast<double>(parts[k]);
    }
    return value;
}

// `smallest`: the type's smallest normal number; the tool refuses what
// underflows below it.
bool numberInRange(const Range& range, double number,
                   double smallest = std::numeric_limits<double>::min())
{
    // The finite test throws out NaN and the infinities before any bound is compared. Zero is
    // exempt from the smallest size, so whether it passes depends on the bounds alone: with low 0
    // excluded, 0 and 1e-310 both fail, the second because it is subnormal.
    return std::isfinite(number) && (number == 0.0 || std::fabs(number) >= smallest) &&
           (range.lowExcluded ? number > range.low : number >= range.low) &&
           (range.highExcluded ? number < range.high : number <= range.high);
}

// Replaces the first {} only, and returns a pattern without one unchanged. Braces inside the
// user's text are not expanded.
std::string filled(std::string_view pattern, std::string_view text)
{
    const std::size_t at = pattern.find("{}");
    if (at == std::string_view::npos) {
        return std::string(pattern);
    }
    return std::string(pattern.substr(0, at)).append(text).append(pattern.substr(at + 2));
}

// The bounds of the rows are integers.
std::string bound(double value)
{
    // Goes through an integer because to_string of the double 2 would give "2.000000". The value
    // must be finite, as casting an infinity is undefined.
    return std::to_string(static_cast<long long>(value));
}

// Expects a tile that inRange has refused: if the zoom is fine, x or y must be at fault. For
// "2/4/0" the limit is (1 << 2) - 1, so the text says "x and y 0 to 3 at zoom 2".
std::string tileOutOfRange(std::string_view text, const OptionValue& value)
{
    const std::uint64_t zoom = value.integers[0];
    if (zoom > static_cast<std::uint64_t>(heightmap::kMaxTileZoom)) {
        return "Tile out of range: " + std::string(text) + " (zoom 0 to " +
               std::to_string(heightmap::kMaxTileZoom) + ")";
    }
    return "Tile out of range: " + std::string(text) + " (x and y 0 to " +
           std::to_string((std::uint64_t{1} << zoom) - 1) + " at zoom " + std::to_string(zoom) + ")";
}

} // namespace

OptionValue numberValue(double number)
{
    OptionValue value;
    value.numbers[0] = number;
    return value;
}

// Goes through integersValue so that numbers[0] is set too; inRange compares that slot for the
// integer grammar.
OptionValue integerValue(std::uint64_t integer)
{
    return integersValue(std::array<std::uint64_t, 1>{integer});
}

// An empty result means that the text does not fit the grammar. A value outside the row's range is
// still returned, and it is for the caller to run inRange.
std::optional<OptionValue> readValue(const OptionRow& row, std::span<const std::string> texts)
{
    // The conditional makes a temporary string in either case, and binding it to this reference
    // keeps it alive until the function returns.
    const std::string& text = texts.empty() ? std::string() : texts[0];
    switch (row.grammar) {
    case Grammar::flag:
        return OptionValue{};
    case Grammar::number:
        if (const std::optional<double> number = parseNumber(text)) {
            return numberValue(*number);
        }
        return std::nullopt;
    // The two are read alike and differ in inRange, where a sample may also be infinite or NaN.
    case Grammar::floatNumber:
    case Grammar::sample:
        if (const std::optional<float> number = parseFloatNumber(text)) {
            return numberValue(*number);
        }
        return std::nullopt;
    case Grammar::integer:
        if (const std::optional<std::uint64_t> integer = parseInteger(text)) {
            return integerValue(*integer);
        }
        return std::nullopt;
    case Grammar::word:
    case Grammar::wordOrName: {
        for (std::size_t k = 0; k < row.words.size(); ++k) {
            if (text == row.words[k]) {
                OptionValue value;
                value.word = k;
                return value;
            }
        }
        // A name goes into PROJ's strings and the run record's lines whole.
        const bool plain = !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
            // The casts are needed: both functions are undefined for a negative char, which a
            // UTF-8 byte is where char is signed.
            return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
        });
        if (row.grammar == Grammar::word || !plain) {
            return std::nullopt;
        }
        OptionValue value;
        // One past the last index marks a name that is not in the list: with three words a name
        // gets 3, and the name itself is in text.
        value.word = row.words.size();
        value.text = text;
        return value;
    }
    case Grammar::numberPair: {
        // The caller must pass two texts for this grammar; the span does not check its indexes.
        const std::optional<double> dx = parseNumber(texts[0]);
        const std::optional<double> dy = parseNumber(texts[1]);
        if (!dx || !dy) {
            return std::nullopt;
        }
        OptionValue value;
        value.numbers = {*dx, *dy, 0.0};
        return value;
    }
    case Grammar::shard:
        if (const auto parts = parseSlashed<2>(text)) {
            return integersValue(*parts);
        }
        return std::nullopt;
    case Grammar::webTile:
        if (const auto parts = parseSlashed<3>(text)) {
            return integersValue(*parts);
        }
        return std::nullopt;
    case Grammar::leadingInteger:
        if (const std::optional<long> integer = parseLeadingInteger(text)) {
            // Only numbers[0] is set, which holds any 32-bit integer exactly. Since the value may
            // be negative, it has no place in the unsigned integers slot.
            return numberValue(static_cast<double>(*integer));
        }
        return std::nullopt;
    case Grammar::leadingFloat:
        if (const std::optional<float> number = parseLeadingFloat(text)) {
            return numberValue(*number);
        }
        return std::nullopt;
    case Grammar::region: {
        OptionValue value;
        std::string_view rest = text;
        // Takes the parts as parseSlashed does, with commas: "-10,40,5,50" fills numbers with west
        // -10, south 40, east 5 and north 50.
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t comma = k < 3 ? rest.find(',') : rest.size();
            if (comma == std::string_view::npos) {
                return std::nullopt;
            }
            const std::optional<double> number = parseNumber(rest.substr(0, comma));
            if (!number) {
                return std::nullopt;
            }
            value.numbers[k] = *number;
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        return value;
    }
    case Grammar::text: {
        OptionValue value;
        value.text = text;
        // The length in bytes is kept as the number, so that checkedValue can hand numbers[0] to
        // boundRefusal for this grammar too.
        value.numbers[0] = static_cast<double>(text.size());
        return value;
    }
    }
    return std::nullopt;
}

// Expects the value to have the slots of the row's grammar filled, as readValue does. Grammars
// listed at the top have no range to check.
bool inRange(const OptionRow& row, const OptionValue& value)
{
    const auto& n = value.numbers;
    switch (row.grammar) {
    case Grammar::flag:
    case Grammar::word:
    case Grammar::wordOrName:
    case Grammar::leadingFloat: // the tool takes strtof's infinities and NaN
        return true;
    case Grammar::sample:
        // A sample read from text is a float already; the limit matters for a double that was put
        // in with numberValue.
        return !std::isfinite(n[0]) || std::fabs(n[0]) <= std::numeric_limits<float>::max();
    case Grammar::number:
    case Grammar::leadingInteger:
        return numberInRange(row.range, n[0]);
    case Grammar::floatNumber:
        // Uses float's smallest normal number, about 1.18e-38, so 1e-39 is refused although a
        // double holds it well.
        return numberInRange(row.range, n[0], std::numeric_limits<float>::min());
    case Grammar::integer:
        // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is
        // 64. Zero would pass this test as well, so the row's low bound has to exclude it.
        return numberInRange(row.range, n[0]) &&
               (!row.range.powerOfTwo || (value.integers[0] & (value.integers[0] - 1)) == 0);
    case Grammar::numberPair:
        return numberInRange(row.range, n[0]) && numberInRange(row.range, n[1]);
    case Grammar::shard:
        // Both numbers must lie in the row's range and the first may not exceed the second: 4/4
        // passes, 4/3 does not.
        return numberInRange(row.range, n[0]) && numberInRange(row.range, n[1]) && n[0] <= n[1];
    case Grammar::text:
        // Comparing as unsigned char keeps bytes of 0x80 and above from counting as control
        // characters where char is signed.
        return numberInRange(row.range, static_cast<double>(value.text.size())) &&
               std::none_of(value.text.begin(), value.text.end(), [](char c) {
                   return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
               });
    case Grammar::webTile: {
        const std::uint64_t zoom = value.integers[0];
        // The zoom is tested first and && stops there, because shifting a 64-bit one by 64 or more
        // is undefined.
        return zoom <= static_cast<std::uint64_t>(heightmap::kMaxTileZoom) &&
               value.integers[1] < (std::uint64_t{1} << zoom) &&
               value.integers[2] < (std::uint64_t{1} << zoom);
    }
    case Grammar::region: {
        // Longitudes in the row's range; latitudes within the poles.
        const Range latitudes{.low = -90, .high = 90};
        // South may not exceed north, but west and east are not compared, so a west greater than
        // the east passes.
        return numberInRange(row.range, n[0]) && numberInRange(row.range, n[2]) &&
               numberInRange(latitudes, n[1]) && numberInRange(latitudes, n[3]) && n[1] <= n[3];
    }
    }
    return false;
}

// Writes to refusal only when it returns empty; otherwise the caller's refusal is left alone.
std::optional<OptionValue> checkedValue(const OptionRow& row, std::span<const std::string> texts,
                                        Refusal& refusal)
{
    // The texts are joined by blanks for the message, so a pair given as 1 and x is quoted as "1
    // x".
    std::string text;
    for (const std::string& part : texts) {
        text += (text.empty() ? "" : " ") + part;
    }
    const std::optional<OptionValue> value = readValue(row, texts);
    if (!value) {
        refusal = Refusal{false, toolRefusal(row, text)};
        return std::nullopt;
    }
    if (!inRange(row, *value)) {
        // A tile's limit depends on its zoom and gets its own message. Other rows state the bound
        // only if they have a belowRange text; such a row needs an aboveRange text too when its
        // high is finite.
        refusal = Refusal{false, row.grammar == Grammar::webTile ? tileOutOfRange(text, *value)
                                 : row.belowRange.empty()       ? toolRefusal(row, text)
                                                                : boundRefusal(row, value->numbers[0])};
        return std::nullopt;
    }
    return value;
}

std::string toolRefusal(const OptionRow& row, std::string_view text)
{
    return filled(row.refusal, text);
}

std::string boundRefusal(const OptionRow& row, double number)
{
    // Call this only for a number that is out of range: whatever is not below low is reported as
    // too high. A size of 1 against low 2 gives "Size must be at least 2".
    const bool below = number < row.range.low;
    // This local hides the function bound, which is why the conversion is written out below.
    const double bound = below ? row.range.low : row.range.high;
    return filled(below ? row.belowRange : row.aboveRange,
                  std::to_string(static_cast<long long>(bound)));
}

// Puts the rule that inRange applies into words. The two are kept in step by hand, so a changed
// check needs a changed phrase here.
std::string rangeWords(const OptionRow& row)
{
    const Range& range = row.range;
    const bool hasLow = std::isfinite(range.low);
    const bool hasHigh = std::isfinite(range.high);
    // Converted only when finite, since bound cannot take an infinity; an open side stays empty.
    const std::string low = hasLow ? bound(range.low) : "";
    const std::string high = hasHigh ? bound(range.high) : "";
    switch (row.grammar) {
    case Grammar::flag:
        return "True or False";
    case Grammar::word: {
        std::string words;
        for (std::size_t k = 0; k < row.words.size(); ++k) {
            // The separator goes before each word and turns into "or" for the last one: 'opengl'
            // or 'directx'.
            words += (k == 0 ? "'" : k + 1 == row.words.size() ? " or '" : ", '") +
                     std::string(row.words[k]) + "'";
        }
        return words;
    }
    case Grammar::wordOrName: {
        std::string words;
        for (const std::string_view word : row.words) {
            words.append("'").append(word).append("', ");
        }
        return words.append("or a file's name or path without blanks");
    }
    case Grammar::integer:
    case Grammar::leadingInteger:
        if (range.powerOfTwo) {
            // Names both ends, so a row with powerOfTwo needs a finite high.
            return "a power of two from " + low + " to " + high;
        }
        return hasHigh ? low + " to " + high : "at least " + low;
    case Grammar::number:
    case Grammar::floatNumber:
    case Grammar::numberPair: {
        // "Finite" is said only when a side is open, as two bounds imply it. A floatNumber row
        // with low 0 excluded and no finite high gives "finite in float32 and above 0".
        std::string words = hasLow && hasHigh ? ""
                            : row.grammar == Grammar::floatNumber ? "finite in float32"
                                                                  : "finite";
        const auto add = [&words](const std::string& part) {
            words += (words.empty() ? "" : " and ") + part;
        };
        if (hasLow) {
            add((range.lowExcluded ? "above " : "at least ") + low);
        }
        if (hasHigh) {
            add((range.highExcluded ? "below " : "at most ") + high);
        }
        return row.grammar == Grammar::numberPair ? "(dx, dy) each " + words : words;
    }
    case Grammar::shard:
        return "(K, N) with " + low + " <= K <= N <= " + high;
    case Grammar::webTile:
        return "Z/X/Y";
    case Grammar::sample:
        return "within float32's range";
    case Grammar::leadingFloat:
        return "a number within float32's range";
    case Grammar::region:
        return "(west, south, east, north) in degrees, longitudes " + low + " to " + high +
               ", latitudes -90 to 90, south <= north";
    case Grammar::text:
        return "a str of " + low + " to " + high + " characters, none a control character";
    }
    return {};
}

// For a number row with keyword z_scale, low 0 excluded and no finite high, the text -1 gives
// "z_scale= must be finite and above 0, not -1".
std::string keywordRefusal(const OptionRow& row, std::string_view text)
{
    return std::string(row.keyword) + "= must be " + rangeWords(row) + ", not " + std::string(text);
}

} // namespace heightmap_tools
