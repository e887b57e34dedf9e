"""OTSEncoder against an independent reference: the random visiting orders
of cpu_helpers (Xoshiro256++ seeded by SplitMix64, the bounded index,
Fisher-Yates) and the float32 encoding written here, one numpy float32
operation at a time."""

import numpy as np
import pytest
from cpu_helpers import GAMMA, M64, bits, random_order, run_python, splitmix_state

import tarven_cpu
from tarven_cpu import OTSEncoder

f32 = np.float32


# ---------------------------------------------------------------- reference


def encode_single(cats, targets, seed, prior, w):
    prior, w = f32(prior), f32(w)
    pw = prior * w
    sums, counts = {}, {}
    out = [None] * len(cats)
    for k in random_order(len(cats), seed):
        c = cats[k]
        s, cnt = sums.get(c, f32(0.0)), counts.get(c, 0)
        out[k] = (s + pw) / (f32(cnt) + w)
        sums[c] = s + f32(targets[k])
        counts[c] = cnt + 1
    return out


def fit_transform_ref(cats, targets, prior=0.5, w=1.0, seed=42, n_perm=4):
    n_perm = max(n_perm, 1)
    if n_perm == 1:
        return encode_single(cats, targets, seed, prior, w)
    rows = [encode_single(cats, targets, (seed + p * GAMMA) & M64, prior, w) for p in range(n_perm)]
    reciprocal = f32(1.0) / f32(n_perm)
    out = []
    for i in range(len(cats)):
        total = f32(0.0)
        for row in rows:
            total = total + row[i]
        out.append(total * reciprocal)
    return out


def learned_ref(cats, targets):
    stats = {}
    for c, t in zip(cats, targets):
        s, cnt = stats.get(c, (f32(0.0), 0))
        stats[c] = (s + f32(t), cnt + 1)
    return stats


def transform_ref(stats, ids, prior=0.5, w=1.0):
    prior, w = f32(prior), f32(w)
    out = []
    for c in ids:
        if c in stats:
            s, cnt = stats[c]
            out.append((prior * w + s) / (f32(cnt) + w))
        else:
            out.append(prior)
    return out


def assert_exact(native, reference):
    assert all(isinstance(v, float) for v in native)
    # Results leave as the exact widened float32 value.
    assert all(float(f32(v)) == v or v != v for v in native)
    assert bits(native) == bits(reference)


# ------------------------------------------------------------ worked example

CATS = [0, 1, 0, 1, 0, 2]
TARGETS = [1.0, 0.0, 1.0, 1.0, 0.0, 1.0]
PERMUTATION_ROWS = [
    (42, [0, 1, 5, 2, 3, 4], [0.5, 0.5, 0.75, 0.25, 0.8333333, 0.5]),
    (0x9E3779B97F4A7C3F, [0, 4, 1, 3, 2, 5], [0.5, 0.5, 0.5, 0.25, 0.75, 0.5]),
    (0x3C6EF372FE94F854, [3, 1, 0, 2, 4, 5], [0.5, 0.75, 0.75, 0.5, 0.8333333, 0.5]),
    (0xDAA66D2C7DDF7469, [1, 4, 0, 2, 3, 5], [0.25, 0.5, 0.5, 0.25, 0.5, 0.5]),
]


def test_reference_generator_matches_the_published_constants():
    assert splitmix_state(42) == [0xBDD732262FEB6E95, 0x28EFE333B266F103, 0x47526757130F9F52, 0x581CE1FF0E4AE394]
    assert random_order(10, 42) == [0, 7, 5, 2, 1, 3, 4, 9, 6, 8]
    for p, (seed, order, _) in enumerate(PERMUTATION_ROWS):
        assert (42 + p * GAMMA) & M64 == seed
        assert random_order(6, seed) == order


def native_visiting_order(n, seed):
    # One category, zero targets, prior 1 and weight 1: the sample visited
    # at position q encodes to 1 / (q + 1), which exposes the native order.
    enc = OTSEncoder(prior=1.0, prior_weight=1.0, seed=seed, n_permutations=1)
    out = enc.fit_transform([0] * n, [0.0] * n)
    position = [round(1.0 / v) - 1 for v in out]
    assert sorted(position) == list(range(n))
    return sorted(range(n), key=position.__getitem__)


@pytest.mark.parametrize("n, seed", [(10, 42)] + [(6, row[0]) for row in PERMUTATION_ROWS])
def test_native_random_orders(n, seed):
    assert native_visiting_order(n, seed) == random_order(n, seed)


@pytest.mark.parametrize("seed, order, row", PERMUTATION_ROWS)
def test_worked_example_permutation_rows(seed, order, row):
    out = OTSEncoder(seed=seed, n_permutations=1).fit_transform(CATS, TARGETS)
    assert_exact(out, encode_single(CATS, TARGETS, seed, 0.5, 1.0))
    assert out == pytest.approx(row, abs=1e-7)


def test_worked_example_average_and_transform():
    enc = OTSEncoder()
    out = enc.fit_transform(CATS, TARGETS)
    assert_exact(out, fit_transform_ref(CATS, TARGETS))
    assert out[:4] == [0.4375, 0.5625, 0.625, 0.3125]
    assert out[4] == pytest.approx(0.7291666, abs=1e-7) and out[5] == 0.5
    assert enc.n_categories() == 3
    assert enc.transform([0, 1, 2, 7]) == [0.625, 0.5, 0.75, 0.5]
    assert enc.get_prior() == 0.5


# ---------------------------------------------------------- random inputs


@pytest.mark.parametrize(
    "n, n_cats, prior, w, seed, n_perm",
    [
        (1, 1, 0.5, 1.0, 42, 4),
        (37, 5, 0.3, 2.5, 7, 3),
        (500, 40, -1.25, 0.1, 2**64 - 1, 4),
        (300, 300, 0.1, 1.0, 123456789, 7),
        (200, 3, 2.0, 0.0, 5, 2),  # zero weight: first visits divide 0 by 0
        (64, 4, 0.0, -1.0, 9, 1),  # negative weight, single order
        (3000, 17, 0.5, 1.0, 2**63, 5),
    ],
)
def test_fit_transform_and_transform_match_reference(n, n_cats, prior, w, seed, n_perm):
    rng = np.random.default_rng(seed % 1000 + n)
    cats = rng.integers(0, n_cats, n).tolist()
    cats = [c * 97_000_003 % 2**32 for c in cats]  # spread over the id range
    targets = rng.normal(size=n).astype(np.float64).tolist()
    enc = OTSEncoder(prior, w, seed, n_perm)
    with np.errstate(all="ignore"):
        assert_exact(enc.fit_transform(cats, targets), fit_transform_ref(cats, targets, prior, w, seed, n_perm))
        ids = cats[: n // 2] + [2**32 - 1, 12345]
        stats = learned_ref(cats, targets)
        assert_exact(enc.transform(ids), transform_ref(stats, ids, prior, w))
    assert enc.n_categories() == len(set(cats))


def test_results_do_not_depend_on_the_worker_count():
    script = (
        "import numpy as np, tarven_cpu\n"
        "rng = np.random.default_rng(3)\n"
        "cats = rng.integers(0, 50, 40000).tolist()\n"
        "t = rng.normal(size=40000).tolist()\n"
        "e = tarven_cpu.OTSEncoder(0.25, 3.0, 11, 9)\n"
        "out = e.fit_transform(cats, t) + e.transform(cats)\n"
        "print(np.asarray(out, dtype=np.float32).view(np.uint32).sum(dtype=np.uint64), hash(tuple(out)))\n"
    )
    outputs = set()
    for threads in ["1", "2", "3", "8", ""]:
        run = run_python(script, env={"TARVEN_CPU_THREADS": threads})
        assert run.returncode == 0, run.stderr
        outputs.add(run.stdout)
    assert len(outputs) == 1


def test_parallel_loops_work_in_a_forked_child():
    # The runtime's threads do not survive a fork; a child must still finish.
    script = (
        "import os, tarven_cpu\n"
        "e = tarven_cpu.OTSEncoder(n_permutations=8)\n"
        "cats = [i % 7 for i in range(50000)]; t = [float(i % 3) for i in range(50000)]\n"
        "first = e.fit_transform(cats, t)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0 if e.fit_transform(cats, t) == first and e.transform(cats) else 1)\n"
        "_, status = os.waitpid(pid, 0)\n"
        "print(os.waitstatus_to_exitcode(status))\n"
    )
    run = run_python(script, env={"TARVEN_CPU_THREADS": "2"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "0"


# --------------------------------------------------------------- behaviour


def test_new_encoder_and_empty_inputs():
    enc = OTSEncoder(prior=0.25)
    assert enc.n_categories() == 0
    assert enc.transform([0, 5, 2**32 - 1]) == [0.25, 0.25, 0.25]
    assert enc.transform([]) == []
    assert enc.fit_transform([], []) == []
    assert enc.n_categories() == 0
    enc.fit_transform([1, 2], [1.0, 0.0])
    assert enc.fit_transform([], []) == [] and enc.n_categories() == 0  # a fit replaces everything


@pytest.mark.parametrize("prior, w", [(0.5, 1.0), (0.3, 4.0), (-2.0, 0.5)])
def test_single_sample_encodes_to_prior_times_weight_over_weight(prior, w):
    out = OTSEncoder(prior, w).fit_transform([3], [100.0])
    assert bits(out) == bits([(f32(prior) * f32(w)) / f32(w)])


def test_zero_permutations_behave_like_one():
    cats, targets = [i % 4 for i in range(40)], [float(i % 5) for i in range(40)]
    assert OTSEncoder(n_permutations=0).fit_transform(cats, targets) == OTSEncoder(n_permutations=1).fit_transform(
        cats, targets
    )


def test_no_sample_sees_its_own_target():
    rng = np.random.default_rng(1)
    cats = rng.integers(0, 5, 60).tolist()
    targets = rng.normal(size=60).tolist()
    base = OTSEncoder(n_permutations=1).fit_transform(cats, targets)
    for k in range(60):
        changed = list(targets)
        changed[k] += 1000.0
        assert OTSEncoder(n_permutations=1).fit_transform(cats, changed)[k] == base[k]
    # the first visited sample of each category encodes to pw / w
    order = random_order(60, 42)
    firsts = {}
    for k in order:
        firsts.setdefault(cats[k], k)
    assert all(base[k] == 0.5 for k in firsts.values())


def test_the_average_starts_from_positive_zero():
    # A lone sample encodes to 0.0 / -1.0 = -0.0 in every order (prior 0,
    # weight -1); its sum from 0.0 is +0.0, a sum from the first order's
    # value would stay -0.0.
    out = OTSEncoder(prior=0.0, prior_weight=-1.0, n_permutations=3).fit_transform([5, 1, 1], [1.0, 2.0, 3.0])
    with np.errstate(all="ignore"):  # the second sample of category 1 divides by 1 + -1
        assert bits(out) == bits(fit_transform_ref([5, 1, 1], [1.0, 2.0, 3.0], 0.0, -1.0, 42, 3))
    assert bits(out[0]) == bits(0.0)


def test_seed_decides_the_orders():
    cats, targets = [i % 3 for i in range(30)], [float(i) for i in range(30)]
    a = OTSEncoder(seed=5).fit_transform(cats, targets)
    assert OTSEncoder(seed=5).fit_transform(cats, targets) == a
    assert OTSEncoder(seed=6).fit_transform(cats, targets) != a


def test_nan_target_propagates_within_its_category():
    enc = OTSEncoder(n_permutations=1)
    cats = [0, 0, 0, 0, 1, 1]
    targets = [float("nan"), 1.0, 0.0, 1.0, 1.0, 0.0]
    out = enc.fit_transform(cats, targets)
    order = random_order(6, 42)
    after_nan = order[order.index(0) + 1 :]
    for k in range(6):
        expect_nan = cats[k] == 0 and k in after_nan
        assert (out[k] != out[k]) == expect_nan
    t = enc.transform([0, 1])
    assert t[0] != t[0] and t[1] == t[1]


def test_failed_fit_keeps_the_learned_statistics():
    enc = OTSEncoder()
    enc.fit_transform(CATS, TARGETS)
    failing = [
        ([1, 2], [1.0], ValueError, "^categories and targets must have same length$"),
        ([1, 2**32], [1.0, 2.0], OverflowError, "^out of range integral type conversion attempted$"),
        ([1, 2], [1.0, "x"], TypeError, "^argument 'targets': "),
        ("12", [1.0, 2.0], TypeError, "^argument 'categories': "),
    ]
    for cats, targets, error, message in failing:
        with pytest.raises(error, match=message):
            enc.fit_transform(cats, targets)
        assert enc.n_categories() == 3
        assert enc.transform([0, 1, 2, 7]) == [0.625, 0.5, 0.75, 0.5]


def test_exhausted_memory_is_a_memory_error_and_changes_nothing():
    enc = OTSEncoder(n_permutations=2**62)
    with pytest.raises(MemoryError):
        enc.fit_transform([1, 2, 3], [1.0, 2.0, 3.0])
    assert enc.n_categories() == 0
    assert OTSEncoder(n_permutations=2**62).fit_transform([], []) == []


def test_accepts_any_sequence_kind():
    expected = OTSEncoder().fit_transform(CATS, TARGETS)
    forms = [
        (tuple(CATS), tuple(TARGETS)),
        (np.array(CATS, dtype=np.int64), np.array(TARGETS, dtype=np.float32)),
        ([np.uint32(c) for c in CATS], [np.float64(t) for t in TARGETS]),
        ([True, False, True, False, True, 2], [1, 0, 1, 1, 0, 1]),
    ]
    for cats, targets in forms:
        assert OTSEncoder().fit_transform(cats, targets) == expected
    assert OTSEncoder().fit_transform(range(3), range(3)) == OTSEncoder().fit_transform([0, 1, 2], [0.0, 1.0, 2.0])


def test_targets_are_rounded_to_float32():
    enc = OTSEncoder(prior=0.1, prior_weight=0.0, n_permutations=1)
    enc.fit_transform([1], [0.1])
    assert enc.get_prior() == 0.10000000149011612
    assert enc.transform([1]) == [float(f32(0.1) / f32(1.0))]
    assert tarven_cpu.OTSEncoder(prior=1e300).get_prior() == float("inf")


# ------------------------------------------------------ id ranges and sizes


def relabel(cats, kind):
    """The same category structure under ids of another range (with 40 000
    samples, the ids beyond 2**16 still fit a direct table)."""
    if kind == "small":
        return list(cats)
    if kind == "beyond 2**16":
        return [70_000 + 3 * c for c in cats]
    if kind == "top of range":
        return [2**32 - 1 - 977 * c for c in cats]
    return [(c * 2_654_435_761) % 2**32 for c in cats]  # scattered


@pytest.mark.parametrize("n, n_cats, n_perm", [(2000, 30, 3), (40_000, 1500, 2), (3, 3, 4)])
def test_encodings_do_not_depend_on_the_range_of_the_ids(n, n_cats, n_perm):
    rng = np.random.default_rng(n)
    base = rng.integers(0, n_cats, n).tolist()
    targets = rng.normal(size=n).tolist()
    expected = fit_transform_ref(base, targets, 0.5, 1.0, 42, n_perm)
    stats = learned_ref(base, targets)
    unseen = [c for c in range(n_cats + 5) if c not in stats]
    for kind in ["small", "beyond 2**16", "top of range", "scattered"]:
        cats = relabel(base, kind)
        enc = OTSEncoder(n_permutations=n_perm)
        assert_exact(enc.fit_transform(cats, targets), expected)
        assert enc.n_categories() == len(stats)
        probe = base[:50] + unseen
        assert_exact(enc.transform(relabel(probe, kind)), transform_ref(stats, probe))


def test_a_refit_forgets_the_ids_of_the_previous_fit():
    # Small ids are looked up in a table and scattered ones in a map: a fit
    # of either kind must leave nothing of the other behind.
    small, scattered = [0, 1, 2, 1], [7, 2**31 + 5, 2**32 - 1, 7]
    targets = [1.0, 0.0, 1.0, 1.0]
    enc = OTSEncoder()
    for first, second in [(small, scattered), (scattered, small)]:
        enc.fit_transform(first, targets)
        enc.fit_transform(second, targets)
        stats = learned_ref(second, targets)
        probe = first + second + [3, 2**32 - 2]
        assert_exact(enc.transform(probe), transform_ref(stats, probe))
        assert enc.n_categories() == 3


def test_many_distinct_ids_in_many_samples():
    # 70 000 samples over as many ids: position and category no longer
    # share one 32-bit word.
    n = 70_000
    rng = np.random.default_rng(5)
    cats = rng.permutation(n).tolist()
    cats[::7] = cats[1::7][: len(cats[::7])]  # some repeats
    targets = rng.random(n).astype(np.float32).tolist()
    assert_exact(
        OTSEncoder(seed=3, n_permutations=1).fit_transform(cats, targets), encode_single(cats, targets, 3, 0.5, 1.0)
    )
    assert OTSEncoder(n_permutations=1).fit_transform(np.array(cats, dtype=np.uint32), targets) == OTSEncoder(
        n_permutations=1
    ).fit_transform([c + 2**31 for c in cats], targets)


def test_orders_shuffled_in_pairs_with_two_word_keys():
    # One worker and three permutations: two orders shuffled together, then
    # one alone, over 70 000 samples whose position and category need two words.
    make = (
        "import numpy as np\n"
        "rng = np.random.default_rng(8)\n"
        "cats = rng.integers(0, 2**32, 70_000).tolist()\n"
        "cats[1::3] = cats[::3][: len(cats[1::3])]\n"
        "targets = rng.normal(size=70_000).astype(np.float32).tolist()\n"
    )
    run = run_python(
        make + "import tarven_cpu\nprint(tarven_cpu.OTSEncoder(0.25, 2.0, 99, 3).fit_transform(cats, targets))\n",
        env={"TARVEN_CPU_THREADS": "1"},
    )
    assert run.returncode == 0, run.stderr
    scope = {}
    exec(make, scope)
    assert (70_000 - 1).bit_length() + (len(set(scope["cats"])) - 1).bit_length() > 32
    expected = fit_transform_ref(scope["cats"], scope["targets"], 0.25, 2.0, 99, 3)
    assert bits(eval(run.stdout)) == bits(expected)
