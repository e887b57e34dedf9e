"""Property-based tests of every tarven_cpu entry point with valid and
invalid arguments: no crash, only clean Python exceptions with sensible
messages, failed calls change no object, and numpy arrays behave exactly
like their tolist().

Sizes stay small (or absurdly large, which must be refused at once), so the
module runs in well under a minute."""

import math

import numpy as np
import pytest
from common_helpers import entry_points, foreign_values, module_classes, valid_arguments
from cpu_helpers import CPU_ARGUMENTS, CustomSequence, FailingLength, FloatLike, Index, LyingLength
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarven_cpu

PROFILE = settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

CLEAN_ERRORS = (TypeError, ValueError, OverflowError, MemoryError)
# Wording of a C++ library or of the binding layer's last resort: never a
# message a caller should see.
FOREIGN_WORDING = ("std::", "vector::", "basic_string", "bad_alloc", "native failure", "_M_")
CHUNK_ZERO = "chunk size must be non-zero"


def outcome(call):
    """("ok", result) or ("error", type, message) of call(); anything but a
    clean exception with a sensible message fails the test."""
    try:
        return ("ok", call())
    except tarven_cpu.InternalError as e:
        # The one documented internal error: batches cut with a size of 0.
        assert str(e) == CHUNK_ZERO
        return ("error", type(e), str(e))
    except CLEAN_ERRORS as e:
        message = str(e)
        assert type(e) is MemoryError or message, repr(e)
        assert not any(w in message for w in FOREIGN_WORDING), message
        return ("error", type(e), message)


def same_outcome(a, b):
    """Outcomes equal, NaN equal to NaN."""
    if a[0] == "error" or b[0] == "error":
        return a == b
    return _equal(a[1], b[1])


def _equal(x, y):
    if isinstance(x, float) and isinstance(y, float):
        return x == y or (math.isnan(x) and math.isnan(y))
    if isinstance(x, (list, tuple)) and isinstance(y, (list, tuple)):
        return type(x) is type(y) and len(x) == len(y) and all(_equal(p, q) for p, q in zip(x, y))
    return type(x) is type(y) and x == y


# ------------------------------------------------------------- strategies

# None, an object of a wrong type, an instance of each class of the module and
# one made by __new__ (the constructor with its defaults): drawn for any
# argument and any item.
FOREIGN = st.sampled_from(foreign_values(module_classes(tarven_cpu), CPU_ARGUMENTS)).flatmap(
    lambda value: st.just(outcome(value[1])).filter(lambda made: made[0] == "ok").map(lambda made: made[1])
)

small_ids = st.integers(0, 12)
any_int = st.one_of(small_ids, st.integers(-3, 2**32 + 3), st.sampled_from([2**31, 2**63, 2**64, -(2**63)]))
id_item = st.one_of(
    any_int,
    any_int.map(Index),
    st.booleans(),
    st.floats(-3, 3),
    st.none(),
    st.just("1"),
    st.just([1]),
    st.sampled_from([np.int64(3), np.uint8(7), np.float32(1.0), np.int32(-1)]),
    FOREIGN,
)
float_item = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.integers(-10, 10),
    st.integers(-(2**80), 2**80),
    st.booleans(),
    st.just(FloatLike(0.25)),
    st.none(),
    st.just("x"),
    st.sampled_from([np.float64(0.1), np.float16(2.5)]),
    FOREIGN,
)


def containers(items, max_size=8):
    """Lists of `items`, offered as list, tuple, sequence-protocol object,
    lying or failing length, or a non-sequence."""
    base = st.lists(items, max_size=max_size)
    return st.one_of(
        base,
        base.map(tuple),
        base.map(CustomSequence),
        base.map(lambda v: LyingLength(v, 2**62)),
        base.map(FailingLength),
        st.sampled_from([None, 5, "abc", {1: 2}, {1, 2}]),
        FOREIGN,
    )


id_lists = containers(id_item)
id_tables = containers(containers(id_item, 4), 6)
float_tables = containers(containers(float_item, 6), 5)
float_lists = containers(float_item)
count = st.one_of(
    st.integers(0, 40),
    st.sampled_from([-1, 2**64, 2**64 - 1, 2**40, 1.5, None, "3", True]),
    st.integers(0, 40).map(Index),
    FOREIGN,
)
real = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-5, 5),
    st.none(),
    st.just("0.1"),
    st.just(FloatLike()),
    FOREIGN,
)


# ------------------------------------------- stateful objects, with a twin


def encoder_state(enc):
    return enc.n_categories(), enc.get_prior(), enc.transform(list(range(14)))


@PROFILE
@given(st.data())
def test_ots_encoder(data):
    kwargs = data.draw(
        st.fixed_dictionaries(
            {}, optional={"prior": real, "prior_weight": real, "seed": count, "n_permutations": st.integers(0, 4)}
        )
    )
    made = outcome(lambda: tarven_cpu.OTSEncoder(**kwargs))
    if made[0] == "error":
        return
    enc, twin = made[1], tarven_cpu.OTSEncoder(**kwargs)
    for _ in range(3):
        if data.draw(st.booleans()):
            args = (data.draw(id_lists), data.draw(float_lists))
            name = "fit_transform"
        else:
            args, name = (data.draw(id_lists),), "transform"
        result = outcome(lambda: getattr(enc, name)(*args))
        if result[0] == "ok":
            assert same_outcome(result, outcome(lambda: getattr(twin, name)(*args)))
        assert _equal(encoder_state(enc), encoder_state(twin))


@PROFILE
@given(st.data())
def test_smart_scheduler(data):
    # Spaces small enough to run through, or too large to hold a huge batch.
    dimension = st.one_of(st.integers(0, 8), st.sampled_from([-1, 2**40, 2**64 - 1, 1.5, None]), st.just(Index(3)))
    args = data.draw(st.tuples(dimension, dimension, dimension))
    made = outcome(lambda: tarven_cpu.SmartScheduler(*args))
    if made[0] == "error":
        return
    s, twin = made[1], tarven_cpu.SmartScheduler(*args)
    for _ in range(4):
        size = data.draw(st.one_of(st.integers(0, 50), st.sampled_from([-1, 2**64, 2**62, 0.5, None])))
        if data.draw(st.booleans()):
            s.reset()
            twin.reset()
        result = outcome(lambda: s.generate_batch(size))
        if result[0] == "ok":
            assert result == outcome(lambda: twin.generate_batch(size))
        assert s.count_seen() == twin.count_seen()
    assert s.generate_batch(7) == twin.generate_batch(7)


# ------------------------------------------------------- immutable objects


@PROFILE
@given(
    count,
    st.one_of(st.none(), st.text(max_size=5), st.just(5)),
    id_lists,
    id_tables,
    id_tables,
    id_tables,
    st.one_of(st.none(), id_tables),
    st.one_of(st.none(), id_lists),
)
def test_batch_scheduler(max_blocks, path, kinds, features, ops, interactions, ts_params, template_ids):
    made = outcome(lambda: tarven_cpu.BatchScheduler(max_blocks, path))
    if made[0] == "error":
        return
    s = made[1]
    before = (s.max_blocks(), s.optimal_batch_size(), s.get_optimal_batch_sizes())
    outcome(lambda: s.create_batches(kinds, features, ops, interactions, ts_params))
    outcome(lambda: s.order_equations(features, template_ids))
    outcome(lambda: s.create_equation_batches(features, template_ids))
    outcome(lambda: s.create_template_batches(features, template_ids))
    assert (s.max_blocks(), s.optimal_batch_size(), s.get_optimal_batch_sizes()) == before


@PROFILE
@given(
    st.one_of(st.integers(0, 30), st.sampled_from([2**40, 2**64 - 1, -1, None, 2.0])),
    st.one_of(st.integers(0, 9), st.sampled_from([2**64 - 1, -1])),
    st.one_of(st.none(), id_lists),
    st.one_of(st.none(), id_lists),
    st.one_of(st.integers(0, 6), st.sampled_from([2**64 - 1, -1])),
)
def test_cache_aware_scheduler(n, window, ops, types, arity):
    kwargs = {"window_size": window, "arity": arity}
    if ops is not None:
        kwargs["ops"] = ops
    if types is not None:
        kwargs["interaction_types"] = types
    made = outcome(lambda: tarven_cpu.CacheAwareScheduler(n, **kwargs))
    if made[0] == "error":
        return
    s = made[1]
    first = [
        outcome(getattr(s, m))
        for m in ("generate_batches", "generate_flat_batches", "total_interactions", "window_size")
    ]
    again = [
        outcome(getattr(s, m))
        for m in ("generate_batches", "generate_flat_batches", "total_interactions", "window_size")
    ]
    assert first == again


DQA_METHODS = [
    "analyze_nan_inf",
    "clean_nan_inf_mean",
    "analyze_missing",
    "check_alignment",
    "analyze_entropy",
    "get_features_to_drop",
    "get_id_features",
    "get_categorical_features",
    "full_report",
]


@PROFILE
@given(real, real, count, float_tables, real, real)
def test_data_quality_analyzer(low, high, categorical_max, table, nan_replace, inf_replace):
    made = outcome(lambda: tarven_cpu.DataQualityAnalyzer(low, high, categorical_max))
    if made[0] == "error":
        return
    dqa = made[1]
    probe = [[0.0, 1.0, 1.0, float("nan")], [2.0, 2.0, 2.0, 2.0]]
    before = dqa.full_report(probe)
    for name in DQA_METHODS:
        outcome(lambda: getattr(dqa, name)(table))
    outcome(lambda: dqa.clean_nan_inf(table, nan_replace, inf_replace))
    assert dqa.full_report(probe) == before


# -------------------------------------------------- numpy input vs tolist()

# Element types whose tolist() gives Python numbers (bools and complex
# numbers included).
NUMERIC_DTYPES = [
    "int8",
    "int16",
    "int32",
    "int64",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "float16",
    "float32",
    "float64",
    ">i4",
    ">u8",
    ">f8",
    "<f4",
    "bool",
    "complex64",
    "complex128",
]


def arrays(shape):
    def build(dtype):
        info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
        if info is not None:
            values = st.integers(int(info.min), int(info.max))
        elif np.dtype(dtype).kind == "b":
            values = st.booleans()
        elif np.dtype(dtype).kind == "c":
            values = st.complex_numbers(width=8 * np.dtype(dtype).itemsize, allow_nan=True, allow_infinity=True)
        else:
            values = st.floats(allow_nan=True, allow_infinity=True, width=min(64, 8 * np.dtype(dtype).itemsize))
        return st.lists(values, min_size=shape[0], max_size=shape[0]).flatmap(
            lambda first: (
                st.just(np.array(first, dtype=dtype))
                if len(shape) == 1
                else st.lists(
                    st.lists(values, min_size=shape[1], max_size=shape[1]), min_size=shape[0], max_size=shape[0]
                ).map(lambda rows: np.array(rows, dtype=dtype).reshape(shape))
            )
        )

    return st.sampled_from(NUMERIC_DTYPES).flatmap(build)


flat_arrays = st.integers(0, 6).flatmap(lambda n: arrays((n,)))
table_arrays = st.tuples(st.integers(0, 4), st.integers(0, 5)).flatmap(arrays)
strided = st.booleans()


def maybe_strided(a, use):
    # A reversed view has a negative stride: the same items in other memory.
    return a[::-1][::-1] if not use else np.ascontiguousarray(a[::-1])[::-1]


NUMPY_CALLS = [
    ("transform ids", flat_arrays, lambda a: tarven_cpu.OTSEncoder().transform(a)),
    ("fit ids", flat_arrays, lambda a: tarven_cpu.OTSEncoder(n_permutations=2).fit_transform(a, [0.5] * len(a))),
    (
        "fit targets",
        flat_arrays,
        lambda a: tarven_cpu.OTSEncoder(n_permutations=2).fit_transform(list(range(len(a))), a),
    ),
    ("cache ops", flat_arrays, lambda a: tarven_cpu.CacheAwareScheduler(4, 3, a).generate_flat_batches()),
    ("order feature sets", table_arrays, lambda a: tarven_cpu.BatchScheduler(2).order_equations(a)),
    (
        "template batches",
        flat_arrays,
        lambda a: tarven_cpu.BatchScheduler(2).create_template_batches([[i] for i in range(len(a))], a),
    ),
    (
        "ts params",
        table_arrays,
        lambda a: tarven_cpu.BatchScheduler(2).create_batches(
            [0] * len(a), [[1, 2]] * len(a), [[0, 0]] * len(a), [[1]] * len(a), a
        ),
    ),
    ("entropy", table_arrays, lambda a: tarven_cpu.DataQualityAnalyzer().analyze_entropy(a)),
    ("clean", table_arrays, lambda a: tarven_cpu.DataQualityAnalyzer().clean_nan_inf(a, -1.0, 9.0)),
    ("report", table_arrays, lambda a: tarven_cpu.DataQualityAnalyzer().full_report(a)),
]


@pytest.mark.parametrize("name, arrays_of, call", NUMPY_CALLS, ids=[c[0] for c in NUMPY_CALLS])
@settings(PROFILE, max_examples=60)
@given(data=st.data())
def test_numpy_arrays_behave_like_their_lists(name, arrays_of, call, data):
    a = maybe_strided(data.draw(arrays_of), data.draw(strided))
    with np.errstate(all="ignore"):
        as_list = a.tolist()
    assert same_outcome(outcome(lambda: call(a)), outcome(lambda: call(as_list)))


# -------------------------------------------------- every entry point

POINTS = {point.name: point for point in entry_points(tarven_cpu)}


@pytest.mark.parametrize("name", sorted(POINTS))
@settings(PROFILE, max_examples=40)
@given(data=st.data())
def test_any_argument_of_any_callable_may_be_foreign(name, data):
    target, args = valid_arguments(POINTS[name], CPU_ARGUMENTS)
    replaced = [data.draw(st.booleans()) for _ in args]
    args = [data.draw(FOREIGN) if r else a for r, a in zip(replaced, args)]
    outcome(lambda: target(*args))
