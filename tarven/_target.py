"""Target handling: what kind of target a column is, and the numeric targets
the engine scores against.

A regression target is scored as it is. A binary target (two distinct values,
text or numeric) is scored as 0/1. A multi-class target is never scored as if
its class codes were ordered numbers: every class gets its own 0/1 indicator
target (one-vs-rest), and the per-class scores are combined afterwards (see
`combine_classes`).
"""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd

from ._options import DEFAULT_TASK, check
from ._table import Table, read_numbers, standardise, unit_scaled
from .errors import InputError

# An integer-valued numeric target with at most this many distinct values is a
# set of class codes; with more it is a quantity (counts, prices, scores).
MAX_CODED_CLASSES = 20
# One-vs-rest scores every candidate once per class: a text column with
# thousands of distinct values (an identifier given as the target) would
# multiply the work by thousands, so more classes than this are refused.
MAX_CLASSES = 100
COMBINATION = "per metric, the class score of largest magnitude"
FLOAT32_MAX = float(np.finfo(np.float32).max)
FLOAT32_TINY = float(np.finfo(np.float32).tiny)  # smallest normal float32
# Largest sum of target magnitudes the encoder may accumulate in float32. A
# category's running sum stays below it, and every encoding below the largest
# magnitude (plus the prior), so the average over its four random orders,
# which sums their encodings before dividing, cannot overflow either.
ENCODER_SUM_LIMIT = FLOAT32_MAX / 8


@dataclasses.dataclass
class Target:
    kind: str  # "regression", "binary" or "multiclass"
    # One float32 target per scoring task: the target itself, the 0/1 target
    # of a binary problem, or one indicator per class.
    tasks: list[np.ndarray]
    # Class labels (binary: [negative, positive]; multi-class: one per task).
    classes: list | None
    treatment: str
    # What the categorical columns are encoded against: the target in its own
    # units (a regression task is scored standardised), else the tasks.
    encoding_targets: list[np.ndarray] | None = None

    def __post_init__(self):
        if self.encoding_targets is None:
            self.encoding_targets = self.tasks


def _refuse_complex(name: str) -> None:
    raise InputError(
        f"target {name!r} holds complex numbers, which cannot be scored; "
        "pass a real target (such as the real part or the magnitude)"
    )


def _values(target, name: str) -> np.ndarray:
    if type(target).__module__.split(".")[0] == "polars":
        target = pd.Series(target.to_list())
    if isinstance(target, pd.Series):
        if pd.api.types.is_complex_dtype(target.dtype):
            _refuse_complex(name)
        if isinstance(target.dtype, pd.CategoricalDtype):
            return target.astype(object).to_numpy()
        if pd.api.types.is_bool_dtype(target.dtype) and target.isna().any():
            return target.to_numpy(dtype=object)
        if pd.api.types.is_numeric_dtype(target.dtype):
            return target.to_numpy(dtype=np.float64, na_value=np.nan)
        return target.to_numpy(dtype=object)
    try:
        arr = np.asarray(target)
    except Exception as exc:  # noqa: BLE001  (ragged lists and the like)
        raise InputError(f"target {name!r} cannot be read as a column of values: {exc}") from None
    if arr.ndim == 2 and 1 in arr.shape:
        arr = arr.reshape(-1)
    if arr.ndim != 1:
        raise InputError(f"target {name!r} must be one column of values; got shape {arr.shape}")
    if arr.dtype.kind == "c":
        _refuse_complex(name)
    return arr


def _missing(arr: np.ndarray) -> np.ndarray:
    if arr.dtype.kind == "f":
        return np.isnan(arr)
    if arr.dtype.kind == "O":
        series = pd.Series(arr, dtype=object)
        blank = series.map(lambda v: isinstance(v, str) and not v.strip()).to_numpy(dtype=bool)
        return series.isna().to_numpy() | blank
    return np.zeros(arr.shape, dtype=bool)


def drop_missing(table: Table) -> tuple[Table, int]:
    """The table without the rows whose target is missing (NaN, None, a
    blank text), and how many were dropped. A target missing everywhere is
    refused."""
    missing = _missing(_values(table.target, table.target_name))
    if len(missing) != table.n_samples or not missing.any():
        return table, 0  # a length mismatch is reported by `prepare`
    if missing.all():
        raise InputError(f"every value of target {table.target_name!r} is missing: no row is left to score")
    keep = ~missing
    columns = [dataclasses.replace(c, values=c.values[keep]) for c in table.columns]
    target = _values(table.target, table.target_name)[keep]
    return Table(columns, target, table.target_name, int(keep.sum())), int(missing.sum())


def _rows(mask: np.ndarray) -> str:
    rows = np.flatnonzero(mask)
    shown = ", ".join(str(r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
    return f"row{'s' if len(rows) > 1 else ''} {shown}"


def prepare(target, name: str, n_samples: int, task: str = DEFAULT_TASK) -> Target:
    task = check("task", task)
    arr = _values(target, name)
    if len(arr) != n_samples:
        raise InputError(f"target {name!r} has {len(arr)} values for {n_samples} rows of data")
    missing = _missing(arr)
    if missing.any():
        raise InputError(
            f"target {name!r} has {int(missing.sum())} missing value(s) ({_rows(missing)}); remove or fill "
            "those rows, or pass drop_missing_target=True (--drop-missing-target on the command line) to drop them"
        )
    numeric = arr.dtype.kind in "biuf"
    if not numeric and arr.dtype.kind == "O":
        if any(isinstance(v, (complex, np.complexfloating)) for v in arr):
            _refuse_complex(name)
        # Objects that are all numbers (a column of mixed ints and floats).
        converted = read_numbers(pd.Series(arr, dtype=object))
        if not np.isnan(converted).any() and not any(isinstance(v, (str, bytes, bool, np.bool_)) for v in arr):
            arr, numeric = converted, True
    if numeric:
        values = arr.astype(np.float64)
        bad = ~np.isfinite(values)
        if bad.any():
            raise InputError(
                f"target {name!r} holds {int(bad.sum())} non-finite value(s) (NaN or infinite; {_rows(bad)})"
            )
        classes, codes = np.unique(values, return_inverse=True)
        if arr.dtype.kind == "b":
            classes = classes.astype(bool)
        elif np.all(classes == np.round(classes)) and np.all(np.abs(classes) < 2**53):
            classes = classes.astype(np.int64)  # class codes read as 0, 1, 2
    else:
        labels = np.array([str(v) for v in arr], dtype=object)
        classes, codes = np.unique(labels, return_inverse=True)
        values = None
    if len(classes) < 2:
        shown = _py(classes[0]) if len(classes) else ""
        raise InputError(f"target {name!r} is constant (every value is {shown!r}): nothing can be scored against it")
    if task == "regression" and not numeric:
        raise InputError(f"target {name!r} holds text, which cannot be a regression target")
    if len(classes) == 2 and task != "regression":
        y = codes.astype(np.float32)
        return Target(
            "binary", [y], [_py(c) for c in classes], f"binary: 1 = {_py(classes[1])!r}, 0 = {_py(classes[0])!r}"
        )
    if (not numeric or task == "classification") and len(classes) > MAX_CLASSES:
        hint = "; pass task='regression' to score it as a number" if numeric else ""
        raise InputError(
            f"target {name!r} has {len(classes)} classes, more than {MAX_CLASSES} "
            f"that one-vs-rest scoring handles{hint}"
        )
    is_coded = numeric and bool(np.all(values == np.round(values))) and len(classes) <= MAX_CODED_CLASSES
    if task == "classification" or not numeric or (task == "auto" and is_coded):
        tasks = [(codes == k).astype(np.float32) for k in range(len(classes))]
        return Target(
            "multiclass",
            tasks,
            [_py(c) for c in classes],
            f"multiclass: one-vs-rest over {len(classes)} classes ({COMBINATION})",
        )
    return Target("regression", [standardise(values)], None, "regression", [_encoding_target(values)])


def _encoding_target(values: np.ndarray) -> np.ndarray:
    """The target in its own units, float32, for the encoder, which sums a
    category's targets in float32 (`OTSEncoder`). A target whose sums could
    overflow float32, or whose values lie below its normal range (where they
    lose their digits or vanish), is brought to unit scale by a power of two;
    any other target is passed unchanged."""
    top = float(np.max(np.abs(values)))
    fits = FLOAT32_TINY <= top <= FLOAT32_MAX and float(np.sum(np.abs(values))) <= ENCODER_SUM_LIMIT
    return (values if fits else unit_scaled(values)[0]).astype(np.float32)


def _py(value):
    return value.item() if isinstance(value, np.generic) else value


def combine_classes(per_class: list[np.ndarray]) -> np.ndarray:
    """Element-wise, the per-class score with the largest magnitude (its sign
    kept; NaN only when every class is NaN; ties go to the first class).
    Each combined value is one of the engine's scores, unchanged."""
    if len(per_class) == 1:
        return per_class[0]
    stack = np.stack(per_class)
    magnitude = np.where(np.isnan(stack), -np.inf, np.abs(stack))
    pick = np.argmax(magnitude, axis=0)
    return np.take_along_axis(stack, pick[None], axis=0)[0]
