#pragma once
// Runs pieces 0 .. count - 1 of a job, fixed by the data, on up to N threads
// of the standard library. What a piece computes must depend on its index
// only: results are then the same for any thread count.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace heightmap {

// 0 asks for every core.
inline unsigned threadsFor(unsigned requested)
{
    return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

// Calls run(piece) once for each piece; the calling thread takes part. After
// every piece has run or been skipped, rethrows the exception of the lowest
// piece that threw; pieces above one that threw may be skipped.
template <typename Run> void runPieces(std::size_t count, unsigned threads, const Run& run)
{
    const std::size_t workers = std::min<std::size_t>(threadsFor(threads), count);
    if (workers <= 1) {
        for (std::size_t piece = 0; piece < count; ++piece) {
            run(piece);
        }
        return;
    }
    std::atomic<std::size_t> next{0};
    // The lowest piece that threw so far: later ones need not run.
    std::atomic<std::size_t> lowestFailed{count};
    std::vector<std::exception_ptr> errors(count);
    const auto work = [&] {
        for (;;) {
            const std::size_t piece = next.fetch_add(1, std::memory_order_relaxed);
            if (piece >= count) {
                return;
            }
            if (piece > lowestFailed.load(std::memory_order_relaxed)) {
                continue;
            }
            try {
                run(piece);
            } catch (...) {
                errors[piece] = std::current_exception();
                std::size_t lowest = lowestFailed.load(std::memory_order_relaxed);
                while (piece < lowest &&
                       !lowestFailed.compare_exchange_weak(lowest, piece, std::memory_order_relaxed)) {
                }
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (std::size_t k = 1; k < workers; ++k) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // Fewer threads than asked for still finish the job.
    }
    work();
    for (std::thread& thread : pool) {
        thread.join();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

} // namespace heightmap
