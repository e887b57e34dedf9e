// Module frame of tarven_cpu (stable ABI).
#include <Python.h>

static PyModuleDef tarven_cpu_module = {
    PyModuleDef_HEAD_INIT, "tarven_cpu", "TARVEN CPU Backend Python Module", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarven_cpu(void) {
    PyObject* m = PyModule_Create(&tarven_cpu_module);
    if (m && PyModule_AddStringConstant(m, "__version__", "0.4.7") < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
