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

constexpr off_t kDigestedEnd = 64 * 1024;

void digest(std::uint64_t& hash, const unsigned char* bytes, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        hash = (hash ^ bytes[k]) * 0x100000001b3ull;
    }
}

// The bytes from `from` to `to`, digested; false on a read error.
bool digestRange(int fd, off_t from, off_t to, std::uint64_t& hash)
{
    std::vector<unsigned char> buffer(static_cast<std::size_t>(to - from));
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + used, buffer.size() - used,
                                    from + static_cast<off_t>(used));
        if (got <= 0) {
            return false;
        }
        used += static_cast<std::size_t>(got);
    }
    digest(hash, buffer.data(), buffer.size());
    return true;
}

} // namespace

std::string terrainIdentity(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return "unknown";
    }
    struct stat found {};
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const bool read = ::fstat(fd, &found) == 0 && S_ISREG(found.st_mode) &&
                      digestRange(fd, 0, std::min(found.st_size, kDigestedEnd), hash) &&
                      digestRange(fd, std::max(kDigestedEnd, found.st_size - kDigestedEnd),
                                  std::max(kDigestedEnd, found.st_size), hash);
    ::close(fd);
    if (!read) {
        return "unknown";
    }
    const long long nanoseconds =
        static_cast<long long>(found.st_mtim.tv_sec) * 1000000000ll + found.st_mtim.tv_nsec;
    char text[96];
    std::snprintf(text, sizeof text, "%lld %lld %016llx", static_cast<long long>(found.st_size),
                  nanoseconds, static_cast<unsigned long long>(hash));
    return text;
}

} // namespace heightmap
