#include <heightmap/core/output_file.h>

#include "core/folder_entries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace heightmap {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
// Bytes between two starts of the disk's writeback: the final fsync then
// waits for the last piece only, not for the whole file.
constexpr off_t kWritebackStep = off_t{16} << 20;
constexpr int kMaxLinkHops = 40; // as the kernel's ELOOP limit

constexpr std::array kTerminationSignals{SIGINT, SIGTERM, SIGHUP};

// The one piece of process-wide state: a signal handler can reach nothing
// else. A slot a temporary file, for every thread writing one; its folder
// and path are written only while the slot is claimed and not armed, and
// the handler reads them only while armed.
enum SlotState : int { slotFree, slotClaimed, slotArmed };
struct CleanupSlot {
    std::atomic<int> state{slotFree};
    int folder = AT_FDCWD;
    char path[PATH_MAX] = {};
};
constexpr std::size_t kCleanupSlots = 256;
std::array<CleanupSlot, kCleanupSlots> cleanupSlots;
// Folders of temporary files that another library names (GDAL's overviews).
std::array<CleanupSlot, 8> folderSlots;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Every file in the folder, then the folder: with system calls only, as a
// signal handler may. Names removed while listing can hide others from the
// listing, hence the passes.
void emptyAndRemoveFolder(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (int pass = 0; fd >= 0 && pass < 4; ++pass) {
        bool removed = false;
        ::lseek(fd, 0, SEEK_SET);
        alignas(8) char entries[4096];
        long got = 0;
        while ((got = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
            for (long at = 0; at < got;) {
                // linux_dirent64: inode (8), offset (8), length (2), type (1), name.
                unsigned short length = 0;
                std::memcpy(&length, entries + at + 16, sizeof length);
                const char* name = entries + at + 19;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
                    removed = ::unlinkat(fd, name, 0) == 0 || removed;
                }
                at += length;
            }
        }
        if (!removed) {
            break;
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    ::rmdir(path);
}

extern "C" void removeOutputAndDie(int signal)
{
    for (const CleanupSlot& slot : cleanupSlots) {
        if (slot.state.load() == slotArmed) {
            ::unlinkat(slot.folder, slot.path, 0);
        }
    }
    for (const CleanupSlot& slot : folderSlots) {
        if (slot.state.load() == slotArmed) {
            emptyAndRemoveFolder(slot.path);
        }
    }
    struct sigaction original {};
    original.sa_handler = SIG_DFL;
    ::sigemptyset(&original.sa_mask);
    ::sigaction(signal, &original, nullptr);
    // Blocked while the handler runs: delivered, and fatal, on return.
    ::raise(signal);
}

// A free slot, now claimed, or -1 when every one is taken.
template <std::size_t N> int claimSlot(std::array<CleanupSlot, N>& slots)
{
    for (std::size_t k = 0; k < N; ++k) {
        int expected = slotFree;
        if (slots[k].state.compare_exchange_strong(expected, slotClaimed)) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// Keeps the termination signals away from this thread while a temporary file
// comes into being or goes, so that the handler never sees the slot half way.
class SignalsHeld {
  public:
    SignalsHeld()
    {
        sigset_t held;
        ::sigemptyset(&held);
        for (const int signal : kTerminationSignals) {
            ::sigaddset(&held, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t previous_;
};

// Resolved now, while the path certainly leads to the file just opened, so
// that a later removal cannot hit a link instead of what it points to.
std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where the bytes finally go, and whether through a temporary file.
struct Destination {
    std::string path;
    bool inPlace = false;
};

// Follows symbolic links one by one, as far as a regular file, a missing
// name (a new file) or something else (written in place). /proc's links
// (/dev/stdout) name open files, not places to rename into.
Destination destinationOf(const std::string& path)
{
    if (path.empty() || path.back() == '/') {
        return {path, true}; // no file name: the plain open says why
    }
    struct stat proc {};
    const bool procKnown = ::stat("/proc", &proc) == 0;
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat found {};
        if (::lstat(current.c_str(), &found) != 0) {
            const bool missing = errno == ENOENT;
            return {missing ? current : path, !missing};
        }
        if (!S_ISLNK(found.st_mode)) {
            return {current, !S_ISREG(found.st_mode)};
        }
        if (procKnown && found.st_dev == proc.st_dev) {
            return {path, true};
        }
        std::array<char, PATH_MAX> target{};
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return {path, true};
        }
        const std::string next(target.data(), static_cast<std::size_t>(length));
        current = next.front() == '/' ? next : directoryOf(current) + next;
    }
    return {path, true}; // a loop: the plain open reports it
}

// ".NAME.PID.N.tmp" beside NAME, cut to fit the file-name limit.
std::string temporaryName(const std::string& destination, unsigned attempt)
{
    std::string suffix = ".";
    suffix.append(std::to_string(::getpid())).append(".");
    suffix.append(std::to_string(attempt)).append(".tmp");
    const std::size_t nameStart = destination.rfind('/') + 1; // 0 without a slash
    const std::size_t nameLength = std::min(destination.size() - nameStart,
                                            std::size_t{NAME_MAX} - 1 - suffix.size());
    std::string path = destination.substr(0, nameStart);
    path.append(".").append(destination, nameStart, nameLength).append(suffix);
    return path;
}

struct Temporary {
    int fd = -1;
    int error = 0;
    std::string path;
    int slot = -1; // the cleanup slot holding it, if one was free
};

// A new file of `mode` (less the umask, as for any new file) in `folder`
// that no other process has: O_EXCL, a fresh name until one is free. Its
// path is in a cleanup slot, when one was free, before the signal handler
// may look.
Temporary createTemporary(int folder, const std::string& destination, mode_t mode)
{
    const int slot = claimSlot(cleanupSlots);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string path = temporaryName(destination, attempt);
        if (path.size() >= PATH_MAX) {
            break;
        }
        if (slot >= 0) {
            cleanupSlots[static_cast<std::size_t>(slot)].folder = folder;
            std::memcpy(cleanupSlots[static_cast<std::size_t>(slot)].path, path.c_str(),
                        path.size() + 1);
        }
        const SignalsHeld held;
        const int fd = ::openat(folder, path.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (slot >= 0) {
                cleanupSlots[static_cast<std::size_t>(slot)].state.store(slotArmed);
            }
            return {fd, 0, path, slot};
        }
        if (errno != EEXIST) {
            const int error = errno;
            if (slot >= 0) {
                cleanupSlots[static_cast<std::size_t>(slot)].state.store(slotFree);
            }
            return {-1, error, {}, -1};
        }
    }
    if (slot >= 0) {
        cleanupSlots[static_cast<std::size_t>(slot)].state.store(slotFree);
    }
    return {-1, ENAMETOOLONG, {}, -1};
}

// Removes the temporary file and gives its slot back, out of the handler's
// way. With `rename`, the file replaces the destination instead, or with
// `replace` false takes the name only when it is free; the result is that
// rename's errno.
int retire(int folder, const std::string& temporaryPath, const std::string& destinationPath,
           int slot, bool rename, bool replace = true)
{
    const SignalsHeld held;
    int error = 0;
    if (rename && replace &&
        ::renameat(folder, temporaryPath.c_str(), folder, destinationPath.c_str()) != 0) {
        error = errno;
    }
    bool linked = false;
    if (rename && !replace) {
        linked = ::linkat(folder, temporaryPath.c_str(), folder, destinationPath.c_str(), 0) == 0;
        error = linked ? 0 : errno;
        // A file system without hard links: the name is then taken as by a
        // rename, over a file made meanwhile.
        if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) {
            error = ::renameat(folder, temporaryPath.c_str(), folder, destinationPath.c_str()) == 0
                        ? 0
                        : errno;
        }
    }
    if (!rename || error != 0 || linked) {
        ::unlinkat(folder, temporaryPath.c_str(), 0);
    }
    if (slot >= 0) {
        cleanupSlots[static_cast<std::size_t>(slot)].state.store(slotFree);
    }
    return error;
}

// An overwrite keeps the file's owner and group; the replacement gets them
// where this process may give them (the group when it is one of ours, the
// owner only as root) and otherwise stays ours.
void keepOwners(int fd, const struct stat& existing)
{
    struct stat made {};
    if (::fstat(fd, &made) != 0) {
        return;
    }
    if (made.st_gid != existing.st_gid) {
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
    if (made.st_uid != existing.st_uid) {
        [[maybe_unused]] const int ignored = ::fchown(fd, existing.st_uid, static_cast<gid_t>(-1));
    }
}

int writeAll(int fd, const std::byte* data, std::size_t length)
{
    while (length > 0) {
        // Linux moves at most about 2 GiB per call.
        const ssize_t written = ::write(fd, data, std::min<std::size_t>(length, 1u << 30));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO; // no progress: retrying would loop forever
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace

std::string WriteResult::reason() const
{
    return std::strerror(error);
}

OutputFile OutputFile::open(const std::string& path)
{
    const Destination destination = destinationOf(path);
    struct stat existing {};
    const bool exists = !destination.inPlace && ::stat(destination.path.c_str(), &existing) == 0;
    // Replacing must not succeed where overwriting would be refused.
    if (exists && ::faccessat(AT_FDCWD, destination.path.c_str(), W_OK, AT_EACCESS) != 0) {
        return OutputFile(-1, {}, path, -1, errno);
    }
    if (!destination.inPlace) {
        // A writable file in a directory closed to new files is refused too:
        // written in place, a failure or a signal half way would leave a
        // part of a file where the old one was.
        Temporary temporary = createTemporary(AT_FDCWD, destination.path, exists ? 0600 : 0666);
        if (temporary.fd < 0) {
            return OutputFile(-1, {}, path, -1, temporary.error);
        }
        if (exists) {
            keepOwners(temporary.fd, existing);
        }
        // The permission bits as an overwrite keeps them; without
        // set-user-ID and set-group-ID, which a write clears.
        if (exists && ::fchmod(temporary.fd, existing.st_mode & 0777) != 0) {
            const int error = errno;
            ::close(temporary.fd);
            retire(AT_FDCWD, temporary.path, {}, temporary.slot, false);
            return OutputFile(-1, {}, path, -1, error);
        }
        return OutputFile(temporary.fd, std::move(temporary.path), destination.path,
                          temporary.slot, 0);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return OutputFile(-1, {}, path, -1, errno);
    }
    return OutputFile(fd, {}, resolvedPath(path), -1, 0);
}

OutputFile OutputFile::openAt(int folder, const std::string& name, Replace replace)
{
    struct stat existing {};
    const bool found = ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISDIR(existing.st_mode)) {
        return OutputFile(-1, {}, name, -1, EISDIR);
    }
    // Whatever else holds the name, a link above all, is replaced as a name.
    const bool exists = found && S_ISREG(existing.st_mode);
    if (exists && replace == Replace::yes &&
        ::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
        return OutputFile(-1, {}, name, -1, errno);
    }
    const int ownFolder = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (ownFolder < 0) {
        return OutputFile(-1, {}, name, -1, errno);
    }
    Temporary temporary = createTemporary(ownFolder, name, exists ? 0600 : 0666);
    if (temporary.fd < 0) {
        ::close(ownFolder);
        return OutputFile(-1, {}, name, -1, temporary.error);
    }
    // Held while it lives: a later run takes a free lock for a temporary
    // whose writer is gone, on any machine that shares the folder.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(temporary.fd, F_OFD_SETLK, &lock);
    if (exists) {
        keepOwners(temporary.fd, existing);
    }
    if (exists && ::fchmod(temporary.fd, existing.st_mode & 0777) != 0) {
        const int error = errno;
        ::close(temporary.fd);
        retire(ownFolder, temporary.path, {}, temporary.slot, false);
        ::close(ownFolder);
        return OutputFile(-1, {}, name, -1, error);
    }
    OutputFile file(temporary.fd, std::move(temporary.path), name, temporary.slot, 0);
    file.folder_ = ownFolder;
    file.replace_ = replace == Replace::yes;
    return file;
}

OutputFile::OutputFile(int fd, std::string temporaryPath, std::string destinationPath,
                       int slot, int error)
    : fd_(fd), error_(error), temporaryPath_(std::move(temporaryPath)),
      destinationPath_(std::move(destinationPath)), slot_(slot)
{
    if (fd_ >= 0) {
        buffer_.reserve(kBufferSize);
    }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_),
      folder_(std::exchange(other.folder_, AT_FDCWD)), replace_(other.replace_),
      temporaryPath_(std::move(other.temporaryPath_)),
      destinationPath_(std::move(other.destinationPath_)),
      slot_(std::exchange(other.slot_, -1)), buffer_(std::move(other.buffer_)),
      writebackFrom_(other.writebackFrom_), unwritten_(other.unwritten_)
{
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) {
        fail(ECANCELED);
        finish();
    }
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

bool OutputFile::seekable() const
{
    return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

void OutputFile::write(std::span<const std::byte> bytes)
{
    if (fd_ < 0 || error_ != 0) {
        return;
    }
    if (buffer_.size() + bytes.size() <= kBufferSize) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return;
    }
    flushBuffer();
    for (std::size_t at = 0; at < bytes.size() && error_ == 0;) {
        const auto piece = std::min(bytes.size() - at, static_cast<std::size_t>(kWritebackStep));
        error_ = writeAll(fd_, bytes.data() + at, piece);
        at += piece;
        unwritten_ += static_cast<off_t>(piece);
        if (unwritten_ >= kWritebackStep) {
            startWriteback();
        }
    }
}

void OutputFile::write(const void* data, std::size_t length)
{
    write({static_cast<const std::byte*>(data), length});
}

void OutputFile::fail(int error)
{
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
    }
}

int OutputFile::descriptor()
{
    flushBuffer();
    return fd_;
}

void OutputFile::flushBuffer()
{
    if (fd_ >= 0 && error_ == 0 && !buffer_.empty()) {
        error_ = writeAll(fd_, buffer_.data(), buffer_.size());
        unwritten_ += static_cast<off_t>(buffer_.size());
    }
    buffer_.clear();
}

void OutputFile::startWriteback()
{
    unwritten_ = 0;
    struct stat file {};
    if (temporaryPath_.empty() || fd_ < 0 || ::fstat(fd_, &file) != 0 ||
        file.st_size <= writebackFrom_) {
        return;
    }
    // Only advice: fsync still waits for every byte and reports what failed.
    ::sync_file_range(fd_, writebackFrom_, file.st_size - writebackFrom_, SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = file.st_size;
}

WriteResult OutputFile::finish()
{
    if (fd_ < 0) {
        return {WriteStatus::openFailed, error_};
    }
    flushBuffer();
    if (!temporaryPath_.empty()) {
        // The rename is what replaces the old file: its data must be on disk
        // first, or a crash could leave an empty file in the old one's place.
        // fsync also reports write errors that the file system deferred.
        if (error_ == 0 && ::fsync(fd_) != 0) {
            error_ = errno;
        }
        if (::close(std::exchange(fd_, -1)) != 0 && error_ == 0) {
            error_ = errno;
        }
        const int renameError = retire(folder_, temporaryPath_, destinationPath_,
                                       std::exchange(slot_, -1), error_ == 0, replace_);
        if (folder_ >= 0) {
            ::close(std::exchange(folder_, AT_FDCWD));
        }
        if (error_ == 0) {
            error_ = renameError;
        }
        return error_ == 0 ? WriteResult{WriteStatus::written, 0}
                           : WriteResult{WriteStatus::writeFailed, error_};
    }
    struct stat written {};
    const bool known = ::fstat(fd_, &written) == 0;
    // A close can report a write error that the file system deferred.
    if (::close(std::exchange(fd_, -1)) != 0 && error_ == 0) {
        error_ = errno;
    }
    if (error_ == 0) {
        return {WriteStatus::written, 0};
    }
    // Written in place: only a regular file (behind /dev/stdout) is
    // removed, never a device or FIFO.
    struct stat atPath {};
    if (known && S_ISREG(written.st_mode) && ::lstat(destinationPath_.c_str(), &atPath) == 0 &&
        atPath.st_dev == written.st_dev && atPath.st_ino == written.st_ino) {
        ::unlink(destinationPath_.c_str());
    }
    return {WriteStatus::writeFailed, error_};
}

namespace {

struct sigaction cleanupAction()
{
    struct sigaction handler {};
    handler.sa_handler = removeOutputAndDie;
    ::sigemptyset(&handler.sa_mask);
    for (const int signal : kTerminationSignals) {
        ::sigaddset(&handler.sa_mask, signal);
    }
    return handler;
}

} // namespace

void removeOutputOnTerminationSignals()
{
    const struct sigaction handler = cleanupAction();
    for (const int signal : kTerminationSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            ::sigaction(signal, &handler, nullptr);
        }
    }
}

unsigned removeOutputOnDefaultTerminationSignals()
{
    const struct sigaction handler = cleanupAction();
    unsigned taken = 0;
    for (std::size_t k = 0; k < kTerminationSignals.size(); ++k) {
        struct sigaction current {};
        if (::sigaction(kTerminationSignals[k], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL &&
            ::sigaction(kTerminationSignals[k], &handler, nullptr) == 0) {
            taken |= 1u << k;
        }
    }
    return taken;
}

void restoreTerminationSignals(unsigned taken)
{
    struct sigaction original {};
    original.sa_handler = SIG_DFL;
    ::sigemptyset(&original.sa_mask);
    for (std::size_t k = 0; k < kTerminationSignals.size(); ++k) {
        struct sigaction current {};
        if ((taken & (1u << k)) != 0 &&
            ::sigaction(kTerminationSignals[k], nullptr, &current) == 0 &&
            (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == removeOutputAndDie) {
            ::sigaction(kTerminationSignals[k], &original, nullptr);
        }
    }
}

WriteResult writeFileAt(int folder, const std::string& name, std::span<const std::byte> bytes,
                        Replace replace)
{
    OutputFile file = OutputFile::openAt(folder, name, replace);
    file.write(bytes);
    return file.finish();
}

namespace {

// The writer of ".NAME.PID.N.tmp", or 0 for another name.
pid_t temporaryWriter(const char* name)
{
    const std::string text = name;
    constexpr std::string_view ending = ".tmp";
    if (text.size() < 8 || text[0] != '.' || !text.ends_with(ending)) {
        return 0;
    }
    const std::size_t attemptDot = text.rfind('.', text.size() - ending.size() - 1);
    if (attemptDot == std::string::npos || attemptDot == 0) {
        return 0;
    }
    const std::size_t pidDot = text.rfind('.', attemptDot - 1);
    if (pidDot == std::string::npos || pidDot == 0) {
        return 0;
    }
    const std::string pid = text.substr(pidDot + 1, attemptDot - pidDot - 1);
    const std::string attempt =
        text.substr(attemptDot + 1, text.size() - ending.size() - attemptDot - 1);
    const auto digits = [](const std::string& part) {
        return !part.empty() && part.size() < 10 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(pid) && digits(attempt) ? static_cast<pid_t>(std::atoi(pid.c_str())) : 0;
}

bool processAlive(pid_t pid)
{
    return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Whoever holds the temporary's lock is still writing it, here or on
// another machine sharing the folder.
bool lockHeld(int folder, const char* name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
    ::close(fd);
    return held;
}

} // namespace

std::vector<std::string> removeStaleTemporaries(int folder)
{
    std::vector<std::string> removed;
    for (const std::string& name : folderEntries(folder)) {
        const pid_t writer = temporaryWriter(name.c_str());
        if (writer > 0 && !processAlive(writer) && !lockHeld(folder, name.c_str()) &&
            ::unlinkat(folder, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

bool coverTemporaryFolder(const std::string& path)
{
    const int slot = claimSlot(folderSlots);
    if (slot < 0 || path.size() >= PATH_MAX) {
        if (slot >= 0) {
            folderSlots[static_cast<std::size_t>(slot)].state.store(slotFree);
        }
        return false;
    }
    std::memcpy(folderSlots[static_cast<std::size_t>(slot)].path, path.c_str(), path.size() + 1);
    folderSlots[static_cast<std::size_t>(slot)].state.store(slotArmed);
    return true;
}

void removeCoveredFolder(const std::string& path)
{
    const SignalsHeld held;
    emptyAndRemoveFolder(path.c_str());
    for (CleanupSlot& slot : folderSlots) {
        if (slot.state.load() == slotArmed && path == slot.path) {
            slot.state.store(slotFree);
            break;
        }
    }
}

bool isSameRegularFile(const std::string& first, const std::string& second)
{
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
           S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace heightmap
