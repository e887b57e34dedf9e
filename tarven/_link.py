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

from . import _grid, _plan, _ranking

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
    shape per feature (the quantile bins of `_ranking.residual`, a line
    within each bin).

    Each iteration forms the working response z = η + (y − p)/w with weights
    w = p·(1 − p), refits the linear terms by ridge-penalised weighted least
    squares on z minus the shapes, then each shape as the shrunken weighted
    per-bin lines of what the others leave (one backfitting pass, in the
    native kernel `tarven_grid.backfit_lines`). The features are read from
    one float32 feature-major copy, standardised: the fit keeps no float64
    copy of the table and no per-row values of the shapes."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    # The columns and the row blocks of the linear part go over a thread
    # per core (numpy lets go of the interpreter lock for their work).
    with _plan.core_pool() as pool:
        X = _columns(features, y, pool.map)
        p = X.shape[0]
        bins = min(_ranking.MAX_BINS, n // (_ranking.SAMPLES_PER_BIN * max(p, 1)))
        codes = _grid.quantile_codes(X.T, bins) if bins >= 3 else None
        lines = np.zeros((p, max(bins, 1), 3))
        offsets = np.zeros(p)
        prior = float(np.clip(y.mean(), 0.5 / n, 1.0 - 0.5 / n))
        intercept = np.log(prior / (1.0 - prior))
        shaped = np.zeros(n)
        eta = np.full(n, intercept)
        for _ in range(IRLS_ITERATIONS):
            mu = _sigmoid(eta)
            w = np.maximum(mu * (1.0 - mu), WEIGHT_FLOOR)
            z = eta + (y - mu) / w
            intercept, linear = _weighted_linear(X, z - shaped, w, pool.map)
            if codes is not None:
                rest = z - intercept - linear
                _grid.native().backfit_lines(codes, X, w, rest, shaped, lines, offsets, 0.25 * SHAPE_PRIOR_ROWS)
            eta = np.clip(intercept + linear + shaped, -ETA_LIMIT, ETA_LIMIT)
    return eta


def _sigmoid(eta: np.ndarray) -> np.ndarray:
    eta = np.clip(np.asarray(eta, dtype=np.float64), -ETA_LIMIT, ETA_LIMIT)
    return 1.0 / (1.0 + np.exp(-eta))


def _columns(features: np.ndarray, y: np.ndarray, mapper=map) -> np.ndarray:
    """The standardised features, float32 (p, n) feature-major, taken a
    column at a time in float64 (`mapper` maps over the columns); on a table
    with too few rows to fit every feature (fewer than four per feature),
    only the features most correlated with the target, as
    `_ranking.residual` chooses them."""
    n, p = features.shape
    if features.dtype == np.float32:
        # One transposing copy, standardised in place a row at a time: a
        # column read straight from the row-major table touches a cache
        # line per value.
        X = np.array(features.T, order="C")
        source = X
    else:
        X = np.empty((p, n), dtype=np.float32)
        source = features.T

    def standardise(j: int) -> None:
        column = np.asarray(source[j], dtype=np.float64)
        column = column - column.mean()
        scale = column.std()
        X[j] = column / (scale if scale != 0 else 1.0)

    for _ in mapper(standardise, range(p)):
        pass
    usable = max(1, n // 4 - 1)
    if p > usable:
        corr = np.abs(_blockwise_product(X, y - y.mean(), mapper))
        X = X[np.sort(np.argsort(-corr, kind="stable")[:usable])]
    return X


def _row_blocks(n: int) -> list[slice]:
    return [slice(start, min(n, start + BLOCK_ROWS)) for start in range(0, n, BLOCK_ROWS)]


def _block(X: np.ndarray, rows: slice) -> np.ndarray:
    """A row block of the feature-major X, float64 p × rows."""
    return X[:, rows].astype(np.float64)


def _blockwise_product(X: np.ndarray, v: np.ndarray, mapper=map) -> np.ndarray:
    """X @ v in float64, a block of rows at a time; `mapper` maps a function
    over the blocks and gives the results back in block order (a thread
    pool's map runs them side by side), so the sum has the same bits."""
    out = np.zeros(X.shape[0])
    for part in mapper(lambda rows: _block(X, rows) @ v[rows], _row_blocks(X.shape[1])):
        out += part
    return out


def _weighted_linear(X: np.ndarray, target: np.ndarray, w: np.ndarray, mapper=map) -> tuple[float, np.ndarray]:
    """Intercept and fitted linear part of the ridge-penalised weighted least
    squares of `target` on the features of X (p, n) (the intercept is not
    penalised). The cross-products are summed over row blocks, so the
    scratch memory stays at a block per thread; `mapper` as for
    `_blockwise_product`."""
    p, n = X.shape
    total = w.sum()
    centre = _blockwise_product(X, w, mapper) / total
    t_mean = float(w @ target) / total
    gram = np.zeros((p, p))
    rhs = np.zeros(p)

    def cross_products(rows):
        block = _block(X, rows)
        block -= centre[:, None]
        # B·diag(w)·Bᵀ as S·Sᵀ with S = B·diag(√w): numpy computes a matrix
        # times its own transpose as a symmetric product, half the work.
        root = np.sqrt(w[rows])
        block *= root
        return block @ block.T, block @ (root * (target[rows] - t_mean))

    for block_gram, block_rhs in mapper(cross_products, _row_blocks(n)):
        gram += block_gram
        rhs += block_rhs
    gram[np.diag_indices(p)] += RIDGE_PER_ROW * n
    coef = np.linalg.solve(gram, rhs)
    linear = np.empty(n)

    def fit_rows(rows):
        linear[rows] = coef @ _block(X, rows)

    for _ in mapper(fit_rows, _row_blocks(n)):
        pass
    return t_mean - float(centre @ coef), linear
