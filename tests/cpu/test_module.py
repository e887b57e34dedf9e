"""Conventions shared by every class of tarven_cpu: registration, text
signatures, argument binding and conversion, access flag, error types."""

import array
import importlib
import inspect
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import tarven_cpu
from tarven_cpu import OTSEncoder

REGISTRATION_ORDER = ["OTSEncoder", "BatchScheduler", "CacheAwareScheduler",
                      "DataQualityAnalyzer", "SmartScheduler", "__version__"]

CONSTRUCTOR_SIGNATURES = {
    "OTSEncoder": "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)",
    "BatchScheduler": "(max_blocks=96, cuda_dll_path=None)",
    "CacheAwareScheduler": "(n_features, window_size=4, ops=..., interaction_types=..., arity=2)",
    "DataQualityAnalyzer": "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)",
    "SmartScheduler": "(n_features, n_ops, n_interact_types)",
}

OTS_METHODS = [
    ("fit_transform", "($self, categories, targets)",
     "Fit and transform categories using OTS encoding\n\nArgs:\n    categories: Category IDs (u32 array)\n"
     "    targets: Target values (f32 array)\n\nReturns:\n    Encoded values (f32 array)"),
    ("transform", "($self, categories)",
     "Transform new categories using learned statistics\n\nArgs:\n    categories: Category IDs (u32 array)\n\n"
     "Returns:\n    Encoded values (f32 array)"),
    ("n_categories", "($self)", "Get the number of unique categories learned"),
    ("get_prior", "($self)", "Get prior value"),
]


# ------------------------------------------------------------ registration

def test_module_attributes_in_registration_order():
    assert tarven_cpu.__name__ == "tarven_cpu"
    assert tarven_cpu.__doc__ == "TARVEN CPU Backend Python Module"
    assert tarven_cpu.__version__ == "0.4.7"
    # Every registered name, in the fixed order, with __version__ last.
    assert tarven_cpu.__all__ == [n for n in REGISTRATION_ORDER if hasattr(tarven_cpu, n)]
    assert tarven_cpu.__all__[0] == "OTSEncoder" and tarven_cpu.__all__[-1] == "__version__"
    public = [k for k in vars(tarven_cpu) if k in REGISTRATION_ORDER]
    assert public == tarven_cpu.__all__


def test_import_again_returns_the_same_module():
    again = importlib.import_module("tarven_cpu")
    assert again is tarven_cpu
    saved = sys.modules.pop("tarven_cpu")
    try:
        fresh = importlib.import_module("tarven_cpu")
        assert fresh is saved and fresh.OTSEncoder is OTSEncoder
    finally:
        sys.modules["tarven_cpu"] = saved


def test_second_interpreter_is_refused():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no sub-interpreter runner")
    code = (
        "import tarven_cpu, _testcapi\n"
        "_testcapi.run_in_subinterp('''\n"
        "try:\n"
        "    import tarven_cpu\n"
        "except ImportError as e:\n"
        "    print('refused', type(e).__name__)\n"
        "else:\n"
        "    print('imported')\n"
        "''')\n"
        "print('main still works', tarven_cpu.OTSEncoder().get_prior())\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["refused ImportError", "main still works 0.5"]


def test_internal_error_type_derives_directly_from_base_exception():
    err = tarven_cpu.InternalError
    assert err.__bases__ == (BaseException,)
    assert not issubclass(err, Exception)
    assert "InternalError" not in tarven_cpu.__all__


@pytest.mark.parametrize("name", sorted(CONSTRUCTOR_SIGNATURES))
def test_class_documentation_is_the_constructor_signature(name):
    cls = getattr(tarven_cpu, name, None)
    if cls is None:
        pytest.skip(f"{name} is not registered in this build")
    assert cls.__text_signature__ == CONSTRUCTOR_SIGNATURES[name]
    # introspection shows a computed default ("...") as Ellipsis
    assert str(inspect.signature(cls)).replace("Ellipsis", "...") == CONSTRUCTOR_SIGNATURES[name]
    assert not cls.__doc__
    assert cls.__module__ == "tarven_cpu" and cls.__qualname__ == name


@pytest.mark.parametrize("name, signature, doc", OTS_METHODS)
def test_method_text_signatures_and_docstrings(name, signature, doc):
    method = getattr(OTSEncoder, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    params = list(inspect.signature(getattr(OTSEncoder(), name)).parameters)
    assert params == [p.strip() for p in signature[1:-1].split(",")[1:] if p.strip()]


def test_method_table_order_and_no_other_attributes():
    own = [k for k in vars(OTSEncoder) if not k.startswith("__")]
    assert own == [m[0] for m in OTS_METHODS]
    enc = OTSEncoder()
    with pytest.raises(AttributeError):
        enc.prior = 1.0
    with pytest.raises(TypeError):
        type("Sub", (OTSEncoder,), {})


# ---------------------------------------------------------- argument binding

def ots_call(method):
    enc = OTSEncoder()
    return getattr(enc, method)


BINDING_ERRORS = [
    (lambda: OTSEncoder(1, 2, 3, 4, 5),
     "OTSEncoder.__new__() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: OTSEncoder(foo=1), "OTSEncoder.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: OTSEncoder(0.1, prior=0.2), "OTSEncoder.__new__() got multiple values for argument 'prior'"),
    (lambda: ots_call("fit_transform")(),
     "OTSEncoder.fit_transform() missing 2 required positional arguments: 'categories' and 'targets'"),
    (lambda: ots_call("fit_transform")(targets=[1.0]),
     "OTSEncoder.fit_transform() missing 1 required positional argument: 'categories'"),
    (lambda: ots_call("fit_transform")([1], [1.0], [2]),
     "OTSEncoder.fit_transform() takes 2 positional arguments but 3 were given"),
    (lambda: ots_call("transform")([1], [2]),
     "OTSEncoder.transform() takes 1 positional argument but 2 were given"),
    (lambda: ots_call("fit_transform")([1], [1.0], categories=[1]),
     "OTSEncoder.fit_transform() got multiple values for argument 'categories'"),
    (lambda: ots_call("transform")(ids=[1]), "OTSEncoder.transform() got an unexpected keyword argument 'ids'"),
    (lambda: ots_call("n_categories")(1), "OTSEncoder.n_categories() takes no arguments (1 given)"),
    (lambda: ots_call("get_prior")(x=1), "OTSEncoder.get_prior() takes no keyword arguments"),
    (lambda: OTSEncoder.transform(5, [1]), None),   # receiver of the wrong type
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_keyword_and_positional_binding():
    a = OTSEncoder(0.25, 2.0, 7, 3)
    b = OTSEncoder(n_permutations=3, seed=7, prior_weight=2.0, prior=0.25)
    c = OTSEncoder(0.25, 2.0, n_permutations=3, seed=7)
    cats, targets = [1, 2, 1, 2, 1], [1.0, 2.0, 3.0, 4.0, 5.0]
    out = a.fit_transform(cats, targets)
    assert b.fit_transform(targets=targets, categories=cats) == out
    assert c.fit_transform(cats, targets=targets) == out
    assert a.transform(categories=[1, 2, 3]) == b.transform([1, 2, 3])


# ------------------------------------------------------------- conversions

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatLike:
    def __float__(self):
        return 0.75


class IndexRaising:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


CONVERSION_ERRORS = [
    (lambda: OTSEncoder(seed=-1), OverflowError, None),
    (lambda: OTSEncoder(n_permutations=2**64), OverflowError, None),
    (lambda: OTSEncoder(seed=1.0), TypeError, "^argument 'seed': "),
    (lambda: OTSEncoder(seed="1"), TypeError, "^argument 'seed': "),
    (lambda: OTSEncoder(prior=None), TypeError, "^argument 'prior': "),
    (lambda: OTSEncoder(prior_weight="1.0"), TypeError, "^argument 'prior_weight': "),
    (lambda: OTSEncoder(prior=2**2000), OverflowError, None),
    (lambda: OTSEncoder().transform([4294967296]), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([-1]), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([2**70]), OverflowError, "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([Index(2**40)]), OverflowError,
     "^out of range integral type conversion attempted$"),
    (lambda: OTSEncoder().transform([1.0]), TypeError, "^argument 'categories': "),
    (lambda: OTSEncoder().transform([None]), TypeError, "^argument 'categories': "),
    (lambda: OTSEncoder().transform("123"), TypeError, "^argument 'categories': "),
    (lambda: OTSEncoder().transform(None), TypeError, "^argument 'categories': 'NoneType' object cannot be "
                                                      "converted to 'Sequence'$"),
    (lambda: OTSEncoder().transform({1: 2}), TypeError, "^argument 'categories': 'dict' object cannot be "
                                                        "converted to 'Sequence'$"),
    (lambda: OTSEncoder().transform({1, 2}), TypeError, "^argument 'categories': 'set' object"),
    (lambda: OTSEncoder().fit_transform([1], [[1.0]]), TypeError, "^argument 'targets': "),
    (lambda: OTSEncoder().transform([IndexRaising(ValueError("bad id"))]), ValueError, "^bad id$"),
]


@pytest.mark.parametrize("call, error, message", CONVERSION_ERRORS)
def test_conversion_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert info.match(message)


def test_type_error_is_renamed_and_keeps_its_cause():
    root = KeyError("root")
    inner = TypeError("inner message")
    inner.__cause__ = root
    with pytest.raises(TypeError) as info:
        OTSEncoder().transform([1, IndexRaising(inner)])
    assert str(info.value) == "argument 'categories': inner message"
    assert info.value is not inner and info.value.__cause__ is root


def test_numeric_conversions():
    assert OTSEncoder(prior=FloatLike()).get_prior() == 0.75
    assert OTSEncoder(prior=Index(3)).get_prior() == 3.0
    assert OTSEncoder(prior=0.1).get_prior() == 0.10000000149011612
    assert OTSEncoder(prior=1e300).get_prior() == float("inf")
    assert OTSEncoder(prior=np.float64(-2.5)).get_prior() == -2.5
    # bool and __index__ objects are ints for seeds and counts
    cats, targets = [0, 0, 1, 0], [1.0, 2.0, 3.0, 4.0]
    assert OTSEncoder(seed=True).fit_transform(cats, targets) == OTSEncoder(seed=1).fit_transform(cats, targets)
    assert OTSEncoder(seed=Index(9), n_permutations=np.uint64(3)).fit_transform(cats, targets) == \
        OTSEncoder(seed=9, n_permutations=3).fit_transform(cats, targets)
    assert OTSEncoder(seed=2**64 - 1).get_prior() == 0.5
    assert OTSEncoder().transform([Index(2**32 - 1), np.int64(0)]) == [0.5, 0.5]


class CustomSequence:
    """Sequence protocol only: __len__ and __getitem__."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = len(items) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class LyingLength(CustomSequence):
    def __iter__(self):
        return iter(self.items)


class FailingLength(CustomSequence):
    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("make", [
    lambda items: tuple(items),
    lambda items: CustomSequence(items),
    lambda items: LyingLength(items, length=2**62),
    lambda items: LyingLength(items, length=0),
    lambda items: FailingLength(items),
    lambda items: np.asarray(items),
])
def test_sequence_kinds_and_lying_lengths(make):
    ids = [3, 1, 4, 1, 5]
    enc = OTSEncoder()
    enc.fit_transform([1, 3], [0.0, 1.0])
    assert enc.transform(make(ids)) == enc.transform(ids)
    assert enc.transform(make([])) == []


def test_interrupt_in_a_length_query_is_not_swallowed():
    class Interrupting(CustomSequence):
        def __len__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        OTSEncoder().transform(Interrupting([1]))


def test_range_is_a_sequence():
    enc = OTSEncoder()
    enc.fit_transform([0, 1, 2], [1.0, 2.0, 3.0])
    assert enc.transform(range(5)) == enc.transform([0, 1, 2, 3, 4])


# ------------------------------------------------------------- access flag

class CallsBack:
    """A sequence whose iteration calls back into an encoder first."""

    def __init__(self, callback, items):
        self.callback, self.items = callback, items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.callback()
        return iter(self.items)


class IndexCallsBack:
    def __init__(self, callback):
        self.callback = callback

    def __index__(self):
        self.callback()
        return 0


@pytest.mark.parametrize("outer, inner, message", [
    ("transform", "fit_transform", "Already borrowed"),
    ("fit_transform", "n_categories", "Already mutably borrowed"),
    ("fit_transform", "transform", "Already mutably borrowed"),
    ("fit_transform", "fit_transform", "Already borrowed"),
])
@pytest.mark.parametrize("via", ["iter", "index"])
def test_reentrant_calls_conflicting_with_held_access(outer, inner, message, via):
    enc = OTSEncoder()
    enc.fit_transform([0, 1, 0], [1.0, 0.0, 1.0])
    before = enc.transform([0, 1, 2])
    inner_args = {"fit_transform": ([5], [1.0]), "transform": ([0],), "n_categories": ()}[inner]
    callback = lambda: getattr(enc, inner)(*inner_args)
    arg = CallsBack(callback, [7]) if via == "iter" else [IndexCallsBack(callback)]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        if outer == "transform":
            enc.transform(arg)
        else:
            enc.fit_transform(arg, [1.0])
    # nothing changed and the access was released
    assert enc.n_categories() == 2
    assert enc.transform([0, 1, 2]) == before
    assert enc.fit_transform([4], [2.0]) == [0.5]


def test_shared_access_may_be_nested():
    enc = OTSEncoder()
    enc.fit_transform([0, 1], [1.0, 0.0])
    seen = []
    arg = CallsBack(lambda: seen.append((enc.transform([0]), enc.n_categories(), enc.get_prior())), [0, 1])
    assert enc.transform(arg) == [0.75, 0.25]
    assert seen == [([0.75], 2, 0.5)]


def test_another_thread_meets_the_held_access():
    # The conversion waits on an event, which lets another Python thread run
    # while the fit holds exclusive access.
    enc = OTSEncoder()
    enc.fit_transform([0], [1.0])
    entered, release = threading.Event(), threading.Event()

    def wait_inside():
        entered.set()
        release.wait(30)

    result = {}
    worker = threading.Thread(target=lambda: result.update(
        out=enc.fit_transform(CallsBack(wait_inside, [1, 2]), [1.0, 0.0])))
    worker.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            enc.transform([0])
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            enc.fit_transform([0], [0.0])
    finally:
        release.set()
        worker.join(30)
    assert result["out"] == [0.5, 0.5]
    assert enc.n_categories() == 2


def test_other_objects_are_independent():
    a, b = OTSEncoder(), OTSEncoder()
    arg = CallsBack(lambda: b.fit_transform([1], [1.0]), [0])
    assert a.transform(arg) == [0.5]
    assert b.n_categories() == 1


# ------------------------------------------------------------ worker pool

@pytest.mark.parametrize("value", ["1", "3", "64", "0", "-2", "two", ""])
def test_thread_override_never_changes_results(value):
    script = (
        "import tarven_cpu\n"
        "e = tarven_cpu.OTSEncoder(n_permutations=5)\n"
        "print(e.fit_transform([i % 11 for i in range(30000)], [float(i % 7) for i in range(30000)])[-3:])\n"
    )
    runs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, TARVEN_CPU_THREADS=v)) for v in (value, "1")]
    assert [r.returncode for r in runs] == [0, 0], runs[0].stderr
    assert runs[0].stdout == runs[1].stdout


# --------------------------------------- array inputs (buffer fast path)

ID_ARRAYS = [
    np.array([3, 0, 7, 3], dtype=np.int8),
    np.array([3, 0, 7, 300], dtype=np.int16),
    np.array([3, 0, 7, 70000], dtype=np.int32),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.int64),
    np.array([3, 0, 7, 255], dtype=np.uint8),
    np.array([3, 0, 7, 65535], dtype=np.uint16),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.uint32),
    np.array([3, 0, 7, 2**32 - 1], dtype=np.uint64),
    np.array([3, 0, 7, 2**32 - 1], dtype=">u4"),            # foreign byte order
    np.array([[3, 9], [0, 9], [7, 9], [5, 9]], dtype=np.int64)[:, 0],   # strided
    np.array([5, 7, 0, 3], dtype=np.int32)[::-1],           # negative stride
    array.array("I", [3, 0, 7, 9]),
    array.array("q", [3, 0, 7, 9]),
    memoryview(array.array("H", [3, 0, 7, 9])),
    b"\x03\x00\x07\x09",
    bytearray(b"\x03\x00\x07\x09"),
]


@pytest.mark.parametrize("ids", ID_ARRAYS, ids=lambda a: f"{type(a).__name__}-{getattr(a, 'dtype', '')}")
def test_id_arrays_convert_like_their_items(ids):
    as_list = [int(v) for v in ids]
    enc = OTSEncoder(n_permutations=1)
    expected = enc.fit_transform(as_list, [float(i) for i in range(len(as_list))])
    assert OTSEncoder(n_permutations=1).fit_transform(ids, [float(i) for i in range(len(as_list))]) == expected
    assert enc.transform(ids) == enc.transform(as_list)


@pytest.mark.parametrize("targets", [
    np.array([0.1, -2.5, 1e39, np.nan], dtype=np.float64),
    np.array([0.1, -2.5, 3e38, np.inf], dtype=np.float32),
    np.array([0.1, -2.5, 3.0, 4.0], dtype=np.float16),
    np.array([1, -2, 2**62 + 1, 2**31], dtype=np.int64),
    np.array([1, 2, 2**64 - 1, 2**53 + 1], dtype=np.uint64),
    np.array([0.1, 2.0, 3.0, 4.0], dtype=">f8"),
    np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8])[::2],
    array.array("d", [0.1, -2.5, 1e39, 7.0]),
    array.array("f", [0.1, -2.5, 1e30, 7.0]),
])
def test_float_arrays_convert_like_their_items(targets):
    cats = [0, 1, 0, 1]
    as_list = [float(v) for v in targets]
    a = OTSEncoder(prior_weight=0.0).fit_transform(cats, targets)
    b = OTSEncoder(prior_weight=0.0).fit_transform(cats, as_list)
    assert np.array_equal(np.array(a), np.array(b), equal_nan=True)


@pytest.mark.parametrize("ids, error", [
    (np.array([1, 2**32], dtype=np.int64), OverflowError),
    (np.array([1, -1], dtype=np.int8), OverflowError),
    (np.array([2**63], dtype=np.uint64), OverflowError),
    (np.array([1.0, 2.0]), TypeError),
    (array.array("d", [1.0]), TypeError),
    (np.zeros((2, 2), dtype=np.int64), TypeError),
    (np.array([True, False]), TypeError),          # numpy's bool is no index
])
def test_id_array_errors(ids, error):
    with pytest.raises(error) as info:
        OTSEncoder().transform(ids)
    if error is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"
    else:
        assert str(info.value).startswith("argument 'categories': ")


def test_array_subclasses_are_read_item_by_item():
    # A masked entry iterates as the masked constant, which is no index,
    # although the buffer underneath holds a plain integer.
    ids = np.ma.array([1, 2, 3], mask=[False, True, False])
    with pytest.raises(TypeError, match="^argument 'categories': "):
        OTSEncoder().transform(ids)
    assert OTSEncoder().transform(np.ma.array([1, 2, 3])) == [0.5, 0.5, 0.5]
