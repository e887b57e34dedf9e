// Conversions shared by the Python side of every role: sequence items, whole
// numbers given as indices or counts, and instances that must have been
// initialised before a method may read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "core/exception_state.hpp"

namespace tarven {

// The element of a Python sequence checked to be a sequence itself;
// otherwise pybind11's TypeError naming the element's type.
pybind11::sequence sequence_item(const pybind11::sequence& outer, std::size_t index);

// The int that operator.index gives for `obj`: an int, or the value of
// __index__ (numpy integer scalars, integer arrays of one element). Floats,
// numpy floating and complex scalars, Decimal, Fraction and numpy bools are
// not whole numbers, even though int() would truncate them: for those the
// result is a null object. A Python error other than the TypeError of a
// non-integer is raised as is.
pybind11::object whole_number(const pybind11::handle& obj);

[[noreturn]] void throw_item_cast_error(const pybind11::handle& item);

// The integer value of a sequence item used as an index or id. A value that
// is not a whole number, or does not fit T, raises pybind11's cast error
// (RuntimeError) exactly as a Python float does.
template <typename T>
T whole_number_item(const pybind11::handle& item) {
    using pybind11::detail::make_caster;
    using pybind11::detail::cast_op;
    const pybind11::object number = whole_number(item);
    if (!number) throw_item_cast_error(item);
    make_caster<T> caster;
    if (!caster.load(number, false)) throw_item_cast_error(item);
    return cast_op<T>(caster);
}

// An integer parameter that only whole numbers match (see is_whole_number):
// anything else does not match the signature, so the call fails with
// pybind11's TypeError on incompatible arguments, as a float does.
template <typename T>
struct WholeNumber {
    T value{};
    operator T() const { return value; }
};

using Index = WholeNumber<std::size_t>;

// A C++ length error (a container asked for more elements than it can hold,
// such as a reservation from a lying __len__) is a request for more memory
// than there is: it reaches Python as MemoryError, as a failed allocation
// does, in both cases without the C++ library's internal text.
void register_memory_errors();

// Raises TypeError "<class name> object is not initialised" when the
// instance `self` of the bound type `type` was made by __new__ alone, so its
// native value was never constructed.
void require_initialised(const pybind11::handle& self, const std::type_info& type);

}  // namespace tarven

namespace pybind11::detail {

template <typename T>
struct type_caster<tarven::WholeNumber<T>> {
    PYBIND11_TYPE_CASTER(tarven::WholeNumber<T>, make_caster<T>::name);

    bool load(handle src, bool convert) {
        object number;
        try {
            number = tarven::whole_number(src);
        } catch (const error_already_set&) {
            return false;  // as pybind11's own integer conversion does
        }
        make_caster<T> inner;
        if (!number || !inner.load(number, convert)) return false;
        value.value = cast_op<T>(inner);
        return true;
    }

    static handle cast(const tarven::WholeNumber<T>& src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }
};

// Caster of a bound class whose instances are checked to be initialised
// before any method, property or buffer request reads them. Declared for a
// class with TARVEN_CHECKED_INSTANCE_CASTER before any of its bindings.
//
// None never matches: the base caster would load it as a null instance
// (pybind11's convention for pointer parameters), which no caller of these
// classes expects. A None argument therefore fails like any other wrong type,
// with pybind11's TypeError on incompatible arguments.
template <typename T>
class checked_instance_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        tarven::prepare_exception_state();  // every method call passes here first
        if (src.is_none()) return false;
        if (!type_caster_base<T>::load(src, convert)) return false;
        tarven::require_initialised(src, typeid(T));
        return true;
    }
};

}  // namespace pybind11::detail

#define TARVEN_CHECKED_INSTANCE_CASTER(T)                        \
    namespace pybind11::detail {                                 \
    template <>                                                  \
    class type_caster<T> : public checked_instance_caster<T> {}; \
    }
