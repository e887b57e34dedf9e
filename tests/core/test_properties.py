"""Property-based tests of every tarven_core entry point with valid and
invalid arguments: no crash, only clean Python exceptions with sensible
messages, failed calls change no object, and numpy arrays give the values,
exception types and messages of their tolist().

Inputs stay small and example counts bounded, so the module runs in seconds."""

import math

import numpy as np
import pytest
from common_helpers import entry_points, foreign_values, module_classes, valid_arguments
from core_helpers import CORE_ARGUMENTS, MEMBER_CALLS, REPORT_ROW, bits
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tarven_core as tc

PROFILE = settings(
    max_examples=300,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

V = tc.NativeVectorBuffer
M = tc.NativeMatrixBuffer
CLEAN_ERRORS = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
# Wording of a C++ library: never a message a caller should see.
FOREIGN_WORDING = ("std::", "vector::", "basic_string", "bad_alloc", "_M_")


def outcome(call):
    """("ok", plain result) or ("error", type, message) of call(); anything
    but a clean exception with a sensible message fails the test."""
    try:
        return ("ok", plain(call()))
    except CLEAN_ERRORS as e:
        message = str(e)
        # Only an index past the end and exhausted memory come without text.
        assert message or type(e) in (IndexError, MemoryError), repr(e)
        assert not any(w in message for w in FOREIGN_WORDING), message
        return ("error", type(e), message)


def plain(result):
    """Results as comparable Python values, floats by their bit patterns."""
    if isinstance(result, (V, M)):
        return (type(result).__name__, bits(result.to_list()), getattr(result, "n_features", None))
    if isinstance(result, float):
        return ("float", bits(result))
    if isinstance(result, (list, tuple)):
        return type(result)(plain(x) for x in result)
    return result


def state(obj):
    """Everything an object holds, to check that a failed call left it alone."""
    if isinstance(obj, tc.NativeReportTable):
        return [
            plain([getattr(obj, name)(i) for name in list(MEMBER_CALLS[tc.NativeReportTable])[2:]])
            for i in range(len(obj))
        ]
    return plain(obj)


# ------------------------------------------------------------------ strategies

# None, an object of a wrong type, an instance of each class of the module and
# one made by __new__ alone: drawn for any argument.
FOREIGN = st.sampled_from(foreign_values(module_classes(tc), CORE_ARGUMENTS)).map(lambda value: value[1]())

NUMBERS = st.one_of(
    st.floats(width=64),
    st.floats(width=32),
    st.integers(-(2**70), 2**70),
    st.booleans(),
    st.sampled_from([1e39, -1e39, 3.4028235e38, 2.0**-150]),
)
ANYTHING = st.one_of(
    NUMBERS, st.none(), st.text(max_size=3), st.binary(max_size=2), st.lists(st.integers(-3, 3), max_size=2), FOREIGN
)
INDICES = st.one_of(
    st.integers(-3, 8),
    st.integers(-(2**70), 2**70),
    st.floats(-3, 8),
    st.booleans(),
    st.sampled_from([np.int64(1), np.float32(1.0), np.True_]),
    FOREIGN,
)
VALUE_DTYPES = st.sampled_from([np.float32, np.float64, np.int8, np.int64, np.uint64])
INDEX_DTYPES = st.sampled_from([np.float32, np.float64, np.int8, np.int32, np.int64, np.uint64])
METRIC_IDS = st.one_of(
    st.none(),
    st.lists(
        st.one_of(
            st.integers(-2, 5),
            st.sampled_from(["pearson", "SPEARMAN", "mutual_info", "r2", "bad"]),
            st.floats(0, 3),
            st.none(),
        ),
        max_size=5,
    ),
    st.sampled_from(["r2", 5, (0, 2)]),
    FOREIGN,
)


def tables(min_rows=1):
    return st.integers(min_rows, 6).flatmap(
        lambda n: st.integers(1, 4).flatmap(
            lambda p: st.lists(st.lists(st.floats(-100, 100, width=32), min_size=p, max_size=p), min_size=n, max_size=n)
        )
    )


def combos(max_feature=5):
    entries = st.one_of(st.integers(-1, max_feature), st.floats(0, max_feature), st.text(max_size=1))
    return st.lists(st.one_of(st.lists(entries, max_size=4), st.integers(0, 3), st.text(max_size=2)), max_size=6)


# ------------------------------------------------------------------ buffers


@PROFILE
@given(st.one_of(st.lists(ANYTHING, max_size=8), ANYTHING))
def test_vector_from_anything(values):
    result = outcome(lambda: V(values))
    if result[0] == "ok":
        assert result[1][1] == bits([float(np.float32(x)) for x in values])


@PROFILE
@given(st.one_of(st.lists(st.one_of(st.lists(ANYTHING, max_size=4), ANYTHING), max_size=5), ANYTHING))
def test_matrix_from_anything(rows):
    result = outcome(lambda: M(rows))
    if result[0] == "ok":
        assert result[1][1] == bits([float(np.float32(x)) for row in rows for x in row])


@PROFILE
@given(
    hnp.arrays(
        VALUE_DTYPES,
        hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=5),
        elements={"allow_nan": True, "allow_infinity": True},
    )
)
def test_numpy_values_behave_like_their_tolist(array):
    make = V if array.ndim == 1 else M
    assert outcome(lambda: make(array)) == outcome(lambda: make(array.tolist()))


@PROFILE
@given(tables(), st.data())
def test_buffer_members_with_any_index(rows, data):
    X = M(rows)
    y = V([r[0] for r in rows])
    before = (state(X), state(y))
    for cls, obj in ((M, X), (V, y)):
        for name, args in MEMBER_CALLS[cls].items():
            if args is None:
                outcome(lambda: getattr(obj, name))
                continue
            if name in ("select", "select_rows"):
                chosen = (data.draw(st.one_of(st.lists(INDICES, max_size=4), INDICES)),)
            else:
                chosen = tuple(data.draw(INDICES) for _ in args)
            outcome(lambda: getattr(obj, name)(*chosen))
    assert (state(X), state(y)) == before


@PROFILE
@given(
    hnp.arrays(
        st.sampled_from([np.bool_, np.complex64, np.complex128, np.float16]),
        hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=4),
    ),
    tables(),
)
def test_numpy_bool_complex_and_half_arrays_behave_like_their_tolist(array, rows):
    X, y = M(rows), V([r[0] for r in rows])
    calls = [
        V,
        M,
        lambda a: y.select(a),
        lambda a: X.select_rows(a),
        tc.pack_combos,
        lambda a: tc.pack_combos([a]),
        lambda a: tc.score_combos_buffer(X, y, [a]),
        lambda a: tc.interaction_matrix(rows, a),
    ]
    for call in calls:
        assert outcome(lambda: call(array)) == outcome(lambda: call(array.tolist()))


@PROFILE
@given(tables(), hnp.arrays(INDEX_DTYPES, st.integers(0, 5), elements=st.integers(0, 7)))
def test_numpy_indices_behave_like_their_tolist(rows, indices):
    X = M(rows)
    y = V([r[0] for r in rows])
    assert outcome(lambda: y.select(indices)) == outcome(lambda: y.select(indices.tolist()))
    assert outcome(lambda: X.select_rows(indices)) == outcome(lambda: X.select_rows(indices.tolist()))


# ------------------------------------------------------------------ combinations and scoring


@PROFILE
@given(st.one_of(combos(), ANYTHING))
def test_pack_combos_with_anything(batch):
    result = outcome(lambda: tc.pack_combos(batch))
    if result[0] == "ok":
        flat, offsets = result[1]
        assert offsets[0] == 0 and offsets[-1] == len(flat) and offsets == sorted(offsets)


@PROFILE
@given(
    tables(),
    st.one_of(combos(), ANYTHING),
    METRIC_IDS,
    st.one_of(st.integers(-3, 200), st.floats(0, 5), FOREIGN),
    st.one_of(st.none(), FOREIGN),
    st.one_of(st.none(), FOREIGN),
)
def test_scoring_with_anything_changes_nothing(rows, batch, ids, mi_bins, other_X, other_y):
    X = M(rows)
    y = V([math.fsum(r) for r in rows])
    before = (state(X), state(y))
    given_X = X if other_X is None else other_X
    given_y = y if other_y is None else other_y
    result = outcome(lambda: tc.score_combos_buffer(given_X, given_y, batch, ids, mi_bins))
    assert (state(X), state(y)) == before
    if not isinstance(given_X, M) or not isinstance(given_y, V):
        assert result[:2] == ("error", TypeError)
    elif result[0] == "ok":
        n_ids = 4 if ids is None else len(ids)
        assert [len(row) for row in result[1]] == [n_ids] * len(batch)
    outcome(lambda: tc.interaction_matrix(rows, batch))


@PROFILE
@given(tables(), INDEX_DTYPES, st.data())
def test_numpy_combinations_behave_like_their_tolist(rows, dtype, data):
    p = len(rows[0])
    batch = data.draw(hnp.arrays(dtype, st.tuples(st.integers(0, 4), st.integers(0, 3)), elements=st.integers(0, p)))
    X, y = M(rows), V([r[-1] for r in rows])
    assert outcome(lambda: tc.score_combos_buffer(X, y, batch)) == outcome(
        lambda: tc.score_combos_buffer(X, y, batch.tolist())
    )
    assert outcome(lambda: tc.interaction_matrix(np.array(rows, dtype=np.float32), batch)) == outcome(
        lambda: tc.interaction_matrix(rows, batch.tolist())
    )
    assert outcome(lambda: tc.pack_combos(batch)) == outcome(lambda: tc.pack_combos(batch.tolist()))


# ------------------------------------------------------------------ report table

FIELDS = {
    "combo": st.lists(st.one_of(st.integers(-(2**70), 2**70), st.floats(0, 3)), max_size=3),
    "feature_names": st.lists(st.one_of(st.text(max_size=3), st.integers(0, 3)), max_size=3),
    "metric_names": st.lists(st.text(max_size=3), max_size=3),
    "metric_values": st.lists(st.one_of(NUMBERS, st.text(max_size=1)), max_size=3),
    "secondary_metric_names": st.lists(st.text(max_size=3), max_size=2),
    "secondary_metric_values": st.lists(NUMBERS, max_size=2),
    "family": st.one_of(st.text(max_size=3), st.none()),
    "expression": st.text(max_size=3),
    "params": ANYTHING,
    "candidate_id": st.one_of(st.text(max_size=3), st.integers(0, 3)),
}


@PROFILE
@given(st.fixed_dictionaries(FIELDS), st.lists(INDICES, max_size=3))
def test_report_table_append_and_read_with_anything(row, reads):
    table = tc.NativeReportTable()
    table.append(**REPORT_ROW)
    before = state(table)
    result = outcome(lambda: table.append(**row))
    if result[0] == "error":
        assert state(table) == before
    else:
        assert len(table) == 2 and state(table)[0] == before[0]
    for i in reads:
        for name in list(MEMBER_CALLS[tc.NativeReportTable])[2:]:
            outcome(lambda: getattr(table, name)(i))


# ------------------------------------------------------------------ every entry point

POINTS = {point.name: point for point in entry_points(tc)}
# Errors of the interpreter's own code that some entry points reach with a
# foreign argument: the enumeration's methods read their argument's
# attributes, the buffer-protocol wrappers report a failed export.
INTERPRETER_ERRORS = (AttributeError, BufferError)


@pytest.mark.parametrize("name", sorted(POINTS))
@settings(PROFILE, max_examples=40)
@given(data=st.data())
def test_any_argument_of_any_callable_may_be_foreign(name, data):
    target, args = valid_arguments(POINTS[name], CORE_ARGUMENTS)
    replaced = [data.draw(st.booleans()) for _ in args]
    args = [data.draw(FOREIGN) if r else a for r, a in zip(replaced, args)]
    try:
        outcome(lambda: target(*args))
    except INTERPRETER_ERRORS as error:
        assert str(error)
