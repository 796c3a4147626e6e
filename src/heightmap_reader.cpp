#include "heightmap_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Reads up to `length` bytes; returns how many arrived before end of file, or
// -1 on a read error.
long long readUpTo(int fd, std::byte* data, std::size_t length)
{
    std::size_t total = 0;
    while (total < length) {
        const ssize_t got =
            ::read(fd, data + total, std::min<std::size_t>(length - total, 1u << 30));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(total);
}

// Counts the bytes left until end of file, or -1 on a read error.
long long countRest(int fd)
{
    std::array<std::byte, 65536> scratch;
    long long total = 0;
    for (;;) {
        const long long got = readUpTo(fd, scratch.data(), scratch.size());
        if (got < 0) {
            return -1;
        }
        total += got;
        if (got < static_cast<long long>(scratch.size())) {
            return total;
        }
    }
}

std::string lengthMismatch(long long found, std::uint64_t expected, std::int32_t size)
{
    return std::to_string(found) + " bytes, expected " + std::to_string(expected) + " for size " +
           std::to_string(size);
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

HeightmapReadResult malformed(std::string reason)
{
    return {std::nullopt, {false, std::move(reason)}};
}

HeightmapReadResult unreadable()
{
    return {std::nullopt, {true, std::strerror(errno)}};
}

} // namespace

HeightmapReadResult readHeightmapFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return unreadable();
    }
    const FileCloser closer{fd};

    std::array<std::byte, 4> header{};
    const long long headerBytes = readUpTo(fd, header.data(), header.size());
    if (headerBytes < 0) {
        return unreadable();
    }
    if (headerBytes < 4) {
        return malformed(std::to_string(headerBytes) + " bytes, expected at least 4");
    }
    const auto size = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
        static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24);
    if (size < 2 || size > kMaxGridSize) {
        return malformed("size " + std::to_string(size) + " in the header, expected 2 to " +
                         std::to_string(kMaxGridSize));
    }
    const std::uint64_t sampleBytes =
        4 * static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(size);
    const std::uint64_t expected = 4 + sampleBytes;

    // A regular file's length is known up front: refuse it before allocating.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) != expected) {
        return malformed(lengthMismatch(status.st_size, expected, size));
    }

    HeightGrid grid = makeHeightGrid(size);
    auto* bytes = reinterpret_cast<std::byte*>(grid.heights.get());
    const long long got = readUpTo(fd, bytes, sampleBytes);
    if (got < 0) {
        return unreadable();
    }
    if (static_cast<std::uint64_t>(got) < sampleBytes) {
        return malformed(lengthMismatch(4 + got, expected, size));
    }
    const long long rest = countRest(fd);
    if (rest < 0) {
        return unreadable();
    }
    if (rest > 0) {
        return malformed(lengthMismatch(static_cast<long long>(expected) + rest, expected, size));
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (float& sample : grid.samples()) {
            sample = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(sample)));
        }
    }
    return {std::move(grid), {}};
}
