#pragma once
// How many pieces the image writers make at once: enough to keep every core
// busy, and no more, however many threads are asked for, since each piece
// holds buffers of its own.

#include <heightmap/core/parallel.h>

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace heightmap {

// The cores this process may run on (its affinity, as taskset sets it).
inline unsigned coresAvailable()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Two pieces a working thread: one to run while another waits at the end of
// a batch. Threads past the cores only take turns, and add no piece.
inline std::size_t piecesInFlight(unsigned threads)
{
    return 2 * std::size_t{std::min(threadCount(threads), coresAvailable())};
}

} // namespace heightmap
