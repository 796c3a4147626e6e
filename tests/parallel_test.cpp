// forEachPiece: every piece once for any thread count, and the failure that
// comes back is the lowest piece's whatever the scheduling; overlapBatches'
// order.

#include <heightmap/core/parallel.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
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
    EXPECT_EQ(threadCount(0), coresAvailable());
    EXPECT_GE(coresAvailable(), 1u);
    EXPECT_LE(coresAvailable(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(threadCount(1), 1u);
    EXPECT_EQ(threadCount(5), 5u);
}

// As under `taskset -c N`: the default is the one core the process may use,
// not the machine's. The affinity is this thread's, restored after.
TEST(Parallel, EveryCoreIsTheCoresTheAffinityAllows)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned cores = coresAvailable();
    const unsigned threads = threadCount(0);
    std::mutex mutex;
    std::set<std::thread::id> workers;
    forEachPiece(64, 0, [&](std::size_t) {
        const std::lock_guard lock(mutex);
        workers.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(cores, 1u);
    EXPECT_EQ(threads, 1u);
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(coresAvailable(), static_cast<unsigned>(CPU_COUNT(&before)));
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

// Each step records (batch, 'p' or 'c'); produce(b + 1) may run beside
// consume(b) only.
TEST(Parallel, OverlappedBatchesKeepTheirOrderAndStopWhereTold)
{
    struct Case {
        std::string name;
        std::size_t count;
        std::size_t stopAfter; // consume returns false here
        std::size_t throwIn;   // this batch's step throws
        bool throwInConsume;
        std::string consumed; // the batches consumed, in order
        std::string thrown;
    };
    constexpr std::size_t never = 99;
    const std::vector<Case> cases = {
        {"none", 0, never, never, false, "", ""},
        {"all", 5, never, never, false, "01234", ""},
        {"stopped", 5, 2, never, false, "012", ""},
        {"produce throws", 5, never, 3, false, "012", "produce 3"},
        {"consume throws", 5, never, 1, true, "0", "consume 1"},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<int> produced(c.count, 0);
        std::string consumed;
        std::string thrown;
        try {
            overlapBatches(
                c.count,
                [&](std::size_t b) {
                    if (b == c.throwIn && !c.throwInConsume) {
                        throw std::runtime_error("produce " + std::to_string(b));
                    }
                    const std::lock_guard lock(mutex);
                    EXPECT_GE(consumed.size() + 1, b) << c.name << ": produced " << b
                                                      << " before " << b - 2 << " was consumed";
                    ++produced[b];
                },
                [&](std::size_t b) {
                    if (b == c.throwIn && c.throwInConsume) {
                        throw std::runtime_error("consume " + std::to_string(b));
                    }
                    const std::lock_guard lock(mutex);
                    EXPECT_EQ(produced[b], 1) << c.name << ": consumed " << b << " unproduced";
                    consumed += std::to_string(b);
                    return b != c.stopAfter;
                });
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        EXPECT_EQ(consumed, c.consumed) << c.name;
        EXPECT_EQ(thrown, c.thrown) << c.name;
    }
}

} // namespace
