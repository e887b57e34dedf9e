"""Rankings that put interactions adding information first, and the fit of the
single-feature effects they rely on.

- "residual": the target's single-feature effects are fitted first (a linear
  fit of all features, then an additive fit of per-feature binned shapes on
  what is left); each candidate's product is scored against the residual, so
  what the features already explain on their own, and near-copies of a strong
  feature multiplied together, score near zero.
- "lift": the candidate's score minus the best score of its own single
  features, per metric.
- "score": the plain score against the target (the single features' effects
  are not removed; near-copies of a strong feature tend to come first).
"""

from __future__ import annotations

import dataclasses
from typing import Final

import numpy as np

from . import _plan

SIGNED = ("pearson", "spearman")
# Passes of the additive fit over the features; its shapes settle in a few.
BACKFIT_PASSES = 3
# Samples per bin and feature that the binned shapes need to stay smooth.
SAMPLES_PER_BIN = 40
MAX_BINS = 16


def strength(metric: str, values: np.ndarray) -> np.ndarray:
    """Association strength of a score: the magnitude of a correlation, the
    value itself for mutual information and R²; NaN becomes -inf."""
    v = np.abs(values) if metric in SIGNED else np.asarray(values, dtype=np.float64)
    return np.where(np.isnan(v), -np.inf, v)


def lifts(metric: str, combo_scores: np.ndarray, single_scores: np.ndarray, members: np.ndarray) -> np.ndarray:
    """Strength of each combination minus the best strength of its features.
    `members`: one row of feature positions per combination, padded with -1."""
    single = np.append(strength(metric, single_scores), -np.inf)  # position -1 reads -inf
    with np.errstate(invalid="ignore"):  # not scored (-inf) on both sides: NaN
        return strength(metric, combo_scores) - single[members].max(axis=1)


@dataclasses.dataclass(frozen=True)
class RankMode:
    """What a ranking mode needs and how it ranks."""

    name: str
    # The single-feature effects are fitted first: the ranking metric is
    # scored against the residual, with the pairs' grid and per-level tests,
    # and the target's own metrics can wait for the ranking.
    fits_residual: bool
    # The column of the ranking metric that the mode ranks by.
    key_column: str
    # The key column holds lifts (differences of strengths) rather than scores.
    key_is_lift: bool
    # How the features among which triples are formed are chosen: "spread"
    # (how the residual's spread grows with each feature) or "best pair"
    # (the best key among the pairs holding the feature).
    triple_pool: str

    def column(self, metric: str) -> str:
        return self.key_column.format(metric=metric)

    def key(self, metric: str, columns: dict[str, np.ndarray]) -> np.ndarray:
        """The ranking key of each row, larger first; never NaN."""
        values = columns[self.column(metric)]
        return np.nan_to_num(values, nan=-np.inf) if self.key_is_lift else strength(metric, values)


MODES: Final = {
    mode.name: mode
    for mode in (
        RankMode("residual", True, key_column="residual_{metric}", key_is_lift=False, triple_pool="spread"),
        RankMode("lift", False, key_column="{metric}_lift", key_is_lift=True, triple_pool="best pair"),
        RankMode("score", False, key_column="{metric}", key_is_lift=False, triple_pool="best pair"),
    )
}
RANK_MODES: Final = tuple(MODES)


def order(
    mode: RankMode, metric: str, columns: dict[str, np.ndarray], arity: np.ndarray, log_p: np.ndarray | None = None
) -> np.ndarray:
    """Row order of the ranking: largest key first; ties by the plain
    strength, then lower arity, then input order. When the residual is fitted
    and `log_p` (each row's ranking key from its tests, smaller first: the
    log q-value of `_significance.annotate`) is given, that key first, ties
    by the mode's key."""
    plain = strength(metric, columns[metric])
    primary = mode.key(metric, columns)
    if mode.fits_residual and log_p is not None:
        return np.lexsort((np.arange(len(arity)), arity, -plain, -primary, np.nan_to_num(log_p, nan=np.inf)))
    return np.lexsort((np.arange(len(arity)), arity, -plain, -primary))


# Rows per block of the fit: float64 copies of a block, never of the table.
FIT_BLOCK_ROWS = 16384


def _blocks(n: int) -> list[slice]:
    return [slice(start, min(n, start + FIT_BLOCK_ROWS)) for start in range(0, n, FIT_BLOCK_ROWS)]


def residual(features: np.ndarray, y: np.ndarray, *, as_float64: bool = False) -> np.ndarray:
    """The target minus its fitted single-feature effects, float32 (float64
    with `as_float64`).

    `features` is (n, p) float32; the fit runs in float64, a block of rows at
    a time, so the table is never copied whole. A linear least squares fit of
    all features comes first (near-copies of a feature share its effect
    through the minimum-norm solution); then, when the table has enough rows
    per feature, a few backfitting passes fit each feature's binned shape
    (quantile bins, bin means of the partial residual), which removes curved
    single-feature effects too. `mine` runs it with BLAS kept to one thread;
    the blocks go over a thread per core, and their sums are added in block
    order, so the result does not depend on the number of threads."""
    with _plan.core_pool() as pool:
        return _residual(features, y, as_float64, pool)


def _residual(features: np.ndarray, y: np.ndarray, as_float64: bool, pool) -> np.ndarray:
    n, p = features.shape
    # numpy lets go of the interpreter lock for the work on a block; map
    # gives the blocks' results back in block order, so sums over the blocks
    # are added in the order one thread adds them, to the same bits.
    blocks = _blocks(n)
    target = y.astype(np.float64)
    mean = np.zeros(p)
    for block_sum in pool.map(lambda rows: features[rows].sum(axis=0, dtype=np.float64), blocks):
        mean += block_sum
    mean /= n

    def block_squares(rows):
        d = features[rows] - mean
        return np.einsum("ij,ij->j", d, d)

    square = np.zeros(p)
    for block_square in pool.map(block_squares, blocks):
        square += block_square
    scale = np.sqrt(square / n)
    scale[scale == 0] = 1.0
    centred_target = target - target.mean()
    columns = np.arange(p)
    usable = max(1, n // 4 - 1)
    if p > usable:
        # Too few rows to fit every feature: a fit that interpolates the
        # target would leave a residual of noise. Fit the features most
        # correlated with the target.
        corr = np.abs(((features - mean) / scale).T @ centred_target)
        columns = np.sort(np.argsort(-corr, kind="stable")[:usable])
    # Least squares through the normal equations of the standardised columns,
    # solved by the pseudo-inverse: cheap on long tables, and stable with
    # near-copies since the fit runs in float64.
    k = len(columns)
    gram = np.zeros((k, k))
    moment = np.zeros(k)

    def standardised(rows):
        # One float64 array per block, divided in place: two blocks are in
        # flight at a time.
        block = features[rows] if k == p else features[rows][:, columns]
        z = block - mean[columns]
        z /= scale[columns]
        return z

    def block_products(rows):
        Z = standardised(rows)
        return Z.T @ Z, Z.T @ centred_target[rows]

    for block_gram, block_moment in pool.map(block_products, blocks):
        gram += block_gram
        moment += block_moment
    coef, *_ = np.linalg.lstsq(gram, moment, rcond=1e-10)
    r = centred_target.copy()

    def subtract_fit(rows):
        r[rows] -= standardised(rows) @ coef

    for _ in pool.map(subtract_fit, blocks):
        pass
    bins = min(MAX_BINS, n // (SAMPLES_PER_BIN * max(k, 1)))
    if bins >= 3:
        r = _backfit(features[:, columns] if k < p else features, r, bins)
    return r if as_float64 else r.astype(np.float32)


def _backfit(features: np.ndarray, r: np.ndarray, bins: int) -> np.ndarray:
    """A few passes of per-feature bin means fitted to the partial residual;
    each pass moves every feature's shape by its bin means of the current
    residual (centred over the rows), which is the classic backfitting step.

    The native kernel `tarven_grid.backfit` updates `r` (float64, contiguous)
    in place: bin sums in row order, the centring mean summed over the bins
    in increasing order, so the result is fixed to the last bit."""
    from ._grid import native, quantile_codes

    codes = quantile_codes(features, bins)
    native().backfit(codes, r, bins, BACKFIT_PASSES)
    return r
