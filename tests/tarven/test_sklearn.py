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
        ({"k": 50}, 15 + 20),  # fewer pairs and triples than k: all of them
        ({"k": 50, "max_arity": 2}, 15),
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


# --- what mine takes, and no collinear columns ---------------------------------


def _one_hot(n=2000, seed=3):
    """A level, the two columns of a one-hot pair (r = −1) and noise columns;
    the target holds level × female."""
    rng = np.random.default_rng(seed)
    level = rng.standard_normal(n)
    female = (rng.random(n) < 0.5).astype(float)
    X = np.column_stack([level, female, 1.0 - female, rng.standard_normal((n, 3))])
    y = level + 2.0 * level * female + rng.standard_normal(n)
    return X, y


def test_one_hot_complements_give_one_product_and_no_collinear_columns():
    X, y = _one_hot()
    step = InteractionFeatures(k=5).fit(X, y)
    assert step.interactions_[0] in ((0, 1), (0, 2))
    assert not {(0, 1), (0, 2)} <= set(step.interactions_)
    assert step.alternatives_[0] == [(0, 3 - step.interactions_[0][1])]  # the other column of the pair
    out = step.transform(X)
    appended = out[:, X.shape[1] :]
    corr = np.corrcoef(out, rowvar=False)[X.shape[1] :]  # each appended column against every column
    corr[np.arange(appended.shape[1]), X.shape[1] + np.arange(appended.shape[1])] = 0.0  # itself
    assert np.abs(corr).max() < 0.9


def _mixed(n=1200, seed=4):
    """Numbers with missing cells, a text column whose levels set the slope
    of x and shift the target alike (so that its target statistic, which
    the mine multiplies with x, orders the levels like their slopes), and a
    text column with missing markers."""
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(seed)
    city = rng.choice(["Oslo", "Lima", "Pune"], n)
    slope = pd.Series(city).map({"Oslo": -2.0, "Lima": 0.0, "Pune": 2.0}).to_numpy()
    x, z, w = rng.standard_normal((3, n))
    y = x + slope * x + slope + 0.5 * z + 0.3 * rng.standard_normal(n)
    z_seen = np.where(rng.random(n) < 0.1, np.nan, z)
    colour = np.where(rng.random(n) < 0.05, "n/a", rng.choice(["red", "blue"], n))
    frame = pd.DataFrame({"x": x, "city": city, "z": z_seen, "colour": colour, "w": w})
    return frame, y


def test_nan_and_text_are_mined_and_the_output_is_numeric():
    frame, y = _mixed()
    train, test = frame.iloc[:900], frame.iloc[900:].reset_index(drop=True)
    step = InteractionFeatures(k=2).fit(train, y[:900])
    assert step.interactions_[0] == (0, 1)  # x × city
    test = test.copy()
    test.loc[0, "city"] = "Rome"  # a level never seen in training
    test.loc[1, "z"] = np.nan
    out = step.transform(test)
    assert out.dtype == np.float64 and np.isfinite(out).all()
    assert out.shape == (300, 5 + len(step.products_))
    names = list(step.get_feature_names_out())
    assert names[:5] == ["x", "city", "z", "colour", "w"] and names[5] == "x*city"
    np.testing.assert_array_equal(out[:, 0], test["x"].to_numpy())
    assert out[1, 2] == step.means_[2]  # the missing cell: the training mean of z
    # The city's encoding is one value per level; an unseen level reads the prior.
    encoded = out[:, 1]
    for city in ("Oslo", "Lima", "Pune"):
        assert len(np.unique(encoded[(test["city"] == city).to_numpy()])) == 1
    assert len(np.unique(encoded)) == 4


def test_an_object_array_with_text_and_nan_is_taken():
    frame, y = _mixed()
    cells = frame.to_numpy(dtype=object)
    step = InteractionFeatures(k=1).fit(cells, y)
    assert step.interactions_ == [(0, 1)]
    out = step.transform(cells[:10])
    assert out.dtype == np.float64 and np.isfinite(out).all() and out.shape == (10, 6)


def test_a_pipeline_with_text_and_nan_is_cross_validated():
    from sklearn.linear_model import LinearRegression
    from sklearn.model_selection import cross_val_score
    from sklearn.pipeline import make_pipeline

    frame, y = _mixed()
    plain = cross_val_score(make_pipeline(InteractionFeatures(k=0), LinearRegression()), frame, y, cv=5)
    mined = cross_val_score(make_pipeline(InteractionFeatures(k=2), LinearRegression()), frame, y, cv=5)
    assert np.isfinite(plain).all() and np.isfinite(mined).all()
    assert mined.mean() > plain.mean() + 0.3


def test_fit_transform_encodes_the_training_text_by_ordered_statistics():
    frame, y = _mixed()
    step = InteractionFeatures(k=1)
    fitted = step.fit_transform(frame, y)
    later = step.transform(frame)
    # Numbers agree; the text column of the training rows varies within a level.
    np.testing.assert_array_equal(fitted[:, 0], later[:, 0])
    assert len(np.unique(fitted[frame["city"] == "Oslo", 1])) > 1
    assert len(np.unique(later[frame["city"] == "Oslo", 1])) == 1


def test_a_multiclass_target_encodes_text_per_class():
    frame, y = _mixed(n=900)
    classes = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    labels = np.array(["low", "mid", "high"])[classes]
    step = InteractionFeatures(k=2).fit(frame, labels)
    out = step.transform(frame)
    names = list(step.get_feature_names_out())
    assert len(names) == out.shape[1]
    encoded = [n for n in names if n.startswith("city[") and "*" not in n]
    assert encoded == ["city[high]", "city[low]", "city[mid]"]
    assert np.isfinite(out).all()


def test_k_none_keeps_the_interactions_that_pass_the_fdr():
    X, y = _planted()
    step = InteractionFeatures(k=None).fit(X, y)
    assert step.interactions_ == [(2, 4)]
    # On tables whose target is pure noise the false discovery rate bounds
    # how often anything is kept at all: about one table in twenty.
    kept = 0
    for seed in range(40):
        rng = np.random.default_rng(seed)
        noise_X = rng.standard_normal(X.shape) + 3.0
        kept += bool(InteractionFeatures(k=None).fit(noise_X, rng.standard_normal(len(y))).interactions_)
    assert kept <= 2


@pytest.mark.parametrize(
    "params, needle",
    [
        ({"k": -1}, "k must be"),
        ({"k": 2.5}, "k must be"),
        ({"fdr": 0.0}, "fdr must be"),
        ({"fdr": 1.5}, "fdr must be"),
        ({"fdr": "0.05"}, "fdr must be"),
        # Mining options are checked even when nothing is mined.
        ({"k": 0, "max_arity": 6}, "max_arity must be"),
        ({"k": 0, "rank_by": "magic"}, "rank_by must be"),
        ({"k": 0, "metrics": ["kendall"]}, "unknown metric 'kendall'"),
    ],
)
def test_bad_parameters_are_refused(params, needle):
    X, y = _planted(n=100)
    with pytest.raises(ValueError, match=needle):
        InteractionFeatures(**params).fit(X, y)
