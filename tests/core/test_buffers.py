import math
import textwrap

import numpy as np
import pytest
from core_helpers import Index, LyingSequence, bits, run_python

import tarven_core as tc

V = tc.NativeVectorBuffer
M = tc.NativeMatrixBuffer
f32 = np.float32


class RaisingSequence:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("item 1")
        return 1.0


# ------------------------------------------------------------------ construction


@pytest.mark.parametrize(
    "rows, message",
    [
        ([], "X must contain at least one sample"),
        ((), "X must contain at least one sample"),
        ([[]], "X must contain at least one feature"),
        ([[], [1.0]], "X must contain at least one feature"),
        ([[1, 2], [3]], "X rows must all have the same feature count"),
        ([[1, 2], [3, 4, 5]], "X rows must all have the same feature count"),
        ([[1e39]], "X must be finite"),
        ([[1.0, float("nan")]], "X must be finite"),
        ([[1.0], [float("inf")]], "X must be finite"),
        ([[1.0], [-float("inf")]], "X must be finite"),
        # Scanned row by row: the first fault met decides.
        ([[float("nan"), 1.0], [2.0]], "X must be finite"),
        ([[1.0, 2.0], [3.0], [float("nan"), 1.0]], "X rows must all have the same feature count"),
        # A row's length is compared before any of its values is converted.
        ([[1.0, 2.0], [float("nan")]], "X rows must all have the same feature count"),
        ([[1.0, 2.0], ["a"]], "X rows must all have the same feature count"),
    ],
)
def test_matrix_construction_messages(rows, message):
    with pytest.raises(ValueError) as info:
        M(rows)
    assert str(info.value) == message


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e39, -1e39])
def test_vector_rejects_non_finite_float32(value):
    with pytest.raises(ValueError) as info:
        V([1.0, value])
    assert str(info.value) == "values must be finite"


@pytest.mark.parametrize(
    "make",
    [
        lambda: V(5),
        lambda: V(None),
        lambda: V({1.0: 2}),
        lambda: M(5),
        lambda: M([1.0, 2.0]),  # a row that is not a sequence
        lambda: M([[1.0], 2.0]),
        lambda: M(values=[[1.0]]),  # positional only
        lambda: V(values=[1.0]),
    ],
)
def test_construction_type_errors(make):
    with pytest.raises(TypeError):
        make()


def test_row_that_is_not_a_sequence_is_named():
    with pytest.raises(TypeError, match="int"):
        M([[1.0], 2])


@pytest.mark.parametrize(
    "make",
    [
        lambda: V(["a"]),
        lambda: V([1.0, None]),
        lambda: M([["a"]]),
        lambda: M([[1.0], [object()]]),
    ],
)
def test_non_numbers_are_conversion_errors(make):
    with pytest.raises(RuntimeError):
        make()


class Floaty:
    def __float__(self):
        return 2.5


def test_numbers_are_taken_through_the_number_protocol():
    assert V([True, 3, Floaty(), Index(7), np.float64(0.5)]).to_list() == [1.0, 3.0, 2.5, 7.0, 0.5]
    assert V(range(3)).to_list() == [0.0, 1.0, 2.0]
    assert V((1.0, 2.0)).to_list() == [1.0, 2.0]
    assert M(((1, 2), range(2))).to_list() == [1.0, 2.0, 0.0, 1.0]


@pytest.mark.parametrize("value", [0.1, 1 / 3, 16777217.0, 3.4028234e38, 1e-45, 1e-46, -0.0, 2.0**-149, 123456.789])
def test_values_are_rounded_to_float32_and_widened_exactly(value):
    expected = float(f32(value))
    assert bits(V([value])[0]) == bits(expected)
    assert V([value])[0] == expected
    assert M([[value]]).value(0, 0) == expected


def test_point_one_reads_back_widened():
    assert V([0.1])[0] == 0.10000000149011612
    assert M([[0.1]]).to_list() == [0.10000000149011612]


def test_python_errors_from_the_sequence_propagate_unchanged():
    with pytest.raises(KeyError):
        V(RaisingSequence())
    with pytest.raises(KeyError):
        M([RaisingSequence()])
    with pytest.raises(KeyError):
        M([[1.0, 1.0, 1.0], RaisingSequence()])


class BadLen:
    def __len__(self):
        raise ZeroDivisionError

    def __getitem__(self, i):
        return 1.0


def test_len_errors_propagate():
    with pytest.raises(ZeroDivisionError):
        V(BadLen())
    with pytest.raises(ZeroDivisionError):
        M(BadLen())


@pytest.mark.parametrize(
    "make",
    [
        lambda: V(LyingSequence([1.0, 2.0, 3.0])),
        lambda: M(LyingSequence([[1.0], [2.0]])),
        lambda: M([LyingSequence([1.0, 2.0])]),
        lambda: M([[1.0, 2.0], [3.0, 4.0]]).select_rows(LyingSequence([0, 1])),
        lambda: V([1.0]).select(LyingSequence([0])),
    ],
)
def test_a_lying_length_is_decided_by_the_real_items(make):
    # The claimed 2**62 items are not reserved up front; reading past the
    # real ones raises the sequence's own IndexError.
    with pytest.raises(IndexError):
        make()


@pytest.mark.address_space_limit
def test_exhausted_memory_surfaces_as_memory_error():
    # An honest but enormous sequence under an address-space limit: the
    # allocation fails and must arrive as MemoryError, not a crash.
    script = textwrap.dedent(
        """
        import resource
        import tarven_core
        with open("/proc/self/status") as status:
            vm = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        limit = vm + (48 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            tarven_core.NativeVectorBuffer(range(2**40))
        except MemoryError:
            print("MemoryError")
        """
    )
    result = run_python(script, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


# ------------------------------------------------------------------ numpy input

_rng = np.random.default_rng(7)
_ARRAYS = {
    "float64 with values between float32 steps": _rng.standard_normal((37, 5)) * 1e3 + 0.1,
    "float64 subnormal and huge": np.array([[1e-46, -1e-40, 3.4e38], [2.5, -0.0, 1e-30]]),
    "float32": _rng.standard_normal((9, 4)).astype(np.float32),
    "int64 beyond float32 precision": np.array([[2**63 - 1, -(2**53) - 1], [16777217, -5]], dtype=np.int64),
    "uint64": np.array([[2**64 - 1, 3]], dtype=np.uint64),
    "int8": np.array([[-128, 127, 0]], dtype=np.int8),
    "Fortran order": np.asfortranarray(_rng.standard_normal((6, 3))),
    "strided view": _rng.standard_normal((10, 8))[::3, 1::2],
    "broadcast rows": np.broadcast_to(np.array([0.1, 0.2, 0.3]), (4, 3)),
}


@pytest.mark.parametrize("array", _ARRAYS.values(), ids=_ARRAYS.keys())
def test_numpy_input_gives_the_float32_of_each_element(array):
    # Each element is the double that float() gives, rounded once to float32.
    expected = np.array([[float(x) for x in row] for row in array]).astype(np.float32)
    m = M(array)
    assert (m.n_samples, m.n_features) == array.shape
    assert np.frombuffer(memoryview(m), dtype=np.uint32).tolist() == expected.view(np.uint32).ravel().tolist()
    for r, row in enumerate(array):
        v = V(row)
        assert np.frombuffer(memoryview(v), dtype=np.uint32).tolist() == expected[r].view(np.uint32).tolist()


@pytest.mark.parametrize(
    "array, message",
    [
        (np.array([[1.0, 2.0], [3.0, np.nan]]), "X must be finite"),
        (np.array([[np.inf]]), "X must be finite"),
        (np.array([[3.5e38]]), "X must be finite"),
        (np.zeros((0, 3)), "X must contain at least one sample"),
        (np.zeros((3, 0)), "X must contain at least one feature"),
    ],
)
def test_numpy_input_has_the_messages_of_list_input(array, message):
    for rows in (array, array.tolist()):
        with pytest.raises(ValueError) as info:
            M(rows)
        assert str(info.value) == message


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e39])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_numpy_vector_rejects_non_finite(bad, dtype):
    with np.errstate(over="ignore"):
        array = np.array([1.0, bad], dtype=dtype)
    with pytest.raises(ValueError, match="^values must be finite$"):
        V(array)


@pytest.mark.parametrize(
    "array, error",
    [
        (np.array([[1.0, 2.0]]).view(np.ma.MaskedArray), None),  # a subclass is read item by item
        (np.array([[1.0, "x"]], dtype=object), RuntimeError),  # no buffer: item by item, same error
        (np.array([1.0, 2.0]), TypeError),  # a 1-D array is not a table of rows
    ],
)
def test_other_numpy_inputs_keep_the_item_by_item_rules(array, error):
    if error is None:
        assert M(array).to_list() == [1.0, 2.0]
    else:
        with pytest.raises(error):
            M(array)


# ------------------------------------------------------------------ vector


def test_vector_accessors():
    v = V([5, 6, 7])
    assert len(v) == 3
    assert v.nbytes == 12
    assert [v[0], v[1], v[2]] == [5.0, 6.0, 7.0]
    assert list(v) == [5.0, 6.0, 7.0]  # iteration ends at the IndexError past the end
    assert v.to_list() == [5.0, 6.0, 7.0]


def test_empty_vector():
    v = V([])
    assert len(v) == 0
    assert v.nbytes == 0
    assert v.to_list() == []
    assert list(v) == []


def test_vector_index_past_end_is_empty_index_error():
    v = V([1.0, 2.0])
    with pytest.raises(IndexError) as info:
        v[2]
    assert str(info.value) == ""


def test_select_gathers_in_order_with_repetitions():
    v = V([5, 6, 7])
    assert v.select([2, 2, 0]).to_list() == [7.0, 7.0, 5.0]
    assert v.select(range(3)).to_list() == [5.0, 6.0, 7.0]
    assert v.select((np.int64(1), True)).to_list() == [6.0, 6.0]
    empty = v.select([])
    assert len(empty) == 0 and empty.to_list() == []


@pytest.mark.parametrize("indices", [[3], [-1], [0, 3], [2**63 - 1]])
def test_select_out_of_bounds(indices):
    with pytest.raises(ValueError) as info:
        V([5, 6, 7]).select(indices)
    assert str(info.value) == "row index out of bounds"


def test_select_conversion_and_type_errors():
    with pytest.raises(RuntimeError):
        V([5, 6, 7]).select([0.0])
    with pytest.raises(RuntimeError):
        V([5, 6, 7]).select([2**64])
    with pytest.raises(TypeError):
        V([5, 6, 7]).select(0)
    with pytest.raises(TypeError):
        V([5, 6, 7]).select(indices=[0])


# ------------------------------------------------------------------ matrix


def test_matrix_shape_and_copies():
    m = M([[1, 2], [3, 4]])
    assert (m.n_samples, m.n_features, m.size, m.nbytes) == (2, 2, 4, 16)
    assert m.to_list() == [1.0, 2.0, 3.0, 4.0]
    assert m.feature_major().to_list() == [1.0, 3.0, 2.0, 4.0]
    assert m.column(1) == [2.0, 4.0]
    assert m.column_buffer(0).to_list() == [1.0, 3.0]
    assert m.rows() == [[1.0, 2.0], [3.0, 4.0]]
    assert m.row(1) == [3.0, 4.0]
    assert [m.value(r, c) for r in range(2) for c in range(2)] == [1.0, 2.0, 3.0, 4.0]


def test_feature_major_of_a_wide_matrix():
    rows = [[s * 10 + f for f in range(4)] for s in range(3)]
    fm = M(rows).feature_major().to_list()
    assert fm == [float(rows[s][f]) for f in range(4) for s in range(3)]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.row(2), "row index out of bounds"),
        (lambda m: m.value(2, 0), "row index out of bounds"),
        (lambda m: m.value(2, 5), "row index out of bounds"),
        (lambda m: m.value(0, 3), "column index out of bounds"),
        (lambda m: m.column(3), "column index out of bounds"),
        (lambda m: m.column_buffer(3), "column index out of bounds"),
        (lambda m: m.centered_column(3, 0.0), "column index out of bounds"),
        (lambda m: m.select_rows([2]), "row index out of bounds"),
        (lambda m: m.select_rows([0, -1]), "row index out of bounds"),
    ],
)
def test_matrix_index_messages(call, message):
    m = M([[1, 2, 3], [4, 5, 6]])
    with pytest.raises(ValueError) as info:
        call(m)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.centered_column(0, "x"),
        lambda m: m.select_rows(5),
    ],
)
def test_matrix_binding_type_errors(call):
    with pytest.raises(TypeError):
        call(M([[1, 2, 3], [4, 5, 6]]))


def test_select_rows_gathers_whole_rows():
    m = M([[1, 2], [3, 4], [5, 6]])
    s = m.select_rows([2, 0, 2])
    assert (s.n_samples, s.n_features) == (3, 2)
    assert s.rows() == [[5.0, 6.0], [1.0, 2.0], [5.0, 6.0]]
    with pytest.raises(RuntimeError):
        m.select_rows([1.0])


def test_empty_selection_is_a_complete_matrix():
    e = M([[1, 2], [3, 4]]).select_rows([])
    assert (e.n_samples, e.n_features, e.size, e.nbytes) == (0, 2, 0, 0)
    assert e.rows() == []
    assert e.to_list() == []
    assert e.column(1) == []
    assert e.column_buffer(0).to_list() == []
    assert e.centered_column(0, 1.0).to_list() == []
    assert e.feature_major().to_list() == []
    assert e.column_means() == [0.0, 0.0]
    assert e.column_std(0) == 0.0
    assert e.select_rows([]).n_samples == 0
    with pytest.raises(ValueError) as info:
        e.row(0)
    assert str(info.value) == "row index out of bounds"
    assert memoryview(e).shape == (0,)


# ------------------------------------------------------------------ float32 arithmetic


def reference_column_means(rows):
    """Sums in float32 in sample order, then times the float32 reciprocal."""
    n_features = len(rows[0])
    sums = [f32(0)] * n_features
    for row in rows:
        for f in range(n_features):
            sums[f] = f32(sums[f] + f32(row[f]))
    inv = f32(f32(1) / f32(len(rows)))
    return [f32(s * inv) for s in sums]


def reference_column_std(rows, c):
    s = f32(0)
    q = f32(0)
    for row in rows:
        x = f32(row[c])
        s = f32(s + x)
        q = f32(q + f32(x * x))
    n = f32(len(rows))
    mean = f32(s / n)
    var = f32(f32(q / n) - f32(mean * mean))
    if var < 0:
        var = f32(0)
    return np.sqrt(var, dtype=np.float32)


def test_column_means_use_float32_sums_and_reciprocal():
    assert M([[16777216], [1], [1]]).column_means() == [5592405.5]
    means = M([[1], [1], [3]]).column_means()
    assert means == [1.6666667461395264]
    assert means != [float(f32(f32(5) / f32(3)))]  # a division would round differently
    for rows in ([[16777216], [1], [1]], [[1], [1], [3]]):
        assert [bits(x) for x in M(rows).column_means()] == [bits(x) for x in reference_column_means(rows)]


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_column_means_and_std_match_the_float32_reference(seed):
    rng = np.random.default_rng(seed)
    n_samples, n_features = 37, 5
    scale = rng.choice([1e-3, 1.0, 1e4], size=n_features)
    data = rng.standard_normal((n_samples, n_features)) * scale + rng.standard_normal(n_features)
    rows = data.tolist()
    m = M(rows)
    assert [bits(x) for x in m.column_means()] == [bits(x) for x in reference_column_means(rows)]
    for c in range(n_features):
        assert bits(m.column_std(c)) == bits(reference_column_std(rows, c))


@pytest.mark.parametrize(
    "column",
    [
        [1.0, 3.0],
        [0.1, 0.1, 0.1],  # cancellation may dip below zero before the clamp
        [1e10, 1e10 + 1024, 1e10],
        [5.0],
        [1e19, -1e19],  # x * x overflows float32: an infinite deviation
    ],
)
def test_column_std_matches_reference(column):
    rows = [[x] for x in column]
    got = M(rows).column_std(0)
    ref = reference_column_std(rows, 0)
    assert bits(got) == bits(ref)
    assert got >= 0.0


def test_column_std_values():
    m = M([[1], [3]])
    assert m.column_std(0) == 1.0  # population deviation
    assert m.column_std(5) == 0.0  # past the last column: no error


def test_centered_column_subtracts_in_float32():
    rows = [[0.3, 1.0], [0.7, 2.0], [1e8, 3.0]]
    m = M(rows)
    got = m.centered_column(0, 0.1).to_list()
    expected = [f32(f32(r[0]) - f32(0.1)) for r in rows]
    assert [bits(x) for x in got] == [bits(x) for x in expected]
    assert m.centered_column(1, 2).to_list() == [-1.0, 0.0, 1.0]  # an int mean is accepted


# ------------------------------------------------------------------ buffer protocol


@pytest.mark.parametrize(
    "make, n",
    [
        (lambda: M([[1, 2], [3, 4]]), 4),
        (lambda: V([1, 2, 3]), 3),
    ],
)
def test_buffer_is_flat_writable_float32(make, n):
    obj = make()
    view = memoryview(obj)
    assert view.format == "f"
    assert view.itemsize == 4
    assert view.ndim == 1
    assert view.shape == (n,)
    assert view.strides == (4,)
    assert not view.readonly
    assert view.nbytes == obj.nbytes


def test_matrix_view_writes_through_without_checks():
    m = M([[1, 2], [3, 4]])
    view = memoryview(m)
    view[1] = 9.0
    assert m.value(0, 1) == 9.0
    assert m.rows() == [[1.0, 9.0], [3.0, 4.0]]
    view[3] = float("nan")
    assert math.isnan(m.value(1, 1))


def test_vector_view_is_shared_with_numpy():
    v = V([1, 2, 3])
    arr = np.frombuffer(v, dtype=np.float32)
    arr[0] = 0.5
    assert v[0] == 0.5
    assert np.asarray(M([[1, 2], [3, 4]])).tolist() == [1.0, 2.0, 3.0, 4.0]
    assert np.asarray(V([])).shape == (0,)


def test_view_keeps_its_buffer_alive():
    view = memoryview(V([4.0, 5.0]))
    assert view.tolist() == [4.0, 5.0]


def test_results_are_independent_copies():
    m = M([[1, 2], [3, 4]])
    sel = m.select_rows([0])
    col = m.column_buffer(0)
    fm = m.feature_major()
    memoryview(m)[0] = 100.0
    assert sel.to_list() == [1.0, 2.0]
    assert col.to_list() == [1.0, 3.0]
    assert fm.to_list() == [1.0, 3.0, 2.0, 4.0]
    del m
    assert sel.rows() == [[1.0, 2.0]]
    v = V([1.0])
    lst = v.to_list()
    lst.append(2.0)
    assert v.to_list() == [1.0]


# ------------------------------------------------------------------ object model
