// Interruption of long native loops (Ctrl-C during a long call).
//
// The Python side installs a poll that runs the interpreter's signal
// handlers and reports whether one raised; only the thread that called into
// the module may run it. Long loops ask between chunks whether to stop and
// end with Interrupted before they commit anything, so an interrupted call
// changes nothing; a loop that is not interrupted computes exactly what it
// would without the checks.
#pragma once

namespace tarven::cpu {

// Thrown when the poll reported an interrupt; the Python exception is
// already set by then.
struct Interrupted {};

using InterruptPoll = bool (*)();

// Installed once when the module is created.
void set_interrupt_poll(InterruptPoll poll) noexcept;

// True when the current call must stop. On the calling thread this polls;
// on a worker of a parallel loop it reports whether the calling thread has
// stopped the loop.
bool stop_requested();

// Throws Interrupted when stop_requested().
inline void interruption_point() {
    if (stop_requested()) throw Interrupted{};
}

}  // namespace tarven::cpu
