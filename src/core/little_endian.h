#pragma once
// The heightmap file and the binary mesh formats store little-endian
// numbers, whatever the host.

#include <heightmap/core/output_file.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace heightmap {

template <typename T> void storeLittleEndian(std::byte* out, T value)
{
    static_assert(std::is_arithmetic_v<T>);
    std::memcpy(out, &value, sizeof(T));
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t k = 0; k < sizeof(T) / 2; ++k) {
            std::swap(out[k], out[sizeof(T) - 1 - k]);
        }
    }
}

template <typename T> void writeLittleEndian(OutputFile& file, std::span<const T> values)
{
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        file.write(values.data(), values.size_bytes());
    } else {
        std::array<std::byte, 4096 * sizeof(T)> chunk;
        for (std::size_t start = 0; start < values.size(); start += 4096) {
            const std::size_t count = std::min<std::size_t>(4096, values.size() - start);
            for (std::size_t k = 0; k < count; ++k) {
                storeLittleEndian(chunk.data() + k * sizeof(T), values[start + k]);
            }
            file.write(chunk.data(), count * sizeof(T));
        }
    }
}

} // namespace heightmap
