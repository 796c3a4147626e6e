// The heightmap reader on regular files and on streams, and the library's
// checks of its callers.

#include "literal_height.h"
#include "malformed_heightmaps.h"
#include "rough_terrain.h"
#include "test_support.h"

#include <heightmap/core/height_field.h>
#include <heightmap/core/heightmap_file.h>
#include <heightmap/reading/heightmap_reader.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace heightmap;

// Writes `bytes` into `fd`, then zeros for ever when `endless`, until the
// reading side goes away; closes `fd`. SIGPIPE is blocked in this thread
// only, so a closed reader shows as EPIPE rather than ending the test.
void feed(int fd, std::string bytes, bool endless)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    const std::string zeros(65536, '\0');
    do {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (written <= 0) {
                ::close(fd);
                return;
            }
            done += static_cast<std::size_t>(written);
        }
        bytes = zeros;
    } while (endless);
    ::close(fd);
}

// Reads `bytes` through a pipe, as from `producer | tool /dev/stdin`.
HeightmapReadResult readThroughPipe(const std::string& bytes, bool endless = false)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::thread writer(feed, ends[1], bytes, endless);
    HeightmapReadResult result = readHeightmapFile("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    writer.join();
    return result;
}

class MalformedHeightmapRead : public ::testing::TestWithParam<MalformedHeightmap> {};

TEST_P(MalformedHeightmapRead, IsRefusedFromAFileAndFromAPipe)
{
    const MalformedHeightmap& c = GetParam();
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.bin";
    writeFile(path, c.bytes);
    for (const unsigned threads : {1u, 8u}) {
        const HeightmapReadResult fromFile = readHeightmapFile(path, threads);
        ASSERT_FALSE(fromFile.grid);
        EXPECT_EQ(fromFile.error.kind, HeightmapReadError::Kind::malformed);
        EXPECT_EQ(fromFile.error.reason, c.reason) << threads << " threads";
        // What readTerrain tells a damaged heightmap file by, without reading it again.
        EXPECT_EQ(fromFile.error.sizeInRange, terrainRefusal(c, path).starts_with("Not a heightmap"));
    }

    const HeightmapReadResult fromPipe = readThroughPipe(c.bytes);
    ASSERT_FALSE(fromPipe.grid);
    EXPECT_EQ(fromPipe.error.kind, HeightmapReadError::Kind::malformed);
    EXPECT_EQ(fromPipe.error.reason, c.streamReason);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedHeightmapRead, ::testing::ValuesIn(malformedHeightmaps()),
                         [](const auto& info) { return info.param.name; });

TEST(HeightmapReader, ValidMapThroughAPipeReadsBackExactly)
{
    // Larger than the first allocation for a stream, so the grid has to grow.
    const std::int32_t n = 300;
    const std::vector<float> heights = literalHeights(n, -7.25f);
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.bin";
    ASSERT_EQ(writeHeightmapFile(path, n, heights), WriteStatus::written);
    const HeightmapReadResult read = readThroughPipe(readFile(path).value());
    ASSERT_TRUE(read.grid) << read.error.reason;
    EXPECT_EQ(read.grid->size, n);
    for (std::size_t k = 0; k < heights.size(); ++k) {
        ASSERT_TRUE(sameSample(heights[k], read.grid->samples()[k])) << "sample " << k;
    }
}

TEST(HeightmapReader, EveryThreadCountReadsTheSameBits)
{
    // Random bit patterns, NaN payloads and infinities among them, over more
    // than one of the reader's 16 MiB pieces, the last one short.
    const std::int32_t n = 2100;
    std::string bytes = heightmapHeader(n);
    const std::size_t sampleBytes = 4 * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    for (std::uint64_t k = 0; bytes.size() < 4 + sampleBytes; ++k) {
        const std::uint64_t bits = splitMix64(k);
        bytes.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    bytes.resize(4 + sampleBytes);
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.bin";
    writeFile(path, bytes);
    for (const unsigned threads : {1u, 3u, 8u, 0u}) {
        const HeightmapReadResult read = readHeightmapFile(path, threads);
        ASSERT_TRUE(read.grid) << read.error.reason;
        ASSERT_EQ(read.grid->size, n);
        std::vector<std::uint8_t> samples(sampleBytes);
        for (std::size_t k = 0; k < read.grid->sampleCount(); ++k) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(read.grid->samples()[k]);
            for (int b = 0; b < 4; ++b) {
                samples[4 * k + static_cast<std::size_t>(b)] =
                    static_cast<std::uint8_t>(bits >> (8 * b));
            }
        }
        EXPECT_TRUE(
            std::equal(samples.begin(), samples.end(), bytes.begin() + 4,
                       [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
            << threads << " threads";
    }
}

TEST(HeightmapReader, EndlessStreamIsRefusedAfterOneByteTooMany)
{
    const HeightmapReadResult read = readThroughPipe(heightmapHeader(2), true);
    ASSERT_FALSE(read.grid);
    EXPECT_EQ(read.error.reason, "more than 20 bytes, expected 20 for size 2");
}

TEST(HeightmapReader, OpenAndReadFailuresKeepTheSystemsReason)
{
    TemporaryDirectory dir;
    const std::string missing = dir.path() / "missing.bin";
    const HeightmapReadResult absent = readHeightmapFile(missing);
    EXPECT_EQ(absent.error.kind, HeightmapReadError::Kind::openFailed);
    EXPECT_EQ(describeReadError(missing, absent.error),
              "Failed to open file: " + missing + " (No such file or directory)");
    const HeightmapReadResult directory = readHeightmapFile(dir.path());
    EXPECT_EQ(directory.error.kind, HeightmapReadError::Kind::readFailed);
    EXPECT_EQ(describeReadError(dir.path(), directory.error),
              "Failed to read file: " + dir.path().string() + " (Is a directory)");
}

// The converter reading a named pipe that a thread of this test feeds.
ProcessResult convertFromFifo(const std::string& bytes, bool endless, const ProcessOptions& options,
                              const TemporaryDirectory& dir)
{
    const std::string fifo = dir.path() / "input";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            feed(fd, bytes, endless);
        }
    });
    const ProcessResult run = runProcess(
        HEIGHTMAP_TO_IMAGE_PATH, {"heightmap_to_image", fifo, (dir.path() / "map.png").string()},
        options);
    writer.join();
    return run;
}

TEST(HeightmapReader, ConverterRefusesAnEndlessStream)
{
    TemporaryDirectory dir;
    const ProcessResult run = convertFromFifo(heightmapHeader(2), true, {}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Not a heightmap file: " + (dir.path() / "input").string() +
                           " (more than 20 bytes, expected 20 for size 2)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "map.png"));
}

TEST(HeightmapReader, LyingHeaderOnAStreamCostsOnlyWhatArrives)
{
#ifdef HEIGHTMAP_TESTS_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit a low address-space limit";
#endif
    // The header promises 8 GiB; reserving it up front would fail under this limit.
    TemporaryDirectory dir;
    const ProcessResult run = convertFromFifo(heightmapHeader(46340) + std::string(16, '\0'),
                                              false, {256 * 1024 * 1024}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Not a heightmap file: " + (dir.path() / "input").string() +
                           " (20 bytes, expected 8589582404 for size 46340)\n");
}

TEST(LibraryChecks, CallersAreCheckedInEveryBuild)
{
    TemporaryDirectory dir;
    const std::string path = dir.path() / "map.bin";
    std::vector<float> ten(10, 1.0f);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"makeHeightGrid(-1)", [] { makeHeightGrid(-1); }},
        {"makeHeightGrid(1)", [] { makeHeightGrid(1); }},
        {"makeHeightGrid(46341)", [] { makeHeightGrid(46341); }},
        {"synthesizeHeights short span", [&] { synthesizeHeights(ten, 4, 10.0f); }},
        {"synthesizeHeights long span", [&] { synthesizeHeights(ten, 3, 10.0f); }},
        {"synthesizeHeights size 1", [&] { synthesizeHeights(std::span(ten).first(1), 1, 1.0f); }},
        {"writeHeightmapFile 64 with ten", [&] { writeHeightmapFile(path, 64, ten); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_THROW(call(), std::invalid_argument) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "a file was written for a wrong call";
}

} // namespace
