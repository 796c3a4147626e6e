#include "heightmap_file.h"

#include "height_field.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

namespace {

bool writeAll(int fd, const std::byte* data, std::size_t length)
{
    while (length > 0) {
        // Linux moves at most about 2 GiB per call.
        const ssize_t written = ::write(fd, data, std::min<std::size_t>(length, 1u << 30));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeSamples(int fd, std::span<const float> heights)
{
    if constexpr (std::endian::native == std::endian::little) {
        return writeAll(fd, reinterpret_cast<const std::byte*>(heights.data()),
                        heights.size_bytes());
    } else {
        std::vector<std::uint32_t> chunk(std::min<std::size_t>(heights.size(), 1u << 16));
        while (!heights.empty()) {
            const std::size_t count = std::min(chunk.size(), heights.size());
            for (std::size_t k = 0; k < count; ++k) {
                chunk[k] = __builtin_bswap32(std::bit_cast<std::uint32_t>(heights[k]));
            }
            if (!writeAll(fd, reinterpret_cast<const std::byte*>(chunk.data()), count * 4)) {
                return false;
            }
            heights = heights.subspan(count);
        }
        return true;
    }
}

std::array<std::byte, 4> littleEndian(std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    return {std::byte(bits & 0xFF), std::byte((bits >> 8) & 0xFF), std::byte((bits >> 16) & 0xFF),
            std::byte(bits >> 24)};
}

} // namespace

WriteResult writeHeightmapFile(const std::string& path, std::int32_t size,
                               std::span<const float> heights)
{
    assert(heights.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return WriteResult::openFailed;
    }
    const auto header = littleEndian(size);
    bool ok = writeAll(fd, header.data(), header.size()) && writeSamples(fd, heights);
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // A close can report a write error deferred by the file system.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        if (regular) {
            ::unlink(path.c_str());
        }
        return WriteResult::writeFailed;
    }
    return WriteResult::written;
}

bool generateHeightmap(const std::string& outputFile, std::int32_t size, float amplitude)
{
    HeightGrid grid;
    try {
        grid = makeHeightGrid(size);
        synthesizeHeights(grid.samples(), size, amplitude);
    } catch (const std::bad_alloc&) {
        std::cerr << "Not enough memory for a " << size << "x" << size << " heightmap\n";
        return false;
    }

    switch (writeHeightmapFile(outputFile, size, grid.samples())) {
    case WriteResult::openFailed:
        std::cerr << "Failed to open file: " << outputFile << "\n";
        return false;
    case WriteResult::writeFailed:
        std::cerr << "Failed to write file: " << outputFile << "\n";
        return false;
    case WriteResult::written:
        break;
    }
    std::cout << "Generated heightmap: " << outputFile << " (" << size << "x" << size << ")\n"
              << "World size will be: " << size - 1 << "x" << size - 1 << " units\n";
    return true;
}
