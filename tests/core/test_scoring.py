"""Scoring of feature combinations, checked bit for bit against the float32
reference of core_helpers: numpy float32 scalars, one rounded operation at a
time, in the order each SIMD form adds, written independently of the native
code."""

import re
import threading

import numpy as np
import pytest
from core_helpers import (
    ALL_TARGETS,
    MOMENT_SUMS,
    MUTUAL_INFO,
    SPEARMAN,
    TARGET_REQUEST,
    assert_bit_identical,
    available,
    bits,
    column_means,
    f32,
    fma,
    interaction,
    reference_scores,
    run_python,
    score,
)

import tarven_core as tc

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
        rows.append(
            [
                float(f32(rng.normal(3.0, 2.0))),
                float(rng.integers(0, 4)),
                2.5,
                float(f32(rng.exponential(1.0) ** 2)),
            ]
        )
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
    for position, value in [
        (0, float("nan")),
        (4, float("inf")),
        (9, float("-inf")),
        (13, float("nan")),
        (20, -0.0),
        (24, 0.0),
        (40, 3e38),
        (44, -3e38),
        (61, -0.0),
        (65, float("nan")),
    ]:
        view[position] = value
    values = view.tolist()
    rows = [values[i * 4 : (i + 1) * 4] for i in range(n)]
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
combos = ([[a] for a in range(p)] + [[a, b] for a in range(p) for b in range(p)]
          + [[a, b, (a + b) % p] for a in range(p) for b in range(p)])
res = tc.score_combos_buffer(tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer(y), combos, None, 16)
print(repr(res))
"""


def run_with_threads(threads):
    done = run_python(THREAD_SCRIPT, env={"OMP_NUM_THREADS": str(threads)})
    assert done.returncode == 0, done.stderr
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
from core_helpers import Cycle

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


@pytest.mark.address_space_limit
def test_memory_exhaustion_inside_the_workers_raises_memory_error():
    # A fixed mmap threshold hands every large block back to the system when
    # it is freed, so the address-space limit below measures what is in use.
    done = run_python(MEMORY_SCRIPT, env={"OMP_NUM_THREADS": "2", "MALLOC_MMAP_THRESHOLD_": "131072"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["2", "[]", "MemoryError", "[[1.0]]", ""]


# The development build carries a hook that makes scoring workers throw (no
# input can); the installed wheels do not, and skip these tests.
WORKER_FAULT_SCRIPT = r"""
import sys, tarven_core as tc
X = tc.NativeMatrixBuffer([[float(i), float(i % 7)] for i in range(64)])
y = tc.NativeVectorBuffer([float(i % 5) for i in range(64)])
combos = [[0], [1], [0, 1]] * 4
expected = tc.score_combos_buffer(X, y, combos)
tc._set_worker_fault(sys.argv[1], sys.argv[2] == "every")
try:
    tc.score_combos_buffer(X, y, combos)
    print("no error")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
tc._set_worker_fault("")
# The team is whole again: the same call scores as before.
print(tc.score_combos_buffer(X, y, combos) == expected)
"""


@pytest.mark.skipif(not hasattr(tc, "_set_worker_fault"), reason="built without the test hooks")
@pytest.mark.parametrize(
    "kind, workers, reported",
    [
        # Worker 2 of a team of three is not the calling thread.
        ("runtime_error", "last", r"RuntimeError: fault injected into scoring worker 2"),
        ("invalid_argument", "last", r"ValueError: fault injected into scoring worker 2"),
        ("bad_alloc", "last", r"MemoryError: "),
        # Several workers fail: one error, the first one's.
        ("runtime_error", "every", r"RuntimeError: fault injected into scoring worker [012]"),
    ],
)
def test_a_worker_exception_reaches_python_as_itself(kind, workers, reported):
    done = run_python(WORKER_FAULT_SCRIPT, kind, workers, env={"OMP_NUM_THREADS": "3"})
    assert done.returncode == 0, done.stderr
    error, recovered = done.stdout.splitlines()
    assert re.fullmatch(reported, error)
    assert recovered == "True"
