// The C++ runtime keeps its exception state per thread and allocates it on a
// thread's first exception. If memory is exhausted by then, that allocation
// fails and the runtime aborts the process instead of raising. Touching the
// state on entry, while memory is still available, makes it exist before any
// large allocation can fail, so the failure surfaces as MemoryError.
#pragma once

#include <exception>

namespace tarven {

// std::uncaught_exceptions() is declared pure, so a discarded result would
// let the compiler drop the call; the volatile store keeps it.
inline void prepare_exception_state() noexcept {
    volatile int in_flight = std::uncaught_exceptions();
    (void)in_flight;
}

}  // namespace tarven
