// The bindings of the bin codes and the backfitting (bins_py.cpp).
#pragma once

#include <Python.h>

namespace tarven::grid {

// Adds bin_codes and backfit to the module; -1 with a Python error set on
// failure.
int register_bins(PyObject* module);

}  // namespace tarven::grid
