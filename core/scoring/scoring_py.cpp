// Python side of scoring: argument checks in a fixed order, then the numeric
// work with the interpreter lock released, then the conversion of results.
#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "core/buffers.hpp"
#include "core/buffers_py.hpp"
#include "core/combos_py.hpp"
#include "core/conversions_py.hpp"
#include "core/exception_state.hpp"
#include "core/register_py.hpp"
#include "core/scoring/dispatch.hpp"
#include "core/scoring/driver.hpp"
#include "core/scoring/metric_ids_py.hpp"

namespace py = pybind11;

namespace tarven::registration {
namespace {

using FloatList = py::typing::List<float>;
using FloatRows = py::typing::List<FloatList>;

// Each float32 widened exactly to a Python float.
FloatList float_list(const real_t* values, std::size_t n) {
    FloatList list(n);
    for (std::size_t k = 0; k < n; ++k) list[k] = py::float_(static_cast<double>(values[k]));
    return list;
}

// The interpreter lock, released for the life of the object and taken back
// when it ends. A thread that takes the lock back once the interpreter is
// finalising is ended by the interpreter with a forced unwind; the
// destructor lets that unwind pass (a noexcept one would abort the process).
class ReleasedInterpreterLock {
public:
    ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
    ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
    ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
    ~ReleasedInterpreterLock() noexcept(false) { PyEval_RestoreThread(state_); }

    // Runs the signal handlers of pending signals, briefly holding the lock.
    // True when one of them raised (the error stays set for the caller) or
    // when the interpreter is finalising, in which case the lock is not
    // taken: this thread must not run Python again.
    bool interrupt_pending() {
        if (Py_IsFinalizing()) return true;
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind&) {
            // Finalisation began while this thread waited for the lock, and
            // the thread is inside the parallel region, which no unwind may
            // leave. It waits here until the process exits.
            for (;;) pause();
        }
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

// The stop check of the scoring driver: a look at pending signals at most
// every 50 ms, so the lock is rarely taken and other threads are not slowed.
class InterruptPoll {
public:
    explicit InterruptPoll(ReleasedInterpreterLock& lock) : lock_(lock) {}

    scoring::StopCheck check() { return {&InterruptPoll::should_stop, this}; }

private:
    static bool should_stop(void* context) {
        auto& self = *static_cast<InterruptPoll*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (now < self.next_look_) return false;
        self.next_look_ = now + kInterval;
        return self.lock_.interrupt_pending();
    }

    ReleasedInterpreterLock& lock_;
    // Calls shorter than one interval never take the lock back early.
    static constexpr std::chrono::milliseconds kInterval{50};
    std::chrono::steady_clock::time_point next_look_ = std::chrono::steady_clock::now() + kInterval;
};

// Runs `work` with the interpreter lock released. Whatever it throws is
// raised only after the lock is back, so no second exception (the unwind of
// a finalising interpreter) can meet it on the way out.
template <typename Work>
auto without_interpreter_lock(Work&& work) {
    using Result = decltype(work(std::declval<ReleasedInterpreterLock&>()));
    std::optional<Result> result;
    std::exception_ptr error;
    {
        ReleasedInterpreterLock lock;
        try {
            result.emplace(work(lock));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

FloatRows score_combos_buffer(const Matrix& X, const Vector& y, const py::sequence& combos,
                              const py::object& metric_ids, WholeNumber<int> mi_bins) {
    if (y.values.size() != X.n_samples) {
        throw std::invalid_argument("X and y must have the same number of samples");
    }
    const std::vector<Combo> parsed = parse_combos(combos, X.n_features);
    const std::vector<scoring::MetricId> ids = scoring::parse_metric_ids(metric_ids);
    // The environment is read here, under the interpreter lock, rather than by
    // the workers: a Python thread may change os.environ while they run, and
    // reading the environment concurrently with such a change is unsafe.
    const scoring::DispatchTarget dispatch = scoring::resolve_dispatch_target();
    const std::optional<std::vector<real_t>> flat = without_interpreter_lock([&](ReleasedInterpreterLock& lock) {
        InterruptPoll poll(lock);
        return scoring::score_combos(X, y.values.data(), parsed, ids, mi_bins, dispatch, poll.check());
    });
    if (!flat) {
        // Stopped by the error a signal handler raised.
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::runtime_error("scoring was interrupted");
    }
    FloatRows rows(parsed.size());
    for (std::size_t c = 0; c < parsed.size(); ++c) {
        rows[c] = float_list(flat->data() + c * ids.size(), ids.size());
    }
    return rows;
}

FloatRows interaction_matrix(const py::sequence& X, const py::sequence& combos) {
    prepare_exception_state();
    const Matrix matrix = matrix_from_rows(X);
    const std::vector<Combo> parsed = parse_combos(combos, matrix.n_features);
    const std::vector<std::vector<real_t>> vectors = without_interpreter_lock(
        [&](ReleasedInterpreterLock&) { return scoring::interaction_vectors(matrix, parsed); });
    FloatRows result(vectors.size());
    for (std::size_t c = 0; c < vectors.size(); ++c) {
        result[c] = float_list(vectors[c].data(), vectors[c].size());
    }
    return result;
}

}  // namespace

void register_scoring(py::module_& m) {
    m.def("interaction_matrix", &interaction_matrix, py::arg("X"), py::arg("combos"));
    // The buffers are read by reference: None must not match them (pybind11
    // would otherwise load it as a null instance).
    m.def("score_combos_buffer", &score_combos_buffer, py::arg("X").none(false), py::arg("y").none(false),
          py::arg("combos"), py::arg("metric_ids") = py::none(), py::arg("mi_bins") = 96,
          "Compute metrics directly from TARVEN native fp32 buffers.");
    m.def(
        "cpu_dispatch_target",
        [] { return std::string(scoring::dispatch_target_name(scoring::resolve_dispatch_target())); },
        "Runtime CPU SIMD dispatch target.");
    m.def("available_cpu_dispatch_targets", &scoring::available_dispatch_targets,
          "CPU SIMD dispatch targets available on this host.");
    m.def("precision_name", [] { return std::string("float32"); }, "Precision of the native core's real_t.");
}

}  // namespace tarven::registration
