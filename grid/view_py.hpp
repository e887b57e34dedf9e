// Buffer-protocol views of the tarven_grid bindings: acquired with a Python
// error set on failure, released when they go out of scope.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace tarven::grid {

class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Acquires a C-contiguous view; false with a Python error set on failure.
    bool acquire(PyObject* obj, const char* name, bool writable) {
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
        if (writable) flags |= PyBUF_WRITABLE;
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous%s array", name, writable ? " writable" : "");
            return false;
        }
        held_ = true;
        return true;
    }

    // Acquires a read-only view with any strides (a row-strided slice is read
    // in place); false with a Python error set on failure.
    bool acquire_strided(PyObject* obj, const char* name) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be an array", name);
            return false;
        }
        held_ = true;
        return true;
    }

    // The element kind: the format character after a native byte-order
    // prefix, or '\0' for a format of more than one character.
    char kind() const {
        const char* fmt = view_.format ? view_.format : "B";
        if (fmt[0] == '<' || fmt[0] == '=' || fmt[0] == '@') ++fmt;
        return fmt[0] != '\0' && fmt[1] == '\0' ? fmt[0] : '\0';
    }

    // Checks the element kind (one of `formats`), item size and number of
    // dimensions; false with a Python error set on a mismatch.
    bool expect(const char* name, const char* formats, Py_ssize_t itemsize, int ndim) {
        const char k = kind();
        if (k == '\0' || std::strchr(formats, k) == nullptr || view_.itemsize != itemsize) {
            PyErr_Format(PyExc_TypeError, "%s has the wrong element type (format %s)", name,
                         view_.format ? view_.format : "B");
            return false;
        }
        if (view_.ndim != ndim) {
            PyErr_Format(PyExc_ValueError, "%s must have %d dimension(s); got %d", name, ndim, view_.ndim);
            return false;
        }
        return true;
    }

    Py_ssize_t dim(int k) const { return view_.shape[k]; }
    // Step between neighbours along dimension k, in bytes (strided views only).
    Py_ssize_t stride(int k) const { return view_.strides[k]; }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    void* data() const { return view_.buf; }

    // True when the bytes of the two views' elements may share memory: their
    // address ranges meet. A view without elements overlaps nothing.
    bool overlaps(const View& other) const {
        std::uintptr_t lo_a, hi_a, lo_b, hi_b;
        if (!span(lo_a, hi_a) || !other.span(lo_b, hi_b)) return false;
        return lo_a < hi_b && lo_b < hi_a;
    }

private:
    // The address range [lo, hi) of the elements; false when there are none.
    bool span(std::uintptr_t& lo, std::uintptr_t& hi) const {
        Py_ssize_t low = 0, high = view_.itemsize;
        for (int k = 0; k < view_.ndim; ++k) {
            if (view_.shape[k] == 0) return false;
            const Py_ssize_t step = view_.strides ? view_.strides[k] : 0;
            const Py_ssize_t reach = (view_.shape[k] - 1) * step;
            if (reach < 0)
                low += reach;
            else
                high += reach;
        }
        // A contiguous view without strides spans its whole length.
        if (!view_.strides) high = view_.len;
        if (high <= low) return false;
        const auto base = reinterpret_cast<std::uintptr_t>(view_.buf);
        lo = base + static_cast<std::uintptr_t>(low);
        hi = base + static_cast<std::uintptr_t>(high);
        return true;
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tarven::grid
