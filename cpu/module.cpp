// Module frame of tarven_cpu (stable ABI): registration of the classes and
// __version__, the cached module object, the internal-error type.
#include <Python.h>

#include "cpu/binding/classes.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/register_py.hpp"
#include "cpu/worker_pool.hpp"

namespace {

namespace binding = tarven::cpu::binding;

// Classes in registration order; each also goes into __all__.
struct ClassFactory {
    const char* name;
    PyObject* (*create)(PyObject* module);
};
const ClassFactory kClasses[] = {
    {"OTSEncoder", create_ots_encoder_type},
    {"BatchScheduler", create_batch_scheduler_type},

    {"CacheAwareScheduler", create_cache_aware_scheduler_type},

    {"DataQualityAnalyzer", create_data_quality_analyzer_type},

    {"SmartScheduler", create_smart_scheduler_type},
};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "tarven_cpu",
                            "TARVEN CPU Backend Python Module",
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// The module object, created once per process, and the interpreter that
// owns it.
PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

PyObject* create_module() {
    binding::Ref module = binding::Ref::check(PyModule_Create(&g_module_def));
    PyObject* m = module.get();

    binding::Ref internal_error = binding::Ref::check(PyErr_NewExceptionWithDoc(
        "tarven_cpu.InternalError", "A broken internal invariant of the native code (not a usage error).",
        PyExc_BaseException, nullptr));
    binding::set_internal_error_type(internal_error.get());
    // Long loops stop when a signal handler raises (Ctrl-C); a child forked
    // at any later time runs its loops on the calling thread.
    tarven::cpu::set_interrupt_poll(binding::poll_signals);
    tarven::cpu::install_fork_guard();

    for (const ClassFactory& cls : kClasses) binding::add_public(m, cls.name, cls.create(m));
    binding::add_public(m, "__version__", PyUnicode_FromString(TARVEN_VERSION));
    // Reachable for callers who want to catch it; not part of __all__.
    if (PyModule_AddObjectRef(m, "InternalError", internal_error.get()) < 0) binding::throw_python_error();
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_tarven_cpu(void) {
    return binding::guarded([]() -> PyObject* {
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (g_module) {
            if (interpreter != g_interpreter_id)
                binding::raise(PyExc_ImportError, "tarven_cpu can be imported in one interpreter per process only");
            Py_INCREF(g_module);
            return g_module;
        }
        PyObject* module = create_module();
        g_module = module;
        g_interpreter_id = interpreter;
        Py_INCREF(g_module);  // the cache's own reference
        return module;
    });
}
