#pragma once
// Ctrl-C stops a long run from Python within a tile's time, instead of
// waiting for the whole of it and then losing its result to the
// KeyboardInterrupt that Python raises only once the call returns.

#include <atomic>

namespace heightmap_python {

// While one lives, SIGINT sets a flag that the library checks between
// pieces of work, when Python's handler for it is its own
// (signal.default_int_handler, which raises KeyboardInterrupt); a handler
// of the caller's, SIG_IGN or SIG_DFL is left alone. Made and destroyed
// with the GIL held, which orders several threads' runs: the first takes
// SIGINT, the last gives it back.
class InterruptStop {
  public:
    InterruptStop();
    ~InterruptStop();
    InterruptStop(const InterruptStop&) = delete;
    InterruptStop& operator=(const InterruptStop&) = delete;

    // For the library to check; null when SIGINT was not taken.
    const std::atomic<bool>* flag() const;
    // Whether SIGINT came: the caller raises KeyboardInterrupt.
    bool interrupted() const;
};

} // namespace heightmap_python
