"""Main effects of a class target fitted on the scale of its link.

A 0/1 target (a binary target, or one class of a multi-class target scored
one-vs-rest) depends on its features through the logit: an interaction
`a·b` on that scale is bent by the sigmoid into something that the additive
fit of `_ranking.residual` on the 0/1 scale partly absorbs and partly
smears over the main effects (and a sum of main effects, bent by the
sigmoid, looks like their product). Here the single-feature effects (a
linear term per feature plus a binned shape per feature, on the quantile
bins of the numeric fit, with a line within each bin so that a curve leaves
little behind) are fitted by penalised iteratively reweighted least squares
on the logit scale, and the residual handed to the scorer is the Pearson
residual `(y − p) / sqrt(p·(1 − p))`: its variance is one wherever the
fitted effects hold, so a product scored against it sees the interaction on
the link scale with every row weighted alike.

The Pearson residual was chosen by the recall of planted pairs and triples
on logistic tables (20k rows × 20 features, five planted interactions,
strong and curved main effects, near-copies; top 10 of `mine` with
max_arity=3, 10 seeds): 0.84, against 0.80 for the deviance and response
residuals and 0.76 for the 0/1 target fitted on its own scale; the working
residual, whose spread explodes where p nears 0 or 1, ranked planted pairs
lowest.
"""

from __future__ import annotations

import numpy as np

from . import _ranking

# Iterations of the reweighted fit; the main effects settle in a few.
IRLS_ITERATIONS = 6
# The linear predictor is kept within ±ETA_LIMIT (probabilities 4.5e-5 to
# 1 − 4.5e-5): classes that separate perfectly cannot push it to infinity.
ETA_LIMIT = 10.0
# Smallest weight p·(1 − p) a row gets in the fit.
WEIGHT_FLOOR = 1e-6
# Ridge penalty of the linear coefficients (standardised features), per row
# of the table: negligible on a table that does not separate, finite
# coefficients on one that does.
RIDGE_PER_ROW = 1e-4
# Shrinkage of each bin's shape value, in rows of full weight (0.25): a bin
# whose rows are all of one class stays finite.
SHAPE_PRIOR_ROWS = 2.0
# Rows per block of the weighted cross-products (bounds the scratch memory).
BLOCK_ROWS = 16384


def residual(features: np.ndarray, y: np.ndarray, kind: str) -> np.ndarray:
    """The residual a task's candidates are scored against, float64 (the
    engine scores a float32 copy; the grid reads it as it is): the numeric
    fit of `_ranking.residual` for a regression target, the Pearson residual
    of the logit-scale fit for a 0/1 target (kind "binary" or "multiclass",
    whose tasks are one-vs-rest indicators)."""
    if kind == "regression":
        return _ranking.residual(features, y, as_float64=True)
    return pearson_residual(y, logistic_main_effects(features, y))


def pearson_residual(y: np.ndarray, eta: np.ndarray) -> np.ndarray:
    """(y − p) / sqrt(p·(1 − p)) with p the sigmoid of `eta`, float64."""
    p = _sigmoid(eta)
    return (np.asarray(y, dtype=np.float64) - p) / np.sqrt(p * (1.0 - p))


def logistic_main_effects(features: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The fitted linear predictor (logit scale, float64) of a 0/1 target
    from the single-feature effects of `features` (n, p): an intercept, a
    linear term per feature and, with enough rows per feature, a binned
    shape per feature (quantile bins as in `_ranking.residual`, a line
    within each bin).

    Each iteration forms the working response z = η + (y − p)/w with weights
    w = p·(1 − p), refits the linear terms by ridge-penalised weighted least
    squares on z minus the shapes, then each shape as the shrunken weighted
    per-bin lines of what the others leave (one backfitting pass)."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    Z = _columns(features, y)
    p = Z.shape[1]
    bins = min(_ranking.MAX_BINS, n // (_ranking.SAMPLES_PER_BIN * max(p, 1)))
    codes = _bin_codes(Z, bins) if bins >= 3 else []
    shapes = [np.zeros(n) for _ in codes]  # each shape's value on every row
    prior = float(np.clip(y.mean(), 0.5 / n, 1.0 - 0.5 / n))
    intercept = np.log(prior / (1.0 - prior))
    linear = np.zeros(n)
    shaped = np.zeros(n)
    eta = np.full(n, intercept)
    for _ in range(IRLS_ITERATIONS):
        mu = _sigmoid(eta)
        w = np.maximum(mu * (1.0 - mu), WEIGHT_FLOOR)
        z = eta + (y - mu) / w
        intercept, linear = _weighted_linear(Z, z - shaped, w)
        for j, code in enumerate(codes):
            partial = z - intercept - linear - shaped + shapes[j]
            shape = _weighted_bin_lines(code, Z[:, j], partial, w, bins)
            shaped += shape - shapes[j]
            shapes[j] = shape
        eta = np.clip(intercept + linear + shaped, -ETA_LIMIT, ETA_LIMIT)
    return eta


def _sigmoid(eta: np.ndarray) -> np.ndarray:
    eta = np.clip(np.asarray(eta, dtype=np.float64), -ETA_LIMIT, ETA_LIMIT)
    return 1.0 / (1.0 + np.exp(-eta))


def _columns(features: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The standardised features in float64; on a table with too few rows to
    fit every feature (fewer than four per feature), only the features most
    correlated with the target, as `_ranking.residual` chooses them."""
    Z = np.asarray(features, dtype=np.float64)
    Z = Z - Z.mean(axis=0)
    scale = Z.std(axis=0)
    scale[scale == 0] = 1.0
    Z /= scale
    n, p = Z.shape
    usable = max(1, n // 4 - 1)
    if p > usable:
        corr = np.abs(Z.T @ (y - y.mean()))
        Z = Z[:, np.sort(np.argsort(-corr, kind="stable")[:usable])]
    return Z


def _bin_codes(Z: np.ndarray, bins: int) -> list[np.ndarray]:
    """Each column's quantile-bin code per row, one byte each (bins <= 16).
    The edges are found a column at a time: a quantile over the whole
    matrix would copy it."""
    levels = np.linspace(0, 1, bins + 1)[1:-1]
    codes = []
    for j in range(Z.shape[1]):
        edges = np.unique(np.quantile(Z[:, j], levels))
        codes.append(np.searchsorted(edges, Z[:, j], side="right").astype(np.uint8))
    return codes


def _weighted_linear(Z: np.ndarray, target: np.ndarray, w: np.ndarray) -> tuple[float, np.ndarray]:
    """Intercept and fitted linear part of the ridge-penalised weighted least
    squares of `target` on the columns of Z (the intercept is not
    penalised). The cross-products are summed over row blocks, so the
    scratch memory stays at one block."""
    n, p = Z.shape
    total = w.sum()
    centre = (w @ Z) / total
    t_mean = float(w @ target) / total
    gram = np.zeros((p, p))
    rhs = np.zeros(p)
    for start in range(0, n, BLOCK_ROWS):
        block = Z[start : start + BLOCK_ROWS] - centre
        weighted = block * w[start : start + BLOCK_ROWS, None]
        gram += block.T @ weighted
        rhs += weighted.T @ (target[start : start + BLOCK_ROWS] - t_mean)
    gram[np.diag_indices(p)] += RIDGE_PER_ROW * n
    coef = np.linalg.solve(gram, rhs)
    return t_mean - float(centre @ coef), Z @ coef


def _weighted_bin_lines(code: np.ndarray, x: np.ndarray, partial: np.ndarray, w: np.ndarray, bins: int) -> np.ndarray:
    """Per bin, the weighted least-squares line of `partial` in `x`, its
    level and slope shrunk towards zero by SHAPE_PRIOR_ROWS rows of full
    weight (0.25), evaluated on every row and centred (weighted over the
    rows) so that the intercept keeps the overall level. A bin whose rows
    are all of one class stays finite."""
    prior = 0.25 * SHAPE_PRIOR_ROWS
    weight = np.bincount(code, weights=w, minlength=bins)
    safe = np.maximum(weight, 1e-300)
    centre = np.bincount(code, weights=w * x, minlength=bins) / safe
    dx = x - centre[code]
    level = np.bincount(code, weights=w * partial, minlength=bins) / (weight + prior)
    slope = np.bincount(code, weights=w * dx * partial, minlength=bins) / (
        np.bincount(code, weights=w * dx * dx, minlength=bins) + prior
    )
    shape = level[code] + slope[code] * dx
    return shape - float(w @ shape) / w.sum()
