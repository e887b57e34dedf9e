"""The native bin codes and backfitting of tarven_grid: bit for bit against
numpy references computed one operation at a time in the kernels' order,
strided views read in place, and every bad input refused before anything is
written."""

import numpy as np
import pytest

import tarven_grid
from tarven import _grid, _ranking


def reference_codes(values, edges):
    """out[j, i] = how many edges k have values[i, j] >= edges[k, j]."""
    count = np.zeros(values.shape, dtype=np.uint8)
    for edge in edges:
        count += values >= edge
    return count.T


def awkward_table(rng, n, p, dtype):
    """Normal values with NaN, ±inf, and values equal to the edges (ties);
    edges sorted per column, padded with +inf, one column of NaN edges."""
    values = rng.standard_normal((n, p)).astype(dtype)
    edges = np.sort(rng.standard_normal((6, p)).astype(dtype), axis=0)
    edges[4:, ::2] = np.inf  # padding of the columns with fewer edges
    edges[:, 1] = np.nan  # a column whose quantiles were NaN
    values[rng.random((n, p)) < 0.05] = np.nan
    values[rng.random((n, p)) < 0.02] = np.inf
    values[rng.random((n, p)) < 0.02] = -np.inf
    tie = rng.random((n, p)) < 0.1
    values[tie] = edges[rng.integers(0, 4, (n, p)), np.arange(p)][tie]
    return values, edges


VIEWS = {
    "contiguous": lambda a: a,
    "every third row": lambda a: a[::3],
    "reversed rows, every other column": lambda a: a[::-1, ::2],
    "column-major": np.asfortranarray,
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("view", VIEWS, ids=list(VIEWS))
# Rows and features not multiples of the kernel's blocks and tiles; the larger
# table (over 2^20 values once viewed) is shared out over a team.
@pytest.mark.parametrize("n_rows", [3 * 1031, 2 * 3 * 28_351 + 1])
def test_bin_codes_equal_the_comparison_count(dtype, view, n_rows):
    rng = np.random.default_rng(11)
    values, edges = awkward_table(rng, n_rows, 37, dtype)
    values = VIEWS[view](values)
    edges = np.ascontiguousarray(edges[:, : values.shape[1]])
    out = np.full(values.shape[::-1], 99, dtype=np.uint8)
    tarven_grid.bin_codes(values, edges, out)
    np.testing.assert_array_equal(out, reference_codes(values, edges))


def test_bin_codes_count_every_edge_up_to_255():
    values = np.array([[-1.0], [0.0], [np.inf], [np.nan]], dtype=np.float32)
    edges = np.zeros((255, 1), dtype=np.float32)
    edges[200:] = np.inf
    out = np.empty((1, 4), dtype=np.uint8)
    tarven_grid.bin_codes(values, edges, out)
    assert out.tolist() == [[0, 200, 255, 0]]


def test_quantile_codes_match_the_quantile_bins_and_read_views_in_place():
    rng = np.random.default_rng(4)
    X = np.round(rng.standard_normal((3000, 20)), 1)  # many ties on the edges
    levels = np.linspace(0, 1, 6)[1:-1]
    codes = _grid.quantile_codes(X, 5)
    for j in range(X.shape[1]):
        expected = np.digitize(X[:, j], np.unique(np.quantile(X[:, j], levels)))
        np.testing.assert_array_equal(codes[j], expected)
    view = X.astype(np.float32)[::7]
    np.testing.assert_array_equal(_grid.quantile_codes(view, 5), _grid.quantile_codes(view.copy(), 5))


@pytest.mark.parametrize(
    "values",
    [
        np.round(np.random.default_rng(1).standard_normal((4, 997)), 1),  # ties on the edges
        np.random.default_rng(2).standard_normal((3, 2)),  # fewer rows than levels
        np.array([[5.0], [np.nan]]),  # one row; a NaN
        np.array([[1.0, np.nan, 3.0, 0.5], [-np.inf, 0.0, 1.0, np.inf], [np.inf, np.inf, 2.0, np.inf]]),
    ],
    ids=["ties", "two rows", "one row", "NaN and infinities"],
)
@pytest.mark.parametrize("bins", [2, 5, 8, 16])
def test_sorted_quantiles_equal_numpy_quantile_to_the_bit(values, bins):
    levels = np.linspace(0, 1, bins + 1)[1:-1]
    with np.errstate(invalid="ignore"):
        expected = np.quantile(values, levels, axis=1).T
    got = _grid.sorted_quantiles(np.sort(values, axis=1), levels)
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


def reference_backfit(codes, r, bins, passes):
    """The backfitting passes in float64, one rounded operation at a time:
    bin sums in row order (bincount), the centring mean summed over the bins
    in increasing order."""
    r = r.copy()
    n = np.float64(len(r))
    counts = [np.bincount(c, minlength=bins).astype(np.float64) for c in codes]
    for _ in range(passes):
        for c, count in zip(codes, counts):
            sums = np.bincount(c, weights=r, minlength=bins)
            step = np.zeros(bins)
            for b in range(bins):
                if count[b] > 0:
                    step[b] = sums[b] / count[b]
            total = np.float64(0.0)
            for b in range(bins):
                total = total + step[b] * count[b]
            step = step - total / n
            r = r - step[c]
    return r


@pytest.mark.parametrize(
    "bins, used, n_features, passes",
    [
        (16, 16, 5, 3),  # more bins than numpy's pairwise sum adds one by one
        (16, 11, 4, 2),  # empty bins at the top
        (3, 3, 1, 4),  # one feature: each pass reads its own update
        (255, 255, 2, 1),
        (8, 8, 3, 0),  # no pass: unchanged
    ],
)
def test_backfit_equals_the_reference_bit_for_bit(bins, used, n_features, passes):
    rng = np.random.default_rng(bins + n_features)
    n = 5003
    codes = rng.integers(0, used, (n_features, n)).astype(np.uint8)
    codes[-1, codes[-1] == 1] = 0  # an empty bin in the middle
    r = rng.standard_normal(n) * 3.0 + np.sin(codes[0].astype(float))
    expected = reference_backfit(codes, r, bins, passes)
    tarven_grid.backfit(codes, r, bins, passes)
    np.testing.assert_array_equal(r.view(np.uint64), expected.view(np.uint64))


def test_the_ranking_backfit_uses_the_quantile_codes():
    rng = np.random.default_rng(8)
    features = rng.standard_normal((4000, 6)).astype(np.float32)
    r = np.tanh(features[:, 0]).astype(np.float64) + rng.standard_normal(4000)
    codes = _grid.quantile_codes(features, 10)
    expected = reference_backfit(codes, r, 10, _ranking.BACKFIT_PASSES)
    got = _ranking._backfit(features, r.copy(), 10)
    np.testing.assert_array_equal(got.view(np.uint64), expected.view(np.uint64))


def reference_backfit_lines(codes, x, w, rest, shaped, lines, offsets, prior):
    """One pass of weighted per-bin lines in float64, one rounded operation
    at a time: moments in row order (bincount), the offset's sums over the
    bins in increasing order."""
    shaped, lines, offsets = shaped.copy(), lines.copy(), offsets.copy()
    bins = lines.shape[1]
    for f, (c, xf) in enumerate(zip(codes, x.astype(np.float64))):
        level, slope, centre = (lines[f, :, k][c] for k in range(3))
        old = (level + slope * (xf - centre)) - offsets[f]
        partial = (rest - shaped) + old
        wx = w * xf
        W, WX, WXX, WP, WXP = (
            np.bincount(c, weights=v, minlength=bins) for v in (w, wx, wx * xf, w * partial, wx * partial)
        )
        centre = WX / np.maximum(W, 1e-300)
        level = WP / (W + prior)
        slope = (WXP - centre * WP) / (np.maximum(WXX - centre * WX, 0.0) + prior)
        total_w = total_shape = np.float64(0.0)
        for b in range(bins):
            total_w = total_w + W[b]
            total_shape = total_shape + (level[b] * W[b] + slope[b] * (WX[b] - centre[b] * W[b]))
        offset = total_shape / total_w if total_w > 0 else 0.0
        new = (level[c] + slope[c] * (xf - centre[c])) - offset
        shaped = shaped + (new - old)
        lines[f] = np.stack([level, slope, centre], axis=1)
        offsets[f] = offset
    return shaped, lines, offsets


@pytest.mark.parametrize(
    "bins, used, n_features, passes",
    [
        (16, 16, 5, 3),
        (16, 11, 4, 2),  # empty bins at the top
        (3, 3, 1, 3),  # one feature: each pass starts from its own shape
        (255, 255, 2, 1),
    ],
)
def test_backfit_lines_equals_the_reference_bit_for_bit(bins, used, n_features, passes):
    rng = np.random.default_rng(bins + 7 * n_features)
    n = 4099
    codes = rng.integers(0, used, (n_features, n)).astype(np.uint8)
    codes[-1, codes[-1] == 1] = 0  # an empty bin in the middle
    x = rng.standard_normal((n_features, n)).astype(np.float32)
    x[0, codes[0] == 2] = 0.5  # a bin where x does not vary
    w = rng.uniform(1e-6, 0.25, n)
    rest = np.sin(3 * x[0]) + rng.standard_normal(n)
    shaped, lines, offsets = np.zeros(n), np.zeros((n_features, bins, 3)), np.zeros(n_features)
    expected = (shaped, lines, offsets)
    for _ in range(passes):  # later passes start from the shapes of the one before
        expected = reference_backfit_lines(codes, x, w, rest, *expected, 0.5)
        tarven_grid.backfit_lines(codes, x, w, rest, shaped, lines, offsets, 0.5)
    for got, want in zip((shaped, lines, offsets), expected):
        np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))
    assert np.abs(shaped).max() > 0.1  # the shapes took up the curve


def test_backfit_of_empty_tables():
    tarven_grid.backfit(np.zeros((0, 5), dtype=np.uint8), np.ones(5), 4, 3)
    r = np.empty(0)
    tarven_grid.backfit(np.zeros((3, 0), dtype=np.uint8), r, 4, 3)
    assert r.shape == (0,)


def _bin_args(**change):
    args = {
        "values": np.zeros((5, 2), dtype=np.float32),
        "edges": np.zeros((3, 2), dtype=np.float32),
        "out": np.full((2, 5), 7, dtype=np.uint8),
    }
    args.update(change)
    return args


def _read_only(a):
    a.flags.writeable = False
    return a


_MISALIGNED = np.frombuffer(bytearray(41), dtype=np.float32, offset=1).reshape(5, 2)


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"values": np.zeros((5, 2), dtype=np.int64)}, TypeError, "wrong element type"),
        ({"values": np.zeros((5, 2), dtype=np.float16)}, TypeError, "wrong element type"),
        ({"values": [[0.0, 1.0]]}, TypeError, "values must be an array"),
        ({"values": np.zeros(10, dtype=np.float32)}, ValueError, "2 dimension"),
        ({"values": _MISALIGNED}, TypeError, "aligned"),
        ({"edges": np.zeros((3, 2))}, TypeError, "edges has the wrong element type"),
        ({"edges": np.zeros((3, 3), dtype=np.float32)}, ValueError, "one column per column"),
        ({"edges": np.zeros((256, 2), dtype=np.float32)}, ValueError, "at most 255 rows"),
        ({"edges": np.zeros((3, 4), dtype=np.float32)[:, ::2]}, TypeError, "C-contiguous"),
        ({"out": np.zeros((5, 2), dtype=np.uint8)}, ValueError, "one row per column"),
        ({"out": np.zeros((2, 5), dtype=np.int8)}, TypeError, "out has the wrong element type"),
        ({"out": np.zeros((2, 10), dtype=np.uint8)[:, ::2]}, TypeError, "C-contiguous writable"),
        ({"out": _read_only(np.zeros((2, 5), dtype=np.uint8))}, TypeError, "writable"),
    ],
)
def test_bin_codes_refuse_bad_input(change, error, words):
    args = _bin_args(**change)
    out_before = np.array(args["out"], copy=True)
    values_before = np.array(args["values"], copy=True)
    with pytest.raises(error, match=words):
        tarven_grid.bin_codes(*args.values())
    # Nothing written: neither the output nor an input it overlaps.
    np.testing.assert_array_equal(args["out"], out_before)
    np.testing.assert_array_equal(args["values"], values_before)


def _backfit_args(**change):
    args = {"codes": np.zeros((2, 5), dtype=np.uint8), "residual": np.arange(5.0), "bins": 3, "passes": 1}
    args.update(change)
    return args


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"codes": np.array([[0, 1, 2, 3, 0], [0] * 5], dtype=np.uint8)}, ValueError, "code is not below bins"),
        ({"codes": np.zeros((2, 5), dtype=np.int32)}, TypeError, "codes has the wrong element type"),
        ({"codes": np.zeros((2, 10), dtype=np.uint8)[:, ::2]}, TypeError, "codes must be a C-contiguous"),
        ({"codes": np.zeros(5, dtype=np.uint8)}, ValueError, "2 dimension"),
        ({"residual": np.arange(5.0, dtype=np.float32)}, TypeError, "residual has the wrong element type"),
        ({"residual": np.arange(4.0)}, ValueError, "one value per column of codes"),
        ({"residual": np.arange(10.0)[::2]}, TypeError, "C-contiguous writable"),
        ({"residual": _read_only(np.arange(5.0))}, TypeError, "writable"),
        ({"residual": [0.0] * 5}, TypeError, "residual must be"),
        ({"bins": 0}, ValueError, "bins must be between 1 and 255"),
        ({"bins": 256}, ValueError, "bins must be between 1 and 255"),
        ({"passes": -1}, ValueError, "passes must not be negative"),
    ],
)
def test_backfit_refuses_bad_input(change, error, words):
    args = _backfit_args(**change)
    before = np.array(args["residual"], copy=True)
    with pytest.raises(error, match=words):
        tarven_grid.backfit(*args.values())
    np.testing.assert_array_equal(args["residual"], before)


def _lines_args(**change):
    args = {
        "codes": np.zeros((2, 5), dtype=np.uint8),
        "x": np.zeros((2, 5), dtype=np.float32),
        "weights": np.ones(5),
        "rest": np.arange(5.0),
        "shaped": np.zeros(5),
        "lines": np.zeros((2, 3, 3)),
        "offsets": np.zeros(2),
        "prior": 0.5,
    }
    args.update(change)
    return args


_SHARED = np.zeros(20)


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"codes": np.full((2, 5), 3, dtype=np.uint8)}, ValueError, "code is not below bins"),
        ({"x": np.zeros((2, 5))}, TypeError, "x has the wrong element type"),
        ({"x": np.zeros((2, 4), dtype=np.float32)}, ValueError, "x must have the shape of codes"),
        ({"weights": np.ones(4)}, ValueError, "one value per column of codes"),
        ({"rest": np.arange(5.0, dtype=np.float32)}, TypeError, "rest has the wrong element type"),
        ({"shaped": _read_only(np.zeros(5))}, TypeError, "shaped must be a C-contiguous writable"),
        ({"lines": np.zeros((2, 3, 2))}, ValueError, "lines must be"),
        ({"lines": np.zeros((2, 0, 3))}, ValueError, "bins .* must be between 1 and 255"),
        ({"lines": np.zeros((2, 256, 3))}, ValueError, "bins .* must be between 1 and 255"),
        ({"offsets": np.zeros(3)}, ValueError, "offsets one value per feature"),
        ({"prior": 0.0}, ValueError, "prior must be a positive number"),
        ({"prior": float("nan")}, ValueError, "prior must be a positive number"),
        ({"shaped": _SHARED[:5], "rest": _SHARED[2:7]}, ValueError, "shaped must not share memory"),
        ({"lines": _SHARED[:18].reshape(2, 3, 3), "offsets": _SHARED[17:19]}, ValueError, "lines must not share"),
    ],
)
def test_backfit_lines_refuses_bad_input(change, error, words):
    args = _lines_args(**change)
    outputs = {k: np.array(args[k], copy=True) for k in ("shaped", "lines", "offsets")}
    with pytest.raises(error, match=words):
        tarven_grid.backfit_lines(*args.values())
    for k, before in outputs.items():
        np.testing.assert_array_equal(args[k], before)


def test_outputs_sharing_memory_with_an_input_are_refused():
    values = np.arange(10, dtype=np.float32).reshape(5, 2)
    edges = np.zeros((3, 2), dtype=np.float32)
    for source in (values, edges):
        out = source.reshape(-1).view(np.uint8)[:10].reshape(2, 5)
        before = (values.copy(), edges.copy())
        with pytest.raises(ValueError, match="out must not share memory"):
            tarven_grid.bin_codes(values, edges, out)
        np.testing.assert_array_equal(values, before[0])
        np.testing.assert_array_equal(edges, before[1])
    residual = np.arange(5.0)
    codes = residual.view(np.uint8)[8:18].reshape(2, 5)  # overlaps the second and third values
    with pytest.raises(ValueError, match="residual must not share memory"):
        tarven_grid.backfit(codes, residual, 255, 1)
    np.testing.assert_array_equal(residual, np.arange(5.0))
