// Argument binding, conversions and class construction of the binding layer.
#include "cpu/binding.hpp"

#include <algorithm>
#include <cstring>

namespace tarven::cpu::binding {

namespace {

// The module's internal-error type: created once with the module and kept
// for the life of the process, like the module itself.
PyObject* g_internal_error = nullptr;

// Reservations taken from a length the object reports about itself are
// capped: a lying or huge __len__ must not decide the allocation.
constexpr std::size_t kReserveCap = 4096;

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

bool is_integer_literal(const std::string& s) {
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

Ref literal_object(const std::string& text) {
    if (text == "True") return Ref::borrow(Py_True);
    if (text == "False") return Ref::borrow(Py_False);
    if (is_integer_literal(text)) return Ref::check(PyLong_FromString(text.c_str(), nullptr, 10));
    Ref str = Ref::check(PyUnicode_FromString(text.c_str()));
    return Ref::check(PyFloat_FromString(str.get()));
}

std::string type_name(PyObject* o) {
    Ref name = Ref::check(PyType_GetName(Py_TYPE(o)));
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!utf8) throw_python_error();
    return utf8;
}

[[noreturn]] void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message.c_str()); }

std::string quoted_list(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's wording.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

std::size_t find_parameter(const Signature& sig, PyObject* name) {
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.params[i].name.c_str()) == 0)
            return i;
    return sig.params.size();
}

std::string str_of(PyObject* o) {
    Ref s = Ref::check(PyObject_Str(o));
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), nullptr);
    if (!utf8) throw_python_error();
    return utf8;
}

// Python-function semantics: positional first, then keywords (unknown or
// duplicate names fail at once), then the count of positional arguments,
// then missing required parameters.
template <class Keywords>
void bind_common(const Signature& sig, PyObject* const* positional, std::size_t npos, Keywords&& for_each_keyword,
                 Bound& out) {
    const std::size_t n = sig.params.size();
    for (std::size_t i = 0; i < std::min(npos, n); ++i) out[i] = positional[i];
    for_each_keyword([&](PyObject* name, PyObject* value) {
        std::size_t idx = find_parameter(sig, name);
        if (idx == n)
            raise_type_error(sig.callable + "() got an unexpected keyword argument '" + str_of(name) + "'");
        if (out[idx])
            raise_type_error(sig.callable + "() got multiple values for argument '" + sig.params[idx].name + "'");
        out[idx] = value;
    });
    if (npos > n) {
        std::string given = std::to_string(npos) + (npos == 1 ? " was given" : " were given");
        if (sig.n_required == n)
            raise_type_error(sig.callable + "() takes " + std::to_string(n) + " positional argument" +
                             (n == 1 ? "" : "s") + " but " + given);
        raise_type_error(sig.callable + "() takes from " + std::to_string(sig.n_required) + " to " +
                         std::to_string(n) + " positional arguments but " + given);
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty())
        raise_type_error(sig.callable + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

// ------------------------------------------------------------------ errors

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

PyObject* internal_error_type() { return g_internal_error; }

void set_internal_error_type(PyObject* type) {
    Py_XINCREF(type);
    PyObject* old = g_internal_error;
    g_internal_error = type;
    Py_XDECREF(old);
}

void set_internal_error(const char* message) {
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

void prefix_type_error(const std::string& name) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;
    Ref original = Ref::steal(raised);
    if (!PyErr_GivenExceptionMatches(original.get(), PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref message = Ref::steal(PyObject_Str(original.get()));
    if (!message) return;  // the failure of str() is now the pending exception
    Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name.c_str(), message.get()));
    if (!text) return;
    Ref replacement = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!replacement) return;
    // The new error keeps the cause of the one it replaces.
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    PyErr_SetRaisedException(replacement.release());
}

// ------------------------------------------------------------- signatures

Signature parse_signature(const char* text, const std::string& class_name, bool is_method,
                          std::string* method_name) {
    std::string s(text);
    std::size_t open = s.find('(');
    if (open == std::string::npos || s.empty() || s.back() != ')')
        throw std::logic_error("malformed text signature: " + s);
    Signature sig;
    std::string name = s.substr(0, open);
    if (is_method == name.empty()) throw std::logic_error("malformed text signature: " + s);
    if (method_name) *method_name = name;
    sig.callable = is_method ? name : class_name + ".__new__";

    std::vector<std::string> items;
    std::string inner = s.substr(open + 1, s.size() - open - 2);
    std::size_t start = 0;
    while (start <= inner.size() && !trim(inner).empty()) {
        std::size_t comma = inner.find(',', start);
        if (comma == std::string::npos) comma = inner.size();
        items.push_back(trim(inner.substr(start, comma - start)));
        start = comma + 1;
        if (comma == inner.size()) break;
    }
    if (is_method) {
        if (items.empty() || items.front() != "$self")
            throw std::logic_error("method text signature must start with $self: " + s);
        items.erase(items.begin());
    }
    if (items.size() > kMaxParameters) throw std::logic_error("too many parameters: " + s);
    for (const std::string& item : items) {
        Parameter p;
        std::size_t eq = item.find('=');
        p.name = trim(item.substr(0, eq));
        if (p.name.empty()) throw std::logic_error("malformed text signature: " + s);
        if (eq != std::string::npos) {
            std::string value = trim(item.substr(eq + 1));
            p.required = false;
            if (value == "None") {
                p.default_is_none = true;
                p.default_value = Ref::borrow(Py_None);
            } else if (value == "...") {
                p.computed_default = true;
            } else {
                p.default_value = literal_object(value);
            }
        } else if (!sig.params.empty() && !sig.params.back().required) {
            throw std::logic_error("required parameter after an optional one: " + s);
        }
        if (p.required) ++sig.n_required;
        sig.params.push_back(std::move(p));
    }
    return sig;
}

void bind_vectorcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound& out) {
    const std::size_t npos = static_cast<std::size_t>(nargs);
    bind_common(
        sig, args, npos,
        [&](auto&& visit) {
            if (!kwnames) return;
            Py_ssize_t nkw = PyTuple_Size(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) visit(PyTuple_GetItem(kwnames, k), args[nargs + k]);
        },
        out);
}

void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) {
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw_python_error();
    std::array<PyObject*, kMaxParameters> positional{};
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(nargs, kMaxParameters); ++i)
        positional[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    bind_common(
        sig, positional.data(), static_cast<std::size_t>(nargs),
        [&](auto&& visit) {
            if (!kwargs) return;
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) visit(key, value);
        },
        out);
}

// ------------------------------------------------------------- converters

float Converter<float>::convert(PyObject* o) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw_python_error();
    return static_cast<float>(d);
}

std::uint64_t Converter<std::uint64_t>::convert(PyObject* o) {
    Ref index = Ref::check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

namespace {
// Reads an id as a signed 64-bit integer and checks it against [lo, hi].
long long read_ranged_id(PyObject* o, long long lo, long long hi) {
    Ref index;
    if (!PyLong_Check(o)) {
        index = Ref::check(PyNumber_Index(o));
        o = index.get();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw_python_error();
    if (overflow || v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return v;
}
}  // namespace

std::uint32_t Converter<std::uint32_t>::convert(PyObject* o) {
    return static_cast<std::uint32_t>(read_ranged_id(o, 0, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t Converter<std::int32_t>::convert(PyObject* o) {
    return static_cast<std::int32_t>(
        read_ranged_id(o, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::string Converter<std::string>::convert(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'str'");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8) throw_python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

SequenceReader::SequenceReader(PyObject* o) : seq_(o) {
    if (PyUnicode_Check(o)) raise_type_error("a str cannot be converted to a sequence of values");
    if (!PySequence_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'Sequence'");
    if (PyList_CheckExact(o)) {
        kind_ = 0;
        hint_ = static_cast<std::size_t>(PyList_Size(o));
    } else if (PyTuple_CheckExact(o)) {
        kind_ = 1;
        hint_ = static_cast<std::size_t>(PyTuple_Size(o));
    } else {
        kind_ = 2;
        Py_ssize_t len = PySequence_Size(o);
        if (len < 0)
            PyErr_Clear();  // a failing length query only loses the reservation
        else
            hint_ = std::min(static_cast<std::size_t>(len), kReserveCap);
        iter_ = Ref::check(PyObject_GetIter(o));
    }
}

Ref SequenceReader::next() {
    switch (kind_) {
        case 0:
            // Same walk as the list iterator: the length is re-read each
            // step because a conversion may have changed the list.
            if (index_ >= PyList_Size(seq_)) return Ref();
            return Ref::borrow(PyList_GetItem(seq_, index_++));
        case 1:
            if (index_ >= PyTuple_Size(seq_)) return Ref();
            return Ref::borrow(PyTuple_GetItem(seq_, index_++));
        default: {
            PyObject* item = PyIter_Next(iter_.get());
            if (!item && PyErr_Occurred()) throw_python_error();
            return Ref::steal(item);
        }
    }
}

// ------------------------------------------------------------ class objects

std::string compose_doc(const char* text_signature, const char* doc) {
    return std::string(text_signature) + "\n--\n\n" + doc;
}

Ref build_type(const char* name, const std::string& class_doc, int basicsize, void* new_slot, void* dealloc_slot,
               const std::vector<MethodEntry>& methods) {
    // The type refers to these tables for as long as it lives, which is the
    // life of the process: they are allocated once and never freed.
    auto* defs = new PyMethodDef[methods.size() + 1]();
    for (std::size_t i = 0; i < methods.size(); ++i) {
        defs[i].ml_name = (new std::string(methods[i].name))->c_str();
        defs[i].ml_meth = methods[i].function;
        defs[i].ml_flags = methods[i].flags;
        defs[i].ml_doc = (new std::string(methods[i].doc))->c_str();
        methods[i].signature->callable = std::string(name) + "." + methods[i].name;
    }
    const char* qualified = (new std::string(std::string("tarven_cpu.") + name))->c_str();
    const char* doc = (new std::string(class_doc))->c_str();
    auto* slots = new PyType_Slot[5]{{Py_tp_new, new_slot},
                                     {Py_tp_dealloc, dealloc_slot},
                                     {Py_tp_doc, const_cast<char*>(doc)},
                                     {Py_tp_methods, defs},
                                     {0, nullptr}};
    auto* spec = new PyType_Spec{qualified, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return Ref::check(PyType_FromSpec(spec));
}

// --------------------------------------------------------------- modules

void add_public(PyObject* module, const char* name, PyObject* value) {
    Ref owned = Ref::steal(value);
    if (!owned) throw_python_error();
    if (PyModule_AddObjectRef(module, name, owned.get()) < 0) throw_python_error();
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
    }
    Ref text = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
}

}  // namespace tarven::cpu::binding
