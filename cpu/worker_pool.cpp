// The pool's own threads (not the OpenMP runtime's): a process has one
// OpenMP runtime whatever module started its team, and a child forked after
// another module used it would wait forever for the parent's threads. These
// threads belong to this module alone, start with the first parallel loop
// and are reused.
#include "cpu/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cpu/forced_unwind.hpp"

namespace tarven::cpu {

namespace {

constexpr std::size_t kMaxWorkers = 1024;

// After a fork the child has none of the pool's threads; its loops run on
// the calling thread alone, with the same results by construction.
std::atomic<bool> g_forked_child{false};

void mark_forked_child() { g_forked_child.store(true); }

// The interrupt poll installed by the Python side (nullptr: never stop).
std::atomic<InterruptPoll> g_interrupt_poll{nullptr};

// The parallel loop a thread is running tasks of, and whether the thread is
// a pool worker rather than the thread that called into the module.
struct LoopState {
    std::atomic<bool> stop{false};
    bool interrupted = false;          // written and read by the calling thread only
    const LoopState* parent = nullptr;  // the loop whose task started this one

    bool stopped() const noexcept {
        for (const LoopState* l = this; l; l = l->parent)
            if (l->stop.load(std::memory_order_relaxed)) return true;
        return false;
    }
};
thread_local LoopState* t_loop = nullptr;
thread_local bool t_worker = false;

class LoopScope {
public:
    LoopScope(LoopState* loop, bool worker)
        : loop_(std::exchange(t_loop, loop)), worker_(std::exchange(t_worker, worker)) {}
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
        if (digits_only && errno == 0 && v >= 1)
            return static_cast<std::size_t>(std::min<unsigned long long>(v, kMaxWorkers));
    }
    return std::min(affinity_threads(), kMaxWorkers);
}

// A condition variable over std::mutex, made directly on POSIX: the C++
// runtime's own wait carries a newer symbol version than anything else the
// module needs, and would raise the oldest Linux the wheels can serve.
class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
    ~Condition() { pthread_cond_destroy(&cond_); }

    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ready()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
    }
    void notify_all() noexcept { pthread_cond_broadcast(&cond_); }

private:
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

// One loop handed to the pool: tasks are claimed one at a time from a shared
// counter, so uneven tasks balance across the threads.
struct Loop {
    TaskFunction task = nullptr;
    void* context = nullptr;
    std::size_t n_tasks = 0;
    std::atomic<std::size_t> next{0};
    LoopState state;
    std::mutex error_lock;
    std::exception_ptr error;
    std::size_t error_task = SIZE_MAX;

    // Runs tasks until none is left or the loop has stopped; the calling
    // thread polls for an interrupt before each task it takes.
    TARVEN_CATCHES_FORCED_UNWIND void work(bool caller) {
        const LoopScope scope(&state, !caller);
        for (;;) {
            if (caller ? stop_requested() : state.stop.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n_tasks) return;
            try {
                task(context, i);
            } catch (abi::__forced_unwind&) {
                // Tasks never run Python code, so no thread is ended inside
                // one; a thread that is must still end.
                throw;
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_lock);
                if (i < error_task) {
                    error_task = i;
                    error = std::current_exception();
                }
                // The lowest failing task is reported; later tasks are skipped.
                state.stop.store(true, std::memory_order_relaxed);
            }
        }
    }
};

class Pool {
public:
    explicit Pool(std::size_t helpers) {
        threads_.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::exception&) {
                break;  // no more threads: the loops use the ones started
            }
        }
    }
    std::size_t helpers() const noexcept { return threads_.size(); }

    // Runs `loop` on the calling thread and up to `helpers` pool threads.
    void run(Loop& loop, std::size_t helpers) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop_ = &loop;
            open_slots_ = helpers;
            ++generation_;
        }
        wake_.notify_all();
        loop.work(true);
        std::unique_lock<std::mutex> lock(mutex_);
        // No helper joins once the caller is done; wait for those that did.
        open_slots_ = 0;
        done_.wait(lock, [&] { return busy_ == 0; });
        loop_ = nullptr;
    }

private:
    void serve() {
        // Signals sent to the process are left to the interpreter's threads;
        // faults of this thread's own still reach their handlers.
        sigset_t blocked;
        sigfillset(&blocked);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // The C++ runtime allocates a thread's exception state on its first
        // exception; done now, a task's failure to allocate under exhausted
        // memory can still be thrown (and reported) instead of aborting.
        // std::uncaught_exceptions() is declared pure: the volatile store
        // keeps the call.
        volatile int exception_state = std::uncaught_exceptions();
        (void)exception_state;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (open_slots_ == 0 || !loop_) continue;
            --open_slots_;
            ++busy_;
            Loop* loop = loop_;
            lock.unlock();
            loop->work(false);
            lock.lock();
            if (--busy_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    Condition wake_;
    Condition done_;
    std::uint64_t generation_ = 0;
    Loop* loop_ = nullptr;
    std::size_t open_slots_ = 0;
    std::size_t busy_ = 0;
};

// Started on first use and never destroyed: its threads wait for work until
// the process ends.
Pool& pool() {
    static Pool* const instance = new Pool(worker_count() - 1);
    return *instance;
}

}  // namespace

void install_fork_guard() {
    static const bool installed = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;
    (void)installed;
}

void set_interrupt_poll(InterruptPoll poll) noexcept { g_interrupt_poll.store(poll); }

bool stop_requested() {
    LoopState* loop = t_loop;
    if (loop && loop->stopped()) return true;
    if (t_worker) return false;
    // The calling thread: it holds the interpreter lock and may poll.
    InterruptPoll poll = g_interrupt_poll.load(std::memory_order_relaxed);
    if (!poll || !poll()) return false;
    if (loop) {
        loop->interrupted = true;
        loop->stop.store(true, std::memory_order_relaxed);
    }
    return true;
}

std::size_t worker_count() {
    static const std::size_t count = decide_worker_count();
    return count;
}

void run_tasks(std::size_t n_tasks, TaskFunction task, void* context) {
    if (n_tasks == 0) return;
    // Nested loops (a task that starts a loop) run on their own thread. A
    // task that saw the stop returns early, so the loop must not finish as
    // if nothing happened.
    if (n_tasks == 1 || worker_count() <= 1 || t_loop || g_forked_child.load()) {
        LoopState loop;
        loop.parent = t_loop;
        {
            const LoopScope scope(&loop, t_worker);
            for (std::size_t i = 0; i < n_tasks && !stop_requested(); ++i) task(context, i);
        }
        if (loop.stopped()) throw Interrupted{};
        return;
    }
    Loop loop;
    loop.task = task;
    loop.context = context;
    loop.n_tasks = n_tasks;
    Pool& threads = pool();
    threads.run(loop, std::min(threads.helpers(), n_tasks - 1));
    // An interrupt wins over a task's failure: its Python exception is set.
    if (loop.state.interrupted) throw Interrupted{};
    if (loop.error) std::rethrow_exception(loop.error);
}

}  // namespace tarven::cpu
