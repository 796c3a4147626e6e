/*
 * Reads one regular file whole into memory and reports why when it cannot. The name is looked up
 * once and the later checks and reads go through that descriptor, so a file swapped in under the
 * name meanwhile is not the one read. The size is held against the limit before and after reading,
 * and bytes are handed back only with ReadStatus::read.
 */
#include "core/read_file_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace heightmap {

FileRead readFileAt(int folder, const std::string& name, std::size_t limit)
{
    FileRead result;
    // O_NONBLOCK: a FIFO planted under the name must not hold the run.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, a symbolic link as the name itself makes the open fail with ELOOP.
        result.status = errno == ENOENT ? ReadStatus::missing
                        : errno == ELOOP ? ReadStatus::link
                                         : ReadStatus::failed;
        result.error = errno;
        return result;
    }
    struct stat found {};
    if (::fstat(fd, &found) != 0 || !S_ISREG(found.st_mode)) {
        result.status = ReadStatus::notRegular;
        result.error = S_ISDIR(found.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return result;
    }
    if (static_cast<std::size_t>(found.st_size) > limit) {
        result.status = ReadStatus::tooLarge;
        ::close(fd);
        return result;
    }
    result.bytes.resize(static_cast<std::size_t>(found.st_size) + 1);
    std::size_t used = 0;
    while (used < result.bytes.size()) {
        const ssize_t got = ::read(fd, result.bytes.data() + used, result.bytes.size() - used);
        // A signal came before any byte was read: nothing is lost by asking again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.status = ReadStatus::failed;
            result.error = errno;
            ::close(fd);
            result.bytes.clear();
            return result;
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // One byte more than its size was asked for: a file that grew meanwhile is beyond it.
    if (used > limit) {
        result.status = ReadStatus::tooLarge;
        result.bytes.clear();
        return result;
    }
    // Drops the spare byte, and the tail too if the file shrank after fstat: `used` is what was
    // really read.
    result.bytes.resize(used);
    result.status = ReadStatus::read;
    return result;
}

} // namespace heightmap
