// What the three tools leave on disk when they are stopped, fail, or write
// over a file, through a link or into a FIFO.

#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Starts `argv` with standard streams on /dev/null and the termination
// signals at their defaults, whatever the test runner ignores.
pid_t start(const std::string& executable, const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, signal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, executable.c_str(), &files, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

std::uintmax_t sizeOf(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Waits until the only hidden file in `directory` has grown between two looks
// (the tool is writing its output), or `pid` has ended; true in the first case.
bool waitForGrowingTemporary(const fs::path& directory, pid_t pid)
{
    std::uintmax_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            return false;
        }
        const std::vector<std::string> hidden = hiddenFiles(directory);
        if (hidden.size() == 1) {
            const std::uintmax_t size = sizeOf(directory / hidden[0]);
            if (seen > 0 && size > seen) {
                return true;
            }
            seen = size;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A full-grid OBJ of a 2049 map takes seconds to write: long enough to be
// caught in the middle, whatever the machine.
class StoppedMeshRun : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "2049", map_}).status,
                  0);
        writeFile(output_, older_);
    }
    std::vector<std::string> command() const
    {
        return {"heightmap_to_mesh", map_, output_, "--max-error", "0"};
    }

    TemporaryDirectory dir_;
    const std::string map_ = dir_.path() / "map.bin";
    const std::string output_ = dir_.path() / "terrain.obj";
    const std::string older_ = "keep\n";
};

TEST_F(StoppedMeshRun, EachTerminationSignalLeavesTheOlderFileAndNoTemporary)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const pid_t pid = start(HEIGHTMAP_TO_MESH_PATH, command());
        ASSERT_GT(pid, 0);
        const bool caught = waitForGrowingTemporary(dir_.path(), pid);
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(caught) << "the tool ended before its output grew";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << "signal " << signal << ", wait status " << status;
        EXPECT_EQ(readFile(output_), older_) << "signal " << signal;
        EXPECT_EQ(hiddenFiles(dir_.path()), std::vector<std::string>{}) << "signal " << signal;
    }
}

// SIGXFSZ stays ignored, so that the limit shows as a failed write that
// names its cause.
TEST_F(StoppedMeshRun, FileSizeLimitLeavesTheOlderFileAndNoTemporary)
{
    const ProcessResult run = runProcess(HEIGHTMAP_TO_MESH_PATH, command(), {{}, 1 << 20});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write file: " + output_ + " (File too large)\n");
    EXPECT_EQ(readFile(output_), older_);
    EXPECT_EQ(hiddenFiles(dir_.path()), std::vector<std::string>{});
}

// One output of each tool, written fresh, over an older file, under a umask
// and through a link.
struct ToolOutput {
    const char* name;
    const char* executable;
    std::vector<std::string> (*command)(const std::string& map, const std::string& output);
    const char* extension;
};

const ToolOutput kToolOutputs[] = {
    {"generate_heightmap", GENERATE_HEIGHTMAP_PATH,
     [](const std::string&, const std::string& output) {
         return std::vector<std::string>{"generate_heightmap", "33", output};
     },
     ".bin"},
    {"heightmap_to_image", HEIGHTMAP_TO_IMAGE_PATH,
     [](const std::string& map, const std::string& output) {
         return std::vector<std::string>{"heightmap_to_image", map, output};
     },
     ".png"},
    {"heightmap_to_mesh", HEIGHTMAP_TO_MESH_PATH,
     [](const std::string& map, const std::string& output) {
         return std::vector<std::string>{"heightmap_to_mesh", map, output};
     },
     ".stl"},
};

void PrintTo(const ToolOutput& output, std::ostream* out)
{
    *out << output.name;
}

class ToolOutputs : public ::testing::TestWithParam<ToolOutput> {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "33", map_}).status,
                  0);
        const std::string reference = dir_.path() / (std::string("reference") + extension());
        const ProcessResult made = run(reference);
        ASSERT_EQ(made.status, 0);
        expected_ = readFile(reference).value_or("");
        referenceReport_ = made.out;
        referencePath_ = reference;
        fs::remove(reference);
    }
    // What the reference run reported, for `output` instead.
    std::string reportFor(const std::string& output) const
    {
        std::string report = referenceReport_;
        for (std::size_t at = 0; (at = report.find(referencePath_, at)) != std::string::npos;) {
            report.replace(at, referencePath_.size(), output);
            at += output.size();
        }
        return report;
    }
    std::string extension() const { return GetParam().extension; }
    ProcessResult run(const std::string& output) const
    {
        return runProcess(GetParam().executable, GetParam().command(map_, output));
    }

    TemporaryDirectory dir_;
    const std::string map_ = dir_.path() / "map.bin";
    std::string expected_;
    std::string referenceReport_;
    std::string referencePath_;
};

TEST_P(ToolOutputs, OverwriteKeepsTheModeAndANewFileFollowsTheUmask)
{
    const fs::path older = dir_.path() / ("older" + extension());
    writeFile(older, "older");
    fs::permissions(older, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(run(older).status, 0);
    EXPECT_EQ(readFile(older), expected_);
    EXPECT_EQ(fs::status(older).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const fs::path fresh = dir_.path() / ("fresh" + extension());
    const mode_t original = ::umask(027);
    const ProcessResult made = run(fresh);
    ::umask(original);
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(readFile(fresh), expected_);
    EXPECT_EQ(fs::status(fresh).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(hiddenFiles(dir_.path()), std::vector<std::string>{});
}

TEST_P(ToolOutputs, LinkIsKeptAndItsTargetReplaced)
{
    fs::create_directory(dir_.path() / "data");
    const fs::path target = dir_.path() / "data" / ("target" + extension());
    const fs::path link = dir_.path() / ("link" + extension());
    writeFile(target, "older");
    fs::create_symlink(fs::path("data") / target.filename(), link);
    EXPECT_EQ(run(link).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(target), expected_);
    EXPECT_EQ(hiddenFiles(dir_.path()), std::vector<std::string>{});
    EXPECT_EQ(hiddenFiles(dir_.path() / "data"), std::vector<std::string>{});
}

// Runs `argv` with its standard output into a pipe that `cat` empties into
// `received`; the status is the tool's.
ProcessResult runIntoPipe(const std::string& executable, std::vector<std::string> argv,
                          const std::string& received)
{
    argv[0] = executable;
    argv.insert(argv.begin(), {"bash", "-c", "set -o pipefail; \"$@\" | cat > \"$0\"", received});
    return runProcess("/bin/bash", argv);
}

// Data written to standard output, into a file or a pipe, stays whole: the
// report goes to standard error (it once overwrote the file's first bytes,
// and followed the data into a pipe).
TEST_P(ToolOutputs, ReportStaysOutOfTheDataOnStandardOutput)
{
    const fs::path link = dir_.path() / ("stdout" + extension());
    fs::create_symlink("/dev/stdout", link);
    std::vector<std::string> destinations = {link};
    if (extension() == ".bin") {
        destinations.push_back("/dev/stdout");
    }
    const std::string received = dir_.path() / "received";
    for (const std::string& destination : destinations) {
        const std::vector<std::string> command = GetParam().command(map_, destination);
        const ProcessResult intoFile =
            runProcess(GetParam().executable, command, {.standardOutput = received});
        EXPECT_EQ(intoFile.status, 0) << destination;
        EXPECT_EQ(readFile(received), expected_) << destination;
        EXPECT_EQ(intoFile.err, reportFor(destination));

        const ProcessResult intoPipe = runIntoPipe(GetParam().executable, command, received);
        EXPECT_EQ(intoPipe.status, 0) << destination;
        EXPECT_EQ(readFile(received), expected_) << destination;
        EXPECT_EQ(intoPipe.err, reportFor(destination));
    }
    // Standard output elsewhere: the report stays there.
    const ProcessResult beside = run(dir_.path() / ("beside" + extension()));
    EXPECT_EQ(beside.out, reportFor(dir_.path() / ("beside" + extension())));
    EXPECT_EQ(beside.err, "");
}

// A GeoTIFF, which its writer patches after the fact, through a link to
// standard output's file.
TEST(StandardOutputData, GeoTiffIntoAFileKeepsTheReportOut)
{
    TemporaryDirectory dir;
    const std::string map = dir.path() / "map.bin";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "65", map}).status, 0);
    const std::string reference = dir.path() / "reference.tif";
    const ProcessResult made =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, reference});
    ASSERT_EQ(made.status, 0);
    const fs::path link = dir.path() / "stdout.tif";
    fs::create_symlink("/dev/stdout", link);
    const std::string received = dir.path() / "received";
    const ProcessResult run = runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, link},
                                         {.standardOutput = received});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(readFile(received), readFile(reference));
    EXPECT_EQ(run.err, "Wrote " + link.string() + made.out.substr(made.out.find(' ', 6)));
}

// `argv` as a process that the permission bits bind: as it is for a user,
// and for root through setpriv, without the capabilities that pass over
// them. Empty where neither can be had.
std::vector<std::string> boundByPermissions(std::vector<std::string> argv,
                                            const std::string& executable)
{
    if (::geteuid() != 0) {
        argv[0] = executable;
        return argv;
    }
#ifdef SETPRIV_EXECUTABLE
    argv[0] = executable;
    argv.insert(argv.begin(), {SETPRIV_EXECUTABLE,
                               "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"});
    return argv;
#else
    return {};
#endif
}

ProcessResult runBound(const std::vector<std::string>& argv)
{
    return runProcess(argv[0], argv);
}

// A writable file in a directory closed to new files cannot be replaced
// wholly: refused, the file untouched, rather than written in place where a
// signal or a full disk would leave a part of it.
TEST_P(ToolOutputs, WritableFileInAClosedDirectoryIsRefusedAndKept)
{
    const fs::path closed = dir_.path() / "closed";
    fs::create_directory(closed);
    const fs::path older = closed / ("older" + extension());
    writeFile(older, "older");
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec);
    struct Reopen {
        fs::path path;
        ~Reopen() { fs::permissions(path, fs::perms::owner_all); }
    } reopen{closed};

    const std::vector<std::string> probe = boundByPermissions(
        {"sh", "-c", ": > \"$0\"", (closed / "probe").string()}, "/bin/sh");
    if (probe.empty() || runBound(probe).status == 0 || fs::exists(closed / "probe")) {
        GTEST_SKIP() << "cannot close a directory to the tools here (root without setpriv, or "
                        "setpriv without CAP_SETPCAP)";
    }
    const ProcessResult refused =
        runBound(boundByPermissions(GetParam().command(map_, older), GetParam().executable));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string reason =
        std::string(GetParam().name) == "generate_heightmap" ? "" : " (Permission denied)";
    EXPECT_EQ(refused.err, "Failed to open file: " + older.string() + reason + "\n");
    EXPECT_EQ(readFile(older), "older");
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(closed)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{older.filename()});
}

INSTANTIATE_TEST_SUITE_P(Each, ToolOutputs, ::testing::ValuesIn(kToolOutputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The converter writes into a FIFO whose read end the test holds; returns
// what the reader got.
struct FifoRun {
    ProcessResult process;
    std::string received;
};

FifoRun convertIntoFifo(const std::string& map, const std::string& fifo)
{
    FifoRun result;
    std::thread tool([&] {
        result.process = runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, fifo});
    });
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    if (reader >= 0) {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0) {
            result.received.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(reader);
    }
    tool.join();
    return result;
}

TEST(FifoOutput, PngIsStreamedAndGeoTiffRefusedWithoutWaitingForAReader)
{
    TemporaryDirectory dir;
    const std::string map = dir.path() / "map.bin";
    ASSERT_EQ(runProcess(GENERATE_HEIGHTMAP_PATH, {"generate_heightmap", "65", map}).status, 0);
    const std::string png = dir.path() / "map.png";
    ASSERT_EQ(runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, png}).status, 0);

    const std::string pngFifo = dir.path() / "stream.png";
    ASSERT_EQ(::mkfifo(pngFifo.c_str(), 0600), 0);
    const FifoRun streamed = convertIntoFifo(map, pngFifo);
    EXPECT_EQ(streamed.process.status, 0);
    EXPECT_EQ(streamed.received, readFile(png));
    EXPECT_TRUE(fs::is_fifo(pngFifo));

    const std::string tifFifo = dir.path() / "stream.tif";
    ASSERT_EQ(::mkfifo(tifFifo.c_str(), 0600), 0);
    // Refused before the FIFO is opened: without a reader the tool must not
    // wait for one, and a reader that comes later finds nothing written.
    const ProcessResult refused =
        runProcess(HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", map, tifFifo});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Cannot write a GeoTIFF to a stream: " + tifFifo + "\n");
    const int reader = ::open(tifFifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(tifFifo));
    EXPECT_EQ(hiddenFiles(dir.path()), std::vector<std::string>{});
}

} // namespace
