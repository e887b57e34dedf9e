"""Per-level interaction tests of class-like columns.

A column of classes (text, a pandas or polars category, or a numeric column
of a few integer codes) interacts with a partner level by level: one slope of
a numeric partner per level, or one mean per cell of two class-like columns.
The engine scores products of single encoded columns; the ordered target
statistics that encode a categorical column for it carry the column's main
effect, not a slope that changes from level to level, so such an interaction
can be invisible to the product. Here each pair that holds a class-like column
gets a second statistic: the share of the residual's variance (the target
minus its fitted single-feature effects) that the per-level terms explain,
with its degrees of freedom, and the level that carries most of it.

- class-like × numeric: within each level, the slope of the partner centred on
  the level's own mean (so level means left in the residual do not count),
  beyond one common slope of all levels (the partner's main effect); the
  explained sum of squares is Σ cov²/var - (Σ cov)²/(Σ var) over the levels,
  df = the number of levels minus one. Measured on tables without
  interaction, n·share then follows chi-squared with that df (with df = the
  number of levels it would be conservative by one).
- class-like × class-like: the cell means of the residual beyond the additive
  fit of both columns' level means (least squares over the contingency
  table); df = the non-empty cells minus the rank of the additive fit, which
  is (L1 - 1)(L2 - 1) when every cell is filled.

Both run on sums per level (one sort or one bincount per column), so their
cost is one pass over the table per class-like column. Columns of many
levels are capped: the most frequent levels, each with enough rows to hold a
slope, are kept and the rest pooled as "other".
"""

from __future__ import annotations

import dataclasses

import numpy as np

from . import _plan
from ._table import Column

# Levels kept per column (the most frequent); the rest are pooled as "other".
MAX_LEVELS = 32
# Rows a level needs to be kept on its own: fewer cannot hold a slope.
MIN_LEVEL_ROWS = 10
# A numeric column of integer values with 3 to this many distinct values
# (months, hours, counts of a few kinds) is tested per level too. Two-valued
# numeric columns are not: the product of a 0/1 column with its partner
# already is the difference of the two levels' slopes.
MAX_CODED_LEVELS = 32
OTHER = "other"
MISSING = "missing"
# Rows of one level gathered at once in the per-level sums (bounds the
# scratch memory to ROW_CHUNK × features).
ROW_CHUNK = 32768
# A level's partner spread below this share of its rows is no spread: such a
# level holds no slope.
MIN_SPREAD = 1e-9


@dataclasses.dataclass
class Levels:
    """Per-row level codes 0..len(labels)-1 of a class-like column."""

    codes: np.ndarray
    labels: list[str]

    @property
    def count(self) -> int:
        return len(self.labels)


@dataclasses.dataclass
class LevelScores:
    """Per candidate row: the share of the residual's variance explained by
    the per-level terms (NaN where no class-like column is in a pair), its
    degrees of freedom (0 there), and the level carrying most of it
    ("column=label"; None there)."""

    score: np.ndarray
    df: np.ndarray
    level: list

    @classmethod
    def empty(cls, rows: int) -> LevelScores:
        return cls(np.full(rows, np.nan), np.zeros(rows, dtype=np.int64), [None] * rows)


def levels_of(column: Column, unique_count: int) -> Levels | None:
    """The capped levels of a class-like column, or None for a column that is
    not class-like or keeps fewer than two levels.

    `unique_count`: the column's distinct value count from the quality pass,
    which spares a sort of every continuous column."""
    if column.kind == "categorical":
        codes = np.asarray(column.values, dtype=np.int64)
        labels = [str(v) for v in column.labels]
    elif 3 <= unique_count <= MAX_CODED_LEVELS:
        coded = _integer_codes(np.asarray(column.values, dtype=np.float64))
        if coded is None:
            return None
        codes, labels = coded
    else:
        return None
    return _capped(codes, labels)


def _integer_codes(values: np.ndarray) -> tuple[np.ndarray, list[str]] | None:
    """Codes and labels of a numeric column of a few integer values (missing
    cells a level of their own); None when a value is not an integer or
    there are too many."""
    missing = ~np.isfinite(values)
    present = values[~missing]
    if present.size == 0 or not np.all(present == np.round(present)):
        return None
    uniques, inverse = np.unique(present, return_inverse=True)
    if not 3 <= len(uniques) <= MAX_CODED_LEVELS:
        return None
    codes = np.full(len(values), len(uniques), dtype=np.int64)
    codes[~missing] = inverse
    labels = [f"{v:g}" for v in uniques] + ([MISSING] if missing.any() else [])
    return codes, labels


def _capped(codes: np.ndarray, labels: list[str]) -> Levels | None:
    """Keeps the MAX_LEVELS most frequent levels with MIN_LEVEL_ROWS rows or
    more (ties by code), pools the rest as "other", and renumbers the kept
    levels 0..L-1 in code order; None when fewer than two levels remain."""
    counts = np.bincount(codes, minlength=len(labels))
    by_size = np.argsort(-counts, kind="stable")
    kept = np.sort(by_size[:MAX_LEVELS][counts[by_size[:MAX_LEVELS]] >= MIN_LEVEL_ROWS])
    remap = np.full(len(labels), len(kept), dtype=np.int64)
    remap[kept] = np.arange(len(kept))
    new_labels = [labels[k] for k in kept]
    pooled = counts.sum() - counts[kept].sum()
    if pooled > 0:
        new_labels.append(OTHER)
    if len(new_labels) < 2:
        return None
    return Levels(remap[codes], new_labels)


def slope_shares(levels: Levels, X: np.ndarray, residuals: list[np.ndarray], partners: np.ndarray):
    """Per partner column of `X` (rows × features, float32 or float64): the
    share of a residual's sum of squares explained by one slope per level of
    the partner centred within the level beyond one common slope, its
    degrees of freedom (the levels with a slope, minus one), and the level of
    largest contribution. With several residuals (one per class), the
    largest share of each partner."""
    rs = np.asarray(residuals, dtype=np.float64).reshape(len(residuals), -1)
    counts, sx, sxx, sxy, r_sums = _level_sums(levels, X, rs)
    present = counts > 0
    counts = counts[present, None]
    sx, sxx = sx[present][:, partners], sxx[present][:, partners]
    cxx = sxx - sx * sx / counts
    ok = cxx > MIN_SPREAD * counts
    dfs = ok.sum(axis=0)
    shares = np.full(len(partners), -np.inf)
    tops = np.zeros(len(partners), dtype=np.int64)
    for k, r in enumerate(rs):
        total = float(np.sum((r - r.mean()) ** 2))
        if total <= 0:
            continue
        cxy = sxy[k][present][:, partners] - sx * r_sums[k][present, None] / counts
        # Each level's gain over one common slope of all levels (already part
        # of the main effects): (cxy - cxx·b)² / cxx, which sums to
        # Σ cxy²/cxx - (Σ cxy)²/Σ cxx.
        common = np.divide(
            np.where(ok, cxy, 0).sum(axis=0),
            np.where(ok, cxx, 0).sum(axis=0),
            out=np.zeros(len(partners)),
            where=dfs > 0,
        )
        deviation = cxy - cxx * common
        contrib = np.divide(deviation * deviation, cxx, out=np.zeros_like(cxx), where=ok)
        share = contrib.sum(axis=0) / total
        better = share > shares
        shares[better] = share[better]
        tops[better] = np.flatnonzero(present)[np.argmax(contrib, axis=0)][better]
    dfs = np.maximum(dfs - 1, 0)
    shares = np.where((dfs > 0) & np.isfinite(shares), shares, np.nan)
    return shares, dfs, tops


def _level_sums(levels: Levels, X: np.ndarray, rs: np.ndarray):
    """Per level and column of `X`: the row count, the sums of x and x², and
    per residual (rows of `rs`) the sums of x·r and of r; accumulated in
    float64 over chunks of at most ROW_CHUNK rows of one level, so the
    scratch stays small whatever the level sizes."""
    L, p = levels.count, X.shape[1]
    order = np.argsort(levels.codes, kind="stable")
    counts = np.bincount(levels.codes, minlength=L)
    bounds = np.concatenate([[0], np.cumsum(counts)])
    sx, sxx = np.zeros((L, p)), np.zeros((L, p))
    sxy, r_sums = np.zeros((len(rs), L, p)), np.zeros((len(rs), L))
    chunks = [
        (level, order[lo : min(lo + ROW_CHUNK, bounds[level + 1])])
        for level in range(L)
        for lo in range(bounds[level], bounds[level + 1], ROW_CHUNK)
    ]

    def chunk_sums(chunk_of_level):
        rows = chunk_of_level[1]
        chunk, rc = X[rows], rs[:, rows]
        return (
            chunk.sum(axis=0, dtype=np.float64),
            np.einsum("ij,ij->j", chunk, chunk, dtype=np.float64),
            np.einsum("ki,ij->kj", rc, chunk, dtype=np.float64),
            rc.sum(axis=1),
        )

    # The chunks go over a thread per core (numpy lets go of the interpreter
    # lock for their sums) and are added in chunk order: the same bits as
    # one thread.
    with _plan.core_pool() as pool:
        for (level, _), (s1, s2, s3, s4) in zip(chunks, pool.map(chunk_sums, chunks)):
            sx[level] += s1
            sxx[level] += s2
            sxy[:, level] += s3
            r_sums[:, level] += s4
    return counts.astype(np.float64), sx, sxx, sxy, r_sums


def cell_share(a: Levels, b: Levels, residuals: list[np.ndarray]) -> tuple[float, int, tuple[int, int]]:
    """The share of a residual's sum of squares explained by the cell means
    of two class-like columns beyond the additive fit of their level means,
    its degrees of freedom, and the cell of largest contribution (with
    several residuals, the one of largest share). NaN with df 0 when the
    cells hold nothing beyond the levels (a 1:1 recoding)."""
    return _cell_share(a, b, _prepare(residuals))


def _prepare(residuals: list[np.ndarray]) -> list[tuple[np.ndarray, float]]:
    """Each residual in float64 with its sum of squares about its mean."""
    out = []
    for r in residuals:
        r = np.asarray(r, dtype=np.float64)
        out.append((r, float(np.sum((r - r.mean()) ** 2))))
    return out


def _cell_share(a: Levels, b: Levels, prepared: list[tuple[np.ndarray, float]]):
    L1, L2 = a.count, b.count
    cells = a.codes * L2 + b.codes
    n_c = np.bincount(cells, minlength=L1 * L2).reshape(L1, L2).astype(np.float64)
    gram = np.block([[np.diag(n_c.sum(axis=1)), n_c], [n_c.T, np.diag(n_c.sum(axis=0))]])
    filled = n_c > 0
    rank = np.linalg.matrix_rank(gram)
    df = int(filled.sum()) - int(rank)
    best: tuple[float, int, tuple[int, int]] = (np.nan, 0, (0, 0))
    if df <= 0:
        return best
    for r, total in prepared:
        if total <= 0:
            continue
        s_c = np.bincount(cells, weights=r, minlength=L1 * L2).reshape(L1, L2)
        # Normal equations of r ~ alpha[a] + beta[b] over the contingency table.
        rhs = np.concatenate([s_c.sum(axis=1), s_c.sum(axis=0)])
        coef = np.linalg.lstsq(gram, rhs, rcond=1e-10)[0]
        deviation = s_c - n_c * (coef[:L1, None] + coef[None, L1:])
        contrib = np.divide(deviation * deviation, n_c, out=np.zeros_like(n_c), where=filled)
        share = float(contrib.sum() / total)
        if np.isnan(best[0]) or share > best[0]:
            top = np.unravel_index(int(np.argmax(contrib)), contrib.shape)
            best = (share, df, (int(top[0]), int(top[1])))
    return best


def pair_scores(
    members: np.ndarray,
    names: list[str],
    levels: list[Levels | None],
    X: np.ndarray,
    residuals: list[np.ndarray],
) -> LevelScores:
    """The per-level statistic of every pair row of `members` (one row of
    feature positions per candidate, padded with -1) that holds a class-like
    column; `levels[j]` is the capped levels of feature j or None; `X` the
    standardised feature matrix; `residuals` one residual per scoring task,
    of which the largest share is kept (per candidate, as the class scores of
    a multi-class target are combined)."""
    out = LevelScores.empty(len(members))
    score, df, level = out.score, out.df, out.level
    is_pair = (members >= 0).sum(axis=1) == 2
    pair_rows = np.flatnonzero(is_pair & _has_levels(members, levels))
    if pair_rows.size == 0:
        return out
    first, second = members[pair_rows, 0], members[pair_rows, 1]
    prepared = _prepare(residuals)
    for c in sorted({int(j) for j in np.concatenate([first, second]) if levels[j] is not None}):
        # Rows where c is the class-like column of a class-like × numeric pair.
        with_numeric = pair_rows[
            ((first == c) & _no_levels(second, levels)) | ((second == c) & _no_levels(first, levels))
        ]
        if with_numeric.size:
            partner = np.where(members[with_numeric, 0] == c, members[with_numeric, 1], members[with_numeric, 0])
            _fill_slopes(c, partner, with_numeric, names, levels[c], X, residuals, score, df, level)
    for row in pair_rows:
        i, j = int(members[row, 0]), int(members[row, 1])
        if levels[i] is not None and levels[j] is not None:
            best = _cell_share(levels[i], levels[j], prepared)
            if best[1] > 0:
                score[row], df[row] = best[0], best[1]
                li, lj = best[2]
                level[row] = f"{names[i]}={levels[i].labels[li]}, {names[j]}={levels[j].labels[lj]}"
    return out


def _fill_slopes(c, partner, rows, names, lev, X, residuals, score, df, level) -> None:
    """Fills the rows of one class-like column's pairs with numeric partners."""
    unique, inverse = np.unique(partner, return_inverse=True)
    shares, dfs, tops = slope_shares(lev, X, residuals, unique)
    score[rows] = shares[inverse]
    df[rows] = np.where(np.isnan(shares), 0, dfs)[inverse]
    for row, u in zip(rows, inverse):
        if not np.isnan(shares[u]):
            level[row] = f"{names[c]}={lev.labels[tops[u]]}"


def _has_levels(members: np.ndarray, levels: list[Levels | None]) -> np.ndarray:
    flags = np.append([lv is not None for lv in levels], False)  # position -1 reads False
    return flags[members].any(axis=1)


def _no_levels(positions: np.ndarray, levels: list[Levels | None]) -> np.ndarray:
    return np.array([levels[j] is None for j in positions], dtype=bool)
