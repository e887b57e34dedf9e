"""`InteractionFeatures`: the mined interactions as a scikit-learn transformer.

`fit` mines the training data with `tarven.mine` and keeps the `k` best
interactions; `transform` appends their products of centred columns, centred
with the training means, so a Pipeline learns nothing from the rows it is
evaluated on.
"""

from __future__ import annotations

import numpy as np

try:
    from sklearn.base import BaseEstimator, TransformerMixin
    from sklearn.utils.validation import check_is_fitted
except ImportError:  # pragma: no cover - depends on the environment
    raise ImportError("InteractionFeatures needs scikit-learn: pip install scikit-learn") from None

try:
    from sklearn.utils.validation import validate_data
except ImportError:  # scikit-learn before 1.6

    def validate_data(estimator, X, y="no_validation", reset=True, **kwargs):
        return estimator._validate_data(X, y, reset=reset, **kwargs)


from ._mine import DEFAULT_POOL, DEFAULT_RANK_BY, METRICS, mine
from ._table import finite_mean

__all__ = ["InteractionFeatures"]


class InteractionFeatures(TransformerMixin, BaseEstimator):
    """Appends the products of the `k` best mined interactions.

    Parameters are those of `tarven.mine` (`rank_by`, `rank_metric`,
    `max_arity`, `max_features`, `metrics`, `mi_bins`, `pool_size`, `task`,
    `client`) plus `k`, the number of interaction columns to append.

    Input: a finite numeric array or DataFrame (encode text columns before
    this step). Attributes after `fit`: `interactions_` (tuples of column
    positions, best first), `means_` (the training column means used for
    centring), `result_` (the `MiningResult`), `n_features_in_`,
    `feature_names_in_` (for DataFrame input).
    """

    def __init__(
        self,
        k=10,
        *,
        rank_by=DEFAULT_RANK_BY,
        rank_metric=None,
        max_arity=2,
        max_features=None,
        metrics=METRICS,
        mi_bins=None,
        pool_size=DEFAULT_POOL,
        task="auto",
        client=None,
    ):
        self.k = k
        self.rank_by = rank_by
        self.rank_metric = rank_metric
        self.max_arity = max_arity
        self.max_features = max_features
        self.metrics = metrics
        self.mi_bins = mi_bins
        self.pool_size = pool_size
        self.task = task
        self.client = client

    def fit(self, X, y):
        X, y = validate_data(self, X, y, dtype=np.float64, ensure_min_samples=2, y_numeric=False)
        if isinstance(self.k, bool) or not isinstance(self.k, (int, np.integer)) or self.k < 0:
            raise ValueError(f"k must be a non-negative integer; got {self.k!r}")
        p = X.shape[1]
        self.means_ = _column_means(X)
        self.interactions_ = []
        self.result_ = None
        if self.k > 0:
            names = [str(j) for j in range(p)]
            self.result_ = mine(
                X,
                y,
                feature_names=names,
                rank_by=self.rank_by,
                rank_metric=self.rank_metric,
                max_arity=self.max_arity,
                max_features=self.max_features,
                metrics=self.metrics,
                mi_bins=self.mi_bins,
                pool_size=self.pool_size,
                task=self.task,
                client=self.client,
            )
            top = self.result_.top(int(self.k))
            self.interactions_ = [tuple(int(name) for name in feats) for feats in top["features"]]
        return self

    def transform(self, X):
        check_is_fitted(self, "interactions_")
        X = validate_data(self, X, dtype=np.float64, reset=False)
        if not self.interactions_:
            return X.copy()
        centred = X - self.means_
        extra = np.empty((X.shape[0], len(self.interactions_)), dtype=np.float64)
        for c, combo in enumerate(self.interactions_):
            column = np.ones(X.shape[0])
            for j in combo:
                column = column * centred[:, j]
            extra[:, c] = column
        return np.hstack([X, extra])

    def get_feature_names_out(self, input_features=None):
        check_is_fitted(self, "interactions_")
        from sklearn.utils.validation import _check_feature_names_in

        names = [str(v) for v in _check_feature_names_in(self, input_features)]
        products = ["*".join(names[j] for j in combo) for combo in self.interactions_]
        return np.asarray(names + products, dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.required = True
        return tags


def _column_means(X):
    """Column means of finite X; a column whose sum overflows near the float64
    limit is averaged at unit scale instead."""
    with np.errstate(over="ignore", invalid="ignore"):
        means = X.mean(axis=0)
    for j in np.flatnonzero(~np.isfinite(means)):
        means[j] = finite_mean(X[:, j])
    return means
