// Fault injection for the tests: with TARVEN_TEST_HOOKS defined (the
// development build, `make build`), a test can make the scoring workers
// throw, which no input can, to check how the failure reaches Python. In any
// other build the hooks are empty and there is no state behind them.
#pragma once

#include <cstddef>

#ifdef TARVEN_TEST_HOOKS
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#endif

namespace tarven::scoring::test_hooks {

// What the workers of later scoring calls throw when they start their share.
enum class WorkerFault { None, BadAlloc, RuntimeError, InvalidArgument };

#ifdef TARVEN_TEST_HOOKS

inline std::atomic<WorkerFault> g_worker_fault{WorkerFault::None};
// Every worker throws, or only the last one of the team (not the calling
// thread when the team has more than one).
inline std::atomic<bool> g_every_worker{false};

inline void set_worker_fault(WorkerFault fault, bool every_worker) {
    g_every_worker.store(every_worker);
    g_worker_fault.store(fault);
}

// Called by worker `worker` of a team of `workers` as it starts its share.
inline void worker_started(std::size_t worker, std::size_t workers) {
    const WorkerFault fault = g_worker_fault.load();
    if (fault == WorkerFault::None || (!g_every_worker.load() && worker + 1 != workers)) return;
    const std::string what = "fault injected into scoring worker " + std::to_string(worker);
    switch (fault) {
        case WorkerFault::BadAlloc: throw std::bad_alloc();
        case WorkerFault::RuntimeError: throw std::runtime_error(what);
        case WorkerFault::InvalidArgument: throw std::invalid_argument(what);
        case WorkerFault::None: break;
    }
}

#else

inline void worker_started(std::size_t, std::size_t) {}

#endif

}  // namespace tarven::scoring::test_hooks
