"""Near-copies folded: candidates that say the same thing as a higher-ranked
one point to it, so that the top of a ranking lists distinct interactions.

Two features are near-copies when their standardised columns correlate with
|r| ≥ 0.9 (a feature and its rescaled or noisy twin, the two columns of a
one-hot pair, whose correlation is −1) or when one is a one-to-one recoding of
the other (a categorical column and its numeric code, two categorical columns
whose levels map one to one).

A candidate folds into the highest-ranked distinct candidate of its arity
whose features it matches one by one, each feature either the same or a
near-copy (x5 × b folds into x0 × b when x5 is a near-copy of x0). Among the
top interactions (`VECTOR_ROWS`), a candidate also folds into a
higher-ranked one whose interaction vector (the product of its standardised
columns) correlates with its own at |r| ≥ 0.9. The result frame keeps every
candidate; `same_as` names the row each one is folded into (None when it is
distinct).
"""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd

from ._table import Column

# |correlation| at and above which two columns, or two interaction vectors,
# are near-copies.
NEAR_COPY = 0.9
# Rows of the evenly spaced sample on which correlations are measured: a
# correlation near 0.9 is known to about ±0.002 from this many rows, and the
# cost stays flat on long tables.
SAMPLE_ROWS = 10_000
# Interactions at the top of the ranking whose vectors are compared, and the
# rows of the sample their correlations are measured on (enough to tell 0.9
# from 0.88; the comparison costs VECTOR_ROWS² × VECTOR_SAMPLE_ROWS).
VECTOR_ROWS = 300
VECTOR_SAMPLE_ROWS = 5_000
# A numeric column with at most this many distinct values is checked for
# one-to-one recodings; the distinct values are first counted on the leading
# `PROBE_ROWS` rows, so a continuous column costs almost nothing.
MAX_LEVELS = 64
PROBE_ROWS = 2_000

__all__ = ["NEAR_COPY", "distinct", "fold", "near_copies"]


def fold(frame: pd.DataFrame, matrices: list[np.ndarray], columns: list[Column]) -> pd.DataFrame:
    """`frame` (ranked, best first) with its `same_as` column: the
    `interaction` of the higher-ranked distinct row each row folds into, or
    None. `matrices`: the standardised float32 feature matrices of the
    scoring tasks (one shared matrix, or one per task when categorical
    columns are encoded per task); `columns`: the features in matrix order."""
    position = {c.name: j for j, c in enumerate(columns)}
    features = frame["features"].tolist()
    arity = frame["arity"].to_numpy()
    names = frame["interaction"].to_numpy(dtype=object)
    near = near_copies(matrices, columns)
    target = np.full(len(frame), -1, dtype=np.int64)  # row each row folds into
    # Only rows with a feature that has a near-copy can be swaps: the others
    # are not looked at one by one.
    copied = {c.name for c, others in zip(columns, near) if others}
    swappable = [r for r, feats in enumerate(features) if not copied.isdisjoint(feats)] if copied else []
    _fold_swaps([(r, _positions(features[r], position)) for r in swappable], near, target)
    _fold_vectors(features, position, arity, _distinct_matrices(matrices), target)
    for row in np.flatnonzero(target >= 0):  # a row folded into a folded row points past it
        while target[target[row]] >= 0:
            target[row] = target[target[row]]
    out = frame.copy()
    # Object dtype keeps None for distinct rows (a text dtype would read NaN).
    out["same_as"] = pd.Series(np.where(target >= 0, names[np.maximum(target, 0)], None), index=out.index, dtype=object)
    return out


def distinct(rows: pd.DataFrame) -> pd.DataFrame:
    """The rows of `rows` that are folded into no other, with `also` (the
    interactions of `rows` folded into each, in ranking order; an empty tuple
    when none) in place of `same_as`. A frame without `same_as` is returned
    unchanged."""
    if "same_as" not in rows.columns:
        return rows
    folded = rows["same_as"].notna().to_numpy()
    alternatives: dict[str, list[str]] = {}
    for name, into in zip(rows["interaction"][folded], rows["same_as"][folded]):
        alternatives.setdefault(into, []).append(name)
    out = rows[~folded].drop(columns="same_as")
    out["also"] = [tuple(alternatives.get(name, ())) for name in out["interaction"]]
    return out


def near_copies(matrices: list[np.ndarray], columns: list[Column]) -> list[set[int]]:
    """Per feature, the positions of its near-copies: |correlation| ≥
    `NEAR_COPY` in any task's standardised matrix (on a row sample), or a
    one-to-one recoding of its values."""
    p = len(columns)
    near: list[set[int]] = [set() for _ in range(p)]
    for m in _distinct_matrices(matrices):
        corr = _correlations(m[sample_rows(m.shape[0])])
        for i, j in zip(*np.nonzero(np.triu(np.abs(corr) >= NEAR_COPY, k=1))):
            near[i].add(int(j))
            near[j].add(int(i))
    for group in recodings(columns):
        for i in group:
            near[i].update(j for j in group if j != i)
    return near


def recodings(columns: list[Column]) -> list[list[int]]:
    """Groups (two or more positions) of columns that are one-to-one
    recodings of each other: categorical columns, and numeric columns of at
    most `MAX_LEVELS` distinct values. Two columns are recodings exactly when
    their values, numbered in order of first appearance, are the same
    sequence."""
    groups: dict[bytes, list[int]] = {}
    for j, column in enumerate(columns):
        codes = _first_appearance_codes(column)
        if codes is not None:
            groups.setdefault(codes.tobytes(), []).append(j)
    return [g for g in groups.values() if len(g) > 1]


def sample_rows(n: int, limit: int = SAMPLE_ROWS) -> np.ndarray:
    """Evenly spaced row positions, all rows when there are at most `limit`."""
    if n <= limit:
        return np.arange(n)
    return np.linspace(0, n - 1, limit).astype(np.int64)


def _first_appearance_codes(column: Column) -> np.ndarray | None:
    values = column.values
    if column.kind != "categorical":
        if len(np.unique(values[:PROBE_ROWS])) > MAX_LEVELS:
            return None
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    if column.kind != "categorical" and len(uniques) > MAX_LEVELS:
        return None
    return codes.astype(np.int32, copy=False)


def _correlations(Z: np.ndarray) -> np.ndarray:
    """Pearson correlations between the columns of Z, in float32 (ample
    for a threshold of 0.9, and twice as fast); NaN where a column has no
    spread."""
    Z = Z.astype(np.float32) - Z.mean(axis=0, dtype=np.float64).astype(np.float32)
    norms = np.sqrt(np.einsum("ij,ij->j", Z, Z, dtype=np.float64)).astype(np.float32)
    with np.errstate(invalid="ignore", divide="ignore"):
        Z = Z / norms
    return (Z.T @ Z).astype(np.float64)


def _distinct_matrices(matrices: list[np.ndarray]) -> list[np.ndarray]:
    seen: dict[int, np.ndarray] = {}
    for m in matrices:
        seen.setdefault(id(m), m)
    return list(seen.values())


def _positions(features, position: dict[str, int]) -> tuple[int, ...] | None:
    """Matrix positions of a candidate's features; None if one is unknown."""
    try:
        return tuple(position[name] for name in features)
    except KeyError:
        return None


def _fold_swaps(members: list[tuple[int, tuple[int, ...] | None]], near: list[set[int]], target: np.ndarray) -> None:
    """Folds each candidate into the first earlier distinct candidate of its
    arity whose features it matches one by one, each the same feature or a
    near-copy. `members`: (row, feature positions) of the candidates with a
    feature that has a near-copy, in ranking order. Candidates are bucketed
    by the connected groups of their features, so only candidates that could
    match are compared."""
    group = _groups(near)
    buckets: dict[tuple, list[int]] = {}
    positions = dict(members)
    for row, mine in members:
        if mine is None:
            continue
        key = tuple(sorted(group[j] for j in mine))
        earlier = buckets.setdefault(key, [])
        match = next((r for r in earlier if _matches(positions[r], mine, near)), None)
        if match is None:
            earlier.append(row)
        else:
            target[row] = match


def _groups(near: list[set[int]]) -> list[int]:
    """The connected group of each feature in the near-copy graph (its
    smallest position)."""
    group = list(range(len(near)))
    for start in range(len(near)):
        if group[start] != start or not near[start]:
            continue
        stack = [start]
        while stack:
            j = stack.pop()
            for k in near[j]:
                if group[k] == k and k != start:
                    group[k] = start
                    stack.append(k)
    return group


def _matches(a: tuple[int, ...], b: tuple[int, ...], near: list[set[int]]) -> bool:
    """Whether the features of b, in some order, are those of a or their
    near-copies, one by one."""
    return any(all(x == y or y in near[x] for x, y in zip(a, order)) for order in itertools.permutations(b))


def _fold_vectors(
    features: list, position: dict[str, int], arity: np.ndarray, matrices: list[np.ndarray], target: np.ndarray
) -> None:
    """Among the first `VECTOR_ROWS` distinct interactions, folds each into
    the first earlier one whose product vector correlates with its own at
    |r| ≥ `NEAR_COPY` (in any task's matrix, on a row sample)."""
    rows, members = [], []
    for r in np.flatnonzero((arity >= 2) & (target < 0)):
        mine = _positions(features[r], position)
        if mine is not None:
            rows.append(int(r))
            members.append(mine)
            if len(rows) == VECTOR_ROWS:
                break
    if len(rows) < 2:
        return
    close = np.zeros((len(rows), len(rows)), dtype=bool)
    for m in matrices:
        close |= np.abs(_correlations(_product_vectors(m, members))) >= NEAR_COPY
    kept = np.zeros(len(rows), dtype=bool)  # the rows found distinct so far
    for c, r in enumerate(rows):
        earlier = np.flatnonzero(close[c, :c] & kept[:c])
        if len(earlier):
            target[r] = rows[earlier[0]]
        else:
            kept[c] = True


def _product_vectors(matrix: np.ndarray, combos: list[tuple[int, ...]]) -> np.ndarray:
    """float32 (sample rows, combos): each combination's product of its
    columns, on a row sample; the combinations of one arity in one step."""
    sample = matrix[sample_rows(matrix.shape[0], VECTOR_SAMPLE_ROWS)]
    out = np.empty((sample.shape[0], len(combos)), dtype=np.float32)
    sizes = np.array([len(c) for c in combos])
    for size in np.unique(sizes):
        where = np.flatnonzero(sizes == size)
        positions = np.array([combos[i] for i in where], dtype=np.int64)
        out[:, where] = np.prod(sample[:, positions], axis=2, dtype=np.float64)
    return out
