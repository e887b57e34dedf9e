"""p-values and q-values of the ranking's tests: where the signal ends.

Every score of a candidate against the residual (what the single-feature
effects leave of the target) is a share `s` of the residual's variance
explained with `df` degrees of freedom; under the null of no interaction
beyond the main effects, `n·s` follows a chi-square law with `df` degrees
of freedom (`log_p_values`). The p-values are kept as natural logarithms,
accurate far into the tail, so that strong candidates keep their order
instead of all tying at p = 0.

That analytic null holds for a residual of constant spread whose main
effects are fitted exactly. Two things break it on real targets: a spread
that changes with the features (a 0/1 target, noise growing with a
feature), and the part of a curved main effect the additive fit leaves,
which the product of a feature with its near-copy (≈ the square of the
feature) explains. The strongest candidates are therefore tested again
(`RobustTest`): the product and the residual are both freed of each
member's own piecewise-linear shape, and their covariance is judged against
a heteroscedasticity-robust variance. Candidates outside that shortlist keep
the analytic p-value.

`q_values` are Benjamini–Hochberg q-values over the candidates tested;
the candidates of three and more features are scored among a pool of
features chosen from the residual itself, so their family counts every
combination they were chosen from (`family_size`).
"""

from __future__ import annotations

import math

import numpy as np

from . import _grid

# Iterations at most of the lower incomplete gamma function's series and of
# the upper one's continued fraction: each converges in O(√a) steps near
# x ≈ a, a few dozen for the degrees of freedom of the ranking's tests
# (a = df/2 up to some hundreds), and stops as soon as every value has.
MAX_ITERATIONS = 2000
EPSILON = float(np.finfo(np.float64).eps)
CF_TOLERANCE = 4.0 * EPSILON
# Candidates tested again with the robust test: those whose analytic q-value
# is below SHORTLIST_Q (the others are far from passing), at most
# SHORTLIST_SIZE of them (strongest first).
SHORTLIST_Q = 0.5
SHORTLIST_SIZE = 100
# Rows of the robust test; a longer table is tested on a fixed random subset
# of this many rows (its p-values are those of that subset: still valid, and
# small for any interaction of more than a thousandth of the variance).
ROBUST_ROWS = 50_000
SUBSET_SEED = 0
# Bins of each member's piecewise-linear shape in the robust test: about
# ROWS_PER_BIN rows per bin, between MIN_BINS and MAX_BINS.
ROWS_PER_BIN = 125
MIN_BINS = 4
MAX_BINS = 16
# Bins per feature of the robust grid test (as the grid score's), and the
# fewest rows a cell of it needs.
GRID_BINS = 8
MIN_CELL_ROWS = 10
# Alternating passes that free the product and the residual of the members'
# shapes (the shapes of correlated members overlap).
PROJECTION_PASSES = 2


def log_chi2_sf(statistic, df) -> np.ndarray:
    """Natural log of the upper tail of the chi-square law with `df` degrees
    of freedom at `statistic` (arrays broadcast). NaN where either is NaN or
    df ≤ 0; 0 for a statistic ≤ 0."""
    x, k = np.broadcast_arrays(np.asarray(statistic, dtype=np.float64), np.asarray(df, dtype=np.float64))
    out = np.full(x.shape, np.nan)
    valid = np.isfinite(k) & (k > 0) & ~np.isnan(x)
    out[valid & (x <= 0)] = 0.0
    out[valid & (x == np.inf)] = -np.inf
    body = valid & (x > 0) & np.isfinite(x)
    if not body.any():
        return out
    out[body] = _log_upper_gamma(k[body] / 2.0, x[body] / 2.0)
    return out


def _log_upper_gamma(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """log Q(a, x), the regularised upper incomplete gamma function, for
    a > 0 and finite x > 0: one minus the lower function's series where
    x < a + 1 (Q is then above 0.08, so log1p keeps its digits), the
    continued fraction elsewhere, in log form so that a tail far below the
    smallest double keeps its value."""
    out = np.empty_like(x)
    near = x < a + 1.0
    if near.any():
        out[near] = np.log1p(-_lower_gamma_series(a[near], x[near]))
    if not near.all():
        out[~near] = _log_upper_gamma_cf(a[~near], x[~near])
    return out


def _lower_gamma_series(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """P(a, x), the regularised lower incomplete gamma function, by its power
    series x^a e^-x / Γ(a+1) · Σ x^n / ((a+1)…(a+n)); for x < a + 1."""
    term = np.ones_like(x)
    total = np.ones_like(x)
    step = a.copy()
    for _ in range(MAX_ITERATIONS):
        step = step + 1.0
        term = term * (x / step)
        total = total + term
        if np.all(term <= total * EPSILON):
            break
    return np.exp(a * np.log(x) - x - _log_gamma(a + 1.0) + np.log(total))


def _log_upper_gamma_cf(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """log Q(a, x) by its continued fraction (modified Lentz) in log form;
    for x ≥ a + 1."""
    tiny = 1e-300
    b = x + 1.0 - a
    c = np.full_like(x, 1.0 / tiny)
    d = 1.0 / b
    h = d.copy()
    # A value stops moving once its step is within rounding of 1: the steps
    # of the others would otherwise keep nudging it by an ulp or two.
    moving = np.ones(x.shape, dtype=bool)
    for i in range(1, MAX_ITERATIONS + 1):
        an = -i * (i - a)
        b = b + 2.0
        d = an * d + b
        d = np.where(np.abs(d) < tiny, tiny, d)
        c = b + an / c
        c = np.where(np.abs(c) < tiny, tiny, c)
        d = 1.0 / d
        delta = d * c
        h = np.where(moving, h * delta, h)
        moving &= np.abs(delta - 1.0) > CF_TOLERANCE
        if not moving.any():
            break
    return a * np.log(x) - x - _log_gamma(a) + np.log(h)


def _log_gamma(a: np.ndarray) -> np.ndarray:
    """log Γ(a), element by element (the tests hold few distinct a)."""
    values, inverse = np.unique(a, return_inverse=True)
    return np.array([math.lgamma(v) for v in values])[inverse.reshape(a.shape)]


def log_p_values(share, n, df) -> np.ndarray:
    """Natural-log p-values of scores given as a share of the residual's
    variance explained (`share`, e.g. the R² of a product against the
    residual) with `df` degrees of freedom on `n` rows: log of the upper
    chi-square tail at n·share. NaN shares give NaN."""
    share = np.asarray(share, dtype=np.float64)
    return log_chi2_sf(np.clip(share, 0.0, 1.0) * float(n), df)


def bonferroni_min(log_p, axis: int = 0) -> np.ndarray:
    """Combines several tests of one candidate (along `axis`) into one
    log p-value: the smallest p-value times the number of tests, at most 1.
    NaN tests are left out (all NaN gives NaN)."""
    log_p = np.asarray(log_p, dtype=np.float64)
    count = np.sum(~np.isnan(log_p), axis=axis)
    with np.errstate(invalid="ignore"):
        smallest = np.nanmin(np.where(np.isnan(log_p), np.inf, log_p), axis=axis)
    combined = np.minimum(smallest + np.log(np.maximum(count, 1)), 0.0)
    return np.where(count > 0, combined, np.nan)


def combine_class_log_p(share, n, df, n_classes: int) -> np.ndarray:
    """log p-value of a multi-class target's score, which is the largest of
    its `n_classes` one-vs-rest scores (`_target.combine_classes`): the
    p-value of that score times the number of classes, at most 1."""
    log_p = log_p_values(share, n, df)
    return np.minimum(log_p + math.log(max(int(n_classes), 1)), 0.0)


def log_q_values(log_p, family: int = 0) -> np.ndarray:
    """Benjamini–Hochberg q-values, in natural log, of the given log p-values:
    q of the i-th smallest of m p-values is the smallest p·m/rank over it and
    every larger one, at most 1. NaN p-values are not counted in m and get
    NaN q-values. `family`: the number of hypotheses the given ones were
    chosen from, when larger than their count (m is then the family; the
    hypotheses not given count as p = 1, the choice least favourable to the
    given ones)."""
    log_p = np.asarray(log_p, dtype=np.float64)
    out = np.full(log_p.shape, np.nan)
    valid = np.flatnonzero(~np.isnan(log_p))
    if len(valid) == 0:
        return out
    m = max(len(valid), int(family))
    order = valid[np.argsort(log_p[valid], kind="stable")]
    scaled = log_p[order] + math.log(m) - np.log(np.arange(1, len(valid) + 1))
    out[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 0.0)
    return out


def q_values(p) -> np.ndarray:
    """Benjamini–Hochberg q-values of p-values (NaN-safe, monotone in p,
    at most 1)."""
    p = np.asarray(p, dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.exp(log_q_values(np.log(p)))


# -- the robust test of the strongest candidates --------------------------------


class RobustTest:
    """The robust product test on one scoring task: its feature matrix (the
    standardised float32 columns the engine scores) and its residual, both
    on a fixed subset of at most ROBUST_ROWS rows. Each feature's column and
    bins are taken once, on first use (the matrix is not copied)."""

    def __init__(self, X: np.ndarray, residual: np.ndarray):
        n = X.shape[0]
        self.X = X
        self.rows = slice(None)
        if n > ROBUST_ROWS:
            self.rows = np.sort(np.random.default_rng(SUBSET_SEED).choice(n, ROBUST_ROWS, replace=False))
        self.r = np.asarray(residual, dtype=np.float64)[self.rows]
        self.n = len(self.r)
        self.bins = int(np.clip(self.n // ROWS_PER_BIN, MIN_BINS, MAX_BINS))
        self._bases: dict[int, _PiecewiseLines] = {}
        self._values: dict[int, np.ndarray] = {}
        self._edges: dict[int, dict[int, np.ndarray]] = {}

    def statistic(self, members) -> float:
        """The test of the product of the `members` columns against the
        residual, beyond each member's own piecewise-linear shape: the score
        statistic of the product's coefficient with a leverage-corrected
        (HC3) robust variance, to be read against chi-square with one degree
        of freedom (0 where there is nothing to test)."""
        members = [int(j) for j in members]
        v = np.prod([self._basis(j).x for j in members], axis=0)
        r = self.r
        for _ in range(PROJECTION_PASSES):
            for j in members:
                lines = self._basis(j)
                v = lines.residual(v)
                r = lines.residual(r)
        vv = v * v
        total = float(vv.sum())
        if not total > 1e-12 * self.n:  # the product is a function of one member
            return 0.0
        # The score form: the residual's spread is read under the null, which
        # keeps the test's size on small tables (the Wald form, whose spread
        # is read after the product's fit, passes more null tables). The
        # variance is the larger of the robust one and the one of a constant
        # spread: each alone runs a little below the truth on some nulls.
        leverage = np.minimum(vv / total, 0.5)
        robust = float(np.sum(vv * r * r / (1.0 - leverage) ** 2))
        variance = max(robust, total * float(r @ r) / self.n)
        if not variance > 0:
            return 0.0
        return float(v @ r) ** 2 / variance

    def read(self, features) -> None:
        """Reads the test's rows of these features (those not read yet) in one
        pass over the rows: a feature's values alone lie one per row of X."""
        new = sorted({int(j) for j in features} - self._values.keys())
        if new:
            rows = np.arange(self.X.shape[0])[self.rows]
            block = self.X[np.ix_(rows, new)]
            for k, j in enumerate(new):
                self._values[j] = block[:, k].astype(np.float64)

    def column(self, j: int) -> np.ndarray:
        """Feature j's values on the test's rows, float64."""
        self.read([j])
        return self._values[j]

    def quantile_bins(self, j: int, bins: int) -> tuple[np.ndarray, int]:
        """Feature j's quantile bin on the test's rows, and the number of
        bins: `bins` is this test's count or the grid test's (GRID_BINS),
        fewer when edges repeat. The edges of both counts are read from one
        sort of the feature, on first use."""
        if j not in self._edges:
            ordered = np.sort(self.column(j))
            self._edges[j] = {
                b: np.unique(_grid.sorted_quantiles(ordered, np.linspace(0, 1, b + 1)[1:-1])[0])
                for b in (self.bins, GRID_BINS)
            }
        edges = self._edges[j][bins]
        return _grid.bin_index(self.column(j), edges), len(edges) + 1

    def _basis(self, j: int) -> _PiecewiseLines:
        if j not in self._bases:
            self._bases[j] = _PiecewiseLines(self.column(j), *self.quantile_bins(j, self.bins))
        return self._bases[j]


class RobustGridTest:
    """The robust grid test on one scoring task, on the rows of its
    `RobustTest`: the cell means of a pair's quantile-bin grid (GRID_BINS
    per feature) are tested for additivity with a Wald statistic whose cell
    variances are each cell's own (a spread that changes with the features
    cannot pass for an interaction) and never below the pooled one. A grid
    with a cell of fewer than MIN_CELL_ROWS rows gets no test: two
    near-copies fill only the diagonal, where the cells resolve what a
    curved main effect's fit left, not an interaction."""

    def __init__(self, test: RobustTest):
        self.test = test
        self._codes: dict[int, tuple[np.ndarray, int]] = {}

    def statistic(self, members) -> tuple[float, float]:
        """The Wald statistic of the pair `members` and its degrees of
        freedom; NaN where the grid gets no test."""
        a, b = (self._code(int(j)) for j in members)
        (ca, la), (cb, lb) = a, b
        if la < 2 or lb < 2:
            return float("nan"), 1.0
        r = self.test.r
        cells = ca * lb + cb
        n_c = np.bincount(cells, minlength=la * lb).astype(np.float64)
        if n_c.min() < MIN_CELL_ROWS:
            return float("nan"), 1.0
        sums = np.bincount(cells, weights=r, minlength=la * lb)
        squares = np.bincount(cells, weights=r * r, minlength=la * lb)
        means = sums / n_c
        within = np.maximum(squares - n_c * means * means, 0.0)
        pooled = within.sum() / max(len(r) - la * lb, 1)
        variance = np.maximum(within / (n_c - 1.0), pooled) / n_c
        contrast = np.kron(_differences(la), _differences(lb))
        d = contrast @ means
        cov = (contrast * variance) @ contrast.T
        try:
            statistic = float(d @ np.linalg.solve(cov, d))
        except np.linalg.LinAlgError:
            return float("nan"), 1.0
        return statistic, float((la - 1) * (lb - 1))

    def _code(self, j: int) -> tuple[np.ndarray, int]:
        if j not in self._codes:
            self._codes[j] = self.test.quantile_bins(j, GRID_BINS)
        return self._codes[j]


def _differences(levels: int) -> np.ndarray:
    """Contrasts of each level against the last: (levels-1) × levels."""
    return np.hstack([np.eye(levels - 1), -np.ones((levels - 1, 1))])


class _PiecewiseLines:
    """Least-squares fits by a line of `x` within each of its bins (`code`
    of `bins`); what depends on x alone is computed once, since every
    candidate a feature is a member of is freed of its shape."""

    def __init__(self, x: np.ndarray, code: np.ndarray, bins: int):
        self.x, self.code, self.bins = x, code, bins
        count = np.bincount(code, minlength=bins).astype(np.float64)
        self.safe = np.maximum(count, 1.0)
        mean_x = np.bincount(code, weights=x, minlength=bins) / self.safe
        self.dx = x - mean_x[code]
        self.sxx = np.bincount(code, weights=self.dx * self.dx, minlength=bins)
        # A bin where x does not vary gets its mean only.
        self.sloped = self.sxx > 1e-12 * self.safe

    def residual(self, values: np.ndarray) -> np.ndarray:
        """`values` minus its fit."""
        code, bins = self.code, self.bins
        mean_v = np.bincount(code, weights=values, minlength=bins) / self.safe
        sxv = np.bincount(code, weights=self.dx * values, minlength=bins)
        slope = np.divide(sxv, self.sxx, out=np.zeros(bins), where=self.sloped)
        return values - mean_v[code] - slope[code] * self.dx


def candidate_log_p(share, n_samples: int, n_classes: int, members, tests: list[RobustTest]) -> np.ndarray:
    """log p-values of the interactions: the analytic p-value of each
    product score (`share`: its R² against the residual, the largest over the
    classes of a multi-class target), replaced by the robust test
    (`RobustTest.statistic`, smallest over the classes times their number) for
    the strongest candidates. `members`: one row of feature positions per
    candidate, padded with -1."""
    log_p = combine_class_log_p(share, n_samples, 1, n_classes)
    eligible = np.flatnonzero(log_q_values(log_p) < math.log(SHORTLIST_Q))
    shortlist = eligible[np.argsort(log_p[eligible], kind="stable")][:SHORTLIST_SIZE]
    for t in tests:
        t.read(members[shortlist][members[shortlist] >= 0])
    statistics = np.array([[t.statistic([j for j in members[i] if j >= 0]) for t in tests] for i in shortlist])
    if len(shortlist):
        log_p[shortlist] = bonferroni_min(log_chi2_sf(statistics, 1.0), axis=1)
    return log_p


def residual_share(frame) -> np.ndarray | None:
    """Each candidate's product score as a share of the residual's variance:
    its R² against the residual, or the square of its Pearson correlation
    with it; None when neither was scored."""
    if "residual_r2" in frame.columns:
        return frame["residual_r2"].to_numpy(dtype=np.float64)
    if "residual_pearson" in frame.columns:
        return np.square(frame["residual_pearson"].to_numpy(dtype=np.float64))
    return None


def family_size(arity: np.ndarray, n_features: int) -> int:
    """Hypotheses of the q-values' family, given the arity of each tested
    interaction: for each arity k that was tested, every one of the
    C(n_features, k) combinations. Triples (and more) are scored among a pool
    of features chosen by how the residual reads them, and pairs among the
    strongest features when `max_features` is given, so the ones scored are
    the family's most promising part, not the family."""
    arity = np.asarray(arity)
    size = 0
    for k in np.unique(arity[arity >= 2]):
        size += max(math.comb(int(n_features), int(k)), int(np.sum(arity == k)))
    return size


def annotate(
    frame, members: np.ndarray, tasks, n_samples: int, other_tests=(), grid_test=None, n_features: int | None = None
) -> np.ndarray | None:
    """Adds `p_value` and `q_value` to the frame of scores, in place: for
    every interaction (arity 2 and more) the p-value of its tests combined
    (`bonferroni_min`): its product test (`candidate_log_p`) and
    `other_tests`, each given as (share of the residual's variance per row,
    degrees of freedom per row, rows it was computed on), 0 degrees of
    freedom or a NaN share where a row has no such test (the grid of pairs,
    the per-level test of class-like columns), and `grid_test` (the same
    for the pairs' grid scores, whose strongest are tested again with
    `RobustGridTest`); and the Benjamini–Hochberg q-value over the family of
    `family_size` (every possible combination of each higher arity scored,
    `n_features` being the number of features, by default the frame's
    single-feature rows); NaN for single features, and everywhere when the
    residual was not scored (rankings other than "residual" without
    residual metrics). `tasks`: the residual scoring tasks (one per class of
    a multi-class target).

    Returns each row's ranking key, or None without residual scores: the
    log q-value of an interaction, and of a single feature the log q-value
    of its own score against the residual (whose main effects were fitted
    away) among the single features. The q-value, not the p-value, orders
    the ranking: it weighs a triple picked from every possible triple
    against a pair picked from the pairs, and the rows that pass no test
    (q = 1) follow in the order of their residual score."""
    share = residual_share(frame)
    if share is None or not tasks:
        frame["p_value"] = np.nan
        frame["q_value"] = np.nan
        return None
    arity = frame["arity"].to_numpy()
    interactions = arity >= 2
    if n_features is None:
        n_features = int(np.sum(arity == 1))
    key = combine_class_log_p(share, n_samples, 1, len(tasks))
    log_p = np.full(len(frame), np.nan)
    if interactions.any():
        tests = [RobustTest(t.X, t.y) for t in tasks]
        product = candidate_log_p(share[interactions], n_samples, len(tasks), members[interactions], tests)
        others = [_other_log_p(t, interactions, len(tasks)) for t in other_tests]
        if grid_test is not None:
            grids = [RobustGridTest(t) for t in tests]
            others.append(_grid_log_p(grid_test, interactions, members[interactions], grids))
        log_p[interactions] = bonferroni_min(np.vstack([product, *others]))
    frame["p_value"] = np.exp(log_p)
    tested = arity[~np.isnan(log_p)]
    log_q = log_q_values(log_p, family_size(tested, n_features))
    frame["q_value"] = np.exp(log_q)
    key[interactions] = log_q[interactions]
    singles = arity == 1
    key[singles] = log_q_values(key[singles])
    return key


def _other_log_p(test, rows: np.ndarray, n_classes: int) -> np.ndarray:
    """log p-values of one further test of the candidates in `rows` (the
    largest share over the classes of a multi-class target, so the same
    factor for the classes as the product's); NaN where a row has none."""
    share, df, n_rows = test
    share = np.asarray(share, dtype=np.float64)[rows]
    df = np.asarray(df, dtype=np.float64)[rows]
    has = np.isfinite(share) & (df > 0)
    out = np.full(len(share), np.nan)
    if has.any():
        out[has] = combine_class_log_p(share[has], n_rows, df[has], n_classes)
    return out


def _grid_log_p(test, rows: np.ndarray, members: np.ndarray, grids: list[RobustGridTest]) -> np.ndarray:
    """log p-values of the grid test of the candidates in `rows`: analytic
    (`_other_log_p`), then, for the strongest pairs (analytic q below
    SHORTLIST_Q, at most SHORTLIST_SIZE), the robust test's (smallest over the
    classes times their number; NaN where a grid is too sparse for it)."""
    log_p = _other_log_p(test, rows, len(grids))
    eligible = np.flatnonzero(log_q_values(log_p) < math.log(SHORTLIST_Q))
    shortlist = eligible[np.argsort(log_p[eligible], kind="stable")][:SHORTLIST_SIZE]
    for g in grids:
        g.test.read(members[shortlist][members[shortlist] >= 0])
    tests = np.array([[g.statistic([j for j in members[i] if j >= 0]) for g in grids] for i in shortlist])
    if len(shortlist):
        log_p[shortlist] = bonferroni_min(log_chi2_sf(tests[..., 0], tests[..., 1]), axis=1)
    return log_p
