// The output-file unit on its own: what is left on disk after success,
// failure, abandonment and a termination signal, through links and onto
// devices and FIFOs.

#include "test_support.h"

#include <heightmap/core/output_file.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace heightmap;
namespace fs = std::filesystem;

TEST(OutputFile, WritesEveryByteThroughTheBufferAndAround)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "out.bin";
    const std::string small = "header";
    const std::string large(200000, 'x'); // larger than the buffer
    OutputFile file = OutputFile::open(path);
    ASSERT_TRUE(file.isOpen());
    file.write(small.data(), small.size());
    file.write(large.data(), large.size());
    file.write(small.data(), small.size());
    const WriteResult result = file.finish();
    EXPECT_EQ(result, WriteStatus::written);
    EXPECT_EQ(readFile(path), small + large + small);
}

TEST(OutputFile, DestinationIsUntouchedUntilFinishedThenWhollyReplaced)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "out.bin";
    writeFile(path, "older, and longer than what replaces it");
    OutputFile file = OutputFile::open(path);
    ASSERT_TRUE(file.isOpen());
    file.write("new", 3);
    file.descriptor(); // the bytes are in the temporary file now
    EXPECT_EQ(readFile(path), "older, and longer than what replaces it");
    const std::vector<std::string> during = hiddenFiles(dir.path());
    ASSERT_EQ(during.size(), 1u) << "no temporary file beside the destination";
    EXPECT_EQ(readFile(dir.path() / during[0]), "new");
    EXPECT_EQ(file.finish(), WriteStatus::written);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

// Each way a write can end without success: the older file as it was, and
// nothing else in the directory.
TEST(OutputFile, FailureOrAbandonmentKeepsTheOlderFile)
{
    enum class Ending { failed, abandoned, errorWithoutErrno };
    for (const Ending ending : {Ending::failed, Ending::abandoned, Ending::errorWithoutErrno}) {
        for (const bool existed : {true, false}) {
            TemporaryDirectory dir;
            const std::string path = dir.path() / "out.bin";
            if (existed) {
                writeFile(path, "precious");
            }
            {
                OutputFile file = OutputFile::open(path);
                ASSERT_TRUE(file.isOpen());
                const std::string large(200000, 'x');
                file.write(large.data(), large.size());
                if (ending == Ending::failed) {
                    file.fail(ENOSPC);
                    EXPECT_EQ(file.finish(), WriteStatus::writeFailed);
                } else if (ending == Ending::errorWithoutErrno) {
                    file.fail(0); // a library that lost its errno
                    EXPECT_EQ(file.finish().error, EIO);
                }
            }
            if (existed) {
                EXPECT_EQ(readFile(path), "precious") << static_cast<int>(ending);
            } else {
                EXPECT_FALSE(fs::exists(path)) << static_cast<int>(ending);
            }
            EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
        }
    }
}

// Relative, absolute and chained links, one into another directory: the
// target is replaced where it lies, every link stays a link.
TEST(OutputFile, LinksAreFollowedToTheTargetAndKept)
{
    TemporaryDirectory dir;
    fs::create_directory(dir.path() / "data");
    const fs::path target = dir.path() / "data" / "target.bin";
    fs::create_symlink("data/target.bin", dir.path() / "relative.bin");
    fs::create_symlink(target, dir.path() / "absolute.bin");
    fs::create_symlink("relative.bin", dir.path() / "chained.bin");
    for (const char* name : {"relative.bin", "absolute.bin", "chained.bin"}) {
        const fs::path link = dir.path() / name;
        for (const bool existed : {true, false}) {
            fs::remove(target);
            if (existed) {
                writeFile(target, "precious");
            }
            OutputFile failing = OutputFile::open(link);
            failing.write("partial", 7);
            failing.fail(ENOSPC);
            const WriteResult failed = failing.finish();
            EXPECT_EQ(failed, WriteStatus::writeFailed);
            EXPECT_EQ(failed.reason(), "No space left on device");
            EXPECT_EQ(readFile(target),
                      existed ? std::optional<std::string>("precious") : std::nullopt)
                << name;

            OutputFile file = OutputFile::open(link);
            file.write(name, std::strlen(name));
            EXPECT_EQ(file.finish(), WriteStatus::written);
            EXPECT_EQ(readFile(target), name);
            EXPECT_TRUE(fs::is_symlink(link)) << name;
            EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
            EXPECT_EQ(hiddenFiles(dir.path() / "data"), std::vector<std::string>{});
        }
    }
}

// As an overwrite would: an existing file's mode, a new file's from the
// umask; never the private mode a temporary file starts with.
TEST(OutputFile, PermissionsAreThoseOfAnOverwrite)
{
    struct Case {
        std::optional<fs::perms> existing;
        mode_t umask;
        fs::perms expected;
    };
    using P = fs::perms;
    const Case cases[] = {
        {P::owner_read | P::owner_write | P::group_read, 022,
         P::owner_read | P::owner_write | P::group_read},
        {P::owner_all | P::group_all | P::others_read, 077,
         P::owner_all | P::group_all | P::others_read},
        {std::nullopt, 022, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {std::nullopt, 027, P::owner_read | P::owner_write | P::group_read},
        {std::nullopt, 0,
         P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read |
             P::others_write},
    };
    const mode_t original = ::umask(022);
    for (const Case& c : cases) {
        TemporaryDirectory dir;
        const fs::path path = dir.path() / "out.bin";
        if (c.existing) {
            writeFile(path, "older");
            fs::permissions(path, *c.existing);
        }
        ::umask(c.umask);
        OutputFile file = OutputFile::open(path);
        file.write("new", 3);
        const WriteResult result = file.finish();
        ::umask(022);
        EXPECT_EQ(result, WriteStatus::written);
        EXPECT_EQ(fs::status(path).permissions(), c.expected)
            << "umask " << c.umask << (c.existing ? ", existing file" : ", new file");
    }
    ::umask(original);
}

TEST(OutputFile, FifoIsWrittenInPlaceAndIsNotSeekable)
{
    TemporaryDirectory dir;
    const std::string fifo = dir.path() / "stream";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end first, so that opening the write end does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    OutputFile file = OutputFile::open(fifo);
    ASSERT_TRUE(file.isOpen());
    EXPECT_FALSE(file.seekable());
    file.write("through", 7);
    EXPECT_EQ(file.finish(), WriteStatus::written);
    char bytes[16] = {};
    EXPECT_EQ(::read(reader, bytes, sizeof bytes), 7);
    ::close(reader);
    EXPECT_EQ(std::string(bytes), "through");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});

    OutputFile regular = OutputFile::open(dir.path() / "file.bin");
    EXPECT_TRUE(regular.seekable());
    EXPECT_EQ(regular.finish(), WriteStatus::written);
}

// A signal in the middle of a write, in a child process so that the test
// sees how it dies: the temporary file goes, the older file stays; a signal
// ignored before the handlers were installed is still ignored.
TEST(OutputFile, TerminationSignalRemovesTheTemporaryFile)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const bool ignoredBefore : {false, true}) {
            TemporaryDirectory dir;
            const std::string path = dir.path() / "out.bin";
            writeFile(path, "precious");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (ignoredBefore) {
                    std::signal(signal, SIG_IGN);
                }
                removeOutputOnTerminationSignals();
                OutputFile file = OutputFile::open(path);
                file.write("partial", 7);
                file.descriptor();
                ::raise(signal);
                file.write(" and the rest", 13);
                ::_exit(file.finish() == WriteStatus::written ? 0 : 2);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (ignoredBefore) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal;
                EXPECT_EQ(readFile(path), "partial and the rest") << signal;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
                EXPECT_EQ(readFile(path), "precious") << signal;
            }
            EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{}) << signal;
        }
    }
}

// A second file open at the same time is written as well; the slot that the
// signal handler reads is given back, so that a later file is covered again.
TEST(OutputFile, OverlappingAndMovedFilesAreEachReplaced)
{
    TemporaryDirectory dir;
    OutputFile first = OutputFile::open(dir.path() / "first.bin");
    OutputFile second = OutputFile::open(dir.path() / "second.bin");
    first.write("first", 5);
    second.write("second", 6);
    OutputFile moved(std::move(first));
    EXPECT_EQ(second.finish(), WriteStatus::written);
    EXPECT_EQ(moved.finish(), WriteStatus::written);
    EXPECT_EQ(readFile(dir.path() / "first.bin"), "first");
    EXPECT_EQ(readFile(dir.path() / "second.bin"), "second");
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});

    const std::string path = dir.path() / "later.bin";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        removeOutputOnTerminationSignals();
        OutputFile file = OutputFile::open(path);
        file.write("partial", 7);
        file.descriptor();
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

// A process that has ended and been reaped: its PID names no one (until
// the system hands it out again, which a test run does not wait for).
pid_t goneProcess()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// In a folder others write in, a link where the file goes is replaced as a
// name: its target keeps its bytes. Replace::no takes a free name only.
TEST(OutputFile, OpenAtReplacesALinkAndNeverWritesThroughIt)
{
    TemporaryDirectory dir;
    fs::create_directory(dir.path() / "shared");
    writeFile(dir.path() / "target", "someone else's");
    fs::create_symlink("../target", dir.path() / "shared" / "tile");
    fs::create_symlink("../target", dir.path() / "shared" / "record");
    const int folder = ::open((dir.path() / "shared").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const std::string bytes = "new tile";
    const auto span = std::as_bytes(std::span(bytes.data(), bytes.size()));
    EXPECT_EQ(writeFileAt(folder, "tile", span), WriteStatus::written);
    EXPECT_FALSE(fs::is_symlink(dir.path() / "shared" / "tile"));
    EXPECT_EQ(readFile(dir.path() / "shared" / "tile"), "new tile");
    EXPECT_EQ(readFile(dir.path() / "target"), "someone else's");

    const WriteResult taken = writeFileAt(folder, "record", span, Replace::no);
    EXPECT_EQ(taken, WriteStatus::writeFailed);
    EXPECT_EQ(taken.error, EEXIST);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "shared" / "record"));
    EXPECT_EQ(writeFileAt(folder, "free", span, Replace::no), WriteStatus::written);
    EXPECT_EQ(readFile(dir.path() / "shared" / "free"), "new tile");
    EXPECT_EQ(readFile(dir.path() / "target"), "someone else's");
    EXPECT_EQ(hiddenFiles(dir.path() / "shared"), std::vector<std::string>{});
    ::close(folder);
}

// Every temporary file in flight goes on a signal, one a thread, and the
// covered folder of another library's files with them.
TEST(OutputFile, SignalRemovesEveryTemporaryFileAndCoveredFolder)
{
    TemporaryDirectory dir;
    const fs::path scratch = dir.path() / "scratch";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        removeOutputOnTerminationSignals();
        fs::create_directory(scratch);
        writeFile(scratch / "band.vrt", "<VRTDataset/>");
        writeFile(scratch / "band.vrt.ovr", "overviews");
        coverTemporaryFolder(scratch);
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        std::vector<OutputFile> files;
        for (int k = 0; k < 4; ++k) {
            files.push_back(OutputFile::open(dir.path() / ("path" + std::to_string(k))));
            files.push_back(OutputFile::openAt(folder, "name" + std::to_string(k)));
        }
        for (OutputFile& file : files) {
            file.write("partial", 7);
            file.descriptor();
        }
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scratch));
}

// What a killed writer left goes; what a live one is writing stays, known
// by its PID here or by the lock that a writer on another machine holds.
TEST(OutputFile, StaleTemporariesOfGoneWritersAreRemoved)
{
    TemporaryDirectory dir;
    const std::string gone = std::to_string(goneProcess());
    const std::string alive = std::to_string(::getpid());
    const struct {
        std::string name;
        bool locked;
        bool removed;
    } cases[] = {
        {".3.terrain." + gone + ".0.tmp", false, true},
        {".layer.json." + gone + ".12.tmp", false, true},
        {".3.terrain." + alive + ".0.tmp", false, false},
        {".4.terrain." + gone + ".0.tmp", true, false},
        {"3.terrain", false, false},
        {".3.terrain." + gone + ".tmp", false, false},
        {"." + gone + ".0.tmp", false, false},
        {".heightmap_run", false, false},
    };
    std::vector<int> locks;
    for (const auto& c : cases) {
        writeFile(dir.path() / c.name, "part");
        if (c.locked) {
            const int fd = ::open((dir.path() / c.name).c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
            locks.push_back(fd);
        }
    }
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> removed = removeStaleTemporaries(folder);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{cases[0].name, cases[1].name}));
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
    }
    ::close(folder);
    for (const int fd : locks) {
        ::close(fd);
    }
}

// /dev/stdout and /proc/self/fd/N name an open file, not a place: what the
// shell opened is written, not a new file renamed over its path.
TEST(OutputFile, OpenFileLinksOfProcAreWrittenInPlace)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "redirected.bin";
    writeFile(path, "older");
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    OutputFile file = OutputFile::open("/proc/self/fd/" + std::to_string(fd));
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
    file.write("new", 3);
    EXPECT_EQ(file.finish(), WriteStatus::written);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ::close(fd);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written";
    EXPECT_EQ(readFile(path), "new");
}

TEST(OutputFile, DeviceBehindALinkIsNeverRemoved)
{
    TemporaryDirectory dir;
    const fs::path full = dir.path() / "full";
    fs::create_symlink("/dev/full", full);
    OutputFile file = OutputFile::open(full);
    ASSERT_TRUE(file.isOpen());
    const std::string bytes(100000, 'x');
    file.write(bytes.data(), bytes.size());
    const WriteResult result = file.finish();
    EXPECT_EQ(result, WriteStatus::writeFailed);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_TRUE(fs::is_symlink(full));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(OutputFile, FailedOpenKeepsItsReason)
{
    TemporaryDirectory dir;
    OutputFile file = OutputFile::open(dir.path() / "missing" / "out.bin");
    EXPECT_FALSE(file.isOpen());
    const WriteResult result = file.finish();
    EXPECT_EQ(result, WriteStatus::openFailed);
    EXPECT_EQ(result.error, ENOENT);
}

TEST(OutputFile, SameRegularFileThroughALinkButNotADevice)
{
    TemporaryDirectory dir;
    const fs::path map = dir.path() / "map.bin";
    const fs::path link = dir.path() / "link.bin";
    const fs::path other = dir.path() / "other.bin";
    writeFile(map, "map");
    writeFile(other, "map");
    fs::create_symlink("map.bin", link);
    EXPECT_TRUE(isSameRegularFile(map, map));
    EXPECT_TRUE(isSameRegularFile(map, link));
    EXPECT_FALSE(isSameRegularFile(map, other));
    EXPECT_FALSE(isSameRegularFile(map, dir.path() / "absent.bin"));
    EXPECT_FALSE(isSameRegularFile("/dev/null", "/dev/null"));
}

} // namespace
