// Force-included into the Python side of tarven_core (the sources that
// include pybind11); the numeric core is built without it.
//
// The module is built for one CPython version (3.12 and 3.13 each get their
// own build), and its entry point refuses any other interpreter with a clear
// ImportError. For that check to run, the loader must accept the module
// first: functions referenced by a build for one version that another
// version does not export are declared weak, so that interpreter's loader
// no longer stops before the check. They are only called once the check has
// passed, so they are always resolved when used. The module tests load each
// build into the other version's interpreter.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#pragma weak Py_IsFinalizing
#endif

#if PY_VERSION_HEX < 0x030D0000
// Underscored names of 3.12 that 3.13 no longer exports (it has public
// ones): weak, so that a newer interpreter too reaches the version check.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak _Py_IsFinalizing
// 3.12 exports the finalisation query under its older name only.
inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }
#endif
