"""Input adaptation: numpy arrays, pandas and polars DataFrames become one
column-wise table of numeric and categorical features with their names.

Numeric columns end as float64 arrays with NaN where a value is missing
(float32 columns stay float32: widening them would double their memory and
change no value read from them).
Text and categorical columns end as integer category codes (missing cells are
a category of their own). A text column whose cells are nearly all numbers is
numeric: its few stray tokens (such as "n/a?") become missing values and are
reported, so one odd cell never turns a measurement into a category.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import pandas as pd

from .errors import InputError

# A text column counts as numeric when at least this share of its non-missing
# cells parse as numbers (or when a single cell does not); the rest are stray
# tokens, read as missing.
NUMERIC_SHARE = 0.9
# Values whose largest magnitude is between 2^-SAFE_EXPONENT and
# 2^SAFE_EXPONENT are summed and spread without any chance of overflow or
# subnormal results (`unit_scaled`).
SAFE_EXPONENT = 500
# Cells that mean "no value" in text columns, compared after strip().lower().
MISSING_TOKENS = frozenset({"", "na", "n/a", "nan", "null", "none", "?", "-"})


@dataclasses.dataclass
class Column:
    name: str
    # "numeric": `values` float64 (or float32, as given) with NaN for missing; "categorical":
    # `values` int64 codes 0..len(labels)-1.
    kind: str
    values: np.ndarray
    labels: list | None = None
    # Distinct stray tokens of a mostly numeric text column.
    stray_tokens: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Table:
    columns: list[Column]
    target: object  # 1-D array-like of the target values, not yet interpreted
    target_name: str
    n_samples: int


def _is_polars(obj) -> bool:
    return type(obj).__module__.split(".")[0] == "polars"


def adapt(data, target, feature_names=None) -> Table:
    """Reads `data` and `target` in any of the accepted forms into a Table."""
    is_frame = isinstance(data, pd.DataFrame) or (_is_polars(data) and type(data).__name__ == "DataFrame")
    if is_frame and feature_names is not None:
        raise InputError("feature_names is for numpy input; a DataFrame's columns carry their own names")
    if isinstance(data, pd.DataFrame):
        return _from_pandas(data, target)
    if is_frame:
        return _from_polars(data, target)
    if isinstance(data, (pd.Series,)) or (_is_polars(data) and type(data).__name__ == "Series"):
        raise InputError("data must be a 2-D table (numpy array or DataFrame), not a single column")
    return _from_numpy(data, target, feature_names)


def _check_target_name(target, columns) -> str:
    if not isinstance(target, str):
        raise InputError(f"with a DataFrame, target must be the name of its target column, not {type(target).__name__}")
    if target not in columns:
        shown = ", ".join(map(str, list(columns)[:20])) + (", ..." if len(columns) > 20 else "")
        raise InputError(f"target column {target!r} is not in the table (columns: {shown})")
    return target


def _check_names(names: list[str]) -> None:
    seen = set()
    for name in names:
        if name in seen:
            raise InputError(f"feature name {name!r} appears more than once")
        seen.add(name)


def _from_pandas(df: pd.DataFrame, target) -> Table:
    name = _check_target_name(target, [str(c) for c in df.columns])
    if df.shape[0] == 0:
        raise InputError("the table has no rows")
    cols = list(df.columns)
    t = [str(c) for c in cols].index(name)
    features = [c for i, c in enumerate(cols) if i != t]
    if not features:
        raise InputError(f"the table has no feature columns besides the target {name!r}")
    names = [str(c) for c in features]
    _check_names(names + [name])
    _refuse_complex(
        [str(c) for i, (c, dtype) in enumerate(zip(cols, df.dtypes)) if i != t and pd.api.types.is_complex_dtype(dtype)]
    )
    out = [_column_from_pandas(str(c), df.iloc[:, i]) for i, c in enumerate(cols) if i != t]
    return Table(out, df.iloc[:, t], name, df.shape[0])


def _column_from_pandas(name: str, s: pd.Series) -> Column:
    dtype = s.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        codes = s.cat.codes.to_numpy(dtype=np.int64, copy=True)
        if (codes < 0).all():
            return _all_missing(name, len(codes))
        labels = [str(v) for v in s.cat.categories]
        return _categorical(name, codes, labels)
    if dtype in (np.float64, np.float32):
        # Read in place (NaN already marks a missing value): the package
        # never writes into a column's values.
        return Column(name, "numeric", s.to_numpy())
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        return Column(name, "numeric", s.to_numpy(dtype=np.float64, na_value=np.nan))
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        # Seconds since the epoch (or of the duration): ordered, so numeric.
        missing = s.isna().to_numpy()
        if pd.api.types.is_timedelta64_dtype(dtype):
            seconds = s.dt.total_seconds().to_numpy(dtype=np.float64, na_value=np.nan, copy=True)
        else:
            if getattr(dtype, "tz", None) is not None:
                s = s.dt.tz_convert(None)
            seconds = s.astype("datetime64[ns]").to_numpy().astype("int64").astype(np.float64) / 1e9
        seconds[missing] = np.nan
        return Column(name, "numeric", seconds)
    return _text_column(name, s.to_numpy(dtype=object))


def _from_polars(df, target) -> Table:
    name = _check_target_name(target, df.columns)
    if df.height == 0:
        raise InputError("the table has no rows")
    names = [c for c in df.columns if c != name]
    if not names:
        raise InputError(f"the table has no feature columns besides the target {name!r}")
    out = [_column_from_polars(c, df.get_column(c)) for c in names]
    return Table(out, df.get_column(name), name, df.height)


def _column_from_polars(name: str, s) -> Column:
    import polars as pl

    dtype = s.dtype
    if dtype == pl.Float32:
        return Column(name, "numeric", s.to_numpy().astype(np.float32, copy=True))
    if dtype.is_numeric() or dtype == pl.Boolean:
        return Column(name, "numeric", s.cast(pl.Float64).to_numpy().astype(np.float64, copy=True))
    if dtype.is_temporal():
        seconds = s.cast(pl.Int64).cast(pl.Float64).to_numpy().astype(np.float64, copy=True)
        unit = getattr(dtype, "time_unit", None)
        scale = {"ns": 1e9, "us": 1e6, "ms": 1e3}.get(unit)
        if scale is not None:
            seconds /= scale
        return Column(name, "numeric", seconds)
    if isinstance(dtype, (pl.Categorical, pl.Enum)):
        return _text_column(name, np.asarray(s.cast(pl.String).to_list(), dtype=object), categorical=True)
    return _text_column(name, np.asarray(s.cast(pl.String).to_list(), dtype=object))


def _from_numpy(data, target, feature_names) -> Table:
    arr = np.asarray(data)
    if arr.ndim != 2:
        raise InputError(f"data must be a 2-D array of shape (n_samples, n_features); got {arr.ndim} dimension(s)")
    n, p = arr.shape
    if n == 0:
        raise InputError("data has no rows")
    if p == 0:
        raise InputError("data has no feature columns")
    if isinstance(target, str):
        raise InputError("with a numpy array, target must be an array of target values, not a column name")
    if target is None:
        raise InputError("target is missing: pass the target values")
    if feature_names is None:
        names = [f"x{j}" for j in range(p)]
    else:
        names = [str(v) for v in feature_names]
        if len(names) != p:
            raise InputError(f"feature_names has {len(names)} names for {p} columns")
        _check_names(names)
    if arr.dtype.kind in "biuf":
        dtype = np.float32 if arr.dtype == np.float32 else np.float64
        columns = [Column(names[j], "numeric", np.array(arr[:, j], dtype=dtype)) for j in range(p)]
    elif arr.dtype.kind in "OUS":
        columns = [_text_column(names[j], arr[:, j].astype(object)) for j in range(p)]
    elif arr.dtype.kind == "c":
        _refuse_complex(names)
    else:
        raise InputError(f"data has unsupported element type {arr.dtype}")
    return Table(columns, target, "target", n)


def _refuse_complex(names: list[str]) -> None:
    """Complex values have no order and no single real reading; dropping the
    imaginary part silently would score a different column."""
    if names:
        shown = ", ".join(repr(v) for v in names[:20]) + (", ..." if len(names) > 20 else "")
        raise InputError(
            f"column{'s' if len(names) > 1 else ''} {shown} hold{'' if len(names) > 1 else 's'} "
            "complex numbers, which cannot be scored; pass their real and imaginary parts "
            "(or magnitudes) as real columns"
        )


def _all_missing(name: str, n: int) -> Column:
    """A column without a single value: numeric and all NaN, whatever its
    type, so that it is reported and dropped as holding nothing."""
    return Column(name, "numeric", np.full(n, np.nan))


def _text_column(name: str, cells: np.ndarray, categorical: bool = False) -> Column:
    """A column of objects: numbers (with a few stray tokens) or categories.

    The work runs on the distinct cells only (one hashing pass over the
    column), which keeps wide text tables fast."""
    codes, uniques = pd.factorize(pd.Series(cells, dtype=object), sort=False, use_na_sentinel=True)
    uniques = np.asarray(uniques, dtype=object)
    text = pd.Series(uniques, dtype=object).astype(str)
    # NaN/None cells carry code -1; marker cells such as "n/a" are missing too.
    marker = text.str.strip().str.lower().isin(MISSING_TOKENS).to_numpy()
    if len(uniques) == 0 or marker.all():
        return _all_missing(name, len(cells))
    missing = (codes < 0) | marker[np.maximum(codes, 0)] & (codes >= 0)
    if not categorical:
        # Complex cells are kept away from the number parser, which misreads
        # the text cells beside them; they count as numbers for the share.
        is_complex = np.fromiter(
            (isinstance(u, (complex, np.complexfloating)) for u in uniques), dtype=bool, count=len(uniques)
        )
        unique_numbers = read_numbers(pd.Series(uniques, dtype=object).where(~marker & ~is_complex, None))
        unique_parsed = ~np.isnan(unique_numbers) & ~marker
        present = int((~missing).sum())
        parsed = np.where(codes >= 0, (unique_parsed | is_complex)[np.maximum(codes, 0)], False)
        n_stray = present - int(parsed.sum())
        if parsed.any() and n_stray <= max(1, (1.0 - NUMERIC_SHARE) * present):
            if is_complex.any():
                _refuse_complex([name])
            numbers = np.where(parsed, unique_numbers[np.maximum(codes, 0)], np.nan)
            strays = sorted({str(u) for u, ok, m in zip(uniques, unique_parsed, marker) if not ok and not m})
            return Column(name, "numeric", numbers.astype(np.float64), stray_tokens=strays)
    # Categories in order of first appearance; blanks and missing markers
    # share one category, since missingness itself can inform.
    labels = [str(u) for u in uniques]
    remap = np.arange(len(uniques), dtype=np.int64)
    if marker.any():
        keep = np.flatnonzero(~marker)
        remap[:] = -1
        remap[keep] = np.arange(len(keep))
        labels = [labels[k] for k in keep]
    out = np.where(codes >= 0, remap[np.maximum(codes, 0)], -1)
    return _categorical(name, out, labels)


def read_numbers(cells: pd.Series) -> np.ndarray:
    """float64 of a Series of objects: NaN where a cell is no number, ±inf
    where an integer lies beyond the float64 range (as for the text "1e400")."""
    try:
        numbers = pd.to_numeric(cells, errors="coerce")
    except OverflowError:  # the parser refuses such integers outright
        numbers = pd.to_numeric(cells.map(_int_in_float_range), errors="coerce")
    return numbers.to_numpy(dtype=np.float64, na_value=np.nan)


def _int_in_float_range(cell):
    if isinstance(cell, int):
        try:
            float(cell)
        except OverflowError:
            return math.inf if cell > 0 else -math.inf
    return cell


def _categorical(name: str, codes: np.ndarray, labels: list[str]) -> Column:
    codes = np.asarray(codes, dtype=np.int64).copy()
    if (codes < 0).any():
        # pandas marks a missing category as -1: give it a code of its own.
        codes[codes < 0] = len(labels)
        labels = labels + [""]
    return Column(name, "categorical", codes, labels=labels)


def unit_scaled(values: np.ndarray, *, float64_only: bool = False) -> tuple[np.ndarray, int]:
    """`values` (finite float64) times a power of two that brings the largest
    magnitude into [0.5, 1), and the exponent that undoes it.

    Sums of values near the float64 limit overflow, and the spread of
    subnormal values underflows to zero; on the scaled values neither can
    happen. Scaling by a power of two is exact, so wherever the unscaled
    arithmetic was safe the results are bit-identical. With `float64_only`
    (the values stay in float64) values whose largest magnitude lies well
    inside its range (2^-SAFE_EXPONENT to 2^SAFE_EXPONENT) are therefore
    returned as they are, with exponent 0."""
    v = np.asarray(values, dtype=np.float64)
    top = float(max(v.max(), -v.min())) if v.size else 0.0
    if top == 0.0 or not np.isfinite(top):
        return v, 0
    exponent = int(np.frexp(top)[1])
    if float64_only and abs(exponent) <= SAFE_EXPONENT:
        return v, 0
    return np.ldexp(v, -exponent), exponent


def finite_mean(values: np.ndarray) -> float:
    """The mean of finite float64 values, without overflow near the float64
    limit."""
    scaled, exponent = unit_scaled(values, float64_only=True)
    return float(np.ldexp(scaled.mean(), exponent))


def standardise(values: np.ndarray) -> np.ndarray:
    """(values − mean) / standard deviation, computed in float64 and rounded
    once to float32; a column without spread is only centred.

    The engine sums raw single columns in float32, where a large offset
    against the spread (years, timestamps, prices) cancels the variation
    away, and squares of large values overflow. Every metric is unchanged by
    shifting and scaling a column, so the scores are those of the same
    associations, without that loss. The values are first brought to unit
    scale (`unit_scaled`), so that neither the mean of values near the
    float64 limit nor the spread of subnormal values leaves the range."""
    v, _ = unit_scaled(values, float64_only=True)
    centred = v - v.mean()
    # Scaled before squaring; squares of the smallest deviations may
    # underflow to zero, which changes nothing at float32 precision.
    top = max(centred.max(), -centred.min()) if centred.size else 0.0
    if top > 0:
        with np.errstate(under="ignore"):
            ratio = centred / top
            spread = top * np.sqrt(np.mean(np.multiply(ratio, ratio, out=ratio)))
        centred /= spread
    return centred.astype(np.float32)
