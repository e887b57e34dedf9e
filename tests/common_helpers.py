"""Pieces shared by every test folder: fake sequences and index-like
objects, float32 bit patterns, the machine's memory, a child-interpreter
runner, the calls of every entry point of a module with each argument
replaced, and numpy arrays of every kind of element.

Only the standard library, numpy and pytest are used, so the tarven_cpu
tests can import this under every supported interpreter.
"""

from __future__ import annotations

import dataclasses
import importlib
import inspect
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# ------------------------------------------------------------------ fakes


class CustomSequence:
    """Sequence protocol only (__len__ and __getitem__), with a length that
    may differ from the items it holds."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class LyingSequence(CustomSequence):
    """Claims far more items than it holds: reading past the real items
    raises the list's own IndexError."""

    def __init__(self, items, length=2**62):
        super().__init__(items, length)


class Index:
    """An integer only through __index__; runs `callback` (if any) first."""

    def __init__(self, value, callback=None):
        self.value, self.callback = value, callback

    def __index__(self):
        if self.callback is not None:
            self.callback()
        return self.value


# ---------------------------------------------------------------- numbers


def bits(values):
    """float32 bit patterns of a value or a sequence of values (each rounded
    to float32 first; beyond the float32 range gives infinity), with every
    NaN mapped to one pattern."""
    with np.errstate(over="ignore"):
        a = np.atleast_1d(np.asarray(values, dtype=np.float64)).astype(np.float32)
    b = a.view(np.uint32).copy()
    b[np.isnan(a)] = 0x7FC00000
    return b.tolist()


def machine_memory():
    """RAM plus swap in bytes."""
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return sum(int(fields[k].split()[0]) * 1024 for k in ("MemTotal", "SwapTotal"))


# ------------------------------------------------------ child interpreters


def under_address_sanitizer():
    """True when AddressSanitizer's runtime is loaded (make test-sanitize)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# AddressSanitizer's runtime (GCC 12) is not fork-safe while other threads
# run: now and then (about one run in thirty) a child forked beside the
# OpenMP team and the pool's threads waits forever inside the sanitizer; the
# plain builds never do. The plain builds run these tests.
skip_fork_under_address_sanitizer = pytest.mark.skipif(
    under_address_sanitizer(), reason="AddressSanitizer's runtime is not fork-safe beside running threads"
)


def run_python(code, *args, env=None, timeout=300, **kwargs):
    """Runs `code` in a fresh interpreter (this one) that can import the test
    helpers, and returns the completed process; `env` entries are added to
    the current environment."""
    environment = dict(os.environ, **(env or {}))
    helper_dirs = [TESTS, os.path.join(TESTS, "core"), os.path.join(TESTS, "cpu")]
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [*helper_dirs, environment.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment,
        **kwargs,
    )


# ------------------------------------------- every entry point, every argument
#
# The public callables of a module (functions, constructors, methods, property
# getters) are found by introspection; a table of valid arguments for each
# (ArgumentTable) is checked to cover exactly those, so a new callable cannot
# go untested. Each parameter in turn then receives None, an object of a wrong
# type, an instance of each class of the module, an instance made by
# __new__ alone, and, where an instance of a class is expected, an instance
# of a subclass. The calls run in a child interpreter, so that a crash is
# reported as such (and the remaining cases run in a new child).


@dataclasses.dataclass
class ArgumentTable:
    """Valid arguments for every public callable of `module`.

    `arguments` maps the name of each callable ("function",
    "Class" for the constructor, "Class.member") to a function returning its
    valid arguments: called with no argument for functions and constructors,
    with the receiver for members (the receiver itself is not among the
    returned arguments). `make_instance(cls)` returns an initialised instance
    of one of the module's classes or of a subclass of one, always in the same
    state."""

    module: str
    arguments: dict
    make_instance: object


@dataclasses.dataclass
class EntryPoint:
    name: str
    owner: object  # the class of a member, else None
    member: str  # the member's name, "" for a function or constructor
    params: list  # parameter names, the receiver first for members
    expects: dict  # parameter position -> the class whose instance it takes


SKIPPED_MEMBERS = {"__new__"}  # the constructor itself, reached by the class call
INITIALISERS = {"__init__", "__setstate__"}  # members whose receiver is made by __new__ alone


def _split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def _documented_parameters(function):
    """(name, annotation) of each parameter in the signature line that
    pybind11 writes at the top of a docstring (the first overload's, for an
    overloaded function); None when there is none."""
    doc = function.__doc__ or ""
    lines = doc.splitlines()
    overloaded = bool(lines) and lines[0].endswith("(*args, **kwargs)")
    if overloaded:
        # The first overload's parameters, whose types the others may widen.
        lines = [line.split(". ", 1)[1] for line in lines if re.match(r"^\d+\. ", line)]
    if not lines or "(" not in lines[0]:
        return None
    inner = (
        lines[0][lines[0].index("(") + 1 : lines[0].rindex(")")]
        if "->" not in lines[0]
        else lines[0][lines[0].index("(") + 1 : lines[0].rindex(") ->")]
    )
    params = []
    for part in _split_top_level(inner):
        if part in ("/", "*"):
            continue
        name, _, annotation = part.partition(":")
        params.append((name.strip(), "object" if overloaded else annotation.split("=")[0].strip()))
    return params


def _parameters(function, classes):
    """Parameter names and the positions that take an instance of one of
    `classes` (by annotation), from a text signature or a pybind11 docstring."""
    if getattr(function, "__text_signature__", None):
        signature = inspect.signature(function)
        names = [
            p.name for p in signature.parameters.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
        ]
        return names, {}
    documented = _documented_parameters(function)
    if documented is None:
        return None, {}
    by_name = {f"{cls.__module__}.{cls.__name__}": cls for cls in classes}
    expects = {i: by_name[a] for i, (_, a) in enumerate(documented) if a in by_name}
    return [n for n, _ in documented], expects


def module_classes(module):
    return [
        obj
        for name, obj in sorted(vars(module).items())
        if isinstance(obj, type)
        and not name.startswith("_")
        and not issubclass(obj, BaseException)
        and obj.__module__ == module.__name__
    ]


def entry_points(module):
    """Every public callable of `module`, found by introspection."""
    classes = module_classes(module)
    found = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or obj in classes or not callable(obj) or isinstance(obj, type):
            continue
        params, expects = _parameters(obj, classes)
        found.append(EntryPoint(name, None, "", params, expects))
    for cls in classes:
        init = cls.__dict__.get("__init__")
        params, expects = _parameters(init if init is not None else cls, classes)
        if init is not None and params is not None:
            params, expects = params[1:], {i - 1: c for i, c in expects.items() if i > 0}
        found.append(EntryPoint(cls.__name__, None, "", params, expects))
        for member, value in cls.__dict__.items():
            if member in SKIPPED_MEMBERS or isinstance(value, cls):
                continue
            function = value.fget if isinstance(value, property) else value
            if not callable(function):
                continue
            params, expects = _parameters(function, classes)
            if getattr(function, "__text_signature__", None):
                expects = {0: cls}  # a text signature does not annotate the receiver
            found.append(EntryPoint(f"{cls.__name__}.{member}", cls, member, params, expects))
    return found


class WrongType:
    """An object that is no number, sequence or instance of any class."""

    def __repr__(self):
        return "WrongType()"


def _subclass(cls):
    return type(f"Sub{cls.__name__}", (cls,), {})


def foreign_values(classes, table):
    """(label, factory) of the replacements tried at every position: None, an
    object of a wrong type, an instance of each class, and an instance of each
    class made by __new__ alone."""
    values = [("None", lambda: None), ("WrongType", WrongType)]
    for cls in classes:
        values.append((f"instance of {cls.__name__}", lambda cls=cls: table.make_instance(cls)))
        values.append((f"{cls.__name__}.__new__ alone", lambda cls=cls: cls.__new__(cls)))
    return values


def _bad_values(point, position, classes, table):
    """(label, factory) of every replacement tried at `position`."""
    values = [("None", lambda: None), ("WrongType", WrongType)]
    expected = point.expects.get(position)
    for cls in classes:
        if cls is not expected:
            values.append((f"instance of {cls.__name__}", lambda cls=cls: table.make_instance(cls)))
        values.append((f"{cls.__name__}.__new__ alone", lambda cls=cls: cls.__new__(cls)))
    if expected is not None:
        values.append((f"subclass of {expected.__name__}", lambda: table.make_instance(_subclass(expected))))
        values.append(
            (
                f"subclass of {expected.__name__}, __new__ alone",
                lambda: (lambda sub: sub.__new__(sub))(_subclass(expected)),
            )
        )
    return values


def valid_arguments(point, table, receiver_class=None):
    """The callable to call and its valid arguments (receiver included)."""
    make = table.arguments[point.name]
    if point.owner is None:
        target = getattr(importlib.import_module(table.module), point.name)
        return target, list(make())
    value = point.owner.__dict__[point.member]
    target = value.fget if isinstance(value, property) else value
    cls = receiver_class or point.owner
    if point.member in INITIALISERS:
        receiver = cls.__new__(cls)
    elif isinstance(value, property) and type(value) is not property:
        receiver = point.owner  # a static property's getter takes the class
    else:
        receiver = table.make_instance(cls)
    return target, [receiver, *make(receiver)]


def argument_cases(table):
    """Every (case id, entry point name, parameter position, label) of
    `table`'s module, in a fixed order; position -1 is the valid call."""
    module = importlib.import_module(table.module)
    classes = module_classes(module)
    cases = []
    for point in entry_points(module):
        cases.append((f"{point.name}: valid", point.name, -1, "valid"))
        count = len(valid_arguments(point, table)[1])
        for position in range(count):
            for label, _ in _bad_values(point, position, classes, table):
                cases.append((f"{point.name}: argument {position} = {label}", point.name, position, label))
    return cases


def plain_result(result):
    """A result as JSON-comparable data: buffers by their values, classes'
    instances by their type, floats by their bit patterns."""
    if hasattr(result, "to_list"):
        return [type(result).__name__, plain_result(result.to_list())]
    if isinstance(result, float):
        return ["float", bits(result)[0]]
    if isinstance(result, (list, tuple)):
        return [plain_result(x) for x in result]
    if isinstance(result, dict):
        return {str(k): plain_result(v) for k, v in result.items()}
    if result is None or isinstance(result, (bool, int, str)):
        return result
    return ["object", type(result).__name__]


def run_argument_cases_here(table, start):
    """Child side: runs the cases from index `start` on, printing a line
    before each call and one with its outcome."""
    module = importlib.import_module(table.module)
    classes = module_classes(module)
    points = {p.name: p for p in entry_points(module)}
    for index, (_, name, position, label) in enumerate(argument_cases(table)):
        if index < start:
            continue
        print(json.dumps({"start": index}), flush=True)
        point = points[name]
        try:
            if (
                label.startswith("subclass of")
                and position == 0
                and point.owner is not None
                and not label.endswith("alone")
                and point.member not in INITIALISERS
            ):
                target, args = valid_arguments(point, table, _subclass(point.owner))
            else:
                target, args = valid_arguments(point, table)
                if position >= 0:
                    factory = dict(_bad_values(point, position, classes, table))[label]
                    args[position] = factory()
            outcome = ["ok", plain_result(target(*args))]
        except Exception as error:  # noqa: BLE001  (every failure is reported, judged by the parent)
            outcome = ["error", type(error).__name__, str(error)]
        print(json.dumps({"done": index, "outcome": outcome}), flush=True)


ARGUMENT_CHILD = """
import sys
import common_helpers
table = getattr(__import__(sys.argv[1]), sys.argv[2])
common_helpers.run_argument_cases_here(table, int(sys.argv[3]))
"""


def argument_case_outcomes(helpers, table_name, timeout=600):
    """Parent side: {case id: outcome} for every case of the table
    `table_name` in the helper module `helpers`; a case whose call ended the
    child gets ["crash", return code, end of its error output]."""
    table = getattr(importlib.import_module(helpers), table_name)
    cases = argument_cases(table)
    outcomes, start = {}, 0
    while start < len(cases):
        run = run_python(ARGUMENT_CHILD, helpers, table_name, start, timeout=timeout)
        started = None
        for line in run.stdout.splitlines():
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
            else:
                outcomes[cases[record["done"]][0]] = record["outcome"]
                started = None
        if started is None:
            assert run.returncode == 0, run.stderr
            break
        outcomes[cases[started][0]] = ["crash", run.returncode, run.stderr[-2000:]]
        start = started + 1
    return cases, outcomes


# ------------------------------------------------ numpy arrays and their tolist()


# Arrays of every kind of element type and number of dimensions, for the
# rule that an array argument reads with the values and errors of its
# tolist(): element types the readers take through the buffer protocol and
# those they do not (bool, complex, float16, object, datetime, byte-swapped,
# str), empty arrays, and shapes other than the argument's.
def _unaligned(values, dtype) -> np.ndarray:
    """`values` as an array one byte past an aligned address, as a Dask
    worker receives arrays (numpy exports its buffer with the format's '='
    prefix)."""
    values = np.asarray(values, dtype=dtype)
    out = np.frombuffer(bytearray(values.nbytes + 1), dtype=dtype, offset=1).reshape(values.shape)
    out[...] = values
    assert not out.flags.aligned
    return out


NUMPY_SAMPLES = {
    "bool": np.array([True, False, True]),
    "bool bytes other than 0 and 1": np.array([0, 2, 255], np.uint8).view(np.bool_),
    "bool empty": np.array([], np.bool_),
    "complex64": np.array([1 + 2j, 0j, 1], np.complex64),
    "complex128 with zero imaginary parts": np.array([1 + 0j, 0j, 2 + 0j]),
    "complex64 empty": np.array([], np.complex64),
    "float16": np.array([0.5, 1.0, 65504.0], np.float16),
    "float16 whole": np.array([0.0, 1.0, 2.0], np.float16),
    "float32": np.array([0.0, 1.0, 0.1], np.float32),
    "float64 nan": np.array([0.0, np.nan, 1.0]),
    "object ints": np.array([0, 1, 2], dtype=object),
    "object mixed": np.array([1, 2.5, None], dtype=object),
    "object of numpy scalars": np.array([np.int8(1), np.float32(0.5), np.bool_(True)], dtype=object),
    "datetime64[D]": np.array(["2020-01-01", "1970-01-02"], "datetime64[D]"),
    "datetime64[ns]": np.array([0, 1, 2], "datetime64[ns]"),
    "timedelta64[s]": np.array([0, 1, 2], "timedelta64[s]"),
    "uint8": np.array([0, 1, 2], np.uint8),
    "uint64 beyond int64": np.array([2**63 + 1, 1], np.uint64),
    "int64 negative": np.array([-1, 0, 1], np.int64),
    "big-endian float64": np.array([0.5, 1.0, 2.0], ">f8"),
    "big-endian int32": np.array([0, 1, 2], ">i4"),
    "str": np.array(["0", "1"]),
    "bool 2-D": np.array([[True, False], [False, True]]),
    "complex 2-D": np.array([[1 + 1j, 2], [0, 1]]),
    "float16 2-D": np.array([[0.0, 1.0], [1.0, 0.0]], np.float16),
    "object 2-D": np.array([[0, 1], [1, 0]], dtype=object),
    "int 2-D": np.array([[0, 1], [1, 0]]),
    "float 2-D": np.array([[0.0, 1.5], [2.0, 0.0]]),
    "float 3-D": np.zeros((2, 2, 2)),
    "int 0-D": np.array(1),
    "bool 0-D": np.array(True),
    "float32 unaligned": _unaligned([0.0, 1.0, 0.1], np.float32),
    "float64 unaligned 2-D": _unaligned([[0.0, 1.5], [2.0, np.inf]], np.float64),
    "int64 unaligned": _unaligned([2, 0, 1], np.int64),
    "uint32 unaligned": _unaligned([2, 0, 1], np.uint32),
    "int16 unaligned 2-D": _unaligned([[0, 1], [1, 0]], np.int16),
}


def array_outcome(call, argument):
    """("ok", plain result) or ("error", type, message) of call(argument),
    with the categories of the warnings it gave."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = ("ok", plain_result(call(argument)))
        except Exception as error:  # noqa: BLE001  (every failure is an outcome to compare)
            outcome = ("error", type(error).__name__, str(error))
    return outcome, sorted({w.category.__name__ for w in caught})
