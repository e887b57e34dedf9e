import copy
import glob
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import pytest
from core_helpers import MEMBER_CALLS, MEMBERS, sample_instance, use_member

import tarven_core as tc

# Module-level names in registration order.
REGISTRATION_ORDER = [
    "NativeVectorBuffer",
    "NativeMatrixBuffer",
    "NativeReportTable",
    "MetricId",
    "Pearson",
    "Spearman",
    "MutualInfo",
    "R2",
    "pack_combos",
    "interaction_matrix",
    "score_combos_buffer",
    "cpu_dispatch_target",
    "available_cpu_dispatch_targets",
    "precision_name",
]


def test_module_docstring():
    assert tc.__doc__ == "Native kernels for TARVEN interaction and metric scoring."


def test_names_are_registered_in_binding_order():
    public = [name for name in vars(tc) if not name.startswith("_")]
    assert public == REGISTRATION_ORDER


@pytest.mark.parametrize("cls", list(MEMBER_CALLS))
def test_class_members_in_binding_order(cls):
    own = [name for name in vars(cls) if not name.startswith("_") or name in ("__init__", "__len__", "__getitem__")]
    assert own == ["__init__", *MEMBER_CALLS[cls]]


@pytest.mark.parametrize("cls, name", MEMBERS)
def test_members_refuse_a_receiver_of_another_class(cls, name):
    other = next(c for c in MEMBER_CALLS if c is not cls)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        use_member(sample_instance(other), cls, name)
    assert use_member(sample_instance(cls), cls, name) is not NotImplemented


INDEX_POSITIONS = [
    (cls, name, k)
    for cls, name in MEMBERS
    if name != "append"
    for k, arg in enumerate(MEMBER_CALLS[cls][name] or ())
    if type(arg) is int
]


@pytest.mark.parametrize("bad", [-1, 1.0, 2**64, "0"])
@pytest.mark.parametrize("cls, name, position", INDEX_POSITIONS)
def test_index_parameters_take_unsigned_ints(cls, name, position, bad):
    args = list(MEMBER_CALLS[cls][name])
    args[position] = bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(sample_instance(cls), name)(*args)


@pytest.mark.parametrize("cls, name", [(c, n) for c, n in MEMBERS if MEMBER_CALLS[c][n] and n != "append"])
def test_unnamed_parameters_refuse_keywords(cls, name):
    args = MEMBER_CALLS[cls][name]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(sample_instance(cls), name)(**{f"arg{k}": arg for k, arg in enumerate(args)})


@pytest.mark.parametrize("cls, name", [(c, n) for c, n in MEMBERS if MEMBER_CALLS[c][n] is None])
def test_properties_are_read_only(cls, name):
    obj = sample_instance(cls)
    value = getattr(obj, name)
    with pytest.raises(AttributeError):
        setattr(obj, name, value)


@pytest.mark.parametrize("cls, name", [(c, n) for c, n in MEMBERS if MEMBER_CALLS[c][n] is not None])
def test_methods_carry_only_their_signature(cls, name):
    doc = getattr(cls, name).__doc__
    assert doc.startswith(f"{name}(self: tarven_core.{cls.__name__}")
    assert doc.strip().count("\n") == 0


@pytest.mark.parametrize("cls", list(MEMBER_CALLS))
def test_classes_carry_no_docstring(cls):
    assert cls.__doc__ is None
    assert cls.__module__ == "tarven_core"


@pytest.mark.parametrize("cls", list(MEMBER_CALLS))
def test_instances_cannot_be_pickled_copied_or_extended(cls):
    obj = sample_instance(cls)
    for operation in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            operation(obj)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_pack_combos_docstring_and_positional_signature():
    doc = tc.pack_combos.__doc__
    assert doc.startswith("pack_combos(arg0: collections.abc.Sequence, /) -> tuple")
    assert doc.rstrip().endswith("Pack combos into flat native index and offset lists.")


@pytest.mark.parametrize(
    "method",
    [
        tc.NativeVectorBuffer.__init__,
        tc.NativeVectorBuffer.__getitem__,
        tc.NativeVectorBuffer.select,
        tc.NativeMatrixBuffer.__init__,
        tc.NativeMatrixBuffer.value,
        tc.NativeMatrixBuffer.row,
        tc.NativeMatrixBuffer.column,
        tc.NativeMatrixBuffer.column_buffer,
        tc.NativeMatrixBuffer.select_rows,
        tc.NativeMatrixBuffer.column_std,
        tc.NativeMatrixBuffer.centered_column,
        tc.NativeReportTable.combo,
        tc.NativeReportTable.candidate_id,
    ],
)
def test_unnamed_parameters_are_positional_only(method):
    signature = method.__doc__.splitlines()[0]
    assert ", /)" in signature
    assert "arg0: " in signature


def test_append_names_its_parameters():
    signature = tc.NativeReportTable.append.__doc__.splitlines()[0]
    names = [
        "combo",
        "feature_names",
        "metric_names",
        "metric_values",
        "secondary_metric_names",
        "secondary_metric_values",
        "family",
        "expression",
        "params",
        "candidate_id",
    ]
    positions = [signature.index(name + ": ") for name in names]
    assert positions == sorted(positions)
    assert "/" not in signature


def test_runpath_points_beside_the_package():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run([readelf, "-d", tc.__file__], capture_output=True, text=True, check=True).stdout
    runpath = [line for line in out.splitlines() if "(RUNPATH)" in line]
    assert len(runpath) == 1
    assert "[$ORIGIN/../tarven.libs]" in runpath[0]


def test_isolated_subinterpreter_refuses_the_module():
    script = textwrap.dedent(
        """
        try:
            import _interpreters as interpreters
        except ImportError:  # CPython 3.12
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import tarven_core")
        except getattr(interpreters, "RunFailedError", ()) as error:
            # 3.12 raises the failure as "<class 'ImportError'>: message".
            kind, _, message = str(error).partition(": ")
            print(kind.split("'")[1])
            print(message)
        else:
            print(failure.type.__name__)
            print(failure.msg)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    kind, message = result.stdout.splitlines()
    assert kind == "ImportError"
    assert "tarven_core" in message and "subinterpreters" in message


LEGACY_SUBINTERPRETER = textwrap.dedent(
    """
    import sys
    import tarven_core as tc
    code = (
        "try:\\n"
        "    import tarven_core\\n"
        "except ImportError as error:\\n"
        "    print('refused:', error)\\n"
        "else:\\n"
        "    print('imported')\\n"
    )
    if sys.argv[1] == "_testcapi":
        import _testcapi
        _testcapi.run_in_subinterp(code)
    else:
        import _interpreters
        interp = _interpreters.create("legacy")
        failure = _interpreters.run_string(interp, code)
        assert failure is None, failure
        _interpreters.destroy(interp)
    X, y = tc.NativeMatrixBuffer([[1.0], [2.0], [4.0]]), tc.NativeVectorBuffer([1.0, 2.0, 3.0])
    print(tc.score_combos_buffer(X, y, [[0]], ["r2"]) == [[tc.score_combos_buffer(X, y, [[0]])[0][3]]])
    print(tc.cpu_dispatch_target() in tc.available_cpu_dispatch_targets())
    """
)


@pytest.mark.parametrize("runner", ["_testcapi", "_interpreters"])
def test_shared_gil_subinterpreter_refuses_the_module(runner):
    # A sub-interpreter that shares the main interpreter's GIL is not refused
    # by the interpreter itself; the module refuses every interpreter but the
    # one it was first loaded in, and keeps working there.
    pytest.importorskip(runner)
    result = subprocess.run(
        [sys.executable, "-c", LEGACY_SUBINTERPRETER, runner], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: tarven_core can be imported in one interpreter per process only",
        "True",
        "True",
    ]


def other_interpreters():
    """CPython interpreters under pyenv that the project supports (3.12 and
    later, the default build) other than the running version."""
    found = {}
    for path in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*.*/bin/python3.*"))):
        version = os.path.basename(path)[len("python") :]
        major, _, minor = version.partition(".")
        if not minor.isdigit() or (int(major), int(minor)) == sys.version_info[:2]:
            continue
        if (int(major), int(minor)) >= (3, 12):
            found[version] = path
    return found


def test_the_module_is_built_for_the_running_interpreter():
    # One module per CPython version: the file's extension suffix is this
    # interpreter's own, not another version's or the stable ABI's.
    import importlib.machinery

    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    assert tc.__file__.endswith(suffix), (tc.__file__, suffix)
    assert f"cpython-{sys.version_info[0]}{sys.version_info[1]}-" in os.path.basename(tc.__file__)


def test_other_interpreter_versions_cannot_import(tmp_path):
    others = other_interpreters()
    if not others:
        pytest.skip("no other CPython version on this machine")
    # An installed wheel's module needs its vendored OpenMP runtime, found
    # through $ORIGIN/../tarven.libs: the copy gets the same neighbour.
    vendored = os.path.join(os.path.dirname(os.path.dirname(tc.__file__)), "tarven.libs")
    if os.path.isdir(vendored):
        os.symlink(vendored, tmp_path / "tarven.libs")
    tmp_path = tmp_path / "ext"
    tmp_path.mkdir()
    # The version-neutral suffix .so is tried by every interpreter.
    shutil.copy(tc.__file__, tmp_path / "tarven_core.so")
    script = textwrap.dedent(
        """
        try:
            import tarven_core
        except ImportError as error:
            import sys
            print("ImportError:", error)
            print(sys.version)
        """
    )
    built_for = "%d.%d" % sys.version_info[:2]
    for version, interpreter in others.items():
        result = subprocess.run(
            [interpreter, "-c", script],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env={**os.environ, "PYTHONPATH": str(tmp_path)},
            timeout=120,
        )
        assert result.returncode == 0, (version, result.stderr)
        message, running = result.stdout.splitlines()[:2]
        assert message == (
            f"ImportError: Python version mismatch: module was compiled for Python {built_for}, "
            f"but the interpreter version is incompatible: {running}."
        ), version
