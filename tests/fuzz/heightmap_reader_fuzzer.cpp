// libFuzzer target: arbitrary bytes through the heightmap reader, once as a
// regular file (a memfd) and once as a stream (a pipe), each result checked
// against what the file format allows.

#include <heightmap/core/height_field.h>
#include <heightmap/reading/heightmap_reader.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A pipe holds this much without a reader, so one thread can fill it, close
// it and then read it; longer inputs are cut to it on the stream path.
constexpr int kPipeCapacity = 1 << 20;
// Past the stream's first two blocks (64 and 128 KiB), small enough to stay fast.
constexpr std::uint64_t kLargestInflated = 1 << 18;

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "heightmap reader fuzzer: %s\n", what);
        std::abort();
    }
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::int32_t headerSize(const std::uint8_t* data)
{
    return static_cast<std::int32_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                     std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
}

std::uint64_t fileLength(std::int32_t n)
{
    return 4 + 4 * std::uint64_t(n) * std::uint64_t(n);
}

// What the reader must say of `size` bytes, or "" for a heightmap file.
std::string expectedReason(const std::uint8_t* data, std::size_t size, bool stream)
{
    if (size < 4) {
        return std::to_string(size) + " bytes, expected at least 4";
    }
    const std::int32_t n = headerSize(data);
    if (n < 2 || n > heightmap::kMaxGridSize) {
        return "size " + std::to_string(n) + " in the header, expected 2 to 46340";
    }
    const std::uint64_t expected = fileLength(n);
    const std::string tail =
        " bytes, expected " + std::to_string(expected) + " for size " + std::to_string(n);
    if (stream && size > expected) {
        return "more than " + std::to_string(expected) + tail;
    }
    return size == expected ? "" : std::to_string(size) + tail;
}

// Fuzzed inputs stay short, so maps past the stream's first 64 KiB block
// would hardly be seen: the header is also taken at its word, the rest of the
// input repeated to the promised length, one byte less or one more.
std::vector<std::uint8_t> inflated(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) {
        return {};
    }
    const std::int32_t n = headerSize(data);
    if (n < 2 || n > heightmap::kMaxGridSize || fileLength(n) + 1 > kLargestInflated) {
        return {};
    }
    std::vector<std::uint8_t> bytes(data, data + 4);
    bytes.resize(fileLength(n) - 1 + data[4] % 3);
    const std::size_t pattern = size - 5;
    for (std::size_t k = 4; pattern > 0 && k < bytes.size(); ++k) {
        bytes[k] = data[5 + (k - 4) % pattern];
    }
    return bytes;
}

void checkRead(const std::string& path, const std::uint8_t* data, std::size_t size, bool stream)
{
    const heightmap::HeightmapReadResult read = heightmap::readHeightmapFile(path);
    const std::string reason = expectedReason(data, size, stream);
    if (reason.empty()) {
        require(read.grid.has_value(), "a heightmap file was refused");
        require(read.grid->sampleCount() * 4 + 4 == size, "the grid's size is not the file's");
        require(std::memcmp(read.grid->heights.get(), data + 4, size - 4) == 0,
                "the samples differ from the file's bytes");
        return;
    }
    require(!read.grid.has_value(), "a malformed file was accepted");
    require(read.error.kind == heightmap::HeightmapReadError::Kind::malformed,
            "a malformed file was not reported as malformed");
    require(read.error.reason == reason, "the reason is not the one expected");
    require(heightmap::describeReadError(path, read.error) ==
                "Not a heightmap file: " + path + " (" + reason + ")",
            "the message is not the one expected");
}

void readAsRegularFile(const std::uint8_t* data, std::size_t size)
{
    const int fd = ::memfd_create("heightmap", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create failed");
    require(writeAll(fd, data, size), "cannot fill the memfd");
    checkRead("/proc/self/fd/" + std::to_string(fd), data, size, false);
    ::close(fd);
}

void readAsStream(const std::uint8_t* data, std::size_t size)
{
    int ends[2];
    require(::pipe2(ends, O_CLOEXEC) == 0, "pipe failed");
    int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeCapacity);
    if (capacity < 0) {
        capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    }
    require(capacity > 0, "cannot size the pipe");
    size = std::min(size, static_cast<std::size_t>(capacity));
    require(writeAll(ends[1], data, size), "cannot fill the pipe");
    // With the writing end closed the reader sees end of file after the data.
    ::close(ends[1]);
    checkRead("/proc/self/fd/" + std::to_string(ends[0]), data, size, true);
    ::close(ends[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    readAsRegularFile(data, size);
    readAsStream(data, size);
    const std::vector<std::uint8_t> map = inflated(data, size);
    if (!map.empty()) {
        readAsRegularFile(map.data(), map.size());
        readAsStream(map.data(), map.size());
    }
    return 0;
}
