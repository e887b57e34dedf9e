// A numeric numpy array seen through the buffer protocol.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "core/buffers.hpp"
#include "core/conversions_py.hpp"

namespace tarven {

namespace py = pybind11;

// The number of dimensions of an exact numpy.ndarray, or -1 for any other
// object. Subclasses (masked arrays and the like) may give their items other
// meanings and are not arrays here; neither is a class of Python code that
// merely takes the name (numpy's type is a static, immutable one).
inline int numpy_array_dimensions(const py::handle& obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0 || !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) {
        return -1;
    }
    return obj.attr("ndim").cast<int>();
}

// A numpy array argument reads with the values and the errors of its
// tolist(). Arrays of plain integer and floating elements are read through a
// NumericArrayView; every other array of at least one dimension (bool,
// complex, float16, object, datetime or byte-swapped elements, or a number
// of dimensions the reader does not expect) is read as that list itself,
// which gives the same result by construction. Any other object, and an
// array of no dimension (not a sequence of anything), is returned as it is.
inline py::sequence listed_if_array(const py::sequence& items) {
    if (numpy_array_dimensions(items) < 1) return items;
    return py::sequence(items.attr("tolist")());
}

// A numeric numpy array seen through the buffer protocol. numpy arrays are
// read this way instead of item by item: the values and the errors are the
// same (each element becomes the double that float() gives, then the nearest
// float32), without a Python object per element.
class NumericArrayView {
    template <typename T>
    struct Element {
        using type = T;
    };

    // Calls f with Element<element type>, so that one switch on the format
    // serves every loop over the elements.
    template <typename F>
    decltype(auto) with_element_type(F&& f) const {
        switch (format_) {
            case 'f': return f(Element<float>{});
            case 'd': return f(Element<double>{});
            case 'b': return f(Element<signed char>{});
            case 'h': return f(Element<short>{});
            case 'i': return f(Element<int>{});
            case 'l': return f(Element<long>{});
            case 'q': return f(Element<long long>{});
            case 'B': return f(Element<unsigned char>{});
            case 'H': return f(Element<unsigned short>{});
            case 'I': return f(Element<unsigned int>{});
            case 'L': return f(Element<unsigned long>{});
        }
        return f(Element<unsigned long long>{});  // 'Q', the last format the view accepts
    }

public:
    // The view, or nothing when `obj` is not a plain ndarray of `ndim`
    // dimensions with native integer or floating elements.
    static std::optional<NumericArrayView> of(const py::handle& obj, int ndim) {
        if (numpy_array_dimensions(obj) != ndim) return std::nullopt;
        NumericArrayView view;
        if (PyObject_GetBuffer(obj.ptr(), &view.buffer_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();  // object and datetime arrays export no buffer: read as their tolist()
            return std::nullopt;
        }
        view.held_ = true;
        if (view.buffer_.ndim != ndim || !view.known_format()) return std::nullopt;
        return view;
    }

    NumericArrayView(NumericArrayView&& other) noexcept
        : buffer_(other.buffer_), format_(other.format_), held_(other.held_) {
        other.held_ = false;
    }
    NumericArrayView(const NumericArrayView&) = delete;
    NumericArrayView& operator=(const NumericArrayView&) = delete;
    NumericArrayView& operator=(NumericArrayView&&) = delete;
    ~NumericArrayView() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    std::size_t extent(int axis) const { return static_cast<std::size_t>(buffer_.shape[axis]); }

    // Writes the elements of the 1-D line at `index` along `axis` (index 0
    // on the other axis for a matrix row) into `dest`, narrowed to float32.
    // Returns whether all of them are finite.
    bool copy_line(std::size_t index, int axis, real_t* dest) const {
        const char* base = static_cast<const char*>(buffer_.buf);
        if (buffer_.ndim == 2) base += static_cast<py::ssize_t>(index) * buffer_.strides[0];
        const std::size_t count = extent(axis);
        const py::ssize_t stride = buffer_.strides[axis];
        return with_element_type(
            [&](auto element) { return copy_as<typename decltype(element)::type>(base, count, stride, dest); });
    }

    // Calls f with each element of a 1-D array, in order, as the integer
    // that tolist() gives for it. Floating elements, and integers beyond the
    // signed 64-bit range, raise the conversion error of that Python value,
    // as reading the tolist() items one by one would.
    template <typename F>
    void for_each_index(F&& f) const {
        const char* base = static_cast<const char*>(buffer_.buf);
        const std::size_t count = extent(0);
        const py::ssize_t stride = buffer_.strides[0];
        with_element_type([&](auto element) {
            using T = typename decltype(element)::type;
            if constexpr (std::is_floating_point_v<T>) {
                if (count > 0) throw_item_cast_error(pybind11::float_(0.0));
            } else {
                indices_as<T>(base, count, stride, f);
            }
        });
    }

private:
    NumericArrayView() = default;

    template <typename T, typename F>
    static void indices_as(const char* base, std::size_t count, py::ssize_t stride, F& f) {
        for (std::size_t i = 0; i < count; ++i) {
            T item;
            std::memcpy(&item, base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
            if constexpr (std::is_unsigned_v<T>) {
                if (static_cast<unsigned long long>(item) >
                    static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
                    throw_item_cast_error(pybind11::int_(static_cast<unsigned long long>(item)));
                }
            }
            f(static_cast<std::int64_t>(item));
        }
    }

    // The element's format character, with numpy's prefix of an unaligned
    // array ('=': native byte order, standard sizes) accepted when the item
    // size is the native size of that character: the elements are read with
    // memcpy, so their alignment does not matter. (A Dask worker receives
    // arrays at any offset of its message buffers.)
    bool known_format() {
        const char* f = buffer_.format;
        if (f == nullptr) return false;
        if (f[0] == '=') ++f;
        if (f[0] == '\0' || f[1] != '\0' || std::strchr("fdbhilqBHILQ", f[0]) == nullptr) return false;
        format_ = f[0];
        const auto size = with_element_type([](auto element) { return sizeof(typename decltype(element)::type); });
        return buffer_.itemsize == static_cast<py::ssize_t>(size);
    }

    // Finiteness is gathered without a branch per element; which element
    // failed does not matter, since every failure has the same message.
    template <typename T>
    static bool copy_as(const char* base, std::size_t count, py::ssize_t stride, real_t* dest) {
        bool finite = true;
        for (std::size_t i = 0; i < count; ++i) {
            T item;
            std::memcpy(&item, base + static_cast<py::ssize_t>(i) * stride, sizeof(T));
            const auto x = static_cast<real_t>(static_cast<double>(item));
            finite &= std::isfinite(x);
            dest[i] = x;
        }
        return finite;
    }

    Py_buffer buffer_{};
    char format_ = 'B';
    bool held_ = false;
};

}  // namespace tarven
