// Per-object access flag of the tarven_cpu classes: shared access for
// methods that read an object, exclusive access for those that change it.
// A conflicting request can only come from Python code that a conversion
// runs while the object is in use, and fails at once.
#pragma once

#include "cpu/binding/errors.hpp"

namespace tarven::cpu::binding {

// Readers (count > 0) or one writer (-1). Only touched under the
// interpreter lock on the calling thread, so it needs no atomics.
struct AccessFlag {
    long state = 0;
};

class SharedAccess {
public:
    explicit SharedAccess(AccessFlag& flag) : flag_(flag) {
        if (flag_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++flag_.state;
    }
    ~SharedAccess() { --flag_.state; }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

private:
    AccessFlag& flag_;
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessFlag& flag) : flag_(flag) {
        if (flag_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
        flag_.state = -1;
    }
    ~ExclusiveAccess() { flag_.state = 0; }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

private:
    AccessFlag& flag_;
};

}  // namespace tarven::cpu::binding
