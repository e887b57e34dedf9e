"""p-values and q-values: the chi-square tail far out, Benjamini–Hochberg,
the combination of tests, and the calibration of the interactions' p-values
on tables with and without planted interactions."""

import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import special

import tarven
from tarven import _significance as sig

# -- the tail -------------------------------------------------------------------


@pytest.mark.parametrize(
    "df, reference",
    [
        # One degree of freedom: the chi-square tail is the two-sided normal tail.
        (1, lambda x: math.log(2.0) + special.log_ndtr(-np.sqrt(x))),
        # Two degrees of freedom: the tail is exp(-x/2) exactly.
        (2, lambda x: -x / 2.0),
    ],
)
def test_log_tail_matches_closed_forms_far_past_the_smallest_double(df, reference):
    x = np.array([0.25, 3.0, 40.0, 900.0, 1500.0, 2.0e4, 3.0e6, 1.0e9])
    got = sig.log_chi2_sf(x, df)
    np.testing.assert_allclose(got, reference(x), rtol=1e-12, atol=1e-13)
    assert np.all(np.isfinite(got)) and np.all(np.diff(got) < 0)


def test_log_tail_keeps_strong_scores_apart_for_many_degrees_of_freedom():
    # For 49 degrees of freedom (an 8×8 grid) the tail below 1e-308 is still
    # ordered: scores that would all read p = 0 keep distinct log p-values.
    x = np.array([500.0, 2000.0, 4000.0, 8000.0])
    got = sig.log_chi2_sf(x, 49)
    assert np.all(np.isfinite(got)) and np.all(np.diff(got) < 0)
    # Where both are representable the continued fraction joins scipy's tail.
    edge = np.array([1300.0, 1350.0])
    np.testing.assert_allclose(sig.log_chi2_sf(edge, 49), np.log(special.gammaincc(24.5, edge / 2)), rtol=1e-10)


@pytest.mark.parametrize("df", [1, 3, 4, 10, 49, 121, 961])
def test_log_tail_matches_scipy_across_the_series_and_the_continued_fraction(df):
    # Below x = df + 2 the tail is one minus the lower function's series,
    # above it the continued fraction; both meet scipy's tail where it is
    # representable, around the switch too.
    x = np.concatenate([np.geomspace(1e-6, 50.0, 60) * df, df + 2.0 + np.linspace(-1e-9, 1e-9, 3)])
    a, half = df / 2.0, x / 2.0
    upper = special.gammaincc(a, half)
    with np.errstate(divide="ignore"):  # the branch np.where drops
        reference = np.where(upper > 0.5, np.log1p(-special.gammainc(a, half)), np.log(upper))
    keep = reference > -600.0
    np.testing.assert_allclose(sig.log_chi2_sf(x, df)[keep], reference[keep], rtol=1e-11, atol=1e-300)


def test_mining_needs_no_scipy():
    code = (
        "import sys, numpy as np, tarven\n"
        "rng = np.random.default_rng(0)\n"
        "X = rng.standard_normal((300, 4))\n"
        "tarven.mine(X, X[:, 0] * X[:, 1] + rng.standard_normal(300))\n"
        "print('scipy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_log_p_values_edges():
    got = sig.log_p_values([np.nan, 0.0, -0.1, 1.0], 100, 1)
    assert np.isnan(got[0]) and got[1] == 0.0 and got[2] == 0.0
    assert got[3] == pytest.approx(math.log(2.0) + special.log_ndtr(-10.0))
    assert np.isnan(sig.log_chi2_sf(3.0, 0.0))


# -- q-values and combinations --------------------------------------------------


def test_q_values_are_benjamini_hochberg_monotone_and_nan_safe():
    p = np.array([0.01, 0.04, np.nan, 0.03, 0.5, 0.0, 0.9])
    q = sig.q_values(p)
    # m = 6 p-values; q of the k-th smallest is min over j >= k of p_(j)·6/j.
    expected = np.array([0.03, 0.06, np.nan, 0.06, 0.6, 0.0, 0.9])
    np.testing.assert_allclose(q, expected, rtol=1e-12)
    order = np.argsort(p[~np.isnan(p)])
    assert np.all(np.diff(q[~np.isnan(p)][order]) >= 0)
    assert np.all(sig.q_values([0.9, 0.99, 1.0]) <= 1.0)
    assert np.isnan(sig.q_values([np.nan, np.nan])).all()
    # In log form the tiny ones keep their order instead of tying at zero.
    log_q = sig.log_q_values(np.array([-2000.0, -1000.0, -3.0]))
    assert log_q[0] < log_q[1] < log_q[2] <= 0.0


def test_tests_of_one_candidate_combine_by_the_bonferroni_minimum():
    log_p = np.log(np.array([[0.01, 0.5, np.nan], [0.2, 0.9, np.nan]]))
    np.testing.assert_allclose(np.exp(sig.bonferroni_min(log_p)), [0.02, 1.0, np.nan])
    # The largest of three class scores: its p-value times three, capped at 1.
    one = sig.log_p_values(0.01, 1000, 1)
    assert sig.combine_class_log_p(0.01, 1000, 1, 3) == pytest.approx(one + math.log(3))
    assert sig.combine_class_log_p(0.0, 1000, 1, 3) == 0.0


# -- calibration ------------------------------------------------------------------

N_ROWS, N_FEATURES = 2000, 10


def _sigmoid(eta):
    return 1.0 / (1.0 + np.exp(-eta))


def _null_table(kind: str, seed: int):
    """A table whose target has main effects only (or none)."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((N_ROWS, N_FEATURES))
    noise = rng.standard_normal(N_ROWS)
    if kind == "noise":
        y = noise
    elif kind == "linear":
        y = X[:, :4] @ np.array([1.0, -0.8, 0.6, 0.4]) + noise
    elif kind == "curved, near-copy":
        # A curved main effect of x0, which has a near-copy x1: x0·x1 ≈ x0²
        # explains what the additive fit leaves of the curve.
        X[:, 1] = X[:, 0] + 0.33 * rng.standard_normal(N_ROWS)
        y = X[:, 0] ** 2 + np.sin(2 * X[:, 2]) + 0.5 * X[:, 3] + noise
    elif kind == "spread grows":
        y = X[:, 0] + 1.5 * np.abs(X[:, 1]) * noise
    elif kind == "classes, noise":
        y = (rng.random(N_ROWS) < 0.3).astype(int)
    elif kind == "classes, curved, near-copy":
        X[:, 1] = X[:, 0] + 0.33 * rng.standard_normal(N_ROWS)
        eta = 1.5 * X[:, 0] ** 2 - 1.5 + X[:, 2] - X[:, 3]
        y = (rng.random(N_ROWS) < _sigmoid(eta)).astype(int)
    return X, y


NULL_KINDS = ["noise", "linear", "curved, near-copy", "spread grows", "classes, noise", "classes, curved, near-copy"]
SEEDS_PER_KIND = 17


def test_tables_without_interactions_rarely_show_one():
    """Over 102 tables with main effects only, the share with any q-value
    below 0.05 is at most 0.05. Without the robust test of the strongest
    candidates, every curved near-copy table (the product of x0 and its copy
    explains the curve's remainder) and 40% of the tables whose noise grows
    with a feature showed one."""
    found = {}
    for kind in NULL_KINDS:
        found[kind] = 0
        for seed in range(SEEDS_PER_KIND):
            X, y = _null_table(kind, seed)
            result = tarven.mine(X, y, metrics=["r2"])
            q = result.scores["q_value"].to_numpy()
            found[kind] += bool(np.nanmin(q) < 0.05)
    share = sum(found.values()) / (len(NULL_KINDS) * SEEDS_PER_KIND)
    assert share <= 0.05, found
    # No kind of null is grossly miscalibrated on its own.
    assert max(found.values()) <= 3, found


def _planted_table(kind: str, seed: int, n: int = 4000):
    """Main effects (a curved one, a near-copy of a linear one) plus five
    planted interactions, each a few percent of the variance."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 12))
    X[:, 11] = X[:, 10] + 0.3 * rng.standard_normal(n)
    a = X
    inter = (
        a[:, 0] * a[:, 1]
        + a[:, 2] * a[:, 3]
        + np.sign(a[:, 4] * a[:, 5])
        + 2 * (((a[:, 6] > 0) & (a[:, 7] > 0)) - 0.25)
        + a[:, 8] * a[:, 9] * a[:, 2]
    )
    mains = 1.5 * a[:, 10] + 0.8 * (a[:, 2] ** 2 - 1) + 0.5 * a[:, 0]
    if kind == "regression":
        y = mains + 0.5 * inter + rng.standard_normal(n)
    else:
        y = (rng.random(n) < _sigmoid(mains + inter)).astype(int)
    return X, y


PLANTED = [("x0", "x1"), ("x2", "x3"), ("x4", "x5"), ("x6", "x7"), ("x2", "x8", "x9")]


@pytest.mark.parametrize("kind", ["regression", "classes"])
@pytest.mark.parametrize("seed", [0, 1])
def test_every_planted_interaction_passes(kind, seed):
    X, y = _planted_table(kind, seed)
    names = [f"x{j}" for j in range(X.shape[1])]
    result = tarven.mine(X, y, feature_names=names, max_arity=3, metrics=["r2"])
    passing = {tuple(sorted(f)) for f in result.significant()["features"]}
    missed = [p for p in PLANTED if tuple(sorted(p)) not in passing]
    assert not missed, (missed, result.top(12)[["interaction", "q_value"]])
    # The passing rows lead the ranking: the table's rule follows them.
    q = result.top(len(result.scores))["q_value"].to_numpy()
    assert np.all(q[: result.n_significant] <= result.fdr) and np.all(q[result.n_significant :] > result.fdr)
