"""`InteractionFeatures`: the mined interactions as a scikit-learn transformer.

`fit` mines the training data with `tarven.mine` and keeps the `k` best
distinct interactions (or, with `k=None`, those that pass the false discovery
rate `fdr`); `transform` returns the columns as the mine encodes them
followed by the products of those columns, centred with the training means,
so a Pipeline learns nothing from the rows it is evaluated on.

Like `mine`, it takes missing values and text: a numeric column's missing
and non-finite cells become its training mean, and a text or categorical
column becomes its ordered target statistic (per class for a multi-class
target), with the statistics of the training rows applied to new rows.
"""

from __future__ import annotations

import inspect
from collections.abc import Sequence
from typing import Any, Self

import numpy as np
import pandas as pd

try:
    from sklearn.base import BaseEstimator, TransformerMixin
    from sklearn.utils import check_array
    from sklearn.utils.validation import check_is_fitted
except ImportError:  # pragma: no cover - depends on the environment
    raise ImportError("InteractionFeatures needs scikit-learn: pip install 'tarven[sklearn]'") from None

try:
    from sklearn.utils.validation import validate_data
except ImportError:  # scikit-learn before 1.6

    def validate_data(estimator, X, y="no_validation", reset=True, skip_check_array=False, **kwargs):
        return estimator._validate_data(X, y, reset=reset, cast_to_ndarray=not skip_check_array, **kwargs)


from . import _table, _target
from ._folding import NEAR_COPY, distinct, sample_rows
from ._mine import ENCODER_SEED, mine
from ._options import OPTIONS, check_int

__all__ = ["InteractionFeatures"]

# The options of `mine` the transformer takes, passed on under their names.
MINE_OPTIONS = tuple(option for option in OPTIONS.values() if option.transformer)
# The target's column in the frame handed to `mine`; the feature columns are
# named by their positions ("0", "1", ...), so it never clashes.
TARGET = "target"
# check_array's switch for non-finite values (renamed in scikit-learn 1.6).
_FINITE = next(
    name for name in ("ensure_all_finite", "force_all_finite") if name in inspect.signature(check_array).parameters
)


class InteractionFeatures(TransformerMixin, BaseEstimator):
    """Appends the products of the best mined interactions.

    Parameters are those of `tarven.mine` (`rank_by`, `rank_metric`,
    `max_arity`, `max_features`, `metrics`, `mi_bins`, `pool_size`, `task`,
    `client`) plus `k`, the number of interactions to append (None: every
    distinct interaction whose q-value is at most `fdr`), and `fdr`, the false
    discovery rate of that choice.

    Input: an array or DataFrame of numbers and text, missing values allowed,
    read as `mine` reads it. Output: the encoded columns (numeric columns as
    given, their missing and non-finite cells replaced by the training mean;
    text and categorical columns as their ordered target statistic, one
    column per class for a multi-class target), then one product per chosen
    interaction (per class when it holds a categorical column and the target
    is multi-class) of the encoded columns centred with their training means.
    No two interactions chosen are near-copies (folded in the mining), and a
    product that correlates at |r| ≥ 0.9 with an encoded column or an earlier
    product is left out, so no product column is collinear with another
    column of the output (the input columns are passed on as they are).

    Attributes after `fit`: `interactions_` (tuples of input column positions,
    best first), `alternatives_` (per interaction, the interactions folded
    into it as near-copies, as tuples of positions), `products_` (tuples of
    encoded column positions, one per product column), `means_` (the
    training means of the encoded columns, used for centring), `result_`
    (the `MiningResult`), `n_features_in_`, `feature_names_in_` (for
    DataFrame input).
    """

    def __init__(
        self,
        k: int | None = 10,
        *,
        fdr: float = OPTIONS["fdr"].default,
        rank_by: str = OPTIONS["rank_by"].default,
        rank_metric: str | None = OPTIONS["rank_metric"].default,
        max_arity: int = OPTIONS["max_arity"].default,
        max_features: int | None = OPTIONS["max_features"].default,
        metrics: Sequence[str] = OPTIONS["metrics"].default,
        mi_bins: int | None = OPTIONS["mi_bins"].default,
        pool_size: int = OPTIONS["pool_size"].default,
        task: str = OPTIONS["task"].default,
        client: object = OPTIONS["client"].default,
    ) -> None:
        self.k = k
        self.fdr = fdr
        self.rank_by = rank_by
        self.rank_metric = rank_metric
        self.max_arity = max_arity
        self.max_features = max_features
        self.metrics = metrics
        self.mi_bins = mi_bins
        self.pool_size = pool_size
        self.task = task
        self.client = client

    def fit(self, X: object, y: object) -> Self:
        self._fit(X, y)
        return self

    def fit_transform(self, X: object, y: object = None, **fit_params: object) -> Any:
        """Fits, then returns the training rows transformed. Their text
        columns carry the ordered target statistics of the fit (each row
        encoded from the rows before it in random orders, as the mine
        scores them), not the statistics of all training rows, so that a
        model fitted on the output does not learn each row's own target."""
        return self._output(self._fit(X, y))

    def transform(self, X: object) -> Any:
        check_is_fitted(self, "interactions_")
        X = self._validated(X, reset=False)
        return self._output(self._encoded(X))

    def get_feature_names_out(self, input_features: Sequence[str] | None = None) -> np.ndarray:
        check_is_fitted(self, "interactions_")
        from sklearn.utils.validation import _check_feature_names_in

        names = [str(v) for v in _check_feature_names_in(self, input_features)]
        encoded = [names[j] if c is None else f"{names[j]}[{self.target_classes_[c]}]" for j, c in self.encoded_]
        products = ["*".join(encoded[e] for e in combo) for combo in self.products_]
        return np.asarray(encoded + products, dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        tags.input_tags.allow_nan = True
        return tags

    # -- fitting ------------------------------------------------------------

    def _fit(self, X, y) -> np.ndarray:
        """Fits every attribute; returns the encoded training columns."""
        X, y = self._validated(X, y, reset=True)
        check_int("k", self.k, 0, allow_none=True)
        for option in MINE_OPTIONS:  # all of them, though k=0 mines nothing
            option.check(getattr(self, option.name))
        names = [str(j) for j in range(X.shape[1])]
        encoded = self._fit_encoding(_read(X, names), y)
        self.interactions_, self.alternatives_, self.products_, self.result_ = [], [], [], None
        if self.k is None or self.k > 0:
            self._fit_interactions(X, y, names, encoded)
        return encoded

    def _fit_encoding(self, table: _table.Table, y) -> np.ndarray:
        """Learns the encoding of the columns (kinds, levels, target
        statistics, training means); returns the encoded training columns,
        their text columns by ordered target statistics as the mine has them."""
        target = _target.prepare(_target_values(y), TARGET, table.n_samples, self.task)
        self.target_classes_ = list(target.classes) if target.kind == "multiclass" else [None]
        per_class = target.kind == "multiclass" and any(c.kind == "categorical" for c in table.columns)
        self.kinds_ = [c.kind for c in table.columns]
        self.labels_ = {j: {label: code for code, label in enumerate(c.labels)} for j, c in _categorical(table)}
        self.encoded_ = [
            (j, t)
            for j, c in enumerate(table.columns)
            for t in (range(len(target.tasks)) if c.kind == "categorical" and per_class else [None])
        ]
        self.statistics_, training = _fit_statistics(table, target.encoding_targets)
        encoded = self._assemble([c.values for c in table.columns], training)
        self.means_ = _column_means(encoded)
        return _filled(encoded, self.means_)

    def _fit_interactions(self, X, y, names: list[str], encoded: np.ndarray) -> None:
        """Mines the training rows and keeps the chosen interactions whose
        products are not collinear with the encoded columns or each other."""
        data, target_column, extra = _mine_input(X, y, names)
        self.result_ = mine(data, target_column, **extra, **self._mine_options())
        rows = self._chosen(self.result_)
        chosen = [tuple(int(name) for name in f) for f in rows["features"]]
        self.products_ = _independent(encoded, [combo for c in chosen for combo in self._expanded(c)], self.means_)
        kept = [any(x in self.products_ for x in self._expanded(c)) for c in chosen]
        self.interactions_ = [c for c, k in zip(chosen, kept) if k]
        also = rows["also"] if "also" in rows.columns else [()] * len(rows)
        self.alternatives_ = [[_positions(name) for name in a] for a, k in zip(also, kept) if k]

    def _validated(self, X, y=None, reset=True):
        """X as given when it is a pandas DataFrame, else as an array of
        numbers or objects; missing values are allowed."""
        if isinstance(X, pd.DataFrame):
            options = {"skip_check_array": True}
        else:
            options = {"dtype": None, _FINITE: False, "ensure_min_samples": 2 if reset else 1}
        if y is None and not reset:
            X = validate_data(self, X, reset=False, **options)
            _check_cells(X)
            return X
        X, y = validate_data(self, X, y, reset=reset, y_numeric=False, **options)
        _check_cells(X)
        if X.shape[0] < 2:
            raise ValueError(f"Found array with {X.shape[0]} sample(s) while a minimum of 2 is required.")
        return X, y

    def _mine_options(self) -> dict:
        return {option.name: getattr(self, option.name) for option in MINE_OPTIONS}

    def _chosen(self, result) -> pd.DataFrame:
        """The distinct interactions kept: the first k, or (k=None) those
        whose q-value is at most `fdr`."""
        if self.k is not None:
            return result.top(int(self.k))
        rows = distinct(result.scores[result.scores["arity"] >= 2])
        return rows[rows["q_value"] <= self.fdr]

    def _expanded(self, combo: tuple[int, ...]) -> list[tuple[int, ...]]:
        """The products of one interaction as encoded column positions: one,
        or one per class when a member is encoded per class."""
        position = {key: e for e, key in enumerate(self.encoded_)}
        tasks = sorted({t for j, t in self.encoded_ if j in combo and t is not None}) or [None]
        return [
            tuple(position[(j, t if (j, t) in position else None)] for j in combo)
            for t in tasks  # numeric members have one encoded column, whatever the class
        ]

    # -- encoding -------------------------------------------------------------

    def _encoded(self, X) -> np.ndarray:
        """The encoded columns of new rows, with the statistics of the fit."""
        table = _read(X, [str(j) for j in range(X.shape[1])])
        values = []
        for j, column in enumerate(table.columns):
            if self.kinds_[j] == "categorical":
                values.append(_codes(_cells(X, j), self.labels_[j]))
            elif column.kind == "categorical":  # numbers read as text in these rows
                values.append(_table.read_numbers(pd.Series(column.labels, dtype=object))[column.values])
            else:
                values.append(column.values)
        per_task = {j: [s[values[j]] for s in tables] for j, tables in self.statistics_.items()}
        return _filled(self._assemble(values, per_task), self.means_)

    def _assemble(self, values: list[np.ndarray], per_task: dict) -> np.ndarray:
        """The encoded matrix: the numeric columns' values, and per
        categorical column its encoding for each task it is encoded for."""
        out = np.empty((len(values[0]), len(self.encoded_)))
        for e, (j, t) in enumerate(self.encoded_):
            out[:, e] = per_task[j][t or 0] if self.kinds_[j] == "categorical" else values[j]
        return out

    def _output(self, encoded: np.ndarray) -> np.ndarray:
        if not self.products_:
            return encoded
        return np.hstack([encoded, _products(encoded, self.products_, self.means_)])


# -- helpers --------------------------------------------------------------------


def _positions(interaction: str) -> tuple[int, ...]:
    """Input column positions of an interaction's name ("2 × 5")."""
    return tuple(int(name) for name in interaction.split(" × "))


def _check_cells(X) -> None:
    """Refuses cells that are neither a number nor text (a dict, a list):
    they have no reading as a value."""
    columns = [X[c] for c in X.columns if X[c].dtype == object] if isinstance(X, pd.DataFrame) else [X.ravel()]
    if isinstance(X, np.ndarray) and X.dtype != object:
        return
    for cells in columns:
        for kind in {type(cell) for cell in cells}:
            if issubclass(kind, (dict, list, set, tuple, np.ndarray)):
                raise TypeError(f"argument must be a string or a real number, not {kind.__name__!r}")


def _target_values(y):
    return y.to_numpy() if isinstance(y, pd.Series) else y


def _read(X, names: list[str]) -> _table.Table:
    """The table as `mine` reads it (the target is a placeholder)."""
    if isinstance(X, pd.DataFrame):
        frame = X.set_axis(names, axis=1)
        return _table.adapt(frame.assign(**{TARGET: 0}), TARGET)
    return _table.adapt(X, np.zeros(X.shape[0]), names)


def _mine_input(X, y, names: list[str]) -> tuple:
    """What `mine` is called with: the data, the target and the extra options."""
    if isinstance(X, pd.DataFrame):
        return X.set_axis(names, axis=1).assign(**{TARGET: _target_values(y)}), TARGET, {}
    return X, _target_values(y), {"feature_names": names}


def _categorical(table: _table.Table):
    return [(j, c) for j, c in enumerate(table.columns) if c.kind == "categorical"]


def _fit_statistics(table: _table.Table, encoding_targets: list[np.ndarray]) -> tuple[dict, dict]:
    """Per categorical column, one lookup table per encoding target: the
    encoding of each training level, then the prior (for unseen levels);
    and the ordered encodings of the training rows (those `mine` scores)."""
    from ._mine import _native

    _, cpu = _native()
    statistics, training = {}, {}
    for j, column in _categorical(table):
        statistics[j], training[j] = [], []
        for y in encoding_targets:
            encoder = cpu.OTSEncoder(seed=ENCODER_SEED)
            training[j].append(np.asarray(encoder.fit_transform(column.values, y), dtype=np.float64))
            levels = np.asarray(encoder.transform(np.arange(len(column.labels))), dtype=np.float64)
            statistics[j].append(np.append(levels, encoder.get_prior()))
    return statistics, training


def _cells(X, j: int) -> np.ndarray:
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, j].to_numpy(dtype=object)
    return np.asarray(X[:, j], dtype=object)


def _codes(cells: np.ndarray, labels: dict[str, int]) -> np.ndarray:
    """Training level codes of the cells, read as the mine reads a text
    column (missing cells and missing markers are the level ""), and
    len(labels) for a level never seen in training. The work runs on the
    distinct cells."""
    codes, uniques = pd.factorize(pd.Series(cells, dtype=object), sort=False, use_na_sentinel=True)
    text = pd.Series(np.asarray(uniques, dtype=object), dtype=object).astype(str)
    text[text.str.strip().str.lower().isin(_table.MISSING_TOKENS)] = ""
    unique_codes = text.map(labels).fillna(len(labels)).to_numpy(dtype=np.int64)
    missing = labels.get("", len(labels))
    return np.where(codes >= 0, np.append(unique_codes, missing)[codes], missing)


def _filled(encoded: np.ndarray, means: np.ndarray) -> np.ndarray:
    """`encoded` with its missing and non-finite cells replaced by the means."""
    bad = ~np.isfinite(encoded)
    if bad.any():
        encoded[bad] = np.broadcast_to(means, encoded.shape)[bad]
    return encoded


def _column_means(X: np.ndarray) -> np.ndarray:
    """Means of the finite cells of each column (0 for a column without
    one); a column whose sum overflows near the float64 limit is averaged at
    unit scale instead."""
    finite = np.isfinite(X)
    counts = finite.sum(axis=0)
    with np.errstate(over="ignore", invalid="ignore"):
        sums = np.where(finite, X, 0.0).sum(axis=0)
        means = np.divide(sums, counts, out=np.zeros(X.shape[1]), where=counts > 0)
    for j in np.flatnonzero(~np.isfinite(means)):
        means[j] = _table.finite_mean(X[finite[:, j], j])
    return means


def _products(encoded: np.ndarray, products: list[tuple[int, ...]], means: np.ndarray) -> np.ndarray:
    centred = encoded - means
    out = np.empty((encoded.shape[0], len(products)))
    for c, combo in enumerate(products):
        column = np.ones(encoded.shape[0])
        for e in combo:
            column = column * centred[:, e]
        out[:, c] = column
    return out


def _independent(encoded: np.ndarray, products: list[tuple[int, ...]], means: np.ndarray) -> list[tuple[int, ...]]:
    """The products, best first, without those that correlate at |r| ≥
    `NEAR_COPY` (on a row sample of the training rows) with an encoded column
    or an earlier product kept, and without those that are constant. The
    centred columns are brought to unit scale first: correlations do not
    change, and products of values near the float64 limit cannot overflow."""
    if not products:
        return []
    centred = encoded[sample_rows(encoded.shape[0])] - means
    top = np.abs(centred).max(axis=0)
    with np.errstate(under="ignore"):
        scaled = centred / np.where(top > 0, top, 1.0)
        candidates = _unit(_products(scaled, products, np.zeros(len(means))))
        kept_columns = [c for c in _unit(scaled).T if np.isfinite(c).all()]
    kept = []
    for combo, column in zip(products, candidates.T):
        if not np.isfinite(column).all():
            continue  # no spread
        if any(abs(float(column @ other)) >= NEAR_COPY for other in kept_columns):
            continue
        kept.append(combo)
        kept_columns.append(column)
    return kept


def _unit(Z: np.ndarray) -> np.ndarray:
    """Columns (of magnitude at most 1) centred and scaled to unit length;
    NaN where one has no spread."""
    Z = Z - Z.mean(axis=0)
    norms = np.sqrt((Z * Z).sum(axis=0))
    with np.errstate(invalid="ignore", divide="ignore"):
        return Z / np.where(norms > 0, norms, np.nan)
