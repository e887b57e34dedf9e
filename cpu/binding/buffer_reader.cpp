// Buffer reader: one-dimensional numeric buffers (numpy arrays, array.array,
// memoryview, bytes, bytearray) read in one loop per element type, with the
// values and errors that item-by-item conversion gives.
#include "cpu/binding/buffer_reader.hpp"

#include <cstring>
#include <limits>

namespace tarven::cpu::binding {

namespace {

// Whether `o`'s type is exactly the class `qualname` of `module`. A subclass
// may iterate differently from its buffer (masked arrays, for one), and a
// class of Python code may take any name: the array types of numpy and of the
// standard library are immutable types, which Python code cannot define.
bool is_exact_type(PyObject* o, const char* module, const char* qualname) {
    PyTypeObject* t = Py_TYPE(o);
    if (!(PyType_GetFlags(t) & Py_TPFLAGS_IMMUTABLETYPE)) return false;
    Ref name = Ref::steal(PyType_GetQualName(t));
    Ref owner = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
    if (!name || !owner || !PyUnicode_Check(owner.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(owner.get(), module) == 0 &&
           PyUnicode_CompareWithASCIIString(name.get(), qualname) == 0;
}

// numpy's ndarray type once met. It is a static type, which lives as long as
// the process, so later checks compare the type alone (a table of many short
// rows asks once per row).
PyTypeObject* g_numpy_array_type = nullptr;

bool is_numpy_array(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == g_numpy_array_type) return true;
    if (!is_exact_type(o, "numpy", "ndarray")) return false;
    if (!(PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE)) g_numpy_array_type = t;
    return true;
}

class BufferView {
public:
    // Exports a one-dimensional numeric buffer of an array type whose items
    // are plain numbers; `ok()` is false otherwise (no exception pending).
    explicit BufferView(PyObject* o) {
        if (!is_array_type(o)) return;
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return;
        }
        exported_ = true;
        if (view_.ndim != 1 || !view_.shape || !view_.strides) return;
        const char* f = view_.format ? view_.format : "B";
        // Float elements of any width and byte order, for the refusal of
        // float ids (the other kinds below are read in native order only).
        const char* g = (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ? f + 1 : f;
        float_elements_ = g[0] != '\0' && g[1] == '\0' && (g[0] == 'e' || g[0] == 'f' || g[0] == 'd' || g[0] == 'g');
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on x86-64
        if (f[0] == '\0' || f[1] != '\0') return;
        switch (f[0]) {
            case 'b':
            case 'h':
            case 'i':
            case 'l':
            case 'q':
            case 'n': kind_ = 's'; break;
            case 'B':
            case 'H':
            case 'I':
            case 'L':
            case 'Q':
            case 'N': kind_ = 'u'; break;
            case 'f':
            case 'd': kind_ = 'f'; break;
            default: return;
        }
        const Py_ssize_t size = view_.itemsize;
        if (kind_ == 'f' ? (size != 4 && size != 8) : (size != 1 && size != 2 && size != 4 && size != 8)) kind_ = 0;
    }
    ~BufferView() {
        if (exported_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool ok() const noexcept { return kind_ != 0; }
    // A one-dimensional array of floats, readable or not.
    bool float_elements() const noexcept { return float_elements_; }
    char kind() const noexcept { return kind_; }  // 's' signed, 'u' unsigned, 'f' float
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }

    template <class V>
    V read(std::size_t i) const noexcept {
        V v;
        std::memcpy(&v, static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0], sizeof v);
        return v;
    }
    std::size_t itemsize() const noexcept { return static_cast<std::size_t>(view_.itemsize); }

    // Calls fn(element) for every element in order, read as Src (the
    // buffer's element type); the loop is specialised for contiguous data.
    template <class Src, class Fn>
    void for_each(Fn&& fn) const {
        const char* base = static_cast<const char*>(view_.buf);
        const std::size_t n = size();
        if (view_.strides[0] == static_cast<Py_ssize_t>(sizeof(Src))) {
            for (std::size_t i = 0; i < n; ++i) {
                Src v;
                std::memcpy(&v, base + i * sizeof(Src), sizeof v);
                fn(i, v);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) fn(i, read<Src>(i));
        }
    }

    // Copies the elements into `out` when they are contiguous, aligned and
    // of type Src already (no zero-filling first); false otherwise.
    template <class Src>
    bool copy_exact(std::vector<Src>& out) const {
        if (view_.strides[0] != static_cast<Py_ssize_t>(sizeof(Src)) ||
            reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(Src) != 0)
            return false;
        const Src* first = static_cast<const Src*>(view_.buf);
        out.assign(first, first + size());
        return true;
    }

    // Calls visit(Src{}) once with the buffer's element type.
    template <class Visit>
    void dispatch(Visit&& visit) const {
        switch (kind_) {
            case 's':
                switch (view_.itemsize) {
                    case 1: return visit(std::int8_t{});
                    case 2: return visit(std::int16_t{});
                    case 4: return visit(std::int32_t{});
                    default: return visit(std::int64_t{});
                }
            case 'u':
                switch (view_.itemsize) {
                    case 1: return visit(std::uint8_t{});
                    case 2: return visit(std::uint16_t{});
                    case 4: return visit(std::uint32_t{});
                    default: return visit(std::uint64_t{});
                }
            default:
                if (view_.itemsize == 4) return visit(float{});
                return visit(double{});
        }
    }

private:
    static bool is_array_type(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyBytes_Type || t == &PyByteArray_Type || t == &PyMemoryView_Type) return true;
        return is_numpy_array(o) || is_exact_type(o, "array", "array");
    }

    Py_buffer view_{};
    bool exported_ = false;
    bool float_elements_ = false;
    char kind_ = 0;
};

template <class T>
bool read_ids(PyObject* o, std::vector<T>& out) {
    BufferView view(o);
    if (view.float_elements()) {
        // Refused as the first item of the equal list would be: a Python
        // float, whatever the array's float type.
        if (view.size() == 0) return true;
        raise_type_error("'float' object cannot be interpreted as an integer");
    }
    if (!view.ok()) return false;
    bool copied = false;
    view.dispatch([&](auto tag) {
        if constexpr (std::is_same_v<decltype(tag), T>) copied = view.copy_exact(out);
    });
    if (copied) return true;
    out.resize(view.size());
    T* dst = out.data();
    bool out_of_range = false;
    view.dispatch([&](auto tag) {
        using Src = decltype(tag);
        if constexpr (std::is_floating_point_v<Src>) {
            // not reached: floats were refused above
        } else if constexpr (std::is_same_v<Src, T>) {
            view.for_each<Src>([&](std::size_t i, Src v) { dst[i] = v; });
        } else {
            constexpr long long lo = std::numeric_limits<T>::min();
            constexpr long long hi = std::numeric_limits<T>::max();
            view.for_each<Src>([&](std::size_t i, Src v) {
                bool in_range;
                if constexpr (std::is_signed_v<Src>)
                    in_range = static_cast<long long>(v) >= lo && static_cast<long long>(v) <= hi;
                else
                    in_range = static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(hi);
                out_of_range |= !in_range;
                dst[i] = static_cast<T>(v);
            });
        }
    });
    if (out_of_range) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return true;
}

}  // namespace

int numpy_array_dimensions(PyObject* o) {
    if (!is_numpy_array(o)) return -1;
    Ref ndim = Ref::check(PyObject_GetAttrString(o, "ndim"));
    const long n = PyLong_AsLong(ndim.get());
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    return static_cast<int>(n);
}

template <>
bool read_numeric_buffer<float>(PyObject* o, std::vector<float>& out) {
    BufferView view(o);
    if (!view.ok()) return false;
    const std::size_t n = view.size();
    // float32 elements come through double unchanged: copied as they are.
    bool copied = false;
    view.dispatch([&](auto tag) {
        if constexpr (std::is_same_v<decltype(tag), float>) copied = view.copy_exact(out);
    });
    if (copied) return true;
    out.resize(n);
    float* dst = out.data();
    // Every value goes through double, as the interpreter's float conversion does.
    view.dispatch([&](auto tag) {
        using Src = decltype(tag);
        view.for_each<Src>([&](std::size_t i, Src v) { dst[i] = static_cast<float>(static_cast<double>(v)); });
    });
    return true;
}

template <>
bool read_numeric_buffer<std::uint32_t>(PyObject* o, std::vector<std::uint32_t>& out) {
    return read_ids(o, out);
}

template <>
bool read_numeric_buffer<std::int32_t>(PyObject* o, std::vector<std::int32_t>& out) {
    return read_ids(o, out);
}

}  // namespace tarven::cpu::binding
