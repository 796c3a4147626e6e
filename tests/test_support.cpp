/*
 * Runs a program in a forked child and collects its status and output, and gives the tests their
 * file, directory and sample comparisons. runProcess points the child's streams at files in a
 * TemporaryDirectory and reads them back once waitpid returns, so long output cannot fill a pipe
 * and stall the child. A failed fork, wait or mkdtemp throws, while a child that fails is reported
 * through ProcessResult.status; writeTerrainFixtures turns such a status into an exception.
 * compareHeightmapFile judges samples with sameSample and returns text instead of throwing.
 */
#include "test_support.h"

#include <heightmap/reading/heightmap_reader.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const ProcessOptions& limits)
{
    // Must live until the readFile calls below: its destructor deletes the captured streams.
    TemporaryDirectory capture;
    const std::string outPath = capture.path() / "stdout";
    const std::string errPath = capture.path() / "stderr";

    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execve finds the end of the arguments by this null; with an empty argv it is the only entry.
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // When the output is redirected, outPath is never created, and result.out ends up empty
        // through value_or.
        const std::string& outTarget = limits.standardOutput.value_or(outPath);
        const int in = ::open(limits.standardInput.value_or("/dev/null").c_str(), O_RDONLY);
        const int out = ::open(outTarget.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 126 means that the streams could not be set up, 127 that execve failed. _exit
        // leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        // Set in the child, so the test process keeps its own limits, and as both soft and hard
        // limit, so an unprivileged program cannot raise it again.
        if (limits.addressSpace) {
            const rlimit limit{*limits.addressSpace, *limits.addressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (limits.fileSize) {
            const rlimit limit{*limits.fileSize, *limits.fileSize};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execve(executable.c_str(), args.data(), environ);
        ::_exit(127);
    }

    int wstatus = 0;
    // A signal handled by the test process can interrupt the wait; only other errors are final.
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    ProcessResult result;
    // A child killed by signal 9 gives 128 + 9 = 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = readFile(outPath).value_or("");
    result.err = readFile(errPath).value_or("");
    return result;
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    // An empty file inserts nothing and sets failbit on the string stream, but str() still gives
    // "", distinct from the nullopt of a file that does not open.
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings a write error such as a full disk to light; the stream's destructor
    // would swallow it.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::string> hiddenFiles(const std::filesystem::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.')) {
            names.push_back(name);
        }
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

void writeTerrainFixtures(const std::filesystem::path& directory)
{
    const ProcessResult run =
        runProcess(GDAL_PYTHON_PATH, {GDAL_PYTHON_PATH, TERRAIN_FIXTURES_SCRIPT, directory.string()});
    if (run.status != 0) {
        throw std::runtime_error("terrain_fixtures.py failed: " + run.err);
    }
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "heightmap-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool sameSample(float expected, float actual)
{
    if (std::isnan(expected) || std::isnan(actual)) {
        return std::isnan(expected) && std::isnan(actual);
    }
    // Comparing bits tells 0.0f from -0.0f, which == would call equal.
    return std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(actual);
}

std::string compareHeightmapFile(const std::string& file, std::int32_t size,
                                 std::span<const float> expected)
{
    const heightmap::HeightmapReadResult read = heightmap::readHeightmapFile(file);
    if (!read.grid) {
        return "unreadable " + file + ": " + read.error.reason;
    }
    // The size is compared first, since the loop below indexes the grid by the length of expected,
    // which must not exceed the grid's sample count.
    if (read.grid->size != size) {
        return "size " + std::to_string(read.grid->size) + ", expected " + std::to_string(size);
    }
    const std::span<const float> actual = read.grid->samples();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (!sameSample(expected[k], actual[k])) {
            std::ostringstream where;
            where << "sample " << k << " is " << actual[k] << ", expected " << expected[k];
            return where.str();
        }
    }
    return "";
}
