// Python side of the scoring test hooks: tarven_core._set_worker_fault and
// the benchmarks' tarven_core._radix_sort_floor, in builds with
// TARVEN_TEST_HOOKS only.
#ifdef TARVEN_TEST_HOOKS

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "core/buffers_py.hpp"
#include "core/combos_py.hpp"
#include "core/register_py.hpp"
#include "core/scoring/sort_floor.hpp"
#include "core/scoring/test_hooks.hpp"

namespace py = pybind11;

namespace tarven::registration {

// Adds two functions to `m`: one stores a fault that the workers of later scoring calls pick up in
// worker_started, the other runs the sort benchmark at once and returns its checksum.
void register_test_hooks(py::module_& m) {
    using scoring::test_hooks::WorkerFault;
    m.def(
        "_set_worker_fault",
        [](const std::string& kind, bool every_worker) {
            // An empty kind matches no branch below and keeps None, which is how a test switches
            // the fault off again.
            WorkerFault fault = WorkerFault::None;
            if (kind == "bad_alloc") {
                fault = WorkerFault::BadAlloc;
            } else if (kind == "runtime_error") {
                fault = WorkerFault::RuntimeError;
            } else if (kind == "invalid_argument") {
                fault = WorkerFault::InvalidArgument;
            } else if (!kind.empty()) {
                // Thrown before anything is stored, so a misspelt kind leaves the previous fault
                // in force; pybind11 turns it into a ValueError.
                throw std::invalid_argument("unknown worker fault: " + kind);
            }
            // Process-wide, and in force until the next call here. With every_worker false, a team
            // of 4 fails in worker 3, a team of 1 in worker 0.
            scoring::test_hooks::set_worker_fault(fault, every_worker);
        },
        py::arg("kind"), py::arg("every_worker") = false,
        "Test builds only: the scoring workers of later calls throw `kind` (bad_alloc, runtime_error or "
        "invalid_argument) as they start, the last worker of each team or every worker; \"\" stops it.");
    m.def(
        "_radix_sort_floor",
        [](const Matrix& X, const py::sequence& combos, int digit_bits, bool packed) {
            // Reads Python objects, so it has to finish before the interpreter lock is given up on
            // the next line.
            const std::vector<Combo> parsed = parse_combos(combos, X.n_features);
            // Taken back by the destructor as the lambda returns, before pybind11 builds the
            // Python result.
            const py::gil_scoped_release released;
            return scoring::test_hooks::radix_sort_floor(X, parsed, digit_bits, packed);
        },
        py::arg("X").none(false), py::arg("combos"), py::arg("digit_bits") = 11, py::arg("packed") = false,
        "Test builds only, for the benchmarks: on the calling thread, forms every combination's interaction "
        "vector and sorts its 32-bit keys with 32-bit indices (two arrays, or one of 64-bit words when packed) by "
        "one plain LSD radix sort of digit_bits (8 or 11) bits; returns a checksum of the sorted orders.");
}

}  // namespace tarven::registration

#endif
