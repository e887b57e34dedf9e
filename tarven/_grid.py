"""The grid score of feature pairs: any two-dimensional shape of the residual.

Every feature is cut once into quantile bins (one byte per row). For a pair,
the rows fall into the cells of the two features' joint grid; the grid score
is the share of the residual's sum of squares that the cell means explain
beyond the best additive fit of a row effect and a column effect to those
cells (the interaction sum of squares of a two-way layout, exact for unequal
cell counts). A product a·b, a sign pattern, a corner `(a > 0) & (b > 0)` or a
checkerboard all leave cell means that no sum of per-feature effects matches.

Its degrees of freedom are the non-empty cells minus the rank of the additive
fit, (B1 - 1)(B2 - 1) for a full grid of B1 × B2 cells.

The cell counts and residual sums come from the native kernel
`tarven_grid.cell_sums` (OpenMP over pairs, rows summed in a fixed order, so
the scores are the same on every run); the rest is small per-pair algebra.
"""

from __future__ import annotations

import math

import numpy as np

# Rows of a table that the grid reads at most: every k-th row of a longer
# table, k the smallest step that keeps at most this many. The cell sums cost
# one update per row and pair; beyond this many rows (some 800 per cell) the
# grid's test gains little on the interactions the product score misses.
GRID_MAX_ROWS = 50_000
# Bins per feature of the grid (8 × 8 = 64 cells) on long tables.
GRID_BINS = 8
# Rows per cell, on average, that a grid needs; shorter tables get fewer bins.
ROWS_PER_CELL = 20
# Rows from which the quantile edges are taken (evenly spaced, so the same
# rows on every run); more rows move the edges by less than a row's share.
EDGE_SAMPLE = 20_000
# Pairs per kernel call: their cell sums stay small beside the table.
PAIRS_PER_CALL = 8192
# Eigenvalues of the additive fit's normal equations below this share of the
# largest count are treated as zero (the fit's rank).
RANK_TOLERANCE = 1e-9


def grid_step(n_samples: int) -> int:
    """The step between the rows the grid reads (1: every row)."""
    return max(1, -(-n_samples // GRID_MAX_ROWS))


def grid_rows(n_samples: int) -> int:
    """How many rows the grid reads of a table of `n_samples` rows."""
    return len(range(0, n_samples, grid_step(n_samples)))


def grid_bins(n_samples: int) -> int:
    """Bins per feature: GRID_BINS, fewer when the table is too short to give
    every cell ROWS_PER_CELL rows on average; 0 when not even 2 × 2 fits."""
    bins = min(GRID_BINS, int(math.isqrt(max(n_samples, 0) // ROWS_PER_CELL)))
    return bins if bins >= 2 else 0


def quantile_codes(X: np.ndarray, bins: int) -> np.ndarray:
    """uint8 (n_features, n_samples): each column's quantile bin, 0..bins-1.

    The edges are the column's quantiles at 1/bins, 2/bins, ... taken on
    evenly spaced rows (all rows of a table up to EDGE_SAMPLE); repeated
    edges merge, so a column of few values gets fewer bins. A value equal to
    an edge goes to the upper bin. The native kernel `tarven_grid.bin_codes`
    counts how many of its column's edges each value reaches; it reads a
    float32 or float64 X in place through its strides (a view of every k-th
    row included), other types are converted to float64 first."""
    if X.dtype not in (np.float32, np.float64):
        X = np.asarray(X, dtype=np.float64)
    n, p = X.shape
    step = max(1, n // EDGE_SAMPLE)
    # Feature-major, so that each feature's values sort in place.
    sample = np.array(X[::step].T, dtype=np.float64, order="C")
    levels = np.linspace(0.0, 1.0, bins + 1)[1:-1]
    edges = np.full((max(len(levels), 1), p), np.inf, dtype=X.dtype)
    if len(levels):
        sample.sort(axis=1)
        quantiles = sorted_quantiles(sample, levels).T.astype(X.dtype)
        for j in range(p):
            distinct = np.unique(quantiles[:, j])
            edges[: len(distinct), j] = distinct
    codes = np.empty((p, n), dtype=np.uint8)
    native().bin_codes(X, edges, codes)
    return codes


def sorted_quantiles(sorted_rows: np.ndarray, levels: np.ndarray) -> np.ndarray:
    """The quantiles at `levels` (each in [0, 1]) of every row of
    `sorted_rows` (float64, each row sorted ascending, NaN last), one column
    per level: what `np.quantile(row, levels)` gives, to the bit (its linear
    interpolation, read from the near end), NaN for a row holding a NaN.
    A sort of the rows costs a fraction of numpy's partition around many
    quantiles at once, and one sort serves several sets of levels."""
    rows = np.atleast_2d(np.asarray(sorted_rows, dtype=np.float64))
    m = rows.shape[1]
    if m == 0:
        return np.full((rows.shape[0], len(levels)), np.nan)
    virtual = (m - 1) * np.asarray(levels, dtype=np.float64)
    below = np.floor(virtual)
    gamma = virtual - below
    lower = below.astype(np.intp)
    upper = np.minimum(lower + 1, m - 1)
    a, b = rows[:, lower], rows[:, upper]
    with np.errstate(invalid="ignore"):  # inf - inf: NaN, as numpy gives
        diff = b - a
        out = np.where(gamma >= 0.5, b - diff * (1 - gamma), a + diff * gamma)
    out[np.isnan(rows[:, -1])] = np.nan
    return out


def bin_index(x: np.ndarray, edges: np.ndarray) -> np.ndarray:
    """The bin of each value of x (float64) among the sorted `edges`: how
    many edges it reaches, as `np.searchsorted(edges, x, side="right")` gives
    for numbers (a NaN reaches none), counted by the native kernel."""
    x = np.asarray(x, dtype=np.float64)
    codes = np.empty((1, len(x)), dtype=np.uint8)
    native().bin_codes(x[:, None], np.asarray(edges, dtype=np.float64)[:, None], codes)
    return codes[0].astype(np.intp)


def cell_sums(grid, codes: np.ndarray, residual: np.ndarray, pairs: np.ndarray, bins: int):
    """Per pair, the row counts and residual sums of its bins × bins cells,
    float64 (n_pairs, bins, bins), from the native kernel."""
    pairs = np.ascontiguousarray(pairs, dtype=np.int64).reshape(-1, 2)
    counts = np.empty((len(pairs), bins * bins))
    sums = np.empty((len(pairs), bins * bins))
    grid.cell_sums(codes, np.ascontiguousarray(residual, dtype=np.float64), pairs, bins, counts, sums)
    return counts.reshape(-1, bins, bins), sums.reshape(-1, bins, bins)


def interaction_ss(counts: np.ndarray, sums: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per grid, the interaction sum of squares of its cell means and its
    degrees of freedom.

    The cells' fit explains sum(S²/N) (uncentred); the additive fit a_i + b_j
    to the cell means, weighted by the counts N, explains the rest of the
    row sums R and column sums C of S. With the row effects solved for
    (a_i = (R_i − Σ_j N_ij b_j) / N_i.), that is Σ R_i² / N_i. + g' K⁺ g, where
    K = diag(N_.j) − N' diag(1/N_i.) N and g = C − N' diag(1/N_i.) R: one
    small eigen-decomposition of K (bins × bins) per grid rather than of
    the whole normal equations. Their difference is the interaction sum of
    squares; its degrees of freedom, the non-empty cells less the non-empty
    rows and the rank of K."""
    m, b1, b2 = counts.shape
    full = counts > 0
    cells_ss = np.where(full, sums * sums / np.where(full, counts, 1.0), 0.0).sum(axis=(1, 2))
    row_n = counts.sum(axis=2)
    rows_full = row_n > 0
    inv_row = np.where(rows_full, 1.0 / np.where(rows_full, row_n, 1.0), 0.0)
    row_s = sums.sum(axis=2)
    share = counts * inv_row[:, :, None]  # N_ij / N_i.
    reduced = -np.einsum("mij,mik->mjk", share, counts)
    diagonal = np.arange(b2)
    reduced[:, diagonal, diagonal] += counts.sum(axis=1)
    rhs = sums.sum(axis=1) - np.einsum("mij,mi->mj", share, row_s)
    values, vectors = np.linalg.eigh(reduced)
    tolerance = RANK_TOLERANCE * np.maximum(values[:, -1:], 1.0)
    kept = values > tolerance
    projected = np.einsum("mki,mk->mi", vectors, rhs)
    rows_ss = (row_s * row_s * inv_row).sum(axis=1)
    additive_ss = rows_ss + np.where(kept, projected * projected / np.where(kept, values, 1.0), 0.0).sum(axis=1)
    df = full.sum(axis=(1, 2)) - rows_full.sum(axis=1) - kept.sum(axis=1)
    return np.maximum(cells_ss - additive_ss, 0.0), df.astype(np.int64)


def native():
    """The native module of the bin codes and the cell sums."""
    try:
        import tarven_grid
    except ImportError as exc:
        raise ImportError(f"the native module tarven_grid cannot be imported ({exc})") from None
    return tarven_grid


class GridScorer:
    """Grid scores of pairs against one residual, on the rows `grid_rows`
    reads (every `grid_step`-th row).

    The residual is centred; every score is the interaction sum of squares
    over the residual's total sum of squares (NaN when the residual has no
    spread or the table is too short for a 2 × 2 grid)."""

    def __init__(self, X: np.ndarray, residual: np.ndarray, codes: np.ndarray | None = None, grid=None):
        self.grid = native() if grid is None else grid
        self.X = X
        step = grid_step(X.shape[0])
        X = X[::step]
        self.bins = grid_bins(X.shape[0])
        r = np.asarray(residual, dtype=np.float64)[::step]
        self.residual = r - r.mean()
        self.total_ss = float(self.residual @ self.residual)
        self.codes = None
        if self.bins:
            self.codes = quantile_codes(X, self.bins) if codes is None else codes

    def score(self, pairs: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(grid score, degrees of freedom) per pair of feature positions."""
        pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        scores = np.full(len(pairs), np.nan)
        df = np.zeros(len(pairs), dtype=np.int64)
        if self.codes is None or not self.total_ss > 0:
            return scores, df
        for start in range(0, len(pairs), PAIRS_PER_CALL):
            part = pairs[start : start + PAIRS_PER_CALL]
            counts, sums = cell_sums(self.grid, self.codes, self.residual, part, self.bins)
            ss, dof = interaction_ss(counts, sums)
            scores[start : start + len(part)] = ss / self.total_ss
            df[start : start + len(part)] = dof
        return scores, df


def grid_codes(X: np.ndarray) -> np.ndarray | None:
    """The bin codes a GridScorer of X reads, None when the table is too
    short for a grid. They depend on the features alone, so a run finds
    them while it fits the residuals, and the tasks of one matrix share them."""
    X = X[:: grid_step(X.shape[0])]
    bins = grid_bins(X.shape[0])
    return quantile_codes(X, bins) if bins else None


def combined_scores(scorers: list[GridScorer], candidates: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Grid score and degrees of freedom of each candidate: for pairs the
    largest score over the scorers (the tasks of a target), NaN and 0 for
    other arities or without scorers."""
    candidates = np.asarray(candidates, dtype=np.int64)
    scores = np.full(len(candidates), np.nan)
    df = np.zeros(len(candidates), dtype=np.int64)
    if candidates.ndim != 2 or candidates.shape[1] != 2 or not scorers:
        return scores, df
    for scorer in scorers:
        s, d = scorer.score(candidates)
        better = np.isfinite(s) & ~(s <= scores)
        scores[better] = s[better]
        df[better] = d[better]
    return scores, df
