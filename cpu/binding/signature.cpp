// Text signatures and argument binding: parsing of the registered
// signatures, binding of positional and keyword arguments with the
// interpreter's wording of its errors, and the renaming of conversion
// TypeErrors after the parameter.
#include "cpu/binding/signature.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarven::cpu::binding {

namespace {

// Strips spaces only, so a tab or newline stays part of the text; a string that is empty or all
// spaces gives an empty one.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Accepts an optional minus sign followed by decimal digits only. Both "" and "-" are refused by
// the size test before the loop, which would otherwise accept them for want of a bad character.
bool is_integer_literal(const std::string& s) {
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Makes the Python object for a default written in a signature. The tests run from narrow to wide:
// "3" becomes an int and "3.0" a float, because whatever no earlier branch takes goes to the float
// parser. Text that this parser refuses too leaves its Python exception set and throws
// PythonError.
Ref literal_object(const std::string& text) {
    if (text == "True") return Ref::borrow(Py_True);
    if (text == "False") return Ref::borrow(Py_False);
    // The length test keeps a lone quote from counting as both opening and closing one. The text
    // between the quotes is taken as it stands, without processing escapes.
    if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0])
        return Ref::check(PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2)));
    if (is_integer_literal(text)) return Ref::check(PyLong_FromString(text.c_str(), nullptr, 10));
    Ref str = Ref::check(PyUnicode_FromString(text.c_str()));
    return Ref::check(PyFloat_FromString(str.get()));
}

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

// Returns the parameter count when nothing matches, which callers test for. A name that is not a
// str matches nothing and so ends up as an unknown keyword.
std::size_t find_parameter(const Signature& sig, PyObject* name) {
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.params[i].name.c_str()) == 0) return i;
    return sig.params.size();
}

std::string str_of(PyObject* o) {
    Ref s = Ref::check(PyObject_Str(o));
    // The buffer belongs to `s`, so it is copied into the returned string before `s` releases its
    // object.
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
    // Expects `out` to be all nullptr on entry: a non-null slot counts as already bound. At most
    // the first n slots are written, and they hold borrowed references.
    const std::size_t n = sig.params.size();
    // Surplus positional arguments are skipped here and reported only after the keywords, so an
    // unknown keyword wins over a wrong count.
    for (std::size_t i = 0; i < std::min(npos, n); ++i) out[i] = positional[i];
    for_each_keyword([&](PyObject* name, PyObject* value) {
        std::size_t idx = find_parameter(sig, name);
        if (idx == n) raise_type_error(sig.callable + "() got an unexpected keyword argument '" + str_of(name) + "'");
        if (out[idx])
            raise_type_error(sig.callable + "() got multiple values for argument '" + sig.params[idx].name + "'");
        out[idx] = value;
    });
    if (npos > n) {
        std::string given = std::to_string(npos) + (npos == 1 ? " was given" : " were given");
        // With optional parameters the message gives a range: one required of two, called with
        // three, reads "takes from 1 to 2 positional arguments but 3 were given".
        if (sig.n_required == n)
            raise_type_error(sig.callable + "() takes " + std::to_string(n) + " positional argument" +
                             (n == 1 ? "" : "s") + " but " + given);
        raise_type_error(sig.callable + "() takes from " + std::to_string(sig.n_required) + " to " + std::to_string(n) +
                         " positional arguments but " + given);
    }
    std::vector<std::string> missing;
    // Checking the first n_required slots is enough, since parse_signature refuses a required
    // parameter after an optional one.
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty())
        raise_type_error(sig.callable + "() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                         quoted_list(missing));
}

}  // namespace

void prefix_type_error(const std::string& name) {
    // Takes ownership and clears the error indicator, so the calls below run with no exception
    // pending.
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;
    Ref original = Ref::steal(raised);
    // Subclasses of TypeError match as well and are replaced by a plain TypeError.
    if (!PyErr_GivenExceptionMatches(original.get(), PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref message = Ref::steal(PyObject_Str(original.get()));
    if (!message) return;  // the failure of str() is now the pending exception
    Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name.c_str(), message.get()));
    if (!text) return;
    // The exception is built as an object instead of being set directly, so that cause and
    // traceback can be attached before it becomes pending.
    Ref replacement = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!replacement) return;
    // The new error keeps the cause (and the traceback) of the one it replaces.
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    Ref traceback = Ref::steal(PyException_GetTraceback(original.get()));
    if (traceback && PyException_SetTraceback(replacement.get(), traceback.get()) < 0) return;
    PyErr_SetRaisedException(replacement.release());
}

Signature parse_signature(const char* text, const std::string& class_name, bool is_method, std::string* method_name) {
    std::string s(text);
    std::size_t open = s.find('(');
    // The closing parenthesis required here lies after `open`, so the length computed for `inner`
    // below cannot wrap around.
    if (open == std::string::npos || s.empty() || s.back() != ')')
        throw std::logic_error("malformed text signature: " + s);
    Signature sig;
    std::string name = s.substr(0, open);
    // True in both bad cases: a method without a name and a constructor with one.
    if (is_method == name.empty()) throw std::logic_error("malformed text signature: " + s);
    if (method_name) *method_name = name;
    sig.callable = is_method ? name : class_name + ".__new__";

    std::vector<std::string> items;
    std::string inner = s.substr(open + 1, s.size() - open - 2);
    std::size_t start = 0;
    // Splits at every comma, including one inside a quoted default. "()" yields no items, while a
    // trailing comma as in "(a,)" yields an empty last item, which the name check below rejects.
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
        // Dropped so that neither the parameter count nor the positions include the receiver.
        items.erase(items.begin());
    }
    // Bound has exactly kMaxParameters slots, and binding indexes it by parameter position without
    // a further check.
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
                // default_value stays empty here, so the flag is what tells this parameter from a
                // required one.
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
            // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with
            // nargs 2, the first keyword's value is args[2].
            for (Py_ssize_t k = 0; k < nkw; ++k) visit(PyTuple_GetItem(kwnames, k), args[nargs + k]);
        },
        out);
}

void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) {
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw_python_error();
    std::array<PyObject*, kMaxParameters> positional{};
    // Copies no more than the array holds but passes on the true count: of 20 arguments 16 are
    // copied, and the error still says 20.
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(nargs, kMaxParameters); ++i)
        positional[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    bind_common(
        sig, positional.data(), static_cast<std::size_t>(nargs),
        [&](auto&& visit) {
            if (!kwargs) return;
            // PyDict_Next needs its cursor to start at 0. It hands out borrowed references, so the
            // bound values rely on `kwargs` staying alive and unchanged.
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(kwargs, &pos, &key, &value)) visit(key, value);
        },
        out);
}

}  // namespace tarven::cpu::binding
