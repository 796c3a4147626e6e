#include <heightmap/core/parallel.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace heightmap {

unsigned threadCount(unsigned requested)
{
    if (requested != 0) {
        return requested;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void forEachPiece(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& work)
{
    const std::size_t workers = std::min<std::size_t>(threadCount(threads), count);
    if (workers <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i);
        }
        return;
    }
    // Indices are handed out in increasing order, so once a piece fails every
    // lower one has started: stopping there still finds the lowest failure.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::size_t failedIndex = count;
    std::exception_ptr failure;
    const auto run = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) {
                return;
            }
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(failureMutex);
                if (i < failedIndex) {
                    failedIndex = i;
                    failure = std::current_exception();
                }
                stop.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break; // fewer threads than asked for: the same pieces, only slower
        }
    }
    run();
    helpers.clear(); // joins
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void overlapBatches(std::size_t count, const std::function<void(std::size_t)>& produce,
                    const std::function<bool(std::size_t)>& consume)
{
    if (count == 0) {
        return;
    }
    produce(0);
    for (std::size_t b = 0; b < count; ++b) {
        bool goOn = true;
        std::exception_ptr consumeFailure;
        std::exception_ptr produceFailure;
        const auto consumeBatch = [&] {
            try {
                goOn = consume(b);
            } catch (...) {
                consumeFailure = std::current_exception();
            }
        };
        {
            std::jthread consumer;
            try {
                consumer = std::jthread(consumeBatch);
            } catch (const std::system_error&) {
                consumeBatch(); // no thread to spare: one step after the other
            }
            if (b + 1 < count) {
                try {
                    produce(b + 1);
                } catch (...) {
                    produceFailure = std::current_exception();
                }
            }
        }
        if (consumeFailure) {
            std::rethrow_exception(consumeFailure);
        }
        if (produceFailure) {
            std::rethrow_exception(produceFailure);
        }
        if (!goOn) {
            return;
        }
    }
}

} // namespace heightmap
