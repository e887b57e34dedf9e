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

import numpy as np

RANK_MODES = ("residual", "lift", "score")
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
    return strength(metric, combo_scores) - single[members].max(axis=1)


def order(
    mode: str, metric: str, columns: dict[str, np.ndarray], arity: np.ndarray, log_p: np.ndarray | None = None
) -> np.ndarray:
    """Row order of the ranking: strongest first; ties by the plain strength,
    then lower arity, then input order. In residual mode with `log_p` (each
    row's log p-value), smallest p-value first, ties by the residual score."""
    plain = strength(metric, columns[metric])
    if mode == "residual" and log_p is not None:
        rest = strength(metric, columns[f"residual_{metric}"])
        return np.lexsort((np.arange(len(arity)), arity, -plain, -rest, np.nan_to_num(log_p, nan=np.inf)))
    if mode == "residual":
        primary = strength(metric, columns[f"residual_{metric}"])
    elif mode == "lift":
        primary = np.nan_to_num(columns[f"{metric}_lift"], nan=-np.inf)
    else:
        primary = plain
    return np.lexsort((np.arange(len(arity)), arity, -plain, -primary))


def residual(features: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The target minus its fitted single-feature effects, float32.

    `features` is (n, p) float32; the fit runs in float64. A linear least
    squares fit of all features comes first (near-copies of a feature share
    its effect through the minimum-norm solution); then, when the table has
    enough rows per feature, a few backfitting passes fit each feature's
    binned shape (quantile bins, bin means of the partial residual), which
    removes curved single-feature effects too."""
    n, p = features.shape
    X = features.astype(np.float64)
    target = y.astype(np.float64)
    mean = X.mean(axis=0)
    scale = X.std(axis=0)
    scale[scale == 0] = 1.0
    Z = (X - mean) / scale
    # Least squares through the (p+1)×(p+1) normal equations, solved by the
    # pseudo-inverse: cheap on long tables, and stable with near-copies since
    # the columns are standardised and the fit runs in float64.
    centred_target = target - target.mean()
    usable = max(1, n // 4 - 1)
    if p > usable:
        # Too few rows to fit every feature: a fit that interpolates the
        # target would leave a residual of noise. Fit the features most
        # correlated with the target.
        corr = np.abs(Z.T @ centred_target)
        Z = Z[:, np.sort(np.argsort(-corr, kind="stable")[:usable])]
        p = usable
    gram = Z.T @ Z
    coef, *_ = np.linalg.lstsq(gram, Z.T @ centred_target, rcond=1e-10)
    r = centred_target - Z @ coef
    bins = min(MAX_BINS, n // (SAMPLES_PER_BIN * max(p, 1)))
    if bins >= 3:
        edges = np.quantile(Z, np.linspace(0, 1, bins + 1)[1:-1], axis=0)
        codes = [np.searchsorted(np.unique(edges[:, j]), Z[:, j], side="right") for j in range(p)]
        shapes = [np.zeros(bins) for _ in range(p)]
        for _ in range(BACKFIT_PASSES):
            for j in range(p):
                partial = r + shapes[j][codes[j]]
                counts = np.bincount(codes[j], minlength=bins)
                sums = np.bincount(codes[j], weights=partial, minlength=bins)
                shape = np.divide(sums, counts, out=np.zeros(bins), where=counts > 0)
                shape -= shape[codes[j]].mean()
                r = partial - shape[codes[j]]
                shapes[j] = shape
    return r.astype(np.float32)
