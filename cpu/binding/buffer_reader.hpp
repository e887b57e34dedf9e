// Fast path of sequence conversion for one-dimensional numeric arrays.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu/binding/errors.hpp"

namespace tarven::cpu::binding {

// Fills `out` from the buffer of a one-dimensional numeric array
// (array.array, numpy.ndarray, memoryview, bytes, bytearray) with the same
// values and errors that item-by-item conversion gives, and returns false
// when the object or its element type is not one it covers.
template <class T>
bool read_numeric_buffer(PyObject* o, std::vector<T>& out);
template <>
bool read_numeric_buffer<float>(PyObject* o, std::vector<float>& out);
template <>
bool read_numeric_buffer<std::uint32_t>(PyObject* o, std::vector<std::uint32_t>& out);
template <>
bool read_numeric_buffer<std::int32_t>(PyObject* o, std::vector<std::int32_t>& out);

// The number of dimensions of an exact numpy.ndarray, or -1 for any other
// object (subclasses, and classes of Python code that take its name).
int numpy_array_dimensions(PyObject* o);

template <class T>
inline constexpr bool is_buffer_element =
    std::is_same_v<T, float> || std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t>;

}  // namespace tarven::cpu::binding
