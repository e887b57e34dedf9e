// Python side of the scoring test hooks: tarven_core._set_worker_fault, in
// builds with TARVEN_TEST_HOOKS only.
#ifdef TARVEN_TEST_HOOKS

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "core/register_py.hpp"
#include "core/scoring/test_hooks.hpp"

namespace py = pybind11;

namespace tarven::registration {

void register_test_hooks(py::module_& m) {
    using scoring::test_hooks::WorkerFault;
    m.def(
        "_set_worker_fault",
        [](const std::string& kind, bool every_worker) {
            WorkerFault fault = WorkerFault::None;
            if (kind == "bad_alloc") {
                fault = WorkerFault::BadAlloc;
            } else if (kind == "runtime_error") {
                fault = WorkerFault::RuntimeError;
            } else if (kind == "invalid_argument") {
                fault = WorkerFault::InvalidArgument;
            } else if (!kind.empty()) {
                throw std::invalid_argument("unknown worker fault: " + kind);
            }
            scoring::test_hooks::set_worker_fault(fault, every_worker);
        },
        py::arg("kind"), py::arg("every_worker") = false,
        "Test builds only: the scoring workers of later calls throw `kind` (bad_alloc, runtime_error or "
        "invalid_argument) as they start, the last worker of each team or every worker; \"\" stops it.");
}

}  // namespace tarven::registration

#endif
