#pragma once
// Files written from Python keep the tools' promise that nothing incomplete
// is left when the process is stopped, without taking the caller's signals.

namespace heightmap_python {

// While one lives, SIGINT, SIGTERM and SIGHUP, where their action is the
// default (to die), first remove the temporary file being written; the
// action is the default again afterwards. A signal with a handler (Python's
// own for SIGINT, one set by signal.signal) or ignored is left alone: the
// write then completes, and the handler runs after it. Made and destroyed
// with the GIL held, which orders the writes of several threads: the first
// takes the signals, the last gives them back.
class TerminationCover {
  public:
    TerminationCover();
    ~TerminationCover();
    TerminationCover(const TerminationCover&) = delete;
    TerminationCover& operator=(const TerminationCover&) = delete;
};

} // namespace heightmap_python
