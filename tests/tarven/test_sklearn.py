"""InteractionFeatures: scikit-learn's estimator checks, and what the
transformer appends."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from tarven.sklearn import InteractionFeatures  # noqa: E402


@parametrize_with_checks([InteractionFeatures(k=3)])
def test_estimator_checks(estimator, check):
    check(estimator)


def _planted(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 6)) + 3.0  # non-zero means: centring matters
    y = 2 * X[:, 0] + (X[:, 2] - 3) * (X[:, 4] - 3) + rng.standard_normal(n)
    return X, y


def test_transform_appends_products_centred_with_the_training_means():
    X, y = _planted()
    train, test = slice(0, 1000), slice(1000, None)
    step = InteractionFeatures(k=2).fit(X[train], y[train])
    assert step.interactions_[0] == (2, 4)
    means = X[train].mean(axis=0)
    out = step.transform(X[test])
    assert out.shape == (500, 8)
    np.testing.assert_array_equal(out[:, :6], X[test])
    for c, combo in enumerate(step.interactions_):
        expected = np.ones(500)
        for j in combo:
            expected = expected * (X[test][:, j] - means[j])
        np.testing.assert_array_equal(out[:, 6 + c], expected)


def test_feature_names_out_follow_the_input_names():
    pd = pytest.importorskip("pandas")
    X, y = _planted()
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d", "e", "f"])
    step = InteractionFeatures(k=1).fit(frame, y)
    assert list(step.get_feature_names_out()) == ["a", "b", "c", "d", "e", "f", "c*e"]
    step = InteractionFeatures(k=1).fit(X, y)
    assert list(step.get_feature_names_out())[-1] == "x2*x4"


@pytest.mark.parametrize(
    "params, n_extra",
    [
        ({"k": 0}, 0),
        ({"k": 3, "max_arity": 1}, 0),
        ({"k": 50}, 15),  # fewer pairs than k: all of them
    ],
)
def test_number_of_appended_columns(params, n_extra):
    X, y = _planted(n=300)
    assert InteractionFeatures(**params).fit_transform(X, y).shape == (300, 6 + n_extra)


def test_pipeline_gains_from_the_mined_interaction():
    from sklearn.linear_model import LinearRegression
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline

    X, y = _planted()
    plain = cross_val_score(LinearRegression(), X, y, cv=5).mean()
    mined = cross_val_score(make_pipeline(InteractionFeatures(k=1), LinearRegression()), X, y, cv=5).mean()
    assert mined > plain + 0.1


def test_importing_tarven_does_not_import_sklearn():
    import subprocess
    import sys
    from pathlib import Path

    code = "import sys, tarven; tarven.mine; print('sklearn' in sys.modules)"
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        cwd=Path(__file__).resolve().parents[2],
    )
    assert out.stdout.strip() == "False"


def test_fit_on_columns_at_the_edges_of_the_float_range_warns_nothing():
    X, y = _planted(n=300)
    X[:, 1] = np.abs(X[:, 1]) * 2.0**1020  # the column sum overflows float64
    X[:, 3] = np.where(np.arange(300) == 7, 5e-324, 0.0)  # one subnormal value
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        step = InteractionFeatures(k=3).fit(X, y)
    assert np.isfinite(step.means_).all()
    assert step.means_[1] == np.ldexp(np.mean(X[:, 1] / 2.0**1020), 1020)
    assert step.interactions_[0] == (2, 4)
