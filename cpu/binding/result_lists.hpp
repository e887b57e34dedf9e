// Building large result lists of ints and floats: each list is allocated
// once at its final length and filled slot by slot, and values that repeat
// are handed out as one shared (immutable) object instead of a new one per
// slot, which is what most of the time of a big planning result goes to.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/binding/errors.hpp"

namespace tarven::cpu::binding {

// Keeps the cyclic garbage collector off while a large acyclic result is
// built: otherwise every few hundred new tuples and lists start a collection
// that walks all of them again (nearly three times slower overall).
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

// A new list of `length` empty slots, filled in order by put(); a list left
// unfinished by an exception is released with its filled slots.
class ListFiller {
public:
    explicit ListFiller(std::size_t length) {
        if (length > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) throw std::bad_alloc();
        list_ = Ref::check(PyList_New(static_cast<Py_ssize_t>(length)));
    }
    // Takes over the new reference `item` (nullptr: the error set by the call
    // that failed to make it is raised).
    void put(PyObject* item) {
        if (!item || PyList_SetItem(list_.get(), next_++, item) < 0) throw_python_error();
    }
    PyObject* list() const noexcept { return list_.get(); }
    Ref finish() noexcept { return std::move(list_); }

private:
    Ref list_;
    Py_ssize_t next_ = 0;
};

// Python ints for the values of one result. Values below the table size get
// one object each, made on first use and shared by every later slot; others
// are made per slot, except that a run of one such value shares its object.
class IntObjects {
public:
    // Tables beyond this many entries cost more to set up than they save.
    static constexpr std::uint64_t kTableCap = std::uint64_t{1} << 20;

    // `bound`: one past the largest value expected (anything is still accepted).
    explicit IntObjects(std::uint64_t bound)
        : table_(static_cast<std::size_t>(bound < kTableCap ? bound : kTableCap)) {}
    ~IntObjects() {
        for (PyObject* o : table_) Py_XDECREF(o);
        Py_XDECREF(last_);
    }
    IntObjects(const IntObjects&) = delete;
    IntObjects& operator=(const IntObjects&) = delete;

    // New references; nullptr when the interpreter could not make the int
    // (its exception is set), for ListFiller::put to raise.
    PyObject* of(std::uint64_t v) {
        if (v < table_.size()) {
            PyObject*& slot = table_[static_cast<std::size_t>(v)];
            if (!slot) slot = PyLong_FromUnsignedLongLong(v);
            return slot ? Py_NewRef(slot) : nullptr;
        }
        return large(v <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()), v);
    }
    PyObject* of_signed(std::int64_t v) {
        if (v >= 0) return of(static_cast<std::uint64_t>(v));
        return large(true, static_cast<std::uint64_t>(v));
    }

private:
    // `as_signed`: the value is the two's complement bits of a long long.
    PyObject* large(bool as_signed, std::uint64_t bits) {
        if (last_ && bits == last_bits_ && as_signed == last_signed_) return Py_NewRef(last_);
        PyObject* o = as_signed ? PyLong_FromLongLong(static_cast<long long>(bits)) : PyLong_FromUnsignedLongLong(bits);
        if (!o) return nullptr;
        Py_XDECREF(last_);
        last_ = Py_NewRef(o);
        last_bits_ = bits;
        last_signed_ = as_signed;
        return o;
    }

    std::vector<PyObject*> table_;
    PyObject* last_ = nullptr;
    std::uint64_t last_bits_ = 0;
    bool last_signed_ = false;
};

// A list of ints from `count` values read by value_at(i), sharing repeated
// values through `ints`.
template <class ValueAt>
Ref int_list(IntObjects& ints, std::size_t count, ValueAt&& value_at) {
    ListFiller list(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = value_at(i);
        if constexpr (std::is_signed_v<decltype(v)>)
            list.put(ints.of_signed(v));
        else
            list.put(ints.of(v));
    }
    return list.finish();
}

}  // namespace tarven::cpu::binding
