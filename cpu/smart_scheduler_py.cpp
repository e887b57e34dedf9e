// Python class SmartScheduler (provisional binding until the shared layer lands).
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "cpu/smart_scheduler.hpp"

namespace {

using tarven::cpu::PairBatch;
using tarven::cpu::PairCursor;
using tarven::cpu::SmartScheduler;

struct PyDecRef {
    void operator()(PyObject* o) const { Py_DecRef(o); }
};
using Ref = std::unique_ptr<PyObject, PyDecRef>;

PyObject* list_from(const std::vector<std::uint64_t>& values) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) return nullptr;
    }
    return list.release();
}

PyObject* batch_tuple(const PairBatch& batch) {
    Ref cols[5];
    const std::vector<std::uint64_t>* src[5] = {&batch.feature_a, &batch.feature_b, &batch.op_a, &batch.op_b,
                                                &batch.interact_type};
    for (int i = 0; i < 5; ++i) {
        cols[i].reset(list_from(*src[i]));
        if (!cols[i]) return nullptr;
    }
    return PyTuple_Pack(5, cols[0].get(), cols[1].get(), cols[2].get(), cols[3].get(), cols[4].get());
}

// A batch that cannot be handed to Python is taken back, so its interactions
// are not lost: the next call produces them again.
PyObject* generate_batch(SmartScheduler& s, std::uint64_t batch_size) {
    const PairCursor before = s.cursor();
    PairBatch batch;
    try {
        // Five list slots per interaction at the least.
        batch = s.generate_batch(batch_size, 5 * sizeof(PyObject*));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* result = batch_tuple(batch);
    if (!result) s.undo_batch(batch, before);
    return result;
}

// ------------------------------------------------------- provisional binding

struct PySmartScheduler {
    PyObject_HEAD
    SmartScheduler* native;
};

bool to_u64(PyObject* o, std::uint64_t& out) {
    Ref index(PyNumber_Index(o));
    if (!index) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

PyObject* ss_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"n_features", "n_ops", "n_interact_types", nullptr};
    PyObject *a = nullptr, *b = nullptr, *c = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO", const_cast<char**>(names), &a, &b, &c)) return nullptr;
    std::uint64_t n = 0, ops = 0, types = 0;
    if (!to_u64(a, n) || !to_u64(b, ops) || !to_u64(c, types)) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self(alloc(type, 0));
    if (!self) return nullptr;
    try {
        reinterpret_cast<PySmartScheduler*>(self.get())->native = new SmartScheduler(n, ops, types);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void ss_dealloc(PyObject* self) {
    delete reinterpret_cast<PySmartScheduler*>(self)->native;
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DecRef(reinterpret_cast<PyObject*>(type));
}

SmartScheduler& native(PyObject* self) { return *reinterpret_cast<PySmartScheduler*>(self)->native; }

PyObject* ss_generate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"batch_size", nullptr};
    PyObject* size_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(names), &size_obj)) return nullptr;
    std::uint64_t size = 0;
    if (!to_u64(size_obj, size)) return nullptr;
    return generate_batch(native(self), size);
}

PyObject* ss_reset(PyObject* self, PyObject*) {
    native(self).reset();
    Py_RETURN_NONE;
}

PyObject* ss_count(PyObject* self, PyObject*) { return PyLong_FromUnsignedLongLong(native(self).count_seen()); }

PyMethodDef ss_methods[] = {
    {"reset", ss_reset, METH_NOARGS, "reset($self)\n--\n\nReset the scheduler to initial state"},
    {"generate_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ss_generate)),
     METH_VARARGS | METH_KEYWORDS,
     "generate_batch($self, batch_size)\n--\n\nGenerate a batch of unique interactions.\n"
     "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)"},
    {"count_seen", ss_count, METH_NOARGS, "count_seen($self)\n--\n\nTotal number of unique interactions found so far"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot ss_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ss_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ss_dealloc)},
    {Py_tp_methods, ss_methods},
    {Py_tp_doc, const_cast<char*>("SmartScheduler(n_features, n_ops, n_interact_types)\n--\n\n")},
    {0, nullptr}};

PyType_Spec ss_spec = {"tarven_cpu.SmartScheduler", sizeof(PySmartScheduler), 0, Py_TPFLAGS_DEFAULT, ss_slots};

}  // namespace

PyObject* create_smart_scheduler_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &ss_spec, nullptr); }
