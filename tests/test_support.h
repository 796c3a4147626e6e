#pragma once
// Helpers for tests that run the built executable and inspect its files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/resource.h>
#include <vector>

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct ProcessLimits {
    std::optional<rlim_t> addressSpace; // RLIMIT_AS, bytes
    std::optional<rlim_t> fileSize;     // RLIMIT_FSIZE, bytes; SIGXFSZ is ignored
};

// Runs `executable` with exactly `argv` (argv[0] included; empty gives argc 0)
// and captures both output streams.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const ProcessLimits& limits = {});

std::optional<std::string> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// A fresh directory, removed with everything in it when the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Bit equality, except that every NaN equals every other NaN.
bool sameSample(float expected, float actual);

// Empty when `file` is a heightmap file of `size` whose samples are
// `expected` (NaN equal to NaN); otherwise says where it differs first.
std::string compareHeightmapFile(const std::string& file, std::int32_t size,
                                 std::span<const float> expected);
