// Force-included into the Python side of tarven_core (the sources that
// include pybind11); the numeric core is built without it.
//
// The module is built for CPython 3.13, and its entry point refuses any other
// interpreter with a clear ImportError. The binding library also references a
// few functions that only 3.13 exports; declared weak, they no longer stop an
// older interpreter's loader before that version check can run. They are only
// called once the check has passed, so they are always resolved when used.
#pragma once

#include <Python.h>

#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#pragma weak Py_IsFinalizing
