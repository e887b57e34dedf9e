// Process-wide worker pool for the data-parallel loops of tarven_cpu.
//
// Every task writes its own disjoint outputs, so results are assembled in
// index order and never depend on the number of workers. The calling thread
// takes part in the loop and returns when every task has finished; an
// exception thrown by a task is re-thrown on the calling thread afterwards.
// Tasks must not touch Python objects. A loop stops early, throwing
// Interrupted, when the calling thread sees an interrupt between tasks (long
// tasks may also ask stop_requested()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "cpu/interrupt.hpp"

namespace tarven::cpu {

// Number of workers: TARVEN_CPU_THREADS when it holds a positive integer,
// otherwise one per hardware thread in the process's affinity mask. Decided
// on first use.
std::size_t worker_count();

// Registers the fork handler; called when the module is created, so a child
// forked at any later time runs its loops on the calling thread.
void install_fork_guard();

using TaskFunction = void (*)(void* context, std::size_t task);

// Runs task(context, i) for every i in [0, n_tasks) on the pool.
void run_tasks(std::size_t n_tasks, TaskFunction task, void* context);

// fn(i) for every i in [0, n); one task per index (for coarse work items).
template <class Fn>
void parallel_for(std::size_t n, Fn&& fn) {
    auto call = [](void* ctx, std::size_t i) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(i); };
    run_tasks(n, call, const_cast<void*>(static_cast<const void*>(&fn)));
}

// fn(begin, end) over [0, n) cut into blocks of `grain` indices (for cheap
// per-index work).
template <class Fn>
void parallel_for_blocks(std::size_t n, std::size_t grain, Fn&& fn) {
    if (n == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t blocks = n / grain + (n % grain != 0);
    parallel_for(blocks, [&](std::size_t b) { fn(b * grain, std::min(n, (b + 1) * grain)); });
}

}  // namespace tarven::cpu
