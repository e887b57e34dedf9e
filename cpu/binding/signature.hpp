// Text signatures and argument binding of the tarven_cpu binding layer.
//
// Each callable is described by its text signature ("(a, b=1.0, c=None,
// d=...)" for a constructor, "name($self, a, b)" for a method); Python
// arguments are bound to its parameters by position and keyword with the
// interpreter's own rules and wording for functions written in Python.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "cpu/binding/errors.hpp"

namespace tarven::cpu::binding {

inline constexpr std::size_t kMaxParameters = 16;

struct Parameter {
    std::string name;
    Ref default_value;          // literal default; empty when required or computed
    bool required = true;
    bool default_is_none = false;
    bool computed_default = false;  // written "..." in the signature
};

// Parsed text signature of one callable.
struct Signature {
    std::string callable;  // "Class.method" or "Class.__new__", for messages
    std::vector<Parameter> params;
    std::size_t n_required = 0;
};

// Parses "(a, b=1.0, c=None, d=...)" (constructor) or "name($self, a, b)"
// (method); throws std::logic_error on malformed text.
Signature parse_signature(const char* text, const std::string& class_name, bool is_method, std::string* method_name);

// Borrowed argument objects in parameter order; nullptr marks an omitted one.
using Bound = std::array<PyObject*, kMaxParameters>;

void bind_vectorcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Bound& out);
void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, Bound& out);

// Re-raises a pending TypeError as "argument '<name>': <message>", keeping
// the cause; other exception types stay as they are.
void prefix_type_error(const std::string& name);

}  // namespace tarven::cpu::binding
