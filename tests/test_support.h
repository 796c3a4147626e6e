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

// AddressSanitizer's shadow memory cannot start under a low address-space
// limit; GCC and clang announce the sanitizer differently.
#if defined(__SANITIZE_ADDRESS__)
#define HEIGHTMAP_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEIGHTMAP_TESTS_UNDER_ASAN 1
#endif
#endif

struct ProcessOptions {
    std::optional<rlim_t> addressSpace = std::nullopt; // RLIMIT_AS, bytes
    std::optional<rlim_t> fileSize = std::nullopt; // RLIMIT_FSIZE, bytes; SIGXFSZ keeps its default action
    std::optional<std::string> standardOutput = std::nullopt; // a path instead of the capture
    std::optional<std::string> standardInput = std::nullopt; // a path; otherwise /dev/null
};

// Runs `executable` with exactly `argv` (argv[0] included; empty gives argc 0)
// and captures both output streams (standard output unless redirected).
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& argv,
                         const ProcessOptions& limits = {});

std::optional<std::string> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The names in `directory` that begin with a dot, sorted: where a tool's
// temporary output files would be left.
std::vector<std::string> hiddenFiles(const std::filesystem::path& directory);

// The rasters of tests/terrain_fixtures.py (real DEMs as users hold them,
// and synthetic ones), written by GDAL's Python bindings into `directory`;
// throws std::runtime_error with the script's errors when it fails.
void writeTerrainFixtures(const std::filesystem::path& directory);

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
