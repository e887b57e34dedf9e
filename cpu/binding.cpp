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

// Strips spaces only, not tabs or newlines. Text made of nothing but spaces gives an empty string,
// which parse_signature uses to recognise an empty parameter list.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// Accepts an optional minus sign and at least one decimal digit. "+5" and "1e3" are not integers
// here, so literal_object reads them as floats.
bool is_integer_literal(const std::string& s) {
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    // Refuses the empty string and a lone "-".
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Turns the default value written in a text signature into its Python object. The order matters:
// the float parser comes last and takes whatever the earlier forms did not match, so 96 becomes an
// int and 0.5 a float.
Ref literal_object(const std::string& text) {
    if (text == "True") return Ref::borrow(Py_True);
    if (text == "False") return Ref::borrow(Py_False);
    // The size test keeps a single quote character from counting as both its opening and closing
    // quote. Escapes are not interpreted: the characters between the quotes are taken as they are.
    if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"') && text.back() == text[0])
        return Ref::check(PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2)));
    if (is_integer_literal(text)) return Ref::check(PyLong_FromString(text.c_str(), nullptr, 10));
    Ref str = Ref::check(PyUnicode_FromString(text.c_str()));
    return Ref::check(PyFloat_FromString(str.get()));
}

std::string type_name(PyObject* o) {
    Ref name = Ref::check(PyType_GetName(Py_TYPE(o)));
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (!utf8) throw_python_error();
    // The characters belong to `name`; the returned string copies them before that reference is
    // dropped.
    return utf8;
}

[[noreturn]] void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message.c_str()); }

std::string quoted_list(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- the interpreter's wording.
    std::string out;
    // The separator is chosen before the name it precedes, so two names get a bare "and" and from
    // three on the last one gets ", and ".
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

// Returns the parameter's index, or params.size() when the name is unknown or not a str. The scan
// is linear, over at most kMaxParameters entries.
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
    // Surplus positional arguments are left out here and reported further down, so a wrong keyword
    // is reported ahead of a wrong count. `out` must come in with null entries, as a filled one
    // counts as given.
    for (std::size_t i = 0; i < std::min(npos, n); ++i) out[i] = positional[i];
    for_each_keyword([&](PyObject* name, PyObject* value) {
        std::size_t idx = find_parameter(sig, name);
        if (idx == n)
            raise_type_error(sig.callable + "() got an unexpected keyword argument '" + str_of(name) + "'");
        // The slot is taken either by a positional argument or by an earlier keyword of the same
        // name.
        if (out[idx])
            raise_type_error(sig.callable + "() got multiple values for argument '" + sig.params[idx].name + "'");
        out[idx] = value;
    });
    // With two parameters of which one is required, three positional arguments give "takes from 1
    // to 2 positional arguments but 3 were given"; with both required the message is "takes 2
    // positional arguments but 3 were given".
    if (npos > n) {
        std::string given = std::to_string(npos) + (npos == 1 ? " was given" : " were given");
        if (sig.n_required == n)
            raise_type_error(sig.callable + "() takes " + std::to_string(n) + " positional argument" +
                             (n == 1 ? "" : "s") + " but " + given);
        raise_type_error(sig.callable + "() takes from " + std::to_string(sig.n_required) + " to " +
                         std::to_string(n) + " positional arguments but " + given);
    }
    std::vector<std::string> missing;
    // Checking the first n_required slots is enough because parse_signature refuses a required
    // parameter after an optional one. Optional parameters that were not given stay null in `out`.
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i].name);
    if (!missing.empty())
        raise_type_error(sig.callable + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

// ------------------------------------------------------------------ errors

void raise(PyObject* type, const char* message) {
    // The Python exception holds the type and message; the C++ exception just unwinds to the
    // caller, so the two have to be set and thrown together.
    PyErr_SetString(type, message);
    throw PythonError{};
}

// A borrowed pointer, null until set_internal_error_type has been called.
PyObject* internal_error_type() { return g_internal_error; }

// The new type is retained and stored before the old one is released, so passing the current type
// again is harmless and the global does not point to a released object in between. Null clears it.
void set_internal_error_type(PyObject* type) {
    Py_XINCREF(type);
    PyObject* old = g_internal_error;
    g_internal_error = type;
    Py_XDECREF(old);
}

// Sets the exception without throwing, unlike raise(). SystemError stands in while no type is
// registered.
void set_internal_error(const char* message) {
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

// Rewrites a pending TypeError so that its message names the argument, as in "argument
// 'max_blocks': ...". With nothing pending it does nothing. It does not throw: the result is left
// as the pending exception.
void prefix_type_error(const std::string& name) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;
    Ref original = Ref::steal(raised);
    // Other errors, such as an OverflowError from a range check, are put back untouched.
    if (!PyErr_GivenExceptionMatches(original.get(), PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    // The original is no longer pending at this point, so the Python calls from here on run with a
    // clear error state.
    Ref message = Ref::steal(PyObject_Str(original.get()));
    if (!message) return;  // the failure of str() is now the pending exception
    Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name.c_str(), message.get()));
    if (!text) return;
    // Builds a plain TypeError even when the original was of a subclass, whose constructor might
    // need other arguments.
    Ref replacement = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!replacement) return;
    // The new error keeps the cause (and the traceback) of the one it replaces.
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    // Null when the original has no traceback, which is not an error.
    Ref traceback = Ref::steal(PyException_GetTraceback(original.get()));
    if (traceback && PyException_SetTraceback(replacement.get(), traceback.get()) < 0) return;
    PyErr_SetRaisedException(replacement.release());
}

// ------------------------------------------------------------- signatures

Signature parse_signature(const char* text, const std::string& class_name, bool is_method,
                          std::string* method_name) {
    // Parses texts such as "order_equations($self, feature_sets, template_ids=None)". Mistakes
    // raise std::logic_error, not a Python exception, because the texts are written in the code
    // and not supplied by a caller.
    std::string s(text);
    std::size_t open = s.find('(');
    if (open == std::string::npos || s.empty() || s.back() != ')')
        throw std::logic_error("malformed text signature: " + s);
    Signature sig;
    std::string name = s.substr(0, open);
    // A method needs a name before the parenthesis and a constructor must not have one, so
    // equality of the two flags is the error in both cases.
    if (is_method == name.empty()) throw std::logic_error("malformed text signature: " + s);
    if (method_name) *method_name = name;
    // A provisional name for error messages. build_type later replaces a method's with the form
    // Class.method.
    sig.callable = is_method ? name : class_name + ".__new__";

    std::vector<std::string> items;
    std::string inner = s.substr(open + 1, s.size() - open - 2);
    std::size_t start = 0;
    // Splits at commas without regard to quotes, so a string default must not contain one. An
    // empty list yields no items; a trailing comma yields an empty item, which is refused below as
    // a parameter without a name.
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
        // The receiver is dropped, leaving in `params` just what the caller passes.
        items.erase(items.begin());
    }
    // The argument arrays have room for kMaxParameters entries; bind_tuple_dict and bind_common
    // rely on this limit. $self does not count towards it.
    if (items.size() > kMaxParameters) throw std::logic_error("too many parameters: " + s);
    for (const std::string& item : items) {
        Parameter p;
        std::size_t eq = item.find('=');
        // Without an '=' the position is npos and substr takes the whole item.
        p.name = trim(item.substr(0, eq));
        if (p.name.empty()) throw std::logic_error("malformed text signature: " + s);
        if (eq != std::string::npos) {
            std::string value = trim(item.substr(eq + 1));
            p.required = false;
            if (value == "None") {
                p.default_is_none = true;
                p.default_value = Ref::borrow(Py_None);
            } else if (value == "...") {
                // "..." marks a default that the text cannot state. No default_value is stored for
                // it.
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

// Binds a vectorcall: `args` holds the positional values followed directly by the keyword values,
// in the order of the names in `kwnames`. `nargs` must be the plain positional count, with the
// vectorcall offset flag already removed.
void bind_vectorcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound& out) {
    const std::size_t npos = static_cast<std::size_t>(nargs);
    bind_common(
        sig, args, npos,
        [&](auto&& visit) {
            // Null when the call has no keywords.
            if (!kwnames) return;
            Py_ssize_t nkw = PyTuple_Size(kwnames);
            // With 2 positional arguments, the value of keyword 0 is args[2].
            for (Py_ssize_t k = 0; k < nkw; ++k) visit(PyTuple_GetItem(kwnames, k), args[nargs + k]);
        },
        out);
}

// Binds the tuple and dict that tp_new receives; either may be null. The same bind_common does the
// checking, so both call styles give the same errors.
void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out) {
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    if (nargs < 0) throw_python_error();
    std::array<PyObject*, kMaxParameters> positional{};
    // Copies no more than the array holds, while the full count is still passed on. bind_common
    // reads at most params.size() entries and uses the count to report the surplus.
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
    // -1.0 is also a valid result, so the pending exception decides whether the conversion failed.
    if (d == -1.0 && PyErr_Occurred()) throw_python_error();
    return static_cast<float>(d);
}

std::uint64_t Converter<std::uint64_t>::convert(PyObject* o) {
    // Accepts ints and objects with __index__. Floats have none and are refused with a TypeError
    // instead of being truncated.
    Ref index = Ref::check(PyNumber_Index(o));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The failure value equals 2^64 - 1, a valid input, hence the second test.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

namespace {
// Reads an id as a signed 64-bit integer and checks it against [lo, hi].
long long read_ranged_id(PyObject* o, long long lo, long long hi) {
    // Declared outside the branch because `o` points at its object until the end of the function.
    Ref index;
    if (!PyLong_Check(o)) {
        index = Ref::check(PyNumber_Index(o));
        o = index.get();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // A too large value also returns -1 but sets `overflow` and no exception. It falls through to
    // the range check, so ints beyond 64 bits get the same message as those just outside [lo, hi].
    if (v == -1 && !overflow && PyErr_Occurred()) throw_python_error();
    if (overflow || v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return v;
}
}  // namespace

// 4294967295 passes, while 4294967296 and -1 raise OverflowError.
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
    // Built from pointer and size, so characters after an embedded NUL are kept.
    return std::string(utf8, static_cast<std::size_t>(size));
}

void check_sequence(PyObject* o) {
    // Tested first because a str is itself a sequence and would otherwise be read character by
    // character.
    if (PyUnicode_Check(o)) raise_type_error("a str cannot be converted to a sequence of values");
    if (!PySequence_Check(o)) raise_type_error("'" + type_name(o) + "' object cannot be converted to 'Sequence'");
}

// Picks one of three ways to walk the object: list by index (0), tuple by index (1), anything else
// through its iterator (2). The first two need the exact type, since a subclass may define its own
// __iter__. `o` is kept as a plain pointer, so the caller must hold it while reading.
SequenceReader::SequenceReader(PyObject* o) : seq_(o) {
    if (PyList_CheckExact(o)) {
        kind_ = 0;
        // A real list or tuple knows its size, so this hint is not capped. It stays a hint: a list
        // can change while it is read.
        hint_ = static_cast<std::size_t>(PyList_Size(o));
    } else if (PyTuple_CheckExact(o)) {
        kind_ = 1;
        hint_ = static_cast<std::size_t>(PyTuple_Size(o));
    } else {
        kind_ = 2;
        Py_ssize_t len = PySequence_Size(o);
        if (len < 0) {
            // A failing length query only loses the reservation; interrupts
            // and exits still propagate.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python_error();
            PyErr_Clear();
        } else
            hint_ = std::min(static_cast<std::size_t>(len), kReserveCap);
        iter_ = Ref::check(PyObject_GetIter(o));
    }
}

// Returns one item per call; a null `object` marks the end. The pointer is borrowed: use it before
// the Item goes away, because `held` may own the one reference that keeps it alive.
SequenceReader::Item SequenceReader::next() {
    Item item;
    switch (kind_) {
        case 0:
            // Same walk as the list iterator: the length is re-read each
            // step because a conversion may have changed the list.
            if (index_ >= PyList_Size(seq_)) return item;
            item.object = PyList_GetItem(seq_, index_++);
            // Exact ints and floats convert without running Python code.
            if (!PyLong_CheckExact(item.object) && !PyFloat_CheckExact(item.object))
                item.held = Ref::borrow(item.object);
            return item;
        case 1:
            // The tuple keeps its items alive and cannot change.
            if (index_ >= PyTuple_Size(seq_)) return item;
            item.object = PyTuple_GetItem(seq_, index_++);
            return item;
        default:
            // A null result means either the end or an error, which the next line tells apart by
            // the pending exception.
            item.held = Ref::steal(PyIter_Next(iter_.get()));
            if (!item.held && PyErr_Occurred()) throw_python_error();
            item.object = item.held.get();
            return item;
    }
}

namespace {

// Scoped access to an object's buffer that spares creating a Python number per element. The
// constructor decides whether the layout is supported, and `kind_` stays 0 if not; callers must
// test ok() before using the other members, and fall back to reading item by item.
class BufferView {
public:
    // Exports a one-dimensional numeric buffer of an array type whose items
    // are plain numbers; `ok()` is false otherwise (no exception pending).
    explicit BufferView(PyObject* o) {
        if (!is_array_type(o)) return;
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
            // Failing to export is no error here, just a reason to take the slower path.
            PyErr_Clear();
            return;
        }
        // Set before the layout checks, so that the destructor releases the buffer even when one
        // of them refuses it.
        exported_ = true;
        if (view_.ndim != 1 || !view_.shape || !view_.strides) return;
        // The buffer protocol defines a missing format as unsigned bytes.
        const char* f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native order on x86-64
        // Needs exactly one letter after the optional prefix. This refuses structured items as
        // well as big-endian ones: in ">i" the '>' is not skipped, and a second character follows.
        if (f[0] == '\0' || f[1] != '\0') return;
        // The letter decides the family of numbers and itemsize decides the width, because 'l' is
        // 4 bytes on Windows and 8 on 64-bit Linux. Bools ('?') and half floats ('e') are not
        // listed and go item by item.
        switch (f[0]) {
            case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': kind_ = 's'; break;
            case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': kind_ = 'u'; break;
            case 'f': case 'd': kind_ = 'f'; break;
            default: return;
        }
        const Py_ssize_t size = view_.itemsize;
        // Keeps to the widths dispatch can name, since its default branches take whatever remains
        // as 8 bytes.
        if (kind_ == 'f' ? (size != 4 && size != 8) : (size != 1 && size != 2 && size != 4 && size != 8)) kind_ = 0;
    }
    ~BufferView() {
        if (exported_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool ok() const noexcept { return kind_ != 0; }
    char kind() const noexcept { return kind_; }  // 's' signed, 'u' unsigned, 'f' float
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }

    template <class V>
    V read(std::size_t i) const noexcept {
        V v;
        // The copy allows for unaligned elements. The stride is signed and may be negative: in a
        // reversed float32 array it is -4, and element 2 lies 8 bytes before `buf`.
        std::memcpy(&v, static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0], sizeof v);
        return v;
    }
    std::size_t itemsize() const noexcept { return static_cast<std::size_t>(view_.itemsize); }

    // Calls fn(element) for every element in order, read as Src (the
    // buffer's element type); the loop is specialised for contiguous data.
    template <class Src, class Fn>
    void for_each(Fn&& fn) const {
        const char* base = static_cast<const char*>(view_.buf);
        const std::size_t n = size();
        // With the step fixed at compile time the compiler can vectorise the loop; the other
        // branch looks up the stride for each element.
        if (view_.strides[0] == static_cast<Py_ssize_t>(sizeof(Src))) {
            for (std::size_t i = 0; i < n; ++i) {
                Src v;
                std::memcpy(&v, base + i * sizeof(Src), sizeof v);
                fn(i, v);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) fn(i, read<Src>(i));
        }
    }

    // Copies the elements into `out` when they are contiguous, aligned and
    // of type Src already (no zero-filling first); false otherwise.
    template <class Src>
    bool copy_exact(std::vector<Src>& out) const {
        if (view_.strides[0] != static_cast<Py_ssize_t>(sizeof(Src)) ||
            reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(Src) != 0)
            return false;
        const Src* first = static_cast<const Src*>(view_.buf);
        out.assign(first, first + size());
        return true;
    }

    // Calls visit(Src{}) once with the buffer's element type.
    template <class Visit>
    void dispatch(Visit&& visit) const {
        // The value passed to `visit` is a mere tag: callers use its type and ignore the zero in
        // it. Must not be called unless ok(), as kind 0 would end in the float branch.
        switch (kind_) {
            case 's':
                switch (view_.itemsize) {
                    case 1: return visit(std::int8_t{});
                    case 2: return visit(std::int16_t{});
                    case 4: return visit(std::int32_t{});
                    default: return visit(std::int64_t{});
                }
            case 'u':
                switch (view_.itemsize) {
                    case 1: return visit(std::uint8_t{});
                    case 2: return visit(std::uint16_t{});
                    case 4: return visit(std::uint32_t{});
                    default: return visit(std::uint64_t{});
                }
            default:
                if (view_.itemsize == 4) return visit(float{});
                return visit(double{});
        }
    }

private:
    // Exact array types only: a subclass may iterate differently from its
    // buffer (masked arrays, for one).
    static bool is_array_type(PyObject* o) {
        PyTypeObject* t = Py_TYPE(o);
        // The built-in types are compared by address, the array types by module and name, so numpy
        // need not be imported or linked.
        if (t == &PyBytes_Type || t == &PyByteArray_Type || t == &PyMemoryView_Type) return true;
        Ref name = Ref::steal(PyType_GetQualName(t));
        Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
        // A type whose name or module cannot be read is treated as no array, and the error is
        // dropped.
        if (!name || !module || !PyUnicode_Check(module.get())) {
            PyErr_Clear();
            return false;
        }
        return (PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                PyUnicode_CompareWithASCIIString(name.get(), "ndarray") == 0) ||
               (PyUnicode_CompareWithASCIIString(module.get(), "array") == 0 &&
                PyUnicode_CompareWithASCIIString(name.get(), "array") == 0);
    }

    Py_buffer view_{};
    bool exported_ = false;
    char kind_ = 0;
};

// Fills `out` with 32-bit ids from a buffer. Returns false, with no exception pending, when the
// caller has to convert item by item; raises OverflowError when an element does not fit T.
template <class T>
bool read_ids(PyObject* o, std::vector<T>& out) {
    BufferView view(o);
    // Floats are left to item-by-item conversion, which refuses them.
    if (!view.ok() || view.kind() == 'f') return false;
    bool copied = false;
    // First attempt: a plain block copy if the element type is T already. copy_exact refuses
    // strided or unaligned data, which the loop below then handles.
    view.dispatch([&](auto tag) {
        if constexpr (std::is_same_v<decltype(tag), T>) copied = view.copy_exact(out);
    });
    if (copied) return true;
    out.resize(view.size());
    T* dst = out.data();
    bool out_of_range = false;
    view.dispatch([&](auto tag) {
        using Src = decltype(tag);
        if constexpr (std::is_floating_point_v<Src>) {
            // not reached: floats were refused above
        } else if constexpr (std::is_same_v<Src, T>) {
            view.for_each<Src>([&](std::size_t i, Src v) { dst[i] = v; });
        } else {
            constexpr long long lo = std::numeric_limits<T>::min();
            constexpr long long hi = std::numeric_limits<T>::max();
            // Signed and unsigned sources are compared in their own 64-bit type. Cast to signed,
            // the uint64 value 2^64 - 1 would read as -1 and pass as a valid int32.
            view.for_each<Src>([&](std::size_t i, Src v) {
                bool in_range;
                if constexpr (std::is_signed_v<Src>)
                    in_range = static_cast<long long>(v) >= lo && static_cast<long long>(v) <= hi;
                else
                    in_range = static_cast<unsigned long long>(v) <= static_cast<unsigned long long>(hi);
                // The flag is gathered without leaving the loop and tested once at the end.
                // Elements out of range are stored wrapped, so `out` holds no usable result when
                // the error is raised.
                out_of_range |= !in_range;
                dst[i] = static_cast<T>(v);
            });
        }
    });
    if (out_of_range) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return true;
}

}  // namespace

// Unlike the id readers it takes integer buffers as well as float ones, and does no range check.
template <>
bool read_numeric_buffer<float>(PyObject* o, std::vector<float>& out) {
    BufferView view(o);
    if (!view.ok()) return false;
    const std::size_t n = view.size();
    // float32 elements come through double unchanged: copied as they are.
    bool copied = false;
    view.dispatch([&](auto tag) {
        if constexpr (std::is_same_v<decltype(tag), float>) copied = view.copy_exact(out);
    });
    if (copied) return true;
    out.resize(n);
    float* dst = out.data();
    // Every value goes through double, as the interpreter's float conversion does.
    view.dispatch([&](auto tag) {
        using Src = decltype(tag);
        // Integers above 2^53 may thus be rounded twice, first to double and then to float, the
        // same as for a Python int read through Converter<float>.
        view.for_each<Src>([&](std::size_t i, Src v) { dst[i] = static_cast<float>(static_cast<double>(v)); });
    });
    return true;
}

template <>
bool read_numeric_buffer<std::uint32_t>(PyObject* o, std::vector<std::uint32_t>& out) {
    return read_ids(o, out);
}

template <>
bool read_numeric_buffer<std::int32_t>(PyObject* o, std::vector<std::int32_t>& out) {
    return read_ids(o, out);
}

// ------------------------------------------------------------ class objects

std::string compose_doc(const char* text_signature, const char* doc) {
    // The interpreter splits the text at this marker: the part before it becomes
    // __text_signature__, the part after it __doc__.
    return std::string(text_signature) + "\n--\n\n" + doc;
}

// Creates the heap type from its slots. `new_slot` and `dealloc_slot` are passed as void pointers
// because PyType_Slot stores them so; `basicsize` is the size of one instance in bytes.
Ref build_type(const char* name, const std::string& class_doc, int basicsize, void* new_slot, void* dealloc_slot,
               const std::vector<MethodEntry>& methods) {
    // The type refers to these tables for as long as it lives, which is the
    // life of the process: they are allocated once and never freed.
    auto* defs = new PyMethodDef[methods.size() + 1]();
    // The table has one entry more than there are methods. It is zeroed by the () above and ends
    // the list for the interpreter.
    for (std::size_t i = 0; i < methods.size(); ++i) {
        defs[i].ml_name = (new std::string(methods[i].name))->c_str();
        defs[i].ml_meth = methods[i].function;
        defs[i].ml_flags = methods[i].flags;
        defs[i].ml_doc = (new std::string(methods[i].doc))->c_str();
        // Changes the signature object the entry points to, so binding errors name the method as,
        // for example, BatchScheduler.order_equations().
        methods[i].signature->callable = std::string(name) + "." + methods[i].name;
    }
    const char* qualified = (new std::string(std::string("tarven_cpu.") + name))->c_str();
    const char* doc = (new std::string(class_doc))->c_str();
    auto* slots = new PyType_Slot[5]{{Py_tp_new, new_slot},
                                     {Py_tp_dealloc, dealloc_slot},
                                     {Py_tp_doc, const_cast<char*>(doc)},
                                     {Py_tp_methods, defs},
                                     {0, nullptr}};
    // The immutable flag stops Python code from setting or replacing attributes on the type.
    auto* spec = new PyType_Spec{qualified, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return Ref::check(PyType_FromSpec(spec));
}

// --------------------------------------------------------------- modules

void add_public(PyObject* module, const char* name, PyObject* value) {
    // Takes over the caller's reference, on failure too. A null value is accepted as the sign of
    // an exception already pending, so a creating call can be passed in directly.
    Ref owned = Ref::steal(value);
    if (!owned) throw_python_error();
    // This call adds a reference of its own, so `owned` can drop its one on return.
    if (PyModule_AddObjectRef(module, name, owned.get()) < 0) throw_python_error();
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // A missing __all__ is expected for the first name; other failures are passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
        PyErr_Clear();
        all = Ref::check(PyList_New(0));
        if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
    }
    Ref text = Ref::check(PyUnicode_FromString(name));
    // The name is listed after the object is in the module. Duplicates are not filtered, so adding
    // a name twice lists it twice.
    if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
}

}  // namespace tarven::cpu::binding
