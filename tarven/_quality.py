"""One data-quality pass over the feature columns, and the report of what was
done to them.

The analyzer's entropy is normalised by log2 of the sample count, so on a long
table a balanced column with a handful of categories reads as "very low
variance". Only the recommendations that say DROP are acted on (a constant
column); every other recommendation is kept in the report as a note.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from ._table import Table

DROP_PREFIX = "DROP"
# Reasons for dropping a column that holds no usable value (all-missing text
# columns arrive here as numeric columns of NaN).
ALL_MISSING = "DROP: every value is missing"
NO_FINITE_VALUE = "DROP: every value is missing or infinite"


@dataclasses.dataclass
class QualityReport:
    """What the data-quality pass found and what mining did about it.

    `dropped`: feature name -> reason (the analyzer's DROP recommendation, or
    why encoding left the column without information); `notes`: feature name ->
    recommendation that was only reported; `imputed`: feature name -> number of
    missing or non-finite cells replaced by the column mean; `stray_tokens`:
    feature name -> the text tokens read as missing in a numeric column;
    `entropy`: one row per analysed feature (name, kind, normalised entropy,
    unique count, recommendation); `missing_target_rows`: rows left out because
    their target was missing (`drop_missing_target=True`)."""

    n_samples: int
    n_features: int
    dropped: dict[str, str] = dataclasses.field(default_factory=dict)
    notes: dict[str, str] = dataclasses.field(default_factory=dict)
    imputed: dict[str, int] = dataclasses.field(default_factory=dict)
    stray_tokens: dict[str, list[str]] = dataclasses.field(default_factory=dict)
    categorical: list[str] = dataclasses.field(default_factory=list)
    entropy: list[tuple] = dataclasses.field(default_factory=list)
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
        if self.notes:
            # One line per recommendation: a wide table of continuous columns
            # would otherwise repeat the same note for every column.
            lines.append("Noted, kept:")
            grouped: dict[str, list[str]] = {}
            for name, note in self.notes.items():
                grouped.setdefault(note, []).append(name)
            lines += [f"  {note}: {', '.join(names)}" for note, names in grouped.items()]
        if not (self.dropped or self.notes or self.imputed or self.stray_tokens or self.missing_target_rows):
            lines.append("No problems found.")
        return "\n".join(lines) + "\n"

    def __str__(self) -> str:
        return self.text


def feature_major(table: Table) -> np.ndarray:
    """float32 (n_features, n_samples): numeric values (NaN where missing),
    category codes for categorical columns."""
    out = np.empty((len(table.columns), table.n_samples), dtype=np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for j, col in enumerate(table.columns):
            out[j] = col.values
    return out


def assess(table: Table, analyzer) -> tuple[QualityReport, list[int]]:
    """Runs the analyzer's entropy pass once; returns the report and the
    positions of the columns kept."""
    report = QualityReport(table.n_samples, len(table.columns))
    for col in table.columns:
        if col.stray_tokens:
            report.stray_tokens[col.name] = col.stray_tokens
        if col.kind == "categorical":
            report.categorical.append(col.name)
    data = feature_major(table)
    entries = analyzer.analyze_entropy(data)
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
        elif kind != "normal" and not (kind == "categorical" and col.kind == "categorical"):
            report.notes[col.name] = recommendation
        keep.append(idx)
    return report, keep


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
