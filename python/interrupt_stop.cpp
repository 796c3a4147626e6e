/*
 * Replaces Python's SIGINT handler with one that only sets an atomic flag, for as long as a run
 * lives. The first constructor installs it and the last destructor puts the saved action back;
 * overlapping runs share one flag.
 */
#include "interrupt_stop.h"

#include <pybind11/pybind11.h>

#include <signal.h>

namespace py = pybind11;

namespace heightmap_python {

namespace {

// What the signal handler sets; the rest is guarded by the GIL.
std::atomic<bool> interruptCame{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
int runsCovered = 0;
bool taken = false;
struct sigaction pythons {};

extern "C" void noteInterrupt(int)
{
    interruptCame.store(true);
}

bool pythonRaisesKeyboardInterrupt()
{
    const py::module_ signal = py::module_::import("signal");
    return signal.attr("getsignal")(SIGINT).is(signal.attr("default_int_handler"));
}

} // namespace

InterruptStop::InterruptStop()
{
    // Only a run that finds the count at zero decides; those that overlap it share its outcome.
    if (runsCovered++ != 0 || !pythonRaisesKeyboardInterrupt()) {
        return;
    }
    struct sigaction note {};
    note.sa_handler = noteInterrupt;
    ::sigemptyset(&note.sa_mask);
    interruptCame.store(false);
    taken = ::sigaction(SIGINT, &note, &pythons) == 0;
}

InterruptStop::~InterruptStop()
{
    if (--runsCovered != 0 || !taken) {
        return;
    }
    taken = false;
    struct sigaction current {};
    // A handler installed during the run is kept; sa_handler is meaningful only without
    // SA_SIGINFO.
    if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == noteInterrupt) {
        ::sigaction(SIGINT, &pythons, nullptr);
    }
}

const std::atomic<bool>* InterruptStop::flag() const
{
    return taken ? &interruptCame : nullptr;
}

bool InterruptStop::interrupted() const
{
    return taken && interruptCame.load();
}

} // namespace heightmap_python
