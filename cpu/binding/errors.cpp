// Errors of the binding layer: raising, the module's internal-error type and
// the renaming of conversion TypeErrors after the parameter.
#include "cpu/binding/errors.hpp"

namespace tarven::cpu::binding {

namespace {

// The module's internal-error type: created once with the module and kept
// for the life of the process, like the module itself.
PyObject* g_internal_error = nullptr;

}  // namespace

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message.c_str()); }

std::string type_name(PyObject* o) {
    Ref name = Ref::check(PyType_GetName(Py_TYPE(o)));
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!utf8) throw_python_error();
    return utf8;
}

bool poll_signals() noexcept { return PyErr_CheckSignals() != 0; }

PyObject* internal_error_type() { return g_internal_error; }

void set_internal_error_type(PyObject* type) {
    Py_XINCREF(type);
    PyObject* old = g_internal_error;
    g_internal_error = type;
    Py_XDECREF(old);
}

void set_internal_error(const char* message) {
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

}  // namespace tarven::cpu::binding
