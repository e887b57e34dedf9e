"""The triples' screen: every triple's third moment with the residual, the
pool it gives `mine` on regression and 0/1 targets, and the q-values'
family when the pool was chosen from the residual."""

import itertools
import math

import numpy as np
import pytest

import tarven
from tarven import _significance as sig
from tarven import _triples


def _reference_strength(X, r, features):
    """Per feature, the largest √n·|mean(r·x_i·x_j·x_k)| over the triples of
    distinct screened features holding it, in float64, one triple at a time."""
    X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    scale = X.std(axis=0)
    scale[scale == 0] = 1.0
    Z = (X - X.mean(axis=0)) / scale
    r = np.asarray(r, dtype=np.float64)
    r = (r - r.mean()) / r.std()
    out = np.full(p, -np.inf)
    for triple in itertools.combinations(sorted(features), 3):
        z = abs(np.mean(r * Z[:, triple[0]] * Z[:, triple[1]] * Z[:, triple[2]])) * math.sqrt(n)
        for j in triple:
            out[j] = max(out[j] if np.isfinite(out[j]) else 0.0, z)
    return out


@pytest.mark.parametrize(
    "n, p, features, constant",
    [
        (3000, 9, None, None),  # one block per row
        (2500, 70, None, None),  # several blocks of j per i, and a last partial one
        (2000, 12, [11, 0, 4, 7, 4], None),  # a subset, unsorted, with a repeat
        (2000, 8, None, 3),  # a constant column: its triples read zero
        (500, 5, [1, 2], None),  # fewer than three screened: nothing to read
    ],
)
def test_member_strength_is_the_largest_third_moment_of_each_features_triples(n, p, features, constant):
    rng = np.random.default_rng(p)
    X = rng.standard_normal((n, p)).astype(np.float32)
    X[:, 1] *= 40.0  # the screen standardises its columns itself
    if constant is not None:
        X[:, constant] = 2.5
    r = rng.standard_normal(n) * 3.0 + 1.0
    screened = range(p) if features is None else set(features)
    got = _triples.member_strength(X, r, features)
    want = _reference_strength(X, r, screened)
    assert got.dtype == np.float64 and got.shape == (p,)
    np.testing.assert_array_equal(np.isinf(got), np.isinf(want))
    finite = np.isfinite(want)
    np.testing.assert_allclose(got[finite], want[finite], rtol=2e-4, atol=1e-5)
    if constant is not None:
        assert got[constant] == 0.0


@pytest.mark.parametrize(
    "first, second, top",
    [
        # Alternately the best left of each ranking, the first's first.
        ([9.0, 8.0, 7.0, 6.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0, 5.0, 4.0], [[0], [0, 4], [0, 1, 4], [0, 1, 4, 5]]),
        # A feature first in both takes the first place and leaves the second
        # empty: the next places go to each ranking's second.
        ([3.0, 2.0, 1.0, 0.0], [3.0, 0.0, 1.0, 2.0], [[0], [0, 1], [0, 1, 3], [0, 1, 2, 3]]),
        # Ties by position; NaN and -inf rank last.
        ([1.0, 1.0, np.nan, -np.inf], [-np.inf, np.nan, 2.0, 2.0], [[0], [0, 2], [0, 1, 2], [0, 1, 2, 3]]),
    ],
)
def test_interleaved_strength_takes_each_rankings_best_in_turn(first, second, top):
    from tarven import _plan

    merged = _triples.interleaved(np.array(first), np.array(second))
    assert [_plan.strongest(merged, k + 1) for k in range(len(top))] == top


def _planted_triple(kind: str, seed: int, n: int = 20_000, p: int = 30):
    """x3·x11·x20 (on the logit's scale for a 0/1 target) beside main
    effects, four pairs and a near-copy, which fill the pool's spread
    ranking."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 6] = X[:, 5] + 0.3 * rng.standard_normal(n)
    triple = X[:, 3] * X[:, 11] * X[:, 20]
    eta = (
        1.2 * X[:, 5]
        + 0.6 * (X[:, 8] ** 2 - 1)
        - 0.5 * X[:, 14]
        + 0.7 * X[:, 0] * X[:, 1]
        + 0.7 * X[:, 9] * X[:, 25]
        + 0.6 * X[:, 12] * X[:, 17]
        + 0.6 * X[:, 22] * X[:, 27]
        + 0.4 * triple
    )
    if kind == "regression":
        y = eta + rng.standard_normal(n)
    else:
        y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(int)
    return X, y


@pytest.mark.parametrize("kind", ["regression", "classes"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_planted_triple_enters_the_pool_and_passes(kind, seed):
    # The spread of a 0/1 target's Pearson residual does not grow with the
    # triple's members: ranked by spread alone they rarely all make the pool.
    X, y = _planted_triple(kind, seed)
    result = tarven.mine(X, y, max_arity=3, metrics=["r2"])
    triples = result.scores[result.scores["arity"] == 3]
    assert len(triples) == math.comb(12, 3)  # the default pool of 12
    row = triples[triples["interaction"] == "x3 × x11 × x20"]
    assert len(row) == 1, triples["interaction"].head()
    assert row["q_value"].iloc[0] < result.fdr
    assert triples["residual_r2"].idxmax() == row.index[0]


def test_screen_reads_a_sample_of_a_long_table():
    # 300k rows: the screen reads a sample of them and still singles out the
    # triple's members among 40 features.
    X, y = _planted_triple("classes", 3, n=300_000, p=40)
    from tarven import _link

    X32 = X.astype(np.float32)
    r = _link.residual(X32, y, "binary")
    strength = _triples.member_strength(X32, r)
    assert _triples.sample_rows(len(y), 40) < len(y)
    assert sorted(np.argsort(-strength)[:3].tolist()) == [3, 11, 20]


def test_q_values_count_the_whole_family():
    log_p = np.log(np.array([0.001, 0.02, np.nan, 0.04]))
    # m = 3 given; in a family of 10 the others count as p = 1.
    np.testing.assert_allclose(np.exp(sig.log_q_values(log_p)), [0.003, 0.03, np.nan, 0.04])
    np.testing.assert_allclose(np.exp(sig.log_q_values(log_p, 10)), [0.01, 0.1, np.nan, 0.4 / 3.0 * 1.0])
    # A family smaller than the hypotheses given does not shrink m.
    np.testing.assert_allclose(np.exp(sig.log_q_values(log_p, 2)), [0.003, 0.03, np.nan, 0.04])
    arity = np.array([2] * 45 + [3] * 4 + [4] * 2)
    assert sig.family_size(arity, 10) == 45 + math.comb(10, 3) + math.comb(10, 4)
    assert sig.family_size(np.array([2, 2, 3]), 2) == 3  # never fewer than tested
    # Pairs formed among the strongest features only (max_features) count all pairs.
    assert sig.family_size(np.array([2] * 10), 10) == 45


NULL_TABLES = 40


def test_noise_tables_calibration():
    """Targets with a main effect only, 30 features: over every triple
    (pool_size 30) the p-values are uniform, and with the default pool, which
    the screen fills with the triples most associated with the residual, the
    q-values still pass a triple on at most one table in twenty: the pool's
    p-values are the smallest of all 4060 triples (counted over the pool
    alone, about a quarter of these tables would pass one)."""
    passed = 0
    below = np.zeros(3)
    counted = 0
    for seed in range(NULL_TABLES):
        rng = np.random.default_rng(100 + seed)
        X = rng.standard_normal((3000, 30))
        if seed % 2:
            y = X[:, 0] + rng.standard_normal(3000)
        else:
            y = (rng.random(3000) < 1.0 / (1.0 + np.exp(-X[:, 0]))).astype(int)
        scores = tarven.mine(X, y, metrics=["r2"]).scores
        triples = scores[scores["arity"] == 3]
        passed += bool(triples["q_value"].min() < 0.05)
        if seed < 4:
            every = tarven.mine(X, y, metrics=["r2"], pool_size=30).scores
            p = every.loc[every["arity"] == 3, "p_value"].to_numpy()
            assert len(p) == math.comb(30, 3)
            below += [np.sum(p < 0.1), np.sum(p < 0.01), np.sum(p < 0.001)]
            counted += len(p)
    share = below / counted
    # 16240 p-values: within about three binomial standard errors of nominal.
    assert share[0] < 0.1 + 3 * math.sqrt(0.09 / counted) and share[0] > 0.08, share
    assert share[1] < 0.01 + 3 * math.sqrt(0.0099 / counted), share
    assert share[2] < 0.002, share
    assert passed <= NULL_TABLES // 20 + 1, passed
