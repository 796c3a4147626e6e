#pragma once
// Work cut into pieces fixed by the data, run on several threads. Whatever the
// thread count, every piece does the same work, so results combined in index
// order by the caller do not depend on it.

#include <cstddef>
#include <functional>

namespace heightmap {

// The cores this process may run on: its CPU affinity (taskset, a batch
// scheduler's task, a container's cpuset), at least 1.
unsigned coresAvailable();

// `requested` threads, or coresAvailable() for 0.
unsigned threadCount(unsigned requested);

// Calls work(i) once for every i in [0, count) on up to `threads` threads
// (0: every core), the calling thread among them, and returns when all have
// ended. Pieces may run in any order and at the same time: `work` must only
// write what belongs to its own index. When pieces throw, no further piece
// starts and the exception of the lowest index is rethrown once the running
// ones have ended; every piece below that index has then run.
void forEachPiece(std::size_t count, unsigned threads,
                  const std::function<void(std::size_t)>& work);

// For the batches 0 to count - 1 in order: produce(b), then consume(b) on a
// thread of its own while produce(b + 1) runs here, so that a serial step
// such as writing a file overlaps the next batch's work. A caller keeps two
// batches' data, b % 2. When consume returns false nothing further starts.
// An exception stops the rest and is rethrown, consume(b)'s before
// produce(b + 1)'s.
void overlapBatches(std::size_t count, const std::function<void(std::size_t)>& produce,
                    const std::function<bool(std::size_t)>& consume);

} // namespace heightmap
