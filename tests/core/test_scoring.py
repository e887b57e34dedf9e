"""Scoring of feature combinations, checked bit for bit against a float32 reference.

The reference below is written independently of the native code: numpy float32
scalars, one rounded operation at a time, in the order each SIMD form adds, with
fused multiply-add computed exactly through rational arithmetic.
"""

import math
import os
import subprocess
import sys
import threading
from fractions import Fraction

import numpy as np
import pytest

import tarven_core as tc

f32 = np.float32
ZERO = f32(0.0)

# Environment values that force each target.
TARGET_REQUEST = {"Default": "scalar", "SSE4.2": "sse4.2", "AVX2": "avx2", "AVX512": "avx512"}
ALL_TARGETS = list(TARGET_REQUEST)
PEARSON, SPEARMAN, MUTUAL_INFO, R2 = 0, 1, 2, 3


# --------------------------------------------------------------------------- float32 reference


def round_to_f32(x: Fraction) -> np.float32:
    """Correct round-to-nearest-even of an exact rational to float32."""
    guess = f32(float(x))  # at most one step off because of the double rounding
    candidates = [np.nextafter(guess, f32(-np.inf)), guess, np.nextafter(guess, f32(np.inf))]
    candidates = [c for c in candidates if np.isfinite(c)]

    def rank(c):
        even = int(np.array(c, dtype=np.float32).view(np.uint32)) & 1
        return (abs(Fraction(float(c)) - x), even)

    return min(candidates, key=rank)


def fma(a, b, c) -> np.float32:
    """a * b + c with a single rounding to float32."""
    a, b, c = f32(a), f32(b), f32(c)
    if not (np.isfinite(a) and np.isfinite(b) and np.isfinite(c)):
        return f32(np.float64(a) * np.float64(b) + np.float64(c))
    return round_to_f32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def plain_step(acc, x, y):
    s, q, d = acc
    return s + x, q + x * x, d + x * y


def sums_scalar(v, w):
    acc = (ZERO, ZERO, ZERO)
    for x, y in zip(v, w):
        acc = plain_step(acc, x, y)
    return acc


def lane_sums(v, w, lanes, fused):
    full = len(v) // lanes * lanes
    s, q, d = [ZERO] * lanes, [ZERO] * lanes, [ZERO] * lanes
    for start in range(0, full, lanes):
        for j in range(lanes):
            x, y = v[start + j], w[start + j]
            s[j] = s[j] + x
            if fused:
                q[j], d[j] = fma(x, x, q[j]), fma(x, y, d[j])
            else:
                q[j], d[j] = q[j] + x * x, d[j] + x * y
    return s, q, d, full


def sums_sse42(v, w):
    s, q, d, i = lane_sums(v, w, 4, fused=False)
    acc = tuple(((a[0] + a[1]) + a[2]) + a[3] for a in (s, q, d))
    for k in range(i, len(v)):
        acc = plain_step(acc, v[k], w[k])
    return acc


def sums_avx2(v, w):
    s, q, d, i = lane_sums(v, w, 8, fused=True)
    acc = []
    for lanes in (s, q, d):
        total = ZERO
        for x in lanes:
            total = total + x
        acc.append(total)
    acc = tuple(acc)
    if len(v) - i >= 4:
        for k in range(i, i + 4):
            acc = plain_step(acc, v[k], w[k])
        i += 4
    for k in range(i, len(v)):
        s_, q_, d_ = acc
        acc = (s_ + v[k], q_ + v[k] * v[k], fma(v[k], w[k], d_))
    return acc


def tree(lanes):
    t8 = [lanes[j + 8] + lanes[j] for j in range(8)]
    t4 = [t8[j + 4] + t8[j] for j in range(4)]
    t2 = [t4[j + 2] + t4[j] for j in range(2)]
    return t2[0] + t2[1]


def sums_avx512(v, w):
    s, q, d, i = lane_sums(v, w, 16, fused=True)
    acc = (tree(s), tree(q), tree(d))
    for block in (8, 4):
        if len(v) - i >= block:
            for k in range(i, i + block):
                acc = plain_step(acc, v[k], w[k])
            i += block
    for k in range(i, len(v)):
        s_, q_, d_ = acc
        acc = (s_ + v[k], fma(v[k], v[k], q_), fma(v[k], w[k], d_))
    return acc


MOMENT_SUMS = {"Default": sums_scalar, "SSE4.2": sums_sse42, "AVX2": sums_avx2, "AVX512": sums_avx512}


def before(a, b):
    """The order of sorting: numbers by <, NaN after everything."""
    if math.isnan(a):
        return False
    return math.isnan(b) or a < b


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def sort_key(x):
    return (math.isnan(x), 0.0 if math.isnan(x) else float(x))


def average_ranks(values):
    n = len(values)
    order = sorted(range(n), key=lambda i: sort_key(values[i]))
    ranks = [ZERO] * n
    i = 0
    while i < n:
        j = i + 1
        while j < n and same(values[order[j]], values[order[i]]):
            j += 1
        rank = f32(i + j - 1) * f32(0.5)
        for k in range(i, j):
            ranks[order[k]] = rank
        i = j
    return ranks


def effective_bin_count(requested, n):
    allowed = [b for b in (2, 4, 8, 16, 32, 64, 96) if b <= max(requested, 2) and n >= 8 * b * b]
    return max(allowed + [2])


def bin_values(values, requested):
    n = len(values)
    b = effective_bin_count(requested, n)
    if n == 0:
        return None
    ordered = sorted(values, key=sort_key)
    if same(ordered[0], ordered[-1]):
        return None
    distinct = [ordered[0]]
    for x in ordered[1:]:
        if not same(x, distinct[-1]):
            distinct.append(x)
    if len(distinct) <= b:
        return [sum(1 for d in distinct if before(d, x)) for x in values]
    order = sorted(range(n), key=lambda i: sort_key(values[i]))
    bins = [0] * n
    for k, i in enumerate(order):
        bins[i] = min(k * b // n, b - 1)
    return bins


def deviation(s, q, n):
    return q - ((s / f32(n)) * s)


def correlation(dot, own, target):
    if own <= 0 or target <= 0:
        return ZERO
    den = np.sqrt(own * target, dtype=np.float32)
    if den == 0:
        return ZERO
    return dot / den


def center(values):
    s, q = ZERO, ZERO
    for x in values:
        s, q = s + x, q + x * x
    mean = s / f32(len(values))
    return [x - mean for x in values], q - mean * s


def mutual_info(v, y_bins, mi_bins):
    n = len(v)
    if n == 0 or mi_bins <= 1 or y_bins is None:
        return ZERO
    b = effective_bin_count(min(mi_bins, 96), n)
    v_bins = bin_values(v, b)
    if v_bins is None:
        return ZERO
    joint = {}
    px, py = [0] * b, [0] * b
    for a, c in zip(v_bins, y_bins):
        joint[a, c] = joint.get((a, c), 0) + 1
        px[a] += 1
        py[c] += 1
    kx, ky = sum(c > 0 for c in px), sum(c > 0 for c in py)
    if kx < 2 or ky < 2:
        return ZERO
    inv = f32(1) / f32(n)
    mi = ZERO
    for a in range(b):
        for c in range(b):
            count = joint.get((a, c), 0)
            if count == 0:
                continue
            pp = (f32(px[a]) * inv) * (f32(py[c]) * inv)
            if not pp > 0:
                continue
            pab = f32(count) * inv
            ratio = pab / pp
            mi = mi + f32(float(pab) * math.log(float(ratio)))
    mi = mi - f32((kx - 1) * (ky - 1)) / (f32(n) + f32(n))
    return ZERO if mi < 0 else mi


def column_means(rows, p):
    sums = [ZERO] * p
    for row in rows:
        sums = [s + x for s, x in zip(sums, row)]
    if not rows:
        return sums
    inv = f32(1) / f32(len(rows))
    return [s * inv for s in sums]


def interaction(rows, means, combo):
    if len(combo) == 1:
        return [row[combo[0]] for row in rows]
    out = []
    for row in rows:
        acc = f32(1.0)
        for j in combo:
            acc = acc * (row[j] - means[j])
        out.append(acc)
    return out


def reference_scores(rows, y, combos, ids, mi_bins, target):
    """All rows of scores as float32, computed step by step."""
    rows = [[f32(x) for x in row] for row in rows]
    y = [f32(x) for x in y]
    n = len(y)
    p = len(rows[0]) if rows else 1
    means = column_means(rows, p)
    with np.errstate(all="ignore"):
        centered, spread = center(y) if n else ([], ZERO)
        rank_centered, rank_spread = center(average_ranks(y)) if n else ([], ZERO)
        y_bins = bin_values(y, mi_bins)
        result = []
        for combo in combos:
            v = interaction(rows, means, combo)
            s, q, d = MOMENT_SUMS[target](v, centered)
            pearson = correlation(d, deviation(s, q, n), spread) if n else ZERO
            if n:
                r = average_ranks(v)
                rs, rq, rd = sums_scalar(r, rank_centered)
                spearman = correlation(rd, deviation(rs, rq, n), rank_spread)
            else:
                spearman = ZERO
            metric = {
                PEARSON: pearson,
                SPEARMAN: spearman,
                MUTUAL_INFO: mutual_info(v, y_bins, mi_bins),
                R2: pearson * pearson,
            }
            result.append([metric[i] for i in ids])
    return result


def bits(values):
    """Bit patterns of float32 values; every NaN maps to one marker."""
    out = []
    for x in values:
        x = f32(x)
        out.append("nan" if np.isnan(x) else int(np.array(x, dtype=np.float32).view(np.uint32)))
    return out


def assert_bit_identical(got, expected):
    assert len(got) == len(expected)
    for row_got, row_expected in zip(got, expected):
        assert bits(row_got) == bits(row_expected), (row_got, row_expected)


def available(target):
    if target not in tc.available_cpu_dispatch_targets():
        pytest.skip(f"{target} is not available on this host")


def score(rows, y, combos, ids=None, mi_bins=96):
    return tc.score_combos_buffer(tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer(y), combos, ids, mi_bins)


# --------------------------------------------------------------------------- reference self-checks


def test_reference_fma_rounds_once():
    # a * b = 1 + 2**-11 + 2**-24 lies exactly between two floats; the tiny c
    # decides the rounding, which a double intermediate would lose.
    a = b = f32(1 + 2**-12)
    c = f32(2**-60)
    naive = f32(np.float64(a) * np.float64(b) + np.float64(c))
    assert fma(a, b, c) == f32(1 + 2**-11 + 2**-23)
    assert naive == f32(1 + 2**-11)


def test_target_forms_really_differ():
    # Data whose partial sums round: the four orders must not all agree, or the
    # bit comparisons below could not tell the forms apart.
    rng = np.random.default_rng(7)
    v = [f32(x) for x in rng.normal(size=45).astype(np.float32)]
    w = [f32(x) for x in rng.normal(size=45).astype(np.float32)]
    results = {t: tuple(bits(MOMENT_SUMS[t](v, w))) for t in ALL_TARGETS}
    assert len(set(results.values())) == 4


# --------------------------------------------------------------------------- per-target bit identity


def random_table(rng, n):
    """Four features (continuous, small integers with ties, constant, skewed) and a target."""
    rows = []
    for _ in range(n):
        rows.append([
            float(f32(rng.normal(3.0, 2.0))),
            float(rng.integers(0, 4)),
            2.5,
            float(f32(rng.exponential(1.0) ** 2)),
        ])
    # A target that depends on the first two features, plus noise.
    y = [float(f32(0.5 * r[0] + r[1] + rng.normal())) for r in rows]
    if n > 3:
        y[1] = y[0]  # a tie in the target
    return rows, y


COMBOS = [[0], [1], [2], [3], [0, 1], [1, 0], [1, 1], [0, 3, 1], [3, 3, 3], [2, 0], [0, 0, 0, 0]]
SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 20, 24, 28, 31, 33, 40, 47, 130, 515]


@pytest.mark.parametrize("target", ALL_TARGETS)
@pytest.mark.parametrize("n", SIZES)
def test_scores_match_the_reference_of_each_target(monkeypatch, target, n):
    available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", TARGET_REQUEST[target])
    assert tc.cpu_dispatch_target() == target
    rng = np.random.default_rng(1000 + n)
    rows, y = random_table(rng, n)
    ids = [0, 1, 2, 3]
    mi_bins = [96, 4, 8, 2][n % 4]
    got = score(rows, y, COMBOS, ids, mi_bins)
    assert_bit_identical(got, reference_scores(rows, y, COMBOS, ids, mi_bins, target))


@pytest.mark.parametrize("mi_bins", [-3, 0, 1, 2, 3, 5, 16, 64, 96, 1000])
def test_ranks_and_mutual_information_over_bin_requests(mi_bins):
    # 2100 samples allow up to 16 bins; continuous and tied columns cover the
    # equal-frequency and the categorical binning, and vectors this long are
    # ordered by the radix sort.
    rng = np.random.default_rng(mi_bins + 50)
    rows, y = random_table(rng, 2100)
    got = score(rows, y, COMBOS, [SPEARMAN, MUTUAL_INFO], mi_bins)
    expected = reference_scores(rows, y, COMBOS, [SPEARMAN, MUTUAL_INFO], mi_bins, "Default")
    assert_bit_identical(got, expected)
    if mi_bins <= 1:
        assert all(row[1] == 0.0 for row in got)
    else:
        assert any(row[1] > 0 for row in got)


@pytest.mark.parametrize("target", ALL_TARGETS)
def test_perfect_line_scores_one_and_known_mutual_information(monkeypatch, target):
    available(target)
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", TARGET_REQUEST[target])
    got = score([[0], [1], [2], [3]], [0, 1, 2, 3], [[0]])
    assert got == [[1.0, 1.0, float(f32(0.5681472)), 1.0]]


def test_fifty_fifty_mutual_information():
    half = [0.0] * 50 + [1.0] * 50
    got = score([[x] for x in half], half, [[0]], ["mutual_info"])
    assert got == [[float(f32(0.6881472))]]


def test_interaction_matrix_centres_products_but_not_single_columns():
    assert tc.interaction_matrix([[1, 2], [3, 4], [5, 6]], [[0], [0, 1]]) == [[1, 3, 5], [4, 0, 4]]


def test_interaction_matrix_matches_reference_products():
    rng = np.random.default_rng(3)
    rows, _ = random_table(rng, 37)
    combos = [[0, 3, 1], [3, 0, 1], [2], [1, 1]]
    means = column_means([[f32(x) for x in r] for r in rows], 4)
    expected = [interaction([[f32(x) for x in r] for r in rows], means, c) for c in combos]
    assert_bit_identical(tc.interaction_matrix(rows, combos), expected)


@pytest.mark.parametrize(
    "X, combos, message",
    [
        ([[1, 2], [3]], [[0]], "X rows must all have the same feature count"),
        ([[float("inf")]], [[0]], "X must be finite"),
        ([[1, 2]], [[0], []], "combination entries must be non-empty"),
        ([[1, 2]], [[2]], "combo index out of feature bounds"),
    ],
)
def test_interaction_matrix_errors(X, combos, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        tc.interaction_matrix(X, combos)


# --------------------------------------------------------------------------- degenerate inputs


def test_no_samples_scores_zero_everywhere():
    X = tc.NativeMatrixBuffer([[1.0, 2.0], [3.0, 5.0]]).select_rows([])
    got = tc.score_combos_buffer(X, tc.NativeVectorBuffer([]), [[0], [0, 1]], [0, 1, 2, 3, 3])
    assert got == [[0.0] * 5, [0.0] * 5]


@pytest.mark.parametrize(
    "column, y, expected",
    [
        # all-zero v: sums vanish and binning fails
        ([0, 0, 0, 0], [1, 2, 3, 5], [0.0, 0.0, 0.0, 0.0]),
        # all-zero y: no spread, no bins
        ([1, 2, 3, 5], [0, 0, 0, 0], [0.0, 0.0, 0.0, 0.0]),
        # constant v: every rank 1.5, deviation exactly 0
        ([7, 7, 7, 7], [1, 2, 3, 5], [0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_degenerate_columns_score_zero(column, y, expected):
    assert score([[x] for x in column], y, [[0]]) == [expected]


def test_empty_combos_and_empty_ids():
    assert score([[1], [2]], [1, 2], []) == []
    assert score([[1], [2]], [1, 2], [[0], [0]], []) == [[], []]


@pytest.mark.parametrize("n", [40, 1500])
def test_nan_and_infinity_in_buffers_score_deterministically(monkeypatch, n):
    # Writes through the buffer protocol are not checked, and products of large
    # values overflow: ranking and binning must still order such vectors.
    rng = np.random.default_rng(11)
    rows, y = random_table(rng, n)
    X = tc.NativeMatrixBuffer(rows)
    view = memoryview(X)
    for position, value in [(0, float("nan")), (4, float("inf")), (9, float("-inf")),
                            (13, float("nan")), (20, -0.0), (24, 0.0), (40, 3e38), (44, -3e38),
                            (61, -0.0), (65, float("nan"))]:
        view[position] = value
    values = view.tolist()
    rows = [values[i * 4:(i + 1) * 4] for i in range(n)]
    combos = [[0], [1], [3], [0, 1], [3, 3, 3], [1, 3, 3], [0, 0]]
    for target in tc.available_cpu_dispatch_targets():
        monkeypatch.setenv("TARVEN_CPU_DISPATCH", TARGET_REQUEST[target])
        got = tc.score_combos_buffer(X, tc.NativeVectorBuffer(y), combos, None, 4)
        assert_bit_identical(got, reference_scores(rows, y, combos, [0, 1, 2, 3], 4, target))


def test_nan_target_from_buffer_write_is_ranked_last():
    y = tc.NativeVectorBuffer([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])
    memoryview(y)[2] = float("nan")
    rows = [[6.0], [5.0], [4.0], [3.0], [2.0], [1.0]]
    got = tc.score_combos_buffer(tc.NativeMatrixBuffer(rows), y, [[0]], [1, 2], 2)
    ynan = [1.0, 2.0, float("nan"), 4.0, 5.0, 6.0]
    assert_bit_identical(got, reference_scores(rows, ynan, [[0]], [1, 2], 2, "Default"))


# --------------------------------------------------------------------------- argument errors


def test_sample_count_is_checked_before_combos_and_ids():
    X = tc.NativeMatrixBuffer([[1.0], [2.0]])
    with pytest.raises(ValueError, match="^X and y must have the same number of samples$"):
        tc.score_combos_buffer(X, tc.NativeVectorBuffer([1.0]), [[], [9]], ["nope"])
    with pytest.raises(ValueError, match="^X and y must have the same number of samples$"):
        tc.score_combos_buffer(X, tc.NativeVectorBuffer([1.0, 2.0, 3.0]), [])


@pytest.mark.parametrize(
    "combos, message",
    [([[0], []], "combination entries must be non-empty"), ([[1]], "combo index out of feature bounds")],
)
def test_combos_are_checked_before_metric_ids(combos, message):
    X, y = tc.NativeMatrixBuffer([[1.0], [2.0]]), tc.NativeVectorBuffer([1.0, 2.0])
    with pytest.raises(ValueError, match=f"^{message}$"):
        tc.score_combos_buffer(X, y, combos, ["nope"])


def test_keyword_arguments_and_defaults():
    X, y = tc.NativeMatrixBuffer([[0.0], [1.0], [2.0], [3.0]]), tc.NativeVectorBuffer([0, 1, 2, 3])
    assert tc.score_combos_buffer(X=X, y=y, combos=[[0]]) == tc.score_combos_buffer(X, y, [[0]], None, 96)
    with pytest.raises(TypeError):
        tc.score_combos_buffer([[0.0]], y, [[0]])
    with pytest.raises(TypeError):
        tc.score_combos_buffer(X, y, 5)
    with pytest.raises(TypeError):
        tc.score_combos_buffer(X, y, [[0]], None, 2.5)


def test_docstrings():
    assert tc.score_combos_buffer.__doc__.rstrip().endswith("Compute metrics directly from TARVEN native fp32 buffers.")
    assert tc.interaction_matrix.__doc__.strip().startswith("interaction_matrix(")
    assert tc.interaction_matrix.__doc__.strip().count("\n") == 0


# --------------------------------------------------------------------------- threads

THREAD_SCRIPT = r"""
import numpy as np, tarven_core as tc
rng = np.random.default_rng(5)
n, p = 700, 6
rows = rng.normal(size=(n, p)).astype(np.float32).round(2).tolist()
y = rng.normal(size=n).astype(np.float32).tolist()
combos = [[a] for a in range(p)] + [[a, b] for a in range(p) for b in range(p)] + [[a, b, (a + b) % p] for a in range(p) for b in range(p)]
res = tc.score_combos_buffer(tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer(y), combos, None, 16)
print(repr(res))
"""


def run_with_threads(threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, capture_output=True, text=True, check=True)
    return done.stdout


def test_results_do_not_depend_on_the_thread_count():
    one, two = run_with_threads(1), run_with_threads(2)
    assert one == two
    assert "nan" not in one and len(one) > 1000


def test_other_python_threads_run_during_scoring():
    rng = np.random.default_rng(9)
    n, p = 20000, 8
    X = tc.NativeMatrixBuffer(rng.normal(size=(n, p)).astype(np.float32).tolist())
    y = tc.NativeVectorBuffer(rng.normal(size=n).astype(np.float32).tolist())
    combos = [[a, b] for a in range(p) for b in range(p)] * 6
    entered = threading.Event()
    finished = threading.Event()

    class SignallingIds:
        """The metric ids are the last argument read before the numeric work."""

        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                entered.set()
            return [SPEARMAN, MUTUAL_INFO][i]

    def work():
        tc.score_combos_buffer(X, y, combos, SignallingIds())
        finished.set()

    worker = threading.Thread(target=work)
    worker.start()
    assert entered.wait(60)
    # This loop needs the interpreter lock; it finishes while the call is still
    # running only if the call has released it.
    total = 0
    for k in range(200_000):
        total += k
    still_running = not finished.is_set()
    worker.join()
    assert still_running
    assert finished.is_set()


MEMORY_SCRIPT = r"""
import resource, tarven_core as tc

class Cycle:
    # Indices i % k, read one by one: no large Python garbage is left behind.
    def __init__(self, n, k):
        self.n, self.k = n, k
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return i % self.k

n = 2_000_000
X = tc.NativeMatrixBuffer([[float(v)] for v in range(977)]).select_rows(Cycle(n, 977))
y = tc.NativeVectorBuffer([float(v) for v in range(1013)]).select(Cycle(n, 1013))
small = tc.NativeMatrixBuffer([[1.0], [2.0], [3.0]]), tc.NativeVectorBuffer([1.0, 2.0, 3.0])
tc.score_combos_buffer(*small, [[0]] * 8)  # starts the worker team
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * resource.getpagesize()
# Room for the target statistics (ranks, then bins of y: 40 MB at the peak)
# and for an interaction vector per worker, but not for a worker that keeps
# its rank buffers while it bins a vector (64 MB on top of the 16 MB held).
resource.setrlimit(resource.RLIMIT_AS, (used + 56 * 2**20, resource.RLIM_INFINITY))
print(len(tc.score_combos_buffer(X, y, [[0], [0]], ["pearson"])))
print(tc.score_combos_buffer(X, y, [], ["spearman", "mutual_info"]))  # statistics only
try:
    tc.score_combos_buffer(X, y, [[0], [0]], ["spearman", "mutual_info"])
except MemoryError:
    print("MemoryError")
print(tc.score_combos_buffer(*small, [[0]], ["r2"]))
"""


def test_memory_exhaustion_inside_the_workers_raises_memory_error():
    # A fixed mmap threshold hands every large block back to the system when
    # it is freed, so the address-space limit below measures what is in use.
    env = dict(os.environ, OMP_NUM_THREADS="2", MALLOC_MMAP_THRESHOLD_="131072")
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["2", "[]", "MemoryError", "[[1.0]]", ""]


FORK_SCRIPT = r"""
import os, warnings, tarven_core as tc
warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
X = tc.NativeMatrixBuffer([[float(i % 7), float(i % 5)] for i in range(300)])
y = tc.NativeVectorBuffer([float(i % 11) for i in range(300)])
combos = [[0], [1], [0, 1]] * 4
parent = tc.score_combos_buffer(X, y, combos)  # the worker team now exists
pid = os.fork()
if pid == 0:
    os._exit(0 if tc.score_combos_buffer(X, y, combos) == parent else 3)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def test_a_forked_child_can_still_score():
    # The timeout only keeps a hanging child from stalling the suite.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0\n"
