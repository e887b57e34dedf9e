// Errors and owned references of the tarven_cpu binding layer.
//
// Native code reports a Python exception by setting it and throwing
// PythonError; `guarded` turns every C++ exception that reaches an entry point
// into a Python exception. `Ref` owns one reference to a Python object.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu/forced_unwind.hpp"
#include "cpu/interrupt.hpp"

namespace tarven::cpu::binding {

// Thrown after a Python exception has been set; entry points return NULL.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_type_error(const std::string& message);

// The type name of `o` for messages (throws PythonError on failure).
std::string type_name(PyObject* o);

// Sets the module's internal-error exception with `message` (SystemError
// before the module has created that type).
void set_internal_error(const char* message);

// The module's internal-error type (borrowed; nullptr before initialisation).
PyObject* internal_error_type();
void set_internal_error_type(PyObject* type);

// Runs the interpreter's signal handlers; true when one raised (its
// exception is then set). Calling thread only: it needs the lock.
bool poll_signals() noexcept;

// Runs `body` and turns every C++ exception into a Python exception.
//
// The thread's C++ exception state is touched first: the runtime allocates
// it on a thread's first exception, and when that first exception is a
// failed allocation there is no memory left for it and the process aborts.
// Touching it here, before the call allocates anything large, makes the
// later MemoryError possible.
//
// A forced unwind (a thread ended by the interpreter while it waited for the
// lock during finalisation) is not an error to report: it passes through, so
// the thread ends as it would in pure Python code.
template <class Body>
TARVEN_CATCHES_FORCED_UNWIND PyObject* guarded(Body&& body) {
    // Declared pure: the volatile store keeps the call.
    volatile int exception_state = std::uncaught_exceptions();
    (void)exception_state;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) set_internal_error("native failure without a Python exception");
    } catch (const Interrupted&) {
        // The interrupt poll has set the exception (KeyboardInterrupt or
        // whatever a signal handler raised).
        if (!PyErr_Occurred()) set_internal_error("interrupted without a Python exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown native failure");
    }
    return nullptr;
}

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    // Takes a new reference returned by the C API; a NULL result means a
    // Python exception is set and is thrown as PythonError.
    static Ref check(PyObject* p) {
        if (!p) throw_python_error();
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace tarven::cpu::binding
