// Converters of single values and the sequence reader.
#include "cpu/binding/convert.hpp"

#include <algorithm>
#include <limits>

namespace tarven::cpu::binding {

namespace {

// Reservations taken from a length the object reports about itself are
// capped: a lying or huge __len__ must not decide the allocation.
constexpr std::size_t kReserveCap = 4096;

}  // namespace

float Converter<float>::convert(PyObject* o) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw_python_error();
    return static_cast<float>(d);
}

std::uint64_t Converter<std::uint64_t>::convert(PyObject* o) {
    Ref index = Ref::check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

namespace {
// Reads an id as a signed 64-bit integer and checks it against [lo, hi].
long long read_ranged_id(PyObject* o, long long lo, long long hi) {
    Ref index;
    if (!PyLong_CheckExact(o) && !PyLong_Check(o)) {
        index = Ref::check(PyNumber_Index(o));
        o = index.get();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw_python_error();
    if (overflow || v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return v;
}
}  // namespace

std::uint32_t Converter<std::uint32_t>::convert(PyObject* o) {
    return static_cast<std::uint32_t>(read_ranged_id(o, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t Converter<std::int32_t>::convert(PyObject* o) {
    return static_cast<std::int32_t>(
        read_ranged_id(o, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string Converter<std::string>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'str'");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) throw_python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

void check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) raise_type_error("a str cannot be converted to a sequence of values");
    if (!PySequence_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'Sequence'");
}

SequenceReader::SequenceReader(PyObject* o) : seq_(o) {
    if (PyList_CheckExact(o)) {
        kind_ = 0;
        size_ = PyList_Size(o);
        hint_ = static_cast<std::size_t>(size_);
    } else if (PyTuple_CheckExact(o)) {
        kind_ = 1;
        size_ = PyTuple_Size(o);
        hint_ = static_cast<std::size_t>(size_);
    } else {
        kind_ = 2;
        Py_ssize_t len = PySequence_Size(o);
        if (len < 0) {
            // A failing length query only loses the reservation; interrupts
            // and exits still propagate.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
            PyErr_Clear();
        } else
            hint_ = std::min(static_cast<std::size_t>(len), kReserveCap);
        iter_ = Ref::check(PyObject_GetIter(o));
    }
}

SequenceReader::Item SequenceReader::next() {
    Item item;
    switch (kind_) {
        case 0:
            // Same walk as the list iterator, which ends at the first index
            // past the list's length at that step: Python code run by a
            // conversion (or a signal handler) may have changed the list. The
            // length is re-read where the one last read ends, and a list that
            // has become shorter fails the item's lookup.
            if (index_ >= size_) {
                size_ = PyList_Size(seq_);
                if (index_ >= size_) return item;
            }
            item.object = PyList_GetItem(seq_, index_);
            if (!item.object) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw_python_error();
                PyErr_Clear();
                return item;
            }
            ++index_;
            // Exact ints and floats convert without running Python code.
            if (!PyLong_CheckExact(item.object) && !PyFloat_CheckExact(item.object))
                item.held = Ref::borrow(item.object);
            return item;
        case 1:
            // The tuple keeps its items alive and cannot change.
            if (index_ >= size_) return item;
            item.object = PyTuple_GetItem(seq_, index_++);
            return item;
        default:
            item.held = Ref::steal(PyIter_Next(iter_.get()));
            if (!item.held && PyErr_Occurred()) throw_python_error();
            item.object = item.held.get();
            return item;
    }
}

}  // namespace tarven::cpu::binding
