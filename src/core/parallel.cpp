#include <heightmap/core/parallel.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace heightmap {

unsigned coresAvailable()
{
    // A set sized for the machine: the fixed cpu_set_t holds 1024 CPUs.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (read && count > 0) {
            return static_cast<unsigned>(count);
        }
        if (read || error != EINVAL) {
            break;
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned threadCount(unsigned requested)
{
    return requested != 0 ? requested : coresAvailable();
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
