// The C++ runtime keeps its exception state per thread and allocates it on a
// thread's first exception. If memory is exhausted by then, that allocation
// fails and the runtime aborts the process instead of raising. Touching the
// state on entry, while memory is still available, makes it exist before any
// large allocation can fail, so the failure surfaces as MemoryError.
#pragma once

#include <exception>

namespace tarven {

inline void prepare_exception_state() noexcept { (void)std::uncaught_exceptions(); }

}  // namespace tarven
