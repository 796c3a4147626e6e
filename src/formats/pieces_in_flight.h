#pragma once
// How many pieces the image writers make at once: enough to keep every core
// busy, and no more, however many threads are asked for, since each piece
// holds buffers of its own.

#include <heightmap/core/parallel.h>

#include <algorithm>
#include <cstddef>

namespace heightmap {

// Two pieces a working thread: one to run while another waits at the end of
// a batch. Threads past the cores only take turns, and add no piece.
inline std::size_t piecesInFlight(unsigned threads)
{
    return 2 * std::size_t{std::min(threadCount(threads), coresAvailable())};
}

} // namespace heightmap
