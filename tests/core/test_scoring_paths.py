"""Scoring paths chosen by the shape of a call, checked bit for bit against the
float32 reference of core_helpers: products read from centred column copies
with the moment sums taken on the fly (Pearson and R² alone), stored products
(with ranking or binning), single columns, wide matrices, non-finite values."""

import math

import core_helpers as ref
import numpy as np
import pytest
from core_helpers import MUTUAL_INFO, PEARSON, R2, SPEARMAN, run_python

import tarven_core as tc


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
    return X, [values[i * p : (i + 1) * p] for i in range(n)]


# Arity 1 to 5 (two, three and more factors take different kernels), repeated
# features and one order reversed.
COMBOS = [[0], [2], [0, 1], [1, 0], [2, 2], [0, 1, 2], [2, 1, 0], [3, 3, 3], [0, 1, 2, 3], [1, 2, 3, 0, 1], [3, 0]]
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


# Pearson and R² alone take the sums of consecutive combinations together,
# block of 1024 rows by block: n spans whole blocks only, or two and a part
# with remainder rows for every lane count. Pairs of new features cut the
# windows by the number of features they read; single columns, scored on
# their own, break them; arities mix within one.
WINDOW_COMBOS = [[2 * i, 2 * i + 1] for i in range(24)] + [
    [0, 1, 2],
    [49, 0],
    [7],
    [3, 4],
    [5, 5],
    [1, 2, 3, 4, 5],
    [6, 7, 8],
    [48, 49],
    [9],
]


@pytest.mark.parametrize("target", ref.ALL_TARGETS)
@pytest.mark.parametrize("n", [1024, 2 * 1024 + 37])
def test_windows_of_combinations_over_row_blocks(monkeypatch, target, n):
    ref.available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", ref.TARGET_REQUEST[target])
    rng = np.random.default_rng(n)
    rows, y = gaussian_table(rng, n, 50)
    got = ref.score(rows, y, WINDOW_COMBOS, [PEARSON, R2])
    ref.assert_bit_identical(got, ref.reference_moment_scores(rows, y, WINDOW_COMBOS, target))


@pytest.mark.parametrize("target", ref.ALL_TARGETS)
def test_non_finite_values_in_products(monkeypatch, target):
    # inf × 0, inf − inf and NaN reach the products of centred columns; the
    # means themselves become NaN or infinite for the columns written to.
    ref.available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", ref.TARGET_REQUEST[target])
    rng = np.random.default_rng(21)
    n, p = 53, 5
    rows, y = gaussian_table(rng, n, p)
    X, rows = with_writes(
        rows,
        [
            (3 * p + 1, float("inf")),
            (7 * p + 2, -0.0),
            (8 * p + 2, float("nan")),
            (20 * p + 3, 3e38),
            (21 * p + 3, 3e38),
            (30 * p + 4, float("-inf")),
            (40 * p + 4, -float("nan")),
            (41 * p + 1, -0.0),
        ],
    )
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


# --------------------------------------------------------------------------- ordering, ranks and bins


def keyed_table(rng, n, kind):
    """Columns whose order keys stress the sort: continuous values, few distinct
    small integers (whole digit passes alike), values that differ only in the
    lowest bits, and signed zeros among negatives."""
    if kind == "continuous":
        a, b = rng.normal(size=n), rng.normal(size=n)
    elif kind == "few":
        a, b = rng.integers(0, 5, size=n).astype(float), rng.integers(-2, 2, size=n).astype(float)
    elif kind == "low bits":
        base = np.float32(1.5)
        a = base + rng.integers(0, 300, size=n) * np.float32(2**-23)
        b = -(base + rng.integers(0, 3, size=n) * np.float32(2**-22))
    else:  # signed zeros
        a = np.where(rng.random(n) < 0.3, -0.0, rng.normal(size=n))
        b = np.where(rng.random(n) < 0.5, 0.0, -rng.exponential(size=n))
    rows = np.stack([a, b], axis=1).astype(np.float32)
    y = (rows[:, 0] + rng.normal(size=n)).astype(np.float32)
    return rows.tolist(), y.tolist()


@pytest.mark.parametrize("kind", ["continuous", "few", "low bits", "signed zeros"])
@pytest.mark.parametrize("n", [1023, 1024, 1025, 2048])
def test_ranks_and_bins_around_the_radix_threshold(kind, n):
    # Below 1024 samples the values are ordered by a comparison sort, from
    # 1024 on by radix passes (skipped where one digit is shared by all).
    rng = np.random.default_rng(n + len(kind))
    rows, y = keyed_table(rng, n, kind)
    combos = [[0], [1], [0, 1], [1, 1], [0, 0, 1]]
    ids = [SPEARMAN, MUTUAL_INFO, PEARSON]
    got = ref.score(rows, y, combos, ids, 8)
    ref.assert_bit_identical(got, ref.reference_scores(rows, y, combos, ids, 8, tc.cpu_dispatch_target()))


@pytest.mark.parametrize("n", [300, 1500])
def test_spearman_sums_taken_by_the_next_combinations_sort(n):
    # A combination's Spearman sums run in the loop that sorts the next one
    # of the same worker (the last one's on their own): stored single columns
    # and products read from the centred copies alternate, Spearman is asked
    # twice in a row, and each worker's block ends on a pending combination.
    rng = np.random.default_rng(n)
    rows, y = gaussian_table(rng, n, 4)
    combos = [[0, 1], [2], [1, 3, 2], [3], [0, 0], [2, 1], [1]]
    ids = [SPEARMAN, MUTUAL_INFO, SPEARMAN, PEARSON]
    got = ref.score(rows, y, combos, ids, 8)
    ref.assert_bit_identical(got, ref.reference_scores(rows, y, combos, ids, 8, tc.cpu_dispatch_target()))
    assert [ref.score(rows, y, [c], ids, 8)[0] for c in combos] == got


def sorted_groups(v):
    """Stable ascending order of float32 values (NaN last, -0.0 tied with
    +0.0) and the start of each run of equal values along it."""
    nan = np.isnan(v)
    order = np.lexsort((np.where(nan, np.float32(0), v), nan))
    ordered, ordered_nan = v[order], nan[order]
    equal = (ordered[1:] == ordered[:-1]) | (ordered_nan[1:] & ordered_nan[:-1])
    return order, np.r_[0, np.flatnonzero(~equal) + 1]


def fast_spearman_and_mi(v, y, mi_bins):
    """Spearman and mutual information in float32 as the scoring defines
    them, vectorised for large n: sums in sample order by cumsum, which adds
    one element after the other."""
    f32, n = np.float32, len(v)

    def ranks(x):
        order, starts = sorted_groups(x)
        ends = np.r_[starts[1:], n]
        out = np.empty(n, dtype=np.float32)
        out[order] = np.repeat((starts + ends - 1).astype(np.float32) * f32(0.5), ends - starts)
        return out

    def total(x):
        return np.cumsum(x, dtype=np.float32)[-1]

    def bins_of(x, b):
        order, starts = sorted_groups(x)
        if len(starts) < 2:
            return None
        out = np.empty(n, dtype=np.int64)
        if len(starts) <= b:
            out[order] = np.repeat(np.arange(len(starts)), np.diff(np.r_[starts, n]))
        else:
            out[order] = np.minimum(np.arange(n) * b // n, b - 1)
        return out

    ry = ranks(y)
    sy, qy = total(ry), total(ry * ry)
    mean = sy / f32(n)
    ty, spread = ry - mean, qy - mean * sy
    r = ranks(v)
    s, q, d = total(r), total(r * r), total(r * ty)
    spearman = ref.correlation(d, q - ((s / f32(n)) * s), spread)

    b = ref.effective_bin_count(min(mi_bins, 96), n)
    vb, yb = bins_of(v, b), bins_of(y, b)
    if vb is None or yb is None:
        return [spearman, f32(0)]
    joint = np.bincount(vb * b + yb, minlength=b * b).reshape(b, b)
    px, py = joint.sum(axis=1), np.bincount(yb, minlength=b)
    kx, ky = int((px > 0).sum()), int((py > 0).sum())
    if kx < 2 or ky < 2:
        return [spearman, f32(0)]
    inv, mi = f32(1) / f32(n), f32(0)
    for a, c in zip(*np.nonzero(joint)):
        pp = (f32(px[a]) * inv) * (f32(py[c]) * inv)
        if pp > 0:
            pab = f32(joint[a, c]) * inv
            mi = mi + f32(float(pab) * math.log(float(pab / pp)))
    mi = mi - f32((kx - 1) * (ky - 1)) / (f32(n) + f32(n))
    return [spearman, f32(0) if mi < 0 else mi]


@pytest.mark.parametrize("kind", ["continuous", "few", "low bits", "signed zeros"])
@pytest.mark.parametrize("n", [65535, 65536, 100_003])
def test_ranks_and_bins_around_the_wide_digit_threshold(kind, n):
    # From 2^16 samples on the keys are sorted in two digits of 16 bits
    # rather than three of 11, 11 and 10.
    rng = np.random.default_rng(n + len(kind))
    rows, y = keyed_table(rng, n, kind)
    X = np.array(rows, dtype=np.float32)
    y = np.array(y, dtype=np.float32)
    means = np.array(ref.column_means(rows, 2), dtype=np.float32)
    combos = [[0], [1], [0, 1], [1, 1], [0, 0, 1]]
    expected = []
    for combo in combos:
        v = X[:, combo[0]] if len(combo) == 1 else X[:, combo[0]] - means[combo[0]]
        for j in combo[1:]:
            v = v * (X[:, j] - means[j])
        expected.append(fast_spearman_and_mi(v, y, 96))
    got = tc.score_combos_buffer(tc.NativeMatrixBuffer(X), tc.NativeVectorBuffer(y), combos, [SPEARMAN, MUTUAL_INFO])
    ref.assert_bit_identical(got, expected)


@pytest.mark.parametrize("distinct", [7, 8, 9, 200])
def test_categorical_and_equal_frequency_bins_meet_at_the_bin_count(distinct):
    # With 8 bins a vector of at most 8 distinct values is binned by rank,
    # with more by equal frequency; ties then straddle bin boundaries.
    rng = np.random.default_rng(distinct)
    n = 1100
    a = rng.integers(0, distinct, size=n).astype(np.float32)
    rows = np.stack([a, rng.normal(size=n).astype(np.float32)], axis=1).tolist()
    y = (a * 0.5 + rng.integers(0, 3, size=n)).astype(np.float32).tolist()
    combos = [[0], [0, 1], [1]]
    got = ref.score(rows, y, combos, [MUTUAL_INFO, SPEARMAN], 8)
    ref.assert_bit_identical(got, ref.reference_scores(rows, y, combos, [MUTUAL_INFO, SPEARMAN], 8, "Default"))


def test_mutual_information_with_small_and_large_cell_counts():
    # 8200 samples in 32 bins per side of 256 or 257 samples each: an
    # unrelated vector fills the joint table with small counts (terms looked
    # up once computed), the target itself puts 256 or 257 samples into each
    # diagonal cell, a noisy copy mixes both.
    rng = np.random.default_rng(12)
    n = 8200
    y = rng.normal(size=n).astype(np.float32)
    noisy = (y + np.float32(0.05) * rng.normal(size=n).astype(np.float32)).astype(np.float32)
    rows = np.stack([y, rng.normal(size=n).astype(np.float32), noisy], axis=1).tolist()
    combos = [[0], [1], [2], [0, 2], [1, 1]]
    got = ref.score(rows, y.tolist(), combos, [MUTUAL_INFO], 32)
    expected = ref.reference_scores(rows, y.tolist(), combos, [MUTUAL_INFO], 32, "Default")
    ref.assert_bit_identical(got, expected)
    assert got[0][0] > 3.0 and got[1][0] < 0.1


@pytest.mark.skipif(not hasattr(tc, "_radix_sort_floor"), reason="built without the test hooks")
def test_radix_sort_floor_of_the_benchmarks_sorts_every_candidate():
    # The benchmarks' floor must really sort: its checksum over the sorted
    # orders (first and middle index, last key, folded per candidate) equals
    # that of numpy's stable order, for every digit size and layout.
    rng = np.random.default_rng(5)
    n = 3001
    rows = rng.normal(size=(n, 3)).astype(np.float32)
    rows[::7, 2] = 0.5  # ties, kept in sample order
    combos = [[0], [0, 1], [2, 1], [2], [0, 1, 2]]
    means = np.array(ref.column_means(rows.tolist(), 3), dtype=np.float32)
    centred = rows - means
    expected = 0
    for combo in combos:
        v = rows[:, combo[0]].copy() if len(combo) == 1 else centred[:, combo[0]].copy()
        for j in combo[1:]:
            v = v * centred[:, j]
        bits = v.view(np.uint32)
        keys = np.where(bits >> 31 == 1, ~bits, bits | np.uint32(0x80000000))
        order = np.argsort(keys, kind="stable")
        expected = (expected * 31 + int(order[0]) + 3 * int(order[n // 2]) + int(keys[order[-1]])) % 2**64
    X = tc.NativeMatrixBuffer(rows.tolist())
    for bits_per_digit in (8, 11):
        for packed in (False, True):
            assert tc._radix_sort_floor(X, combos, bits_per_digit, packed) == expected


# --------------------------------------------------------------------------- memory

COPY_FALLBACK_SCRIPT = r"""
import resource, tarven_core as tc
from core_helpers import Cycle

n, p = 2_000_000, 8
base = [[float((r * 7 + 3 * f) % 101) - 50.0 for f in range(p)] for r in range(977)]
X = tc.NativeMatrixBuffer(base).select_rows(Cycle(n, 977))
y = tc.NativeVectorBuffer([float(v % 13) for v in range(1013)]).select(Cycle(n, 1013))
combos = COMBOS
expected = tc.score_combos_buffer(X, y, combos, ["pearson", "r2"])
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
# Room for the centred target and a product vector per worker, not for
# 64 MB of column copies (with six single features: room for the 16 MB of
# centred copies of the pairs' columns and a single's vector per worker, not
# for the raw copies beside them).
resource.setrlimit(resource.RLIMIT_AS, (used + 48 * 2**20, resource.RLIM_INFINITY))
got = tc.score_combos_buffer(X, y, combos, ["pearson", "r2"])
print(got == expected, len(got))
"""


@pytest.mark.address_space_limit
@pytest.mark.parametrize(
    "combos",
    [
        [[0, 1], [2, 3], [4, 5, 6], [7, 0]],
        # Singles take raw copies, given up first when both kinds do not fit.
        [[0, 1], [1, 0], [2], [3], [4], [5], [6], [7]],
    ],
)
def test_products_are_read_from_the_matrix_when_the_copies_do_not_fit(combos):
    script = f"COMBOS = {combos!r}\n" + COPY_FALLBACK_SCRIPT
    done = run_python(script, env={"OMP_NUM_THREADS": "2", "MALLOC_MMAP_THRESHOLD_": "131072"})
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"True {len(combos)}\n"
