"""Which features to combine into triples: every triple's product scored
against the residual on a sample of rows.

A triple x·y·z on the scale of a 0/1 target's link (or in a regression
target) leaves a residual r that correlates with the product x·y·z while no
single feature, no pair product and no square of a member does: the
squared Pearson residual moves with the probability's shift, which is
symmetric in each member. The screen therefore reads the third-order
moment T[i, j, k] = mean(r·x_i·x_j·x_k) of every triple of distinct
features (standardised columns and residual) and scores each feature by the
largest |T| of the triples holding it, as a z-value (√rows·|T|: under no
interaction the mean of rows unit-variance products).

Cost: rows·p³/3 floating-point operations in single-precision matrix
products (for each i, the block of residual-weighted columns r·x_i·x_j, j > i,
times the columns x_k, k > j). The sample's row count is chosen so that the
products stay within FLOP_BUDGET; past SCREEN_FEATURES features, even at
MIN_ROWS, only the SCREEN_FEATURES given by the caller are screened.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

from . import _plan

# Floating-point operations of the screen's matrix products: about a tenth
# of a second of one core.
FLOP_BUDGET = 3.0e9
# Rows of the sample: at most MAX_ROWS (a z of 10 for a triple of a hundredth
# of a logit's variance needs a few thousand), at least MIN_ROWS.
MAX_ROWS = 20_000
MIN_ROWS = 4_000
# Features the screen can read at MIN_ROWS within the budget.
SCREEN_FEATURES = int((3.0 * FLOP_BUDGET / MIN_ROWS) ** (1.0 / 3.0))
# Rows j of the r·x_i·x_j block per matrix product: the triangle k > j is
# covered at this granularity (a product per block keeps the waste small).
BLOCK = 32
SAMPLE_SEED = 0


def sample_rows(n: int, p: int) -> int:
    """Rows of the screen's sample for n rows and p screened features."""
    if p < 3:
        return 0
    fit = int(3.0 * FLOP_BUDGET / float(p) ** 3)
    return min(n, max(MIN_ROWS, min(MAX_ROWS, fit)))


def member_strength(
    X: np.ndarray, residual: np.ndarray, features: Sequence[int] | None = None, seed: int = SAMPLE_SEED
) -> np.ndarray:
    """Per feature of X (n, p), the largest z-value √m·|mean(r·x_i·x_j·x_k)|
    of the triples of distinct screened features holding it, over a fixed
    random sample of m rows (`sample_rows`), columns and residual
    standardised on the sample; float64 (p,). `features`: the positions to
    screen (default all); the others get -inf, as do all features when
    fewer than three are screened."""
    X = np.asarray(X)
    n, p = X.shape
    screened = np.arange(p) if features is None else np.unique(np.asarray(features, dtype=np.int64))
    out = np.full(p, -np.inf)
    f = len(screened)
    m = sample_rows(n, f)
    if f < 3 or m < 2:
        return out
    rows = slice(None) if m >= n else np.sort(np.random.default_rng(seed).choice(n, m, replace=False))
    # Feature-major (f, m): each r·x_i·x_j block is a contiguous run of rows.
    cols = np.ascontiguousarray(X[rows][:, screened].T, dtype=np.float32)
    _standardise_rows(cols)
    r = np.asarray(residual, dtype=np.float64)[rows]
    r = r - r.mean()
    spread = r.std()
    r = (r / spread if spread > 0 else r).astype(np.float32)

    def triples_from(i: int) -> np.ndarray:
        """The largest |moment| per feature over the triples whose first
        member is feature i."""
        best = np.zeros(f)
        weighted = cols[i + 1 : f - 1] * (r * cols[i])  # rows j = i+1 .. f-2
        for s in range(0, f - 2 - i, BLOCK):
            j0 = i + 1 + s
            block = weighted[s : s + BLOCK]
            # moments[a, c] = Σ r·x_i·x_(j0+a)·x_(j0+1+c); k > j keeps c >= a.
            moments = np.abs(np.triu(block @ cols[j0 + 1 :].T))
            by_j = moments.max(axis=1)
            by_k = moments.max(axis=0)
            best[i] = max(best[i], float(by_j.max()))
            np.maximum(best[j0 : j0 + len(by_j)], by_j, out=best[j0 : j0 + len(by_j)])
            np.maximum(best[j0 + 1 :], by_k, out=best[j0 + 1 :])
        return best

    # The first members go over a thread per core (the matrix products let
    # go of the interpreter lock); a maximum does not depend on the order
    # its values come in, so neither does the result.
    best = np.zeros(f)
    with _plan.core_pool() as pool:
        for part in pool.map(triples_from, range(f - 2)):
            np.maximum(best, part, out=best)
    out[screened] = best / np.sqrt(m)
    return out


def _standardise_rows(cols: np.ndarray) -> None:
    """Centres each row of the float32 matrix and scales it to unit spread,
    in place (a constant row stays zero)."""
    values = cols.astype(np.float64)
    mean = values.mean(axis=1, keepdims=True)
    scale = values.std(axis=1, keepdims=True)
    scale[scale == 0] = 1.0
    cols[...] = (values - mean) / scale


def interleaved(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    """Strengths whose descending order takes features alternately from the
    two rankings, `first`'s before `second`'s (ties by position, -inf and
    NaN weakest): the top k of it is the union of the top ⌈k/2⌉ or so of
    each."""
    p = len(first)
    position = np.arange(p)
    rank = []
    for key in (first, second):
        key = np.where(np.isnan(key), -np.inf, np.asarray(key, dtype=np.float64))
        order = np.lexsort((position, -key))
        r = np.empty(p, dtype=np.int64)
        r[order] = position
        rank.append(r)
    # Rank in the merged order: each feature's best rank in either list,
    # `first` winning a tie.
    merged = np.minimum(2 * rank[0], 2 * rank[1] + 1)
    return -merged.astype(np.float64)
