// Type objects of the tarven_cpu classes and the module's public names.
#include "cpu/binding/classes.hpp"

namespace tarven::cpu::binding {

// CPython cuts a docstring at the "--" line: "reset($self)" with "Reset" gives __text_signature__
// "($self)" and __doc__ "Reset".
std::string compose_doc(const char* text_signature, const char* doc) {
    return std::string(text_signature) + "\n--\n\n" + doc;
}

Ref build_type(const char* name, const std::string& class_doc, int basicsize, void* new_slot, void* dealloc_slot,
               const std::vector<MethodEntry>& methods) {
    // The type refers to these tables for as long as it lives, which is the
    // life of the process: they are allocated once and never freed.
    auto* defs = new PyMethodDef[methods.size() + 1]();
    // The last, zeroed entry stays untouched, since its null ml_name marks the end of the table.
    for (std::size_t i = 0; i < methods.size(); ++i) {
        // PyMethodDef keeps bare pointers, so the strings are copied out of `methods`, which dies
        // when make_class returns.
        defs[i].ml_name = (new std::string(methods[i].name))->c_str();
        defs[i].ml_meth = methods[i].function;
        defs[i].ml_flags = methods[i].flags;
        defs[i].ml_doc = (new std::string(methods[i].doc))->c_str();
        // method() parsed the signature before the class name was known; handlers read this same
        // object through g_handler_signature.
        methods[i].signature->callable = std::string(name) + "." + methods[i].name;
    }
    const char* qualified = (new std::string(std::string("tarven_cpu.") + name))->c_str();
    const char* doc = (new std::string(class_doc))->c_str();
    auto* slots = new PyType_Slot[5]{{Py_tp_new, new_slot},
                                     {Py_tp_dealloc, dealloc_slot},
                                     {Py_tp_doc, const_cast<char*>(doc)},
                                     {Py_tp_methods, defs},
                                     {0, nullptr}};
    // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, which fits receiver()'s
    // exact type comparison.
    auto* spec = new PyType_Spec{qualified, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return Ref::check(PyType_FromSpec(spec));
}

// --------------------------------------------------------------- modules

void add_public(PyObject* module, const char* name, PyObject* value) {
    // Owned before any check, so every throw below releases it; null means its creator failed with
    // an exception set.
    Ref owned = Ref::steal(value);
    if (!owned) throw_python_error();
    if (PyModule_AddObjectRef(module, name, owned.get()) < 0) throw_python_error();
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ starts a new list; other lookup errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        // The module takes its own reference, so `all` stays valid for the append.
        if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
    }
    Ref text = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
}

}  // namespace tarven::cpu::binding
