// Forced unwinds: the C library ends a thread (pthread_exit, used by the
// interpreter for threads that try to take the lock during finalisation) by
// unwinding its stack. Such an unwind must never be swallowed: a catch-all
// first catches abi::__forced_unwind and rethrows it. Functions doing so are
// marked with TARVEN_CATCHES_FORCED_UNWIND: a forced unwind carries no
// exception object, so the reference its handler binds is null, and the
// undefined-behaviour sanitizer must not stop it there (the compiler offers
// no narrower switch that covers this check). Code such a function calls
// keeps its own checks.
#pragma once

#include <cxxabi.h>

#define TARVEN_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))
