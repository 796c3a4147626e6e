/*
 * Formats floats and doubles through std::to_chars, so the locale plays no part.
 */
#include <heightmap/core/shortest_decimal.h>

#include <array>
#include <charconv>

namespace heightmap {

namespace {

template <typename T> std::string shortestText(T value)
{
    // A double's longest shortest form has 24 characters, as in -2.2250738585072014e-308, so 32
    // always suffice.
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

} // namespace

std::string shortestDecimal(float value)
{
    return shortestText(value);
}

std::string shortestDecimal(double value)
{
    return shortestText(value);
}

} // namespace heightmap
