"""No crash, abort or hang from any caller: instances made by __new__ alone,
daemon threads at interpreter exit, memory exhausted at a thread's first
exception, non-integral numbers as indices, lengths beyond any memory, and
interrupts during long scoring calls."""

import decimal
import fractions
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from core_helpers import HERE, MEMBERS, REPORT_ROW, Index, run_python, sample_instance, use_member

import tarven_core as tc

V = tc.NativeVectorBuffer
M = tc.NativeMatrixBuffer

# ------------------------------------------------------------------ instances made by __new__ alone


@pytest.mark.parametrize("cls, name", MEMBERS)
def test_uninitialised_instances_refuse_every_member(cls, name):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match=f"^{cls.__name__} object is not initialised$"):
        use_member(obj, cls, name)
    # __init__ afterwards gives a working instance.
    cls.__init__(obj, *{V: ([1.0, 2.0],), M: ([[1.0, 2.0], [3.0, 4.0]],)}.get(cls, ()))
    if cls is tc.NativeReportTable:
        obj.append(**REPORT_ROW)
    assert plain(use_member(obj, cls, name)) == plain(use_member(sample_instance(cls), cls, name))


def plain(result):
    return result.to_list() if hasattr(result, "to_list") else result


@pytest.mark.parametrize("cls", [V, M])
def test_uninitialised_buffers_refuse_the_buffer_protocol(cls):
    with pytest.raises(BufferError) as raised:
        memoryview(cls.__new__(cls))
    assert isinstance(raised.value.__cause__, TypeError)
    assert str(raised.value.__cause__) == f"{cls.__name__} object is not initialised"


def test_scoring_refuses_uninitialised_buffers():
    X, y = M([[1.0], [2.0]]), V([1.0, 2.0])
    for args in ((M.__new__(M), y), (X, V.__new__(V))):
        with pytest.raises(TypeError, match="object is not initialised"):
            tc.score_combos_buffer(*args, [[0]])


# ------------------------------------------------------------------ daemon threads at exit

DAEMON_SCRIPT = r"""
import sys, threading
import tarven_core as tc
kind = sys.argv[1]
# Many tracked objects make the interpreter's finalisation take seconds, so
# the daemon thread's call ends while the interpreter is finalising.
garbage = [[i] for i in range(2_000_000)]
rows = [[float(i % 97), float(i % 89)] for i in range(20_000)]
X, y = tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer([float(i % 13) for i in range(20_000)])
inside = threading.Event()

class Signalling(list):
    # The last argument read before the lock is released.
    def __getitem__(self, i):
        if i == len(self) - 1:
            inside.set()
        return list.__getitem__(self, i)

def work():
    if kind == "score_combos_buffer":
        tc.score_combos_buffer(X, y, [[0, 1]] * 600, Signalling(["spearman"]))
    else:
        tc.interaction_matrix(rows[:2000], Signalling([[0, 1] * 1000] * 60))

threading.Thread(target=work, daemon=True).start()
inside.wait()
"""


@pytest.mark.parametrize("kind", ["score_combos_buffer", "interaction_matrix"])
def test_daemon_thread_inside_a_call_at_exit(kind):
    # The interpreter ends a daemon thread that takes the lock back during
    # finalisation with a forced unwind, which must pass through the call.
    done = run_python(DAEMON_SCRIPT.replace("sys.argv[1]", repr(kind)), env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "terminate" not in done.stderr


# ------------------------------------------------------------------ exhausted memory


@pytest.mark.address_space_limit
def test_first_exception_of_a_thread_with_memory_exhausted_is_memory_error():
    # rows() fills memory with many small vectors; the exception then raised
    # is the thread's first, whose runtime state must already exist.
    script = textwrap.dedent(
        """
        import resource, threading
        import numpy as np
        import tarven_core as tc
        X = tc.NativeMatrixBuffer(np.ones((2_000_000, 2), dtype=np.float32))
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, resource.RLIM_INFINITY))
        def work():
            try:
                X.rows()
            except MemoryError:
                print("MemoryError")
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        """
    )
    done = run_python(script, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "MemoryError\n"


class LyingList(list):
    """A list whose __len__ claims 2**62 items."""

    def __len__(self):
        return 2**62


@pytest.mark.parametrize("field", ["combo", "feature_names", "metric_names", "metric_values"])
def test_append_with_a_lying_length_is_memory_error(field):
    row = dict(REPORT_ROW)
    row[field] = LyingList(row[field])
    table = tc.NativeReportTable()
    with pytest.raises(MemoryError) as raised:
        table.append(**row)
    assert str(raised.value) == ""  # no C++ library text
    assert len(table) == 0


@pytest.mark.parametrize(
    "make, shape",
    [(V, (2**62,)), (V, (2**61 + 1,)), (M, (2**31, 2**31)), (M, (2**32, 2**30))],
)
def test_arrays_larger_than_any_memory_are_memory_error(make, shape):
    # A broadcast view of one byte announces the elements without holding them.
    view = np.broadcast_to(np.int8(1), shape)
    with pytest.raises(MemoryError) as raised:
        make(view)
    assert str(raised.value) == ""  # no C++ library text


# ------------------------------------------------------------------ non-integral numbers as indices

NOT_WHOLE = [
    1.0,
    np.float64(1.0),
    np.float32(1.0),
    np.float16(1.0),
    np.complex64(1),
    decimal.Decimal(1),
    fractions.Fraction(1),
    np.True_,
    np.array(1.0),
    np.array(1.5, dtype=np.float32),
]
WHOLE = [1, True, Index(1), np.int8(1), np.uint64(1), np.int64(1), np.array(1), np.array([1])[0]]

X2 = M([[1.0, 2.0], [3.0, 4.0]])
Y2 = V([1.0, 2.0])
TABLE = sample_instance(tc.NativeReportTable)
TABLE.append(**dict(REPORT_ROW, family="second"))

# Index arguments: a value that is not a whole number does not match.
ARGUMENT_USES = {
    "__getitem__": lambda i: Y2[i],
    "value": lambda i: X2.value(i, 0),
    "row": lambda i: X2.row(i),
    "column": lambda i: X2.column(i),
    "column_buffer": lambda i: X2.column_buffer(i).to_list(),
    "column_std": lambda i: X2.column_std(i),
    "centered_column": lambda i: X2.centered_column(i, 0.0).to_list(),
    "family": lambda i: TABLE.family(i),
    "mi_bins": lambda b: tc.score_combos_buffer(X2, Y2, [[0]], None, b),
}
# Items inside sequences: refused with the conversion error of a float item.
ITEM_USES = {
    "select": lambda i: Y2.select([i]).to_list(),
    "select_rows": lambda i: X2.select_rows([i]).to_list(),
    "pack_combos": lambda i: tc.pack_combos([[0, i]]),
    "score_combos_buffer": lambda i: tc.score_combos_buffer(X2, Y2, [[i]]),
    "interaction_matrix": lambda i: tc.interaction_matrix([[1.0, 2.0], [3.0, 4.0]], [[i]]),
}


@pytest.mark.parametrize("use", ARGUMENT_USES.values(), ids=ARGUMENT_USES)
@pytest.mark.parametrize("value", NOT_WHOLE, ids=repr)
def test_non_integral_index_arguments_do_not_match(use, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        use(value)


@pytest.mark.parametrize("use", ITEM_USES.values(), ids=ITEM_USES)
@pytest.mark.parametrize("value", NOT_WHOLE, ids=repr)
def test_non_integral_index_items_are_refused_like_floats(use, value):
    with pytest.raises(RuntimeError) as raised:
        use(value)
    with pytest.raises(RuntimeError) as as_float:
        use(1.0)
    # The same text as for a float, naming the item's own type.
    assert str(raised.value) == str(as_float.value).replace(str(float), str(type(value)))


@pytest.mark.parametrize("use", {**ARGUMENT_USES, **ITEM_USES}.values(), ids=[*ARGUMENT_USES, *ITEM_USES])
@pytest.mark.parametrize("value", WHOLE, ids=repr)
def test_whole_numbers_keep_working(use, value):
    assert use(value) == use(1)


def test_float32_combination_array_is_refused_not_truncated():
    with pytest.raises(RuntimeError):
        tc.score_combos_buffer(X2, Y2, np.array([[1.9, 0.5]], dtype=np.float32))
    assert tc.score_combos_buffer(X2, Y2, np.array([[1, 0]])) == tc.score_combos_buffer(X2, Y2, [[1, 0]])


# ------------------------------------------------------------------ interrupts

INTERRUPT_SCRIPT = r"""
# A test runner started in the background hands its children SIGINT
# ignored, and Python then keeps it ignored: Ctrl-C is wanted here.
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarven_core as tc
n = 200_000
X = tc.NativeMatrixBuffer([[float(i % 97), float(i % 89)] for i in range(n)])
y = tc.NativeVectorBuffer([float(i % 13) for i in range(n)])
before = (X.to_list(), y.to_list())

class Ids(list):
    # The last argument read before the numeric work starts.
    def __getitem__(self, i):
        print("started", flush=True)
        return list.__getitem__(self, i)

try:
    tc.score_combos_buffer(X, y, [[0, 1]] * 20_000, Ids(["spearman"]))  # minutes of work
    print("finished", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
print((X.to_list(), y.to_list()) == before)
print(tc.score_combos_buffer(X.select_rows(range(8)), y.select(range(8)), [[0], [0, 1]], ["pearson"]))
"""


def test_ctrl_c_stops_a_long_scoring_call():
    env = dict(os.environ, OMP_NUM_THREADS="2")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, env.get("PYTHONPATH")]))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "KeyboardInterrupt\n"
        assert time.monotonic() - sent < 2.0
        rest = child.communicate(timeout=60)[0]
    finally:
        child.kill()
        child.wait()
    small = tc.score_combos_buffer(
        M([[float(i % 97), float(i % 89)] for i in range(8)]),
        V([float(i % 13) for i in range(8)]),
        [[0], [0, 1]],
        ["pearson"],
    )
    assert rest == f"True\n{small}\n"
    assert child.returncode == 0


# ------------------------------------------------------------------ re-entrant conversions


class ClearingRow(list):
    """A row whose length, when read, empties the outer list holding it and
    drops every other reference to itself: only the reader's own reference
    keeps it alive while its items are converted."""

    outer = None

    def __len__(self):
        if ClearingRow.outer is not None:
            ClearingRow.outer.clear()
            ClearingRow.outer = None
        return list.__len__(self)


REENTRANT_CALLS = {
    "NativeMatrixBuffer": lambda outer: M(outer),
    "score_combos_buffer": lambda outer: tc.score_combos_buffer(X2, Y2, outer),
    "interaction_matrix": lambda outer: tc.interaction_matrix([[1.0, 2.0], [3.0, 4.0]], outer),
    "pack_combos": lambda outer: tc.pack_combos(outer),
}


@pytest.mark.parametrize("call", REENTRANT_CALLS.values(), ids=REENTRANT_CALLS)
def test_outer_list_cleared_while_its_row_is_read(call):
    # Under the sanitizers (make test-sanitize, objects allocated through
    # malloc) a row read after it was freed is reported at once.
    row = [1.0, 0.0] if call is REENTRANT_CALLS["NativeMatrixBuffer"] else [0, 1]
    outer = [ClearingRow(row), ClearingRow(row)]
    ClearingRow.outer = outer
    try:
        call(outer)
    except (IndexError, ValueError) as e:
        assert isinstance(e, IndexError) or "same feature count" in str(e)
    assert outer == []


# ------------------------------------------------------------------ None for a buffer argument

NONE_FOR_A_BUFFER = r"""
import tarven_core as tc
X, y = tc.NativeMatrixBuffer([[1.0], [2.0]]), tc.NativeVectorBuffer([1.0, 2.0])
for args in ((None, y), (X, None), (None, None)):
    try:
        tc.score_combos_buffer(*args, [[0]])
    except TypeError as error:
        print(str(error).splitlines()[0])
for keywords in (dict(X=None, y=y), dict(X=X, y=None)):
    try:
        tc.score_combos_buffer(combos=[[0]], **keywords)
    except TypeError as error:
        print(str(error).splitlines()[0])
"""


def test_none_for_a_buffer_argument_is_a_type_error():
    # pybind11 would pass None to a class parameter as a null instance; a
    # child interpreter, since that once ended the process.
    done = run_python(NONE_FOR_A_BUFFER, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (
        done.stdout.splitlines()
        == ["score_combos_buffer(): incompatible function arguments. The following argument types are supported:"] * 5
    )
