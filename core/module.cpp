// Module frame of tarven_core. pybind11's module macro supplies the entry
// point, the interpreter-version guard and multi-phase initialisation; the
// body registers everything in binding-table order.
#include <pybind11/pybind11.h>

#include "core/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarven_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native kernels for TARVEN interaction and metric scoring.";
    tarven::bindings::register_buffers(m);
    tarven::bindings::register_report_table(m);
    tarven::bindings::register_metric_ids(m);
    tarven::bindings::register_pack_combos(m);
    tarven::bindings::register_scoring(m);
    m.attr("__version__") = TARVEN_VERSION;
}
