"""Scoring paths chosen by the shape of a call, checked bit for bit against the
float32 reference of test_scoring.py: products read from centred column copies
with the moment sums taken on the fly (Pearson and R² alone), stored products
(with ranking or binning), single columns, wide matrices, non-finite values."""

import importlib.util
import pathlib

import numpy as np
import pytest

import tarven_core as tc

_spec = importlib.util.spec_from_file_location(
    "scoring_reference", pathlib.Path(__file__).with_name("test_scoring.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

f32 = np.float32
PEARSON, SPEARMAN, MUTUAL_INFO, R2 = 0, 1, 2, 3


def gaussian_table(rng, n, p):
    rows = rng.normal(1.0, 2.0, size=(n, p)).astype(np.float32)
    y = (rows[:, 0] * rows[:, 1 % p] + rng.normal(size=n)).astype(np.float32)
    return rows.tolist(), y.tolist()


def with_writes(rows, writes):
    """The table after writes through the buffer protocol, which are not checked."""
    n, p = len(rows), len(rows[0])
    X = tc.NativeMatrixBuffer(rows)
    view = memoryview(X)
    for position, value in writes:
        view[position] = value
    values = view.tolist()
    return X, [values[i * p:(i + 1) * p] for i in range(n)]


# Arity 1 to 5 (two, three and more factors take different kernels), repeated
# features and one order reversed.
COMBOS = [[0], [2], [0, 1], [1, 0], [2, 2], [0, 1, 2], [2, 1, 0], [3, 3, 3], [0, 1, 2, 3],
          [1, 2, 3, 0, 1], [3, 0]]
# Around the lane blocks and remainder rules of the four forms.
SIZES = [1, 2, 3, 4, 5, 7, 8, 11, 12, 15, 16, 17, 19, 20, 23, 24, 27, 28, 31, 32, 33, 45, 61, 64, 77]


@pytest.mark.parametrize("target", ref.ALL_TARGETS)
@pytest.mark.parametrize("ids", [[PEARSON, R2], [R2], [PEARSON, SPEARMAN, MUTUAL_INFO, R2]])
def test_products_and_their_moment_sums_per_target(monkeypatch, target, ids):
    # Pearson and R² alone never store a product; with ranking or binning
    # requested the same sums come from the stored product.
    ref.available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", ref.TARGET_REQUEST[target])
    for n in SIZES if ids != [PEARSON, SPEARMAN, MUTUAL_INFO, R2] else SIZES[::4]:
        rng = np.random.default_rng(n)
        rows, y = gaussian_table(rng, n, 4)
        got = ref.score(rows, y, COMBOS, ids, 8)
        ref.assert_bit_identical(got, ref.reference_scores(rows, y, COMBOS, ids, 8, target))


@pytest.mark.parametrize("target", ref.ALL_TARGETS)
def test_non_finite_values_in_products(monkeypatch, target):
    # inf × 0, inf − inf and NaN reach the products of centred columns; the
    # means themselves become NaN or infinite for the columns written to.
    ref.available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", ref.TARGET_REQUEST[target])
    rng = np.random.default_rng(21)
    n, p = 53, 5
    rows, y = gaussian_table(rng, n, p)
    X, rows = with_writes(rows, [(3 * p + 1, float("inf")), (7 * p + 2, -0.0), (8 * p + 2, float("nan")),
                                 (20 * p + 3, 3e38), (21 * p + 3, 3e38), (30 * p + 4, float("-inf"))])
    combos = [[0, 1], [1, 4], [3, 3], [0, 3], [2, 0], [0, 4, 0], [3], [4], [0, 0]]
    for ids in ([PEARSON, R2], [PEARSON, SPEARMAN, MUTUAL_INFO, R2]):
        got = tc.score_combos_buffer(X, tc.NativeVectorBuffer(y), combos, ids, 4)
        with np.errstate(over="ignore", invalid="ignore"):
            expected = ref.reference_scores(rows, y, combos, ids, 4, target)
        ref.assert_bit_identical(got, expected)


def test_wide_matrix_spans_several_row_blocks():
    # With many features the centred copies are filled in blocks of few rows,
    # shared among the workers; only the features of products are copied.
    rng = np.random.default_rng(8)
    n, p = 150, 1500
    rows, y = gaussian_table(rng, n, p)
    combos = [[0, 1499], [1499, 7, 3], [750], [3, 1200], [1200, 1200], [0]]
    for ids in ([PEARSON, R2], [PEARSON, SPEARMAN, MUTUAL_INFO, R2]):
        got = ref.score(rows, y, combos, ids, 4)
        ref.assert_bit_identical(got, ref.reference_scores(rows, y, combos, ids, 4, tc.cpu_dispatch_target()))
