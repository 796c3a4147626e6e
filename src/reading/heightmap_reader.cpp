#include <heightmap/reading/heightmap_reader.h>

#include <heightmap/core/parallel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace heightmap {

namespace {

// A stream's first allocation; it doubles from here as data keeps coming.
constexpr std::size_t kFirstStreamChunk = std::size_t{1} << 16;

// Reads up to `length` bytes, from `offset` on or else from the file's
// position; returns how many arrived before end of file, or -1 on a read
// error (errno tells which).
long long readUpTo(int fd, std::byte* data, std::size_t length,
                   std::optional<off_t> offset = std::nullopt)
{
    std::size_t total = 0;
    while (total < length) {
        const std::size_t chunk = std::min<std::size_t>(length - total, 1u << 30);
        const ssize_t got =
            offset ? ::pread(fd, data + total, chunk, *offset + static_cast<off_t>(total))
                   : ::read(fd, data + total, chunk);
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

// A 16385 map is 1 GiB: one thread copying it out of the page cache takes
// most of a second, eight take a tenth.
constexpr std::size_t kReadPiece = std::size_t{16} << 20;

// The samples of a regular file, from byte 4 on, read in pieces at once.
// Returns the bytes read before the first short piece, or -1 with errno of
// the first piece that failed.
long long readInPieces(int fd, std::byte* data, std::size_t length, unsigned threads)
{
    struct PieceRead {
        long long got = 0;
        int error = 0;
    };
    const std::size_t count = (length + kReadPiece - 1) / kReadPiece;
    std::vector<PieceRead> pieces(count);
    forEachPiece(count, threads, [&](std::size_t i) {
        const std::size_t from = i * kReadPiece;
        const long long got = readUpTo(fd, data + from, std::min(kReadPiece, length - from),
                                       static_cast<off_t>(4 + from));
        pieces[i] = {got, got < 0 ? errno : 0};
    });
    long long total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].got < 0) {
            errno = pieces[i].error;
            return -1;
        }
        total += pieces[i].got;
        if (static_cast<std::size_t>(pieces[i].got) <
            std::min(kReadPiece, length - i * kReadPiece)) {
            break;
        }
    }
    return total;
}

std::string lengthMismatch(const std::string& found, std::uint64_t expected, std::int32_t size)
{
    return found + " bytes, expected " + std::to_string(expected) + " for size " +
           std::to_string(size);
}

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

HeightmapReadResult malformed(std::string reason, bool sizeInRange = false)
{
    return {std::nullopt, {HeightmapReadError::Kind::malformed, 0, std::move(reason), sizeInRange}};
}

HeightmapReadResult failed(HeightmapReadError::Kind kind)
{
    return {std::nullopt, {kind, errno, ""}};
}

// Reads the samples of a stream whose length is not known: the block grows by
// doubling, and realloc moves large blocks by remapping pages, not copying.
// Returns the bytes read, or -1 on a read error.
long long readGrowing(int fd, HeightGrid& grid, std::size_t sampleBytes)
{
    std::size_t capacity = 0;
    std::size_t total = 0;
    for (;;) {
        if (total == capacity) {
            if (capacity == sampleBytes) {
                return static_cast<long long>(total);
            }
            const std::size_t grown =
                std::min(sampleBytes, std::max(kFirstStreamChunk, 2 * capacity));
            void* block = std::realloc(grid.heights.get(), grown);
            if (block == nullptr) {
                throw std::bad_alloc();
            }
            static_cast<void>(grid.heights.release());
            grid.heights.reset(static_cast<float*>(block));
            capacity = grown;
        }
        const long long got = readUpTo(fd, reinterpret_cast<std::byte*>(grid.heights.get()) + total,
                                       capacity - total);
        if (got < 0) {
            return -1;
        }
        total += static_cast<std::size_t>(got);
        if (total < capacity) {
            return static_cast<long long>(total);
        }
    }
}

} // namespace

HeightmapReadResult readHeightmapFile(const std::string& path, unsigned threads)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed(HeightmapReadError::Kind::openFailed);
    }
    const FileCloser closer{fd};

    std::array<std::byte, 4> header{};
    const long long headerBytes = readUpTo(fd, header.data(), header.size());
    if (headerBytes < 0) {
        return failed(HeightmapReadError::Kind::readFailed);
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
    const std::size_t sampleBytes =
        4 * static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
    const std::uint64_t expected = 4 + sampleBytes;

    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && static_cast<std::uint64_t>(status.st_size) != expected) {
        return malformed(lengthMismatch(std::to_string(status.st_size), expected, size), true);
    }

    HeightGrid grid;
    long long got = 0;
    if (regular) {
        grid = makeHeightGrid(size);
        got = readInPieces(fd, reinterpret_cast<std::byte*>(grid.heights.get()), sampleBytes,
                           threads);
    } else {
        got = readGrowing(fd, grid, sampleBytes);
    }
    if (got < 0) {
        return failed(HeightmapReadError::Kind::readFailed);
    }
    if (static_cast<std::uint64_t>(got) < sampleBytes) {
        return malformed(lengthMismatch(std::to_string(4 + got), expected, size), true);
    }
    // One byte past the samples tells a longer file; an endless stream is not
    // read to its end just to say by how much.
    std::byte extra{};
    const long long beyond =
        regular ? readUpTo(fd, &extra, 1, static_cast<off_t>(expected)) : readUpTo(fd, &extra, 1);
    if (beyond < 0) {
        return failed(HeightmapReadError::Kind::readFailed);
    }
    if (beyond > 0) {
        return malformed(lengthMismatch("more than " + std::to_string(expected), expected, size),
                         true);
    }
    grid.size = size;
    if constexpr (std::endian::native == std::endian::big) {
        const std::span<float> samples = grid.samples();
        constexpr std::size_t kSwapPiece = kReadPiece / sizeof(float);
        forEachPiece((samples.size() + kSwapPiece - 1) / kSwapPiece, threads, [&](std::size_t i) {
            for (float& sample : samples.subspan(
                     i * kSwapPiece, std::min(kSwapPiece, samples.size() - i * kSwapPiece))) {
                sample =
                    std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(sample)));
            }
        });
    }
    return {std::move(grid), {}};
}

std::string describeReadError(const std::string& path, const HeightmapReadError& error)
{
    switch (error.kind) {
    case HeightmapReadError::Kind::openFailed:
        return "Failed to open file: " + path + " (" + std::strerror(error.error) + ")";
    case HeightmapReadError::Kind::readFailed:
        return "Failed to read file: " + path + " (" + std::strerror(error.error) + ")";
    case HeightmapReadError::Kind::malformed:
        break;
    }
    return "Not a heightmap file: " + path + " (" + error.reason + ")";
}

} // namespace heightmap
