// Module frame of tarven_core. pybind11's module macro supplies the entry
// point, the interpreter-version guard and multi-phase initialisation; the
// body registers everything in binding-table order.
#include <pybind11/pybind11.h>

#include "core/conversions_py.hpp"
#include "core/register.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarven_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native kernels for TARVEN interaction and metric scoring.";
    tarven::register_memory_errors();
    tarven::registration::register_buffers(m);
    tarven::registration::register_report_table(m);
    tarven::registration::register_metric_ids(m);
    tarven::registration::register_pack_combos(m);
    tarven::registration::register_scoring(m);
    m.attr("__version__") = TARVEN_VERSION;
}
