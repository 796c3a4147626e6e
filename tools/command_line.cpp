#include "command_line.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace heightmap_tools {

namespace {

// std::from_chars takes '-' but not '+'; one leading '+' is dropped here, and
// a second sign after it refused.
std::string_view withoutPlus(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            return {};
        }
    }
    return text;
}

template <typename T> std::optional<T> parseWhole(std::string_view text)
{
    text = withoutPlus(text);
    if (text.empty()) {
        return std::nullopt;
    }
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// from_chars reads "inf" and "nan" and keeps subnormal results; neither is a
// value anyone means on a command line.
template <typename T> std::optional<T> parseFinite(std::string_view text)
{
    const std::optional<T> value = parseWhole<T>(text);
    if (!value || !std::isfinite(*value) ||
        (*value != 0 && std::fabs(*value) < std::numeric_limits<T>::min())) {
        return std::nullopt;
    }
    return value;
}

bool looksLikeOption(const std::string& arg)
{
    return arg.size() > 1 && arg[0] == '-';
}

} // namespace

std::optional<double> parseNumber(std::string_view text)
{
    return parseFinite<double>(text);
}

std::optional<float> parseFloatNumber(std::string_view text)
{
    return parseFinite<float>(text);
}

std::optional<std::uint64_t> parseInteger(std::string_view text)
{
    return parseWhole<std::uint64_t>(text);
}

std::variant<CommandLine, Refusal> splitCommandLine(std::span<const std::string> args,
                                                    std::span<const OptionRow> known)
{
    CommandLine line;
    bool optionsEnded = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& arg = args[k];
        if (optionsEnded || !looksLikeOption(arg)) {
            line.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help") {
            return Refusal{false, "", Reply::help};
        }
        if (arg == "--version") {
            return Refusal{false, "", Reply::version};
        }
        const OptionRow* match = nullptr;
        for (const OptionRow& option : known) {
            match = !option.flag.empty() && option.flag == arg ? &option : match;
        }
        if (match == nullptr) {
            return Refusal{false, "Unknown option: " + arg + " (see --help)"};
        }
        const auto count = static_cast<std::size_t>(valueCount(*match));
        if (args.size() - k - 1 < count) {
            return Refusal{false, "Missing value after " + arg};
        }
        OptionUse use{*match,
                      {args.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                   args.begin() + static_cast<std::ptrdiff_t>(k + 1 + count)}};
        line.options.push_back(std::move(use));
        k += count;
    }
    return line;
}

} // namespace heightmap_tools
