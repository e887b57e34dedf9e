// Converters of the tarven_cpu binding layer: Python arguments to native
// values by the C++ type a handler declares (float, 64-bit counts, range-
// checked 32-bit ids, str, sequences of these, nested for tables), and native
// results back to new Python objects.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/binding/buffer_reader.hpp"
#include "cpu/binding/errors.hpp"
#include "cpu/binding/result_lists.hpp"
#include "cpu/binding/signature.hpp"
#include "cpu/interrupt.hpp"

namespace tarven::cpu::binding {

// ------------------------------------------------------ argument conversion

template <class T>
struct Converter;  // T convert(PyObject*) throwing PythonError

template <>
struct Converter<float> {
    static float convert(PyObject* o);
};
template <>
struct Converter<std::uint64_t> {
    static std::uint64_t convert(PyObject* o);
};
template <>
struct Converter<std::uint32_t> {
    static std::uint32_t convert(PyObject* o);
};
template <>
struct Converter<std::int32_t> {
    static std::int32_t convert(PyObject* o);
};
template <>
struct Converter<std::string> {
    static std::string convert(PyObject* o);
};

// Refuses str and objects that fail the interpreter's sequence check.
void check_sequence(PyObject* o);

// Sequence protocol shared by every std::vector conversion.
class SequenceReader {
public:
    // `o` is a list, a tuple or has passed check_sequence. size_hint() is the reservation size:
    // exact for lists and tuples, capped for lengths an object reports.
    explicit SequenceReader(PyObject* o);
    std::size_t size_hint() const noexcept { return hint_; }

    // One item; `held` owns a reference whenever converting the item could
    // run Python code (which might drop the last other reference to it).
    struct Item {
        PyObject* object = nullptr;
        Ref held;
        explicit operator bool() const noexcept { return object != nullptr; }
    };
    // The next item, or an empty one at the end.
    Item next();

private:
    PyObject* seq_;
    Ref iter_;
    Py_ssize_t index_ = 0;
    Py_ssize_t size_ = 0;  // of a list: its length when last read
    int kind_ = 0;         // 0 list, 1 tuple, 2 generic iterator
    std::size_t hint_ = 0;
};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Levels of sequence nesting of a native type: 1 for a vector of values, 2
// for a table.
template <class T>
inline constexpr int nesting_depth = 0;
template <class T>
inline constexpr int nesting_depth<std::vector<T>> = 1 + nesting_depth<T>;

template <class T>
struct Converter<std::vector<T>> {
    static std::vector<T> convert(PyObject* o) {
        if (!PyList_Check(o) && !PyTuple_Check(o)) {
            if (const int ndim = numpy_array_dimensions(o); ndim >= 0) return from_numpy_array(o, ndim);
        }
        return from_sequence(o);
    }

private:
    // A numpy array reads with the values and the errors of its tolist():
    // through its buffer when its elements are plain numbers, row by row when
    // it has one dimension per level of nesting (each row being an array of
    // one dimension less), and otherwise as that list itself (bool, complex,
    // float16, object or datetime elements, other numbers of dimensions).
    static std::vector<T> from_numpy_array(PyObject* o, int ndim) {
        if constexpr (is_buffer_element<T>) {
            std::vector<T> out;
            if (read_numeric_buffer<T>(o, out)) return out;
        } else if constexpr (is_vector<T>::value) {
            if (ndim == nesting_depth<std::vector<T>>) return from_sequence(o);
        }
        // Read as a sequence whatever it is: an object array may list itself.
        Ref listed = Ref::check(PyObject_CallMethod(o, "tolist", nullptr));
        return from_sequence(listed.get());
    }

    static std::vector<T> from_sequence(PyObject* o) {
        std::vector<T> out;
        // Lists and tuples are read item by item straight away; only other
        // objects are asked whether they export a numeric buffer.
        if (!PyList_Check(o) && !PyTuple_Check(o)) {
            check_sequence(o);
            if constexpr (is_buffer_element<T>) {
                if (read_numeric_buffer<T>(o, out)) return out;
            }
        }
        SequenceReader reader(o);
        out.reserve(reader.size_hint());
        // Long conversions stop on an interrupt too: every few nested
        // sequences, or every 2^16 single values.
        constexpr std::size_t poll_mask = is_vector<T>::value ? 0xF : 0xFFFF;
        std::size_t count = 0;
        while (SequenceReader::Item item = reader.next()) {
            if ((++count & poll_mask) == 0) interruption_point();
            out.push_back(Converter<T>::convert(item.object));
        }
        return out;
    }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
T convert_argument(PyObject* value, const Parameter& p) {
    if constexpr (is_optional<T>::value) {
        if (!value || (value == Py_None && p.default_is_none)) return std::nullopt;
        try {
            return Converter<typename T::value_type>::convert(value);
        } catch (const PythonError&) {
            prefix_type_error(p.name);
            throw;
        }
    } else {
        PyObject* obj = value ? value : p.default_value.get();
        try {
            return Converter<T>::convert(obj);
        } catch (const PythonError&) {
            prefix_type_error(p.name);
            throw;
        }
    }
}

// ------------------------------------------------------- result conversion

inline Ref to_python(Ref r) { return r; }
inline Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
inline Ref to_python(float v) { return Ref::check(PyFloat_FromDouble(static_cast<double>(v))); }
inline Ref to_python(double v) { return Ref::check(PyFloat_FromDouble(v)); }
inline Ref to_python(const std::string& s) {
    return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
Ref to_python(T v) {
    if constexpr (std::is_signed_v<T>)
        return Ref::check(PyLong_FromLongLong(static_cast<long long>(v)));
    else
        return Ref::check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}
template <class T>
Ref to_python(const std::optional<T>& v);
template <class T>
Ref to_python(const std::vector<T>& v);
template <class A, class B>
Ref to_python(const std::pair<A, B>& v);
template <class... T>
Ref to_python(const std::tuple<T...>& v);

template <class T>
Ref to_python(const std::optional<T>& v) {
    if (!v) return Ref::borrow(Py_None);
    return to_python(*v);
}

template <class T>
Ref to_python(const std::vector<T>& v) {
    // Lists of lists or tuples are built with the collector off (see CollectorPause).
    std::optional<CollectorPause> pause;
    if constexpr (!std::is_arithmetic_v<T>) pause.emplace();
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    // Long results stop on an interrupt too (every object that builds one
    // is unchanged by then or takes the change back).
    constexpr std::size_t poll_mask = std::is_arithmetic_v<T> ? 0xFFFF : 0xF;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if ((i & poll_mask) == poll_mask) interruption_point();
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), to_python(v[i]).release()) < 0) throw_python_error();
    }
    return list;
}

template <class... T>
Ref to_python(const std::tuple<T...>& v) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(T))));
    std::apply(
        [&](const auto&... items) {
            Py_ssize_t i = 0;
            ((PyTuple_SetItem(tuple.get(), i++, to_python(items).release()) < 0 ? throw_python_error() : void()), ...);
        },
        v);
    return tuple;
}

template <class A, class B>
Ref to_python(const std::pair<A, B>& v) {
    return to_python(std::tuple<const A&, const B&>(v.first, v.second));
}

}  // namespace tarven::cpu::binding
