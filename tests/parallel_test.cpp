// forEachPiece: every piece once for any thread count, and the failure that
// comes back is the lowest piece's whatever the scheduling.

#include <heightmap/parallel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace heightmap;

TEST(Parallel, EveryPieceRunsOnceForAnyThreadCount)
{
    for (const unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                        std::size_t{1000}}) {
            std::vector<std::atomic<int>> runs(count);
            forEachPiece(count, threads, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << "piece " << i << " of " << count << ", "
                                             << threads << " threads";
            }
        }
    }
}

TEST(Parallel, ThreadCountZeroMeansEveryCore)
{
    EXPECT_EQ(threadCount(0), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(threadCount(1), 1u);
    EXPECT_EQ(threadCount(5), 5u);
}

TEST(Parallel, TheLowestFailingPieceIsRethrownAndAllBelowItRan)
{
    constexpr std::size_t count = 2000;
    for (const unsigned threads : {1u, 2u, 8u, 16u}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            std::vector<std::atomic<int>> runs(count);
            try {
                forEachPiece(count, threads, [&](std::size_t i) {
                    runs[i].fetch_add(1);
                    // The failing pieces throw at once while the others yield, so
                    // that 901 or 1500 often fails before 900.
                    if (i == 1500 || i == 900 || i == 901) {
                        throw std::runtime_error("piece " + std::to_string(i));
                    }
                    if (i < 900) {
                        std::this_thread::yield();
                    }
                });
                ADD_FAILURE() << "nothing thrown, " << threads << " threads";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "piece 900") << threads << " threads";
            }
            for (std::size_t i = 0; i <= 900; ++i) {
                ASSERT_EQ(runs[i].load(), 1) << "piece " << i << ", " << threads << " threads";
            }
            for (std::size_t i = 901; i < count; ++i) {
                ASSERT_LE(runs[i].load(), 1) << "piece " << i << ", " << threads << " threads";
            }
        }
    }
}

} // namespace
