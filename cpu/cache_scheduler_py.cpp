// Python class CacheAwareScheduler (provisional binding until the shared layer lands).
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "cpu/cache_scheduler.hpp"

namespace {

using tarven::cpu::CacheAwareScheduler;
using tarven::cpu::CachePlan;

struct PyDecRef {
    void operator()(PyObject* o) const { Py_DecRef(o); }
};
using Ref = std::unique_ptr<PyObject, PyDecRef>;

template <class T, class Convert>
PyObject* list_from(const T* first, std::size_t count, Convert convert) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = convert(first[i]);
        if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
    }
    return list.release();
}

PyObject* unsigned_id(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
// Flat layouts go to device arrays of signed 32-bit integers.
PyObject* signed_id(std::uint32_t v) { return PyLong_FromLong(static_cast<std::int32_t>(v)); }

PyObject* nested_plan(const CachePlan& plan) {
    const std::size_t k = plan.arity;
    Ref windows(PyList_New(static_cast<Py_ssize_t>(plan.window_count())));
    if (!windows) return nullptr;
    for (std::size_t w = 0; w < plan.window_count(); ++w) {
        const std::size_t f0 = plan.window_feature_begin(w);
        Ref features(list_from(plan.window_features.data() + f0, plan.window_feature_end[w] - f0, unsigned_id));
        if (!features) return nullptr;
        const std::size_t m0 = plan.interaction_begin(w);
        Ref interactions(PyList_New(static_cast<Py_ssize_t>(plan.interaction_end[w] - m0)));
        if (!interactions) return nullptr;
        for (std::size_t m = m0; m < plan.interaction_end[w]; ++m) {
            Ref feats(list_from(plan.features.data() + m * k, k, unsigned_id));
            Ref ops(feats ? list_from(plan.ops.data() + m * k, k, unsigned_id) : nullptr);
            Ref types(ops ? list_from(plan.interact_types.data() + m * (k - 1), k - 1, unsigned_id) : nullptr);
            if (!types) return nullptr;
            PyObject* item = PyTuple_Pack(3, feats.get(), ops.get(), types.get());
            if (!item || PyList_SetItem(interactions.get(), static_cast<Py_ssize_t>(m - m0), item) < 0) {
                return nullptr;
            }
        }
        PyObject* window = PyTuple_Pack(2, features.get(), interactions.get());
        if (!window || PyList_SetItem(windows.get(), static_cast<Py_ssize_t>(w), window) < 0) return nullptr;
    }
    return windows.release();
}

PyObject* flat_plan(const CachePlan& plan) {
    const std::size_t k = plan.arity;
    Ref windows(PyList_New(static_cast<Py_ssize_t>(plan.window_count())));
    if (!windows) return nullptr;
    for (std::size_t w = 0; w < plan.window_count(); ++w) {
        const std::size_t m0 = plan.interaction_begin(w);
        const std::size_t count = plan.interaction_end[w] - m0;
        Ref indices(list_from(plan.features.data() + m0 * k, count * k, signed_id));
        Ref ops(indices ? list_from(plan.ops.data() + m0 * k, count * k, signed_id) : nullptr);
        Ref types(ops ? list_from(plan.interact_types.data() + m0 * (k - 1), count * (k - 1), signed_id) : nullptr);
        if (!types) return nullptr;
        PyObject* window = PyTuple_Pack(3, indices.get(), ops.get(), types.get());
        if (!window || PyList_SetItem(windows.get(), static_cast<Py_ssize_t>(w), window) < 0) return nullptr;
    }
    return windows.release();
}

// Exact count, falling back to Python integers where 64 bits do not suffice.
PyObject* total_interactions(const CacheAwareScheduler& s) {
    if (auto total = s.total_interactions()) return PyLong_FromUnsignedLongLong(*total);
    const unsigned long long n = s.n_features();
    Ref result(PyLong_FromUnsignedLongLong(n));
    Ref less(PyLong_FromUnsignedLongLong(n - 1));
    Ref ops(PyLong_FromSize_t(s.ops().size()));
    Ref types(PyLong_FromSize_t(s.interaction_types().size()));
    Ref two(PyLong_FromLong(2));
    if (!result || !less || !ops || !types || !two) return nullptr;
    for (PyObject* factor : {less.get(), ops.get(), ops.get(), types.get()}) {
        result.reset(PyNumber_Multiply(result.get(), factor));
        if (!result) return nullptr;
    }
    return PyNumber_FloorDivide(result.get(), two.get());
}

// ------------------------------------------------------- provisional binding

struct PyCacheAwareScheduler {
    PyObject_HEAD
    CacheAwareScheduler* native;
};

bool to_u64(PyObject* o, std::uint64_t& out) {
    Ref index(PyNumber_Index(o));
    if (!index) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_ids(PyObject* o, std::vector<std::uint32_t>& out) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "not a sequence");
        return false;
    }
    Ref it(PyObject_GetIter(o));
    if (!it) return false;
    while (Ref item{PyIter_Next(it.get())}) {
        Ref index(PyNumber_Index(item.get()));
        if (!index) return false;
        long long v = PyLong_AsLongLong(index.get());
        if (v == -1 && PyErr_Occurred()) return false;
        if (v < 0 || v > 4294967295LL) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.push_back(static_cast<std::uint32_t>(v));
    }
    return !PyErr_Occurred();
}

PyObject* cas_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"n_features", "window_size", "ops", "interaction_types", "arity", nullptr};
    PyObject *n_obj = nullptr, *ws_obj = nullptr, *ops_obj = nullptr, *types_obj = nullptr, *arity_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO", const_cast<char**>(names), &n_obj, &ws_obj,
                                     &ops_obj, &types_obj, &arity_obj)) {
        return nullptr;
    }
    std::uint64_t n = 0, ws = 4, arity = 2;
    std::vector<std::uint32_t> ops{0, 1, 2, 3}, types{0};
    if (!to_u64(n_obj, n)) return nullptr;
    if (ws_obj && !to_u64(ws_obj, ws)) return nullptr;
    if (ops_obj && (ops.clear(), !to_ids(ops_obj, ops))) return nullptr;
    if (types_obj && (types.clear(), !to_ids(types_obj, types))) return nullptr;
    if (arity_obj && !to_u64(arity_obj, arity)) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self(alloc(type, 0));
    if (!self) return nullptr;
    try {
        reinterpret_cast<PyCacheAwareScheduler*>(self.get())->native =
            new CacheAwareScheduler(n, ws, std::move(ops), std::move(types), arity);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void cas_dealloc(PyObject* self) {
    delete reinterpret_cast<PyCacheAwareScheduler*>(self)->native;
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DecRef(reinterpret_cast<PyObject*>(type));
}

const CacheAwareScheduler& native(PyObject* self) {
    return *reinterpret_cast<PyCacheAwareScheduler*>(self)->native;
}

// Lower bounds of what the Python form of a plan takes, so that a plan whose
// Python form cannot fit is refused before it is built (a list costs at least
// 56 bytes plus 8 per item, a tuple 40 plus 8 per item).
tarven::cpu::PlanResultCost nested_cost(std::uint64_t k) {
    return {64 + 3 * 56 + 8 * (3 * k - 1) + 8, 56 + 2 * 56 + 8, 8};
}

tarven::cpu::PlanResultCost flat_cost(std::uint64_t k) { return {8 * (3 * k - 1), 64 + 3 * 56 + 8, 0}; }

template <PyObject* (*Convert)(const CachePlan&), tarven::cpu::PlanResultCost (*Cost)(std::uint64_t)>
PyObject* with_plan(PyObject* self, PyObject*) {
    try {
        CachePlan plan = native(self).plan(Cost(native(self).arity()));
        return Convert(plan);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* cas_total(PyObject* self, PyObject*) { return total_interactions(native(self)); }
PyObject* cas_window_size(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(native(self).window_size());
}

PyMethodDef cas_methods[] = {
    {"generate_batches", with_plan<nested_plan, nested_cost>, METH_NOARGS,
     "generate_batches($self)\n--\n\nGenerate cache-local batches\n\nReturns list of (window_features, "
     "interactions) where:\n- window_features: feature working set for locality planning\n"
     "- interactions: list of (features, ops, interact_types) tuples"},
    {"generate_flat_batches", with_plan<flat_plan, flat_cost>, METH_NOARGS,
     "generate_flat_batches($self)\n--\n\nGenerate flat list of all interactions (for pipeline submit)\n\n"
     "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"},
    {"total_interactions", cas_total, METH_NOARGS, "total_interactions($self)\n--\n\nGet total number of interactions"},
    {"window_size", cas_window_size, METH_NOARGS, "window_size($self)\n--\n\nGet window size"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot cas_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(cas_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cas_dealloc)},
    {Py_tp_methods, cas_methods},
    {Py_tp_doc, const_cast<char*>(
                    "CacheAwareScheduler(n_features, window_size=4, ops=..., interaction_types=..., arity=2)\n--\n\n")},
    {0, nullptr}};

PyType_Spec cas_spec = {"tarven_cpu.CacheAwareScheduler", sizeof(PyCacheAwareScheduler), 0, Py_TPFLAGS_DEFAULT,
                        cas_slots};

}  // namespace

PyObject* create_cache_aware_scheduler_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &cas_spec, nullptr);
}
