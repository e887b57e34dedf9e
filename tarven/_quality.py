"""One data-quality pass over the feature columns, and the report of what was
done to them.

The analyzer's findings (entropy, distinct values, kind) are read with the
package's own judgment before they reach the user:
- spread: the analyzer normalises a column's entropy by log2 of the sample
  count, so on a long table a balanced column of a few values reads as "very
  low variance". A column is judged against its own number of distinct values
  instead: low variance means an entropy below the threshold's share of the
  log2(distinct values) that a balanced column of as many values has.
- identifiers and high cardinality are notions of categories and codes: a
  numeric column whose values are not all integers (a measurement) is never
  called either; an integer column only when its values nearly fill one run
  (row numbers, sequential ids).
- a column that is a 1:1 recoding of another (a text column and its numeric
  code, a 0/1 column and its complement) is reported as such.
Only DROP for a constant column is acted on; every other finding is kept in
the report as a note.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pandas as pd

from ._table import Column, Table

DROP_PREFIX = "DROP"
# Values per block of columns handed to the analyzer (16 MB of float32).
ENTROPY_BLOCK_VALUES = 1 << 22
# Reasons for dropping a column that holds no usable value (all-missing text
# columns arrive here as numeric columns of NaN).
ALL_MISSING = "DROP: every value is missing"
NO_FINITE_VALUE = "DROP: every value is missing or infinite"
# The analyzer's default low-entropy threshold, read here as a share of the
# largest entropy a column of as many distinct values can have.
LOW_ENTROPY_SHARE = 0.1
# The analyzer's default largest distinct count of a column of categories.
CATEGORICAL_MAX = 50
# An integer column is identifier-like when its distinct values fill at least
# this share of the run from its smallest to its largest value.
ID_RUN_SHARE = 0.5
# Columns of at most this many distinct values, each held by two rows or more
# on average, are compared for 1:1 recodings.
MAX_RECODING_LEVELS = 1000


@dataclasses.dataclass
class QualityReport:
    """What the data-quality pass found and what mining did about it.

    `dropped`: feature name -> reason (the analyzer's DROP recommendation, or
    why encoding left the column without information); `notes`: feature name ->
    recommendation that was only reported; `imputed`: feature name -> number of
    missing or non-finite cells replaced by the column mean; `stray_tokens`:
    feature name -> the text tokens read as missing in a numeric column;
    `entropy`: one row per analysed feature as the analyzer gave it (name,
    kind, normalised entropy, unique count, recommendation); `recodings`:
    feature name -> the earlier feature of which it is a 1:1 recoding (both
    kept); `missing_target_rows`: rows left out because their target was
    missing (`drop_missing_target=True`)."""

    n_samples: int
    n_features: int
    dropped: dict[str, str] = dataclasses.field(default_factory=dict)
    notes: dict[str, str] = dataclasses.field(default_factory=dict)
    imputed: dict[str, int] = dataclasses.field(default_factory=dict)
    stray_tokens: dict[str, list[str]] = dataclasses.field(default_factory=dict)
    categorical: list[str] = dataclasses.field(default_factory=list)
    entropy: list[tuple] = dataclasses.field(default_factory=list)
    recodings: dict[str, str] = dataclasses.field(default_factory=dict)
    missing_target_rows: int = 0

    @property
    def text(self) -> str:
        lines = ["=== Data Quality Report ===", f"Shape: {self.n_features} features × {self.n_samples} samples"]
        if self.missing_target_rows:
            lines.append(f"Rows dropped for a missing target: {self.missing_target_rows}")
        if self.categorical:
            lines.append(f"Categorical (encoded against the target): {', '.join(self.categorical)}")
        if self.stray_tokens:
            lines.append("Stray tokens read as missing in numeric columns:")
            lines += [
                f"  {name}: {', '.join(repr(t) for t in tokens[:5])}{' ...' if len(tokens) > 5 else ''}"
                for name, tokens in self.stray_tokens.items()
            ]
        if self.imputed:
            lines.append("Missing or non-finite values replaced by the column mean:")
            lines += [f"  {name}: {count}" for name, count in self.imputed.items()]
        if self.dropped:
            lines.append("Dropped:")
            lines += [f"  {name}: {reason}" for name, reason in self.dropped.items()]
        if self.recodings:
            lines.append("1:1 recodings of another column (kept; their interactions repeat the other's):")
            lines += [f"  {name}: recodes {other}" for name, other in self.recodings.items()]
        if self.notes:
            # One line per recommendation: a wide table of continuous columns
            # would otherwise repeat the same note for every column.
            lines.append("Noted, kept:")
            grouped: dict[str, list[str]] = {}
            for name, note in self.notes.items():
                grouped.setdefault(note, []).append(name)
            lines += [f"  {note}: {', '.join(names)}" for note, names in grouped.items()]
        found = (self.dropped, self.notes, self.imputed, self.stray_tokens, self.recodings, self.missing_target_rows)
        if not any(found):
            lines.append("No problems found.")
        return "\n".join(lines) + "\n"

    def __str__(self) -> str:
        return self.text


def feature_major(columns: list[Column], n_samples: int) -> np.ndarray:
    """float32 (n_features, n_samples): numeric values (NaN where missing),
    category codes for categorical columns."""
    out = np.empty((len(columns), n_samples), dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for j, col in enumerate(columns):
            out[j] = col.values
    return out


def entropy_entries(table: Table, analyzer) -> list[tuple]:
    """The analyzer's entropy entry of every column, its position that of the
    table. The columns go to the analyzer a block at a time: the float32
    copy it reads (and its own) stay small beside the table."""
    per_block = max(1, ENTROPY_BLOCK_VALUES // max(table.n_samples, 1))
    entries = []
    for start in range(0, len(table.columns), per_block):
        block = feature_major(table.columns[start : start + per_block], table.n_samples)
        entries += [(start + idx, *rest) for idx, *rest in analyzer.analyze_entropy(block)]
    return entries


def assess(table: Table, analyzer) -> tuple[QualityReport, list[int]]:
    """Runs the analyzer's entropy pass once; returns the report and the
    positions of the columns kept."""
    report = QualityReport(table.n_samples, len(table.columns))
    for col in table.columns:
        if col.stray_tokens:
            report.stray_tokens[col.name] = col.stray_tokens
        if col.kind == "categorical":
            report.categorical.append(col.name)
    entries = entropy_entries(table, analyzer)
    keep = []
    for (idx, entropy, unique_count, _ratio, kind, recommendation), col in zip(entries, table.columns):
        report.entropy.append((col.name, kind, entropy, unique_count, recommendation))
        empty = _empty_reason(col)
        if empty is not None:
            report.dropped[col.name] = empty
            continue
        if recommendation.startswith(DROP_PREFIX) and _really_constant(col.values):
            report.dropped[col.name] = recommendation
            continue
        if kind == "constant":
            # Values differ below the analyzer's resolution of one millionth.
            report.notes[col.name] = "kept: its values differ only below the analyzer's resolution of 1e-6"
        else:
            note = _judge(col, entropy, unique_count, kind, recommendation, table.n_samples)
            if note is not None:
                report.notes[col.name] = note
        keep.append(idx)
    report.recodings = recodings([table.columns[j] for j in keep], [report.entropy[j][3] for j in keep])
    return report, keep


def _judge(col: Column, entropy: float, unique_count: int, kind: str, recommendation: str, n: int) -> str | None:
    """The note a kept, non-constant column gets, or None: the analyzer's
    finding read against the column's own number of distinct values and its
    kind of values."""
    spread = _relative_entropy(entropy, unique_count, n)
    if spread < LOW_ENTROPY_SHARE:
        return (
            f"CONSIDER DROP: very low variance (one value holds {_dominant_share(col.values):.1%} of the rows; "
            f"entropy {spread:.3f} of the largest its {unique_count} values allow)"
        )
    if kind in ("unique_id", "high_cardinality"):
        if col.kind == "categorical" or _fills_integer_run(col.values):
            return recommendation
        return None
    # A two-valued numeric column is its own encoding.
    if col.kind == "numeric" and 2 < unique_count <= CATEGORICAL_MAX:
        return f"CATEGORICAL: {unique_count} unique values - consider encoding"
    return None


def _relative_entropy(entropy: float, unique_count: int, n: int) -> float:
    """The analyzer's entropy (normalised by log2 of the sample count) as a
    share of log2(unique_count), the entropy of a balanced column of as many
    values; 1.0 for a column of fewer than two values."""
    if unique_count < 2 or n < 2:
        return 1.0
    return float(entropy) * math.log2(n) / math.log2(unique_count)


def _dominant_share(values: np.ndarray) -> float:
    """The share of rows holding the column's most common value."""
    _, counts = np.unique(np.asarray(values, dtype=np.float64), return_counts=True, equal_nan=True)
    return float(counts.max() / counts.sum()) if counts.size else 0.0


def _fills_integer_run(values: np.ndarray) -> bool:
    """Whether a numeric column is identifier-like: integer values whose
    distinct count fills at least ID_RUN_SHARE of the run between its
    smallest and largest value (row numbers, sequential ids)."""
    # A fraction among the first values settles most columns without a
    # pass over all of them.
    head = np.asarray(values[:256], dtype=np.float64)
    head = head[np.isfinite(head)]
    if not np.all(head == np.round(head)):
        return False
    finite = np.asarray(values, dtype=np.float64)
    finite = finite[np.isfinite(finite)]
    if finite.size == 0 or not np.all(finite == np.round(finite)):
        return False
    span = float(finite.max()) - float(finite.min()) + 1.0
    return len(np.unique(finite)) >= ID_RUN_SHARE * span


def recodings(columns: list[Column], unique_counts: list[int]) -> dict[str, str]:
    """Columns that are a 1:1 recoding of an earlier column: name -> the
    earlier column's name. Compared are the columns of 2 to
    MAX_RECODING_LEVELS distinct values with two rows or more per value on
    average (missing cells a value of their own); two columns are a recoding
    when their value counts agree and each pair of values they hold together
    is the only pair of either value."""
    n = len(columns[0].values) if columns else 0
    groups: dict[tuple, list[tuple[str, np.ndarray]]] = {}
    for col, unique_count in zip(columns, unique_counts):
        if not 1 <= unique_count <= min(MAX_RECODING_LEVELS, n // 2):
            continue
        codes = _codes(col)
        counts = np.bincount(codes)
        if len(counts) < 2 or len(counts) > n // 2:
            continue
        groups.setdefault(tuple(np.sort(counts)), []).append((col.name, codes))
    found: dict[str, str] = {}
    for members in groups.values():
        for k, (name, codes) in enumerate(members):
            for earlier, earlier_codes in members[:k]:
                if earlier not in found and _same_partition(earlier_codes, codes):
                    found[name] = earlier
                    break
    return {col.name: found[col.name] for col in columns if col.name in found}


def _codes(col: Column) -> np.ndarray:
    """Codes 0..k-1 of a column's values; missing cells are one value."""
    if col.kind == "categorical":
        return pd.factorize(np.asarray(col.values, dtype=np.int64))[0]
    codes, uniques = pd.factorize(np.asarray(col.values, dtype=np.float64), use_na_sentinel=True)
    return np.where(codes < 0, len(uniques), codes)


def _same_partition(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two code columns of equal distinct counts split the rows alike."""
    k = int(a.max()) + 1
    joint = pd.factorize(a.astype(np.int64) * k + b)[0]
    return int(joint.max()) + 1 == k


def _empty_reason(col) -> str | None:
    """Why a numeric column without a single finite value is dropped (None
    for every other column)."""
    if col.kind != "numeric" or np.isfinite(col.values).any():
        return None
    return ALL_MISSING if np.isnan(col.values).all() else NO_FINITE_VALUE


def _really_constant(values: np.ndarray) -> bool:
    values = np.asarray(values, dtype=np.float64)
    finite = values[np.isfinite(values)]
    return finite.size == 0 or bool(finite.min() == finite.max())
