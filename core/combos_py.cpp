// Registration of pack_combos.
#include <pybind11/pybind11.h>

#include "core/bindings.hpp"
#include "core/combos.hpp"

namespace py = pybind11;

namespace tarven::bindings {

void register_pack_combos(py::module_& m) {
    m.def("pack_combos", &tarven::pack_combos, py::arg(), py::pos_only(),
          "Pack combos into flat native index and offset lists.");
}

}  // namespace tarven::bindings
