// Classes and methods of the tarven_cpu binding layer.
//
// A class is a native state type plus a small table. Handlers are plain
// functions; the layer binds Python arguments by position and keyword from
// the text signatures (signature.hpp), converts each one by the handler's
// parameter type (convert.hpp) and converts the result back:
//
//   struct PyFoo { Foo foo; };
//
//   PyFoo create_foo(float prior, std::uint64_t seed,
//                    std::optional<std::vector<std::uint32_t>> ops);   // ops=None or ops=...
//   std::vector<float> transform(const PyFoo& self,                     // const& -> shared access
//                                std::vector<std::uint32_t> ids);
//   void reset(PyFoo& self);                                            // &      -> exclusive access
//
//   PyObject* create_foo_type(PyObject* module) {
//       return binding::make_class<&create_foo>(module, "Foo",
//           "(prior=0.5, seed=42, ops=...)",
//           {binding::method<&transform>("transform($self, ids)", "Transform ids"),
//            binding::method<&reset>("reset($self)", "Reset")});
//   }
//
// The factory is declared in cpu/register_py.hpp and registered, in the
// module's order, by one line of the class table in cpu/module.cpp. The
// state must move without throwing; handlers may live in an anonymous
// namespace.
//
// Parameter kinds (by C++ type): float (f32), std::uint64_t, std::uint32_t and
// std::int32_t (range-checked ids), std::string (str), std::vector<T>
// (sequence of T, nested for tables). A parameter whose default is None or
// "..." (computed by the handler) is declared std::optional<T>; omitted
// arguments of the other kinds take the literal default of the signature,
// converted like an argument. Results: float, double, bool, integers,
// std::string, std::vector, std::pair/std::tuple, std::optional, binding::Ref
// (an owned Python object), void (None).
//
// C++ exceptions leaving a handler: std::invalid_argument -> ValueError with
// its message, std::bad_alloc and std::length_error -> MemoryError,
// binding::PythonError -> the Python exception already set,
// tarven::cpu::Interrupted -> the exception a signal handler raised, anything
// else -> the module's internal-error type (derived from BaseException).
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/binding/access.hpp"
#include "cpu/binding/convert.hpp"
#include "cpu/binding/errors.hpp"
#include "cpu/binding/signature.hpp"

namespace tarven::cpu::binding {

template <class State>
struct Instance {
    PyObject_HEAD
    AccessFlag access;
    bool constructed;
    alignas(State) unsigned char storage[sizeof(State)];

    State& state() noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }
};

// The registered type of each state (set by make_class, once per process).
template <class State>
inline PyTypeObject* g_class_type = nullptr;

// Parsed signature of each handler (set when its table entry is built).
template <auto Fn>
inline const Signature* g_handler_signature = nullptr;

template <class F>
struct MethodTraits;
template <class R, class S, class... A>
struct MethodTraits<R (*)(S&, A...)> {
    using State = std::remove_const_t<S>;
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr bool shared = std::is_const_v<S>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class S, class... A>
struct MethodTraits<R (*)(S&, A...) noexcept> : MethodTraits<R (*)(S&, A...)> {};

template <class F>
struct CreateTraits;
template <class R, class... A>
struct CreateTraits<R (*)(A...)> {
    using State = R;
    using Args = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct CreateTraits<R (*)(A...) noexcept> : CreateTraits<R (*)(A...)> {};

template <class Tuple, std::size_t... I>
Tuple convert_all(const Signature& sig, const Bound& bound, std::index_sequence<I...>) {
    // Braced initialisation converts strictly left to right.
    return Tuple{convert_argument<std::tuple_element_t<I, Tuple>>(bound[I], sig.params[I])...};
}

template <class Tuple>
Tuple convert_arguments(const Signature& sig, const Bound& bound) {
    return convert_all<Tuple>(sig, bound, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Checks that a handler's optional parameters are exactly those whose
// default is None or computed ("...").
template <class Tuple, std::size_t... I>
void check_parameter_kinds(const Signature& sig, std::index_sequence<I...>) {
    constexpr bool optional[] = {false, is_optional<std::tuple_element_t<I, Tuple>>::value...};
    // The callers have checked that the counts agree; the bound on both
    // keeps the array read within it for the compiler too.
    for (std::size_t i = 0; i < sizeof...(I) && i < sig.params.size(); ++i) {
        const Parameter& p = sig.params[i];
        bool wants_optional = p.default_is_none || p.computed_default;
        if (optional[i + 1] != wants_optional)
            throw std::logic_error(sig.callable + "(): parameter '" + p.name +
                                   "' must be std::optional exactly when its default is None or ...");
    }
}

template <class State>
State& receiver(PyObject* self) {
    if (!g_class_type<State> || Py_TYPE(self) != g_class_type<State>) {
        PyErr_SetString(PyExc_TypeError, "method called on an object of the wrong type");
        throw_python_error();
    }
    return reinterpret_cast<Instance<State>*>(self)->state();
}

template <class State>
AccessFlag& access_flag(PyObject* self) {
    return reinterpret_cast<Instance<State>*>(self)->access;
}

template <auto Fn, class Tuple>
Ref invoke_method(typename MethodTraits<decltype(Fn)>::State& state, Tuple&& args) {
    using Traits = MethodTraits<decltype(Fn)>;
    auto call = [&](auto&&... a) -> decltype(auto) { return Fn(state, std::move(a)...); };
    if constexpr (std::is_void_v<typename Traits::Result>) {
        std::apply(call, std::forward<Tuple>(args));
        return Ref::borrow(Py_None);
    } else {
        return to_python(std::apply(call, std::forward<Tuple>(args)));
    }
}

template <auto Fn>
Ref run_method(PyObject* self, const Bound* bound) {
    using Traits = MethodTraits<decltype(Fn)>;
    using State = typename Traits::State;
    State& state = receiver<State>(self);
    // Arguments are converted only once access has been granted, so a
    // re-entrant call from a conversion sees the flag.
    auto body = [&]() -> Ref {
        if constexpr (Traits::arity == 0)
            return invoke_method<Fn>(state, std::tuple<>{});
        else
            return invoke_method<Fn>(state, convert_arguments<typename Traits::Args>(*g_handler_signature<Fn>, *bound));
    };
    if constexpr (Traits::shared) {
        SharedAccess guard(access_flag<State>(self));
        return body();
    } else {
        ExclusiveAccess guard(access_flag<State>(self));
        return body();
    }
}

template <auto Fn>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Bound bound{};
        bind_vectorcall(*g_handler_signature<Fn>, args, nargs, kwnames, bound);
        return run_method<Fn>(self, &bound).release();
    });
}

template <auto Fn>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return run_method<Fn>(self, nullptr).release(); });
}

// One row of a class's method table.
struct MethodEntry {
    std::string name;
    std::string doc;  // text signature, "--", empty line, docstring
    PyCFunction function = nullptr;
    int flags = 0;
    Signature* signature = nullptr;  // its callable name is completed by make_class
};

template <class F>
PyCFunction as_pycfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

std::string compose_doc(const char* text_signature, const char* doc);

template <auto Fn>
MethodEntry method(const char* text_signature, const char* doc) {
    using Traits = MethodTraits<decltype(Fn)>;
    std::string name;
    auto* sig = new Signature(parse_signature(text_signature, "", true, &name));  // lives with the type
    if (sig->params.size() != Traits::arity)
        throw std::logic_error(name + ": the text signature and the handler disagree on the parameter count");
    check_parameter_kinds<typename Traits::Args>(*sig, std::make_index_sequence<Traits::arity>{});
    g_handler_signature<Fn> = sig;
    MethodEntry e;
    e.name = name;
    e.doc = compose_doc(text_signature, doc);
    e.signature = sig;
    if constexpr (Traits::arity == 0) {
        e.function = as_pycfunction(&method_noargs<Fn>);
        e.flags = METH_NOARGS;
    } else {
        e.function = as_pycfunction(&method_fastcall<Fn>);
        e.flags = METH_FASTCALL | METH_KEYWORDS;
    }
    return e;
}

template <auto Create>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using Traits = CreateTraits<decltype(Create)>;
    using State = typename Traits::State;
    return guarded([&]() -> PyObject* {
        // Arguments are converted and the state built before allocation.
        const Signature& sig = *g_handler_signature<Create>;
        Bound bound{};
        bind_tuple_dict(sig, args, kwargs, bound);
        auto converted = convert_arguments<typename Traits::Args>(sig, bound);
        State state = std::apply([](auto&&... a) { return Create(std::move(a)...); }, std::move(converted));

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* obj = alloc(type, 0);
        if (!obj) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
            throw_python_error();
        }
        Ref owned = Ref::steal(obj);
        auto* inst = reinterpret_cast<Instance<State>*>(obj);
        inst->access.state = 0;
        new (inst->storage) State(std::move(state));
        inst->constructed = true;
        return owned.release();
    });
}

template <class State>
void destroy(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto* inst = reinterpret_cast<Instance<State>*>(self);
    if (inst->constructed) {
        inst->state().~State();
        inst->constructed = false;
    }
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

// Builds the heap type "tarven_cpu.<name>" from its spec; returns a new
// reference (throws PythonError / std::logic_error on failure).
Ref build_type(const char* name, const std::string& class_doc, int basicsize, void* new_slot, void* dealloc_slot,
               const std::vector<MethodEntry>& methods);

// Creates the class whose constructor is `Create` (its result type is the
// native state). Returns a new reference, or NULL with an exception set.
template <auto Create>
PyObject* make_class(PyObject* /*module*/, const char* name, const char* text_signature,
                     std::initializer_list<MethodEntry> methods) {
    using Traits = CreateTraits<decltype(Create)>;
    using State = typename Traits::State;
    static_assert(alignof(State) <= 16, "native state must not need more than 16-byte alignment");
    static_assert(std::is_nothrow_move_constructible_v<State>, "native state must move without throwing");
    return guarded([&]() -> PyObject* {
        std::string method_name;
        auto* sig = new Signature(parse_signature(text_signature, name, false, &method_name));
        if (sig->params.size() != Traits::arity)
            throw std::logic_error(std::string(name) +
                                   ": the text signature and the constructor disagree on the parameter count");
        check_parameter_kinds<typename Traits::Args>(*sig, std::make_index_sequence<Traits::arity>{});
        g_handler_signature<Create> = sig;
        std::vector<MethodEntry> table(methods);
        Ref type = build_type(name, compose_doc((std::string(name) + text_signature).c_str(), ""),
                              static_cast<int>(sizeof(Instance<State>)), reinterpret_cast<void*>(&construct<Create>),
                              reinterpret_cast<void*>(&destroy<State>), table);
        g_class_type<State> = reinterpret_cast<PyTypeObject*>(type.get());
        return type.release();
    });
}

// --------------------------------------------------------------- modules

// Adds `value` (a new reference, consumed) as attribute `name` and appends
// the name to the module's __all__ (created on first use).
void add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace tarven::cpu::binding
