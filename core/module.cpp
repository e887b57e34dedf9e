// Module frame of tarven_core. pybind11's module macro supplies the
// interpreter-version guard and multi-phase initialisation, and the body
// registers everything in binding-table order. The entry point itself is
// written here around the one the macro generates, so that a second
// interpreter is refused before pybind11 sets anything up for it.
#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

#include "core/conversions_py.hpp"
#include "core/register_py.hpp"

namespace py = pybind11;

namespace {

// The interpreter that first loaded the module. The module's state is
// process-wide (the registered types' native halves, the SIMD choice, the
// fork handler, the OpenMP team), and pybind11 keeps its own per interpreter,
// so the module serves that interpreter alone. Interpreter ids are never
// reused within a process.
std::atomic<std::int64_t> g_loaded_in{-1};

constexpr const char* kSecondInterpreter = "tarven_core can be imported in one interpreter per process only";

std::int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// False, with ImportError set, once the module has been loaded in another
// interpreter. An interpreter whose import fails later on (an isolated one,
// refused by the interpreter itself) has not loaded it.
bool may_load_here() {
    const std::int64_t loaded_in = g_loaded_in.load();
    if (loaded_in == -1 || loaded_in == current_interpreter()) return true;
    PyErr_SetString(PyExc_ImportError, kSecondInterpreter);
    return false;
}

// Records the interpreter running the module body as the one it is loaded
// in. Two interpreters with GILs of their own may both have passed the entry
// point; the second to get here is refused.
void claim_this_interpreter() {
    std::int64_t expected = -1;
    const std::int64_t interpreter = current_interpreter();
    if (!g_loaded_in.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
        throw py::import_error(kSecondInterpreter);
    }
}

}  // namespace

// The macro's entry point, under another name.
#define PyInit_tarven_core pybind11_entry_tarven_core

PYBIND11_MODULE(tarven_core, m, py::multiple_interpreters::not_supported()) {
    claim_this_interpreter();
    m.doc() = "Native kernels for TARVEN interaction and metric scoring.";
    tarven::register_memory_errors();
    tarven::registration::register_buffers(m);
    tarven::registration::register_report_table(m);
    tarven::registration::register_metric_ids(m);
    tarven::registration::register_pack_combos(m);
    tarven::registration::register_scoring(m);
#ifdef TARVEN_TEST_HOOKS
    tarven::registration::register_test_hooks(m);
#endif
    m.attr("__version__") = TARVEN_VERSION;
}

#undef PyInit_tarven_core

// The module's entry point: pybind11's interpreter-version check first (its
// message names both versions), then the refusal of a second interpreter,
// then the macro's entry point, which repeats the version check.
extern "C" PYBIND11_EXPORT PyObject* PyInit_tarven_core() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (!may_load_here()) return nullptr;
    return pybind11_entry_tarven_core();
}
