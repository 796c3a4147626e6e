/*
 * Fingerprints a file by its size and a digest of sampled ranges, so the cost stays bounded
 * however large the file is. One running hash passes through the ranges in file order; changing
 * their order, sizes or spacing changes the identity of files already recorded.
 */
#include "export/terrain_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace heightmap {

namespace {

constexpr off_t kEnds = 64 * 1024;
constexpr off_t kBlock = 4 * 1024;
constexpr off_t kBlocks = 64;

// The bytes from `from` to `to` (within the file), digested; false on a read error.
bool digestRange(int fd, off_t from, off_t to, std::uint64_t& hash)
{
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::max<off_t>(0, to - from)));
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + used, buffer.size() - used,
                                    from + static_cast<off_t>(used));
        // Zero means the file ended before the size fstat gave, so a file cut short meanwhile
        // fails too.
        if (got <= 0) {
            return false;
        }
        used += static_cast<std::size_t>(got);
    }
    for (const unsigned char byte : buffer) {
        hash = (hash ^ byte) * 0x100000001b3ull;
    }
    return true;
}

bool digestFile(int fd, off_t size, std::uint64_t& hash)
{
    if (!digestRange(fd, 0, std::min(size, kEnds), hash)) {
        return false;
    }
    for (off_t k = 1; k <= kBlocks && size > 2 * kEnds; ++k) {
        // For 1,000,000 bytes the step is 868,928 / 65 = 13,368, so blocks start at 78,904 up to
        // 921,088, short of the tail at 934,464.
        const off_t at = kEnds + (size - 2 * kEnds) / (kBlocks + 1) * k;
        if (!digestRange(fd, at, std::min(at + kBlock, size - kEnds), hash)) {
            return false;
        }
    }
    // The clamps keep the tail from overlapping the head: 100,000 bytes leave 65,536 to 100,000,
    // and 10,000 bytes an empty range.
    return digestRange(fd, std::max(kEnds, size - kEnds), std::max(kEnds, size), hash);
}

} // namespace

std::string terrainIdentity(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open; S_ISREG then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "unknown";
    }
    struct stat found {};
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const bool read =
        ::fstat(fd, &found) == 0 && S_ISREG(found.st_mode) && digestFile(fd, found.st_size, hash);
    ::close(fd);
    if (!read) {
        return "unknown";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%lld %016llx", static_cast<long long>(found.st_size),
                  static_cast<unsigned long long>(hash));
    return text;
}

} // namespace heightmap
