// The pool is the OpenMP runtime's thread team (GNU implementation, already
// linked): threads start with the first parallel loop and are reused.
#include "cpu/worker_pool.hpp"

#include <cxxabi.h>

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace tarven::cpu {

namespace {

constexpr std::size_t kMaxWorkers = 1024;

// The OpenMP runtime cannot run a team in a child forked after its threads
// started (the child would wait for threads it no longer has), and those
// threads may have been started by any module of the process, not only this
// one. After a fork, loops in the child run on the calling thread alone; the
// results are the same by construction.
std::atomic<bool> g_forked_child{false};

void mark_forked_child() { g_forked_child.store(true); }

// The interrupt poll installed by the Python side (nullptr: never stop).
std::atomic<InterruptPoll> g_interrupt_poll{nullptr};

// The parallel loop a thread is running tasks of, and whether the thread is
// a team worker rather than the thread that called into the module.
struct LoopState {
    std::atomic<bool> stop{false};
};
thread_local LoopState* t_loop = nullptr;
thread_local bool t_worker = false;

class LoopScope {
public:
    LoopScope(LoopState* loop, bool worker) : loop_(std::exchange(t_loop, loop)), worker_(std::exchange(t_worker, worker)) {}
    ~LoopScope() {
        t_loop = loop_;
        t_worker = worker_;
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    LoopState* loop_;
    bool worker_;
};

std::size_t affinity_threads() {
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 4) {
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (!set) break;
        std::size_t size = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<std::size_t>(count) : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

std::size_t decide_worker_count() {
    if (const char* text = std::getenv("TARVEN_CPU_THREADS")) {
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text, &end, 10);
        bool digits_only = end != text && *end == '\0' && text[0] != '-' && text[0] != '+';
        if (digits_only && errno == 0 && v >= 1) return static_cast<std::size_t>(std::min<unsigned long long>(v, kMaxWorkers));
    }
    return std::min(affinity_threads(), kMaxWorkers);
}

}  // namespace

void install_fork_guard() {
    static const bool installed = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
    (void)installed;
}

void set_interrupt_poll(InterruptPoll poll) noexcept { g_interrupt_poll.store(poll); }

bool stop_requested() {
    LoopState* loop = t_loop;
    if (loop && loop->stop.load(std::memory_order_relaxed)) return true;
    if (t_worker) return false;
    // The calling thread: it holds the interpreter lock and may poll.
    InterruptPoll poll = g_interrupt_poll.load(std::memory_order_relaxed);
    if (!poll || !poll()) return false;
    if (loop) loop->stop.store(true, std::memory_order_relaxed);
    return true;
}

std::size_t worker_count() {
    static const std::size_t count = decide_worker_count();
    return count;
}

void run_tasks(std::size_t n_tasks, TaskFunction task, void* context) {
    if (n_tasks == 0) return;
    const std::size_t workers = worker_count();
    if (n_tasks == 1 || workers <= 1 || omp_in_parallel() || g_forked_child.load()) {
        for (std::size_t i = 0; i < n_tasks; ++i) {
            interruption_point();
            task(context, i);
        }
        return;
    }

    LoopState loop;
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::size_t error_task = n_tasks;
    std::mutex error_lock;
    const int threads = static_cast<int>(std::min(workers, n_tasks));
    const long long n = static_cast<long long>(n_tasks);

    // Tasks are handed out one at a time, so uneven tasks balance across
    // the team; each writes only its own outputs. The calling thread (the
    // team's first) polls for an interrupt before each task it takes; once
    // it stops the loop, every thread skips the tasks that remain.
#pragma omp parallel num_threads(threads)
    {
        const bool caller = omp_get_thread_num() == 0;
        const LoopScope scope(&loop, !caller);
#pragma omp for schedule(dynamic, 1)
        for (long long i = 0; i < n; ++i) {
            if (failed.load(std::memory_order_relaxed) || (caller ? stop_requested() : loop.stop.load(std::memory_order_relaxed)))
                continue;
            try {
                task(context, static_cast<std::size_t>(i));
            } catch (abi::__forced_unwind&) {
                // Tasks never run Python code, so no thread is ended inside
                // one; a thread that is must still end.
                throw;
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_lock);
                if (static_cast<std::size_t>(i) < error_task) {
                    error_task = static_cast<std::size_t>(i);
                    error = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
    // An interrupt wins over a task's failure: its Python exception is set.
    if (loop.stop.load()) throw Interrupted{};
    if (error) std::rethrow_exception(error);
}

}  // namespace tarven::cpu
