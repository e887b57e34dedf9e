/*
 * Fetches and classifies Python items for the sequence parsers, and turns failed casts, exhausted
 * memory and uninitialised instances into Python exceptions.
 */
#include "core/conversions_py.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace tarven {

py::sequence sequence_item(const py::sequence& outer, std::size_t index) {
    py::object item = outer[index];
    return py::sequence(std::move(item));
}

// An empty object means "not a whole number", so callers must test the result. Floats are refused
// even when integral, such as 2.0; other types go through __index__, where a TypeError counts as a
// refusal and any other error propagates.
py::object whole_number(const py::handle& obj) {
    PyObject* p = obj.ptr();
    if (PyLong_Check(p)) return py::reinterpret_borrow<py::object>(obj);
    if (PyFloat_Check(p) || !PyIndex_Check(p)) return py::object();
    PyObject* number = PyNumber_Index(p);
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(number);
}

void throw_item_cast_error(const py::handle& item) {
    // pybind11's own text for an item it cannot convert.
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(item)).cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in "
                         "debug mode for details)");
}

// pybind11 would by default report std::length_error as ValueError. Exceptions of other types
// leave the lambda uncaught and go on to the next translator.
void register_memory_errors() {
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::length_error&) {
            PyErr_NoMemory();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();  // Python's own MemoryError, without the library's text
        }
    });
}

// The holder is constructed by the bound __init__, so an instance made by __new__ alone is stopped
// here before its C++ value is used.
void require_initialised(const py::handle& self, const std::type_info& type) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    const auto v_h = inst->get_value_and_holder(py::detail::get_type_info(type));
    if (!v_h.holder_constructed()) {
        throw py::type_error(py::type::handle_of(self).attr("__name__").cast<std::string>() +
                             " object is not initialised");
    }
}

}  // namespace tarven
