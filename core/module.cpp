// Module frame of tarven_core: version guard and registration in binding order.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tarven_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native kernels for TARVEN interaction and metric scoring.";
}
