"""tarven.mine: input forms, exact engine scores, targets, quality handling,
rankings and the result object."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarven
import tarven_core as tc

METRICS = ["pearson", "spearman", "mutual_info", "r2"]
SCORE_COLUMNS = METRICS + [f"{m}_lift" for m in METRICS] + ["residual_r2"]


def standardised(values):
    """Columns minus their mean over their standard deviation, in float64,
    rounded once to float32: the table the package hands to the engine."""
    values = np.asarray(values, dtype=np.float64)
    return ((values - values.mean(axis=0)) / values.std(axis=0)).astype(np.float32)


def engine_rows(X32, y32, combos, mi_bins=96):
    """The engine's scores for the given combinations, called directly."""
    rows = tc.score_combos_buffer(
        tc.NativeMatrixBuffer(np.ascontiguousarray(X32, dtype=np.float32)),
        tc.NativeVectorBuffer(np.asarray(y32, dtype=np.float32)),
        combos,
        METRICS,
        mi_bins,
    )
    return np.asarray(rows, dtype=np.float64)


def by_features(result):
    return result.scores.set_index("interaction")


# --- input forms ------------------------------------------------------------


def test_numpy_pandas_polars_give_identical_scores(mixed_frame):
    pl = pytest.importorskip("polars")
    names = [c for c in mixed_frame.columns if c != "price"]
    as_numpy = tarven.mine(
        mixed_frame[names].to_numpy(dtype=object), mixed_frame["price"].to_numpy(), feature_names=names
    )
    as_pandas = tarven.mine(mixed_frame, "price")
    as_polars = tarven.mine(pl.from_pandas(mixed_frame), "price")
    reference = as_pandas.scores
    for other in (as_numpy.scores, as_polars.scores):
        assert list(other["interaction"]) == list(reference["interaction"])
        for column in SCORE_COLUMNS:
            np.testing.assert_array_equal(other[column].to_numpy(), reference[column].to_numpy(), err_msg=column)
    assert as_pandas.feature_names == names == as_polars.feature_names == as_numpy.feature_names


def test_typed_columns_read_alike_from_pandas_and_polars():
    pl = pytest.importorskip("polars")
    rng = np.random.default_rng(2)
    n = 400
    when = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")
    count = rng.integers(0, 9, n).astype(float)
    count[::17] = np.nan
    flag = rng.random(n) > 0.5
    y = np.nan_to_num(count) ** 2 + flag + rng.standard_normal(n)
    frame = pd.DataFrame(
        {
            "when": when,
            "count": pd.array(np.where(np.isnan(count), None, count), dtype="Int64"),
            "flag": flag,
            "kind": pd.Categorical(np.array(["u", "v"])[rng.integers(0, 2, n)]),
            "y": y,
        }
    )
    polars_frame = pl.DataFrame(
        {
            "when": pl.Series(when.to_numpy()),
            "count": pl.Series([None if np.isnan(v) else int(v) for v in count]),
            "flag": flag,
            "kind": pl.Series(frame["kind"].astype(str).tolist(), dtype=pl.Categorical),
            "y": y,
        }
    )
    a, b = tarven.mine(frame, "y"), tarven.mine(polars_frame, "y")
    assert a.quality.imputed == b.quality.imputed == {"count": int(np.isnan(count).sum())}
    for column in SCORE_COLUMNS:
        np.testing.assert_array_equal(a.scores[column].to_numpy(), b.scores[column].to_numpy(), err_msg=column)
    seconds = by_features(a).loc["when", "pearson"]
    assert math.isfinite(seconds) and seconds != 0


def test_float32_columns_read_alike_from_every_input_form():
    # float32 columns are read as they are: every form gives the scores of
    # the same values widened to float64, missing cells and the quality
    # report's imputation included.
    pl = pytest.importorskip("polars")
    rng = np.random.default_rng(4)
    n = 600
    X = rng.standard_normal((n, 5)).astype(np.float32)
    X[::11, 3] = np.nan
    y = X[:, 0] * X[:, 1] + np.nan_to_num(X[:, 3]) + rng.standard_normal(n)
    names = [f"f{j}" for j in range(5)]
    wide = pd.DataFrame(X.astype(np.float64), columns=names).assign(y=y)
    reference = tarven.mine(wide, "y")
    narrow = pd.DataFrame(X, columns=names).assign(y=y)
    results = [
        tarven.mine(narrow, "y"),
        tarven.mine(X, y, feature_names=names),
        tarven.mine(pl.from_pandas(narrow), "y"),
    ]
    for other in results:
        assert other.quality.imputed == reference.quality.imputed == {"f3": int(np.isnan(X[:, 3]).sum())}
        assert list(other.scores["interaction"]) == list(reference.scores["interaction"])
        for column in SCORE_COLUMNS:
            np.testing.assert_array_equal(other.scores[column].to_numpy(), reference.scores[column].to_numpy(), column)


def test_names_are_carried_into_every_output(mixed_frame):
    result = tarven.mine(mixed_frame, "price")
    assert set(result.feature_names) == {"a", "airport", "b", "c"}
    assert {"b × c", "a × airport", "a"} <= set(result.scores["interaction"])
    for feats, text in zip(result.scores["features"], result.scores["interaction"]):
        assert " × ".join(feats) == text
    assert result.top(1)["interaction"][0] == "b × c"
    assert "airport" in result.quality.text


def test_scores_are_the_engines_numbers_unchanged(planted_xy):
    X, y = planted_xy
    result = tarven.mine(X, y, detail_rows=None)
    combos = [[0], [3, 7], [0, 5], [1, 2]]
    expected = engine_rows(standardised(X), standardised(y), combos)
    frame = by_features(result)
    for combo, row in zip(combos, expected):
        got = frame.loc[" × ".join(f"x{j}" for j in combo), METRICS].to_numpy(dtype=np.float64)
        np.testing.assert_array_equal(got, row)


@pytest.mark.parametrize("offset, scale", [(2012.0, 1.0), (1.7e9, 3e5), (0.0, 1e30), (-5e6, 1e-3)])
def test_single_feature_scores_survive_large_offsets_and_scales(offset, scale):
    rng = np.random.default_rng(10)
    n = 200_000
    x = rng.standard_normal(n)
    y = x + rng.standard_normal(n)
    result = tarven.mine(np.column_stack([offset + scale * x, rng.standard_normal(n)]), offset + scale * y)
    assert by_features(result).loc["x0", "pearson"] == pytest.approx(np.corrcoef(x, y)[0, 1], abs=2e-3)


def test_missing_values_are_imputed_with_the_column_mean_and_reported():
    rng = np.random.default_rng(3)
    n = 300
    X = rng.standard_normal((n, 3))
    y = X[:, 0] * X[:, 1] + rng.standard_normal(n)
    X_missing = X.copy()
    X_missing[[4, 9], 2] = np.nan
    X_missing[11, 2] = np.inf
    result = tarven.mine(X_missing, y)
    assert result.quality.imputed == {"x2": 3}
    filled = X_missing.copy()
    finite = np.isfinite(filled[:, 2])
    filled[~finite, 2] = filled[finite, 2].mean()
    expected = engine_rows(standardised(filled), standardised(y), [[2], [0, 2]])
    frame = by_features(result)
    np.testing.assert_array_equal(frame.loc["x2", METRICS].to_numpy(dtype=np.float64), expected[0])
    np.testing.assert_array_equal(frame.loc["x0 × x2", METRICS].to_numpy(dtype=np.float64), expected[1])


# --- data quality -----------------------------------------------------------


def test_quality_keeps_low_cardinality_categories_and_stray_tokens():
    rng = np.random.default_rng(4)
    n = 60_000  # long enough that the analyzer's entropy of a balanced three-value column is low
    value = rng.standard_normal(n)
    text_value = value.astype(str).astype(object)
    text_value[17] = "n/a?"
    frame = pd.DataFrame(
        {
            "airport": np.array(["AMS", "CDG", "FRA"])[np.arange(n) % 3],
            "value": text_value,
            "constant": np.full(n, 7.0),
            "row_id": [f"id-{i}" for i in range(n)],
            "other": rng.standard_normal(n),
        }
    )
    frame["y"] = value + rng.standard_normal(n)
    result = tarven.mine(frame, "y")
    quality = result.quality
    assert set(result.feature_names) == {"airport", "value", "other"}
    assert set(quality.dropped) == {"constant", "row_id"}
    assert quality.dropped["constant"].startswith("DROP")
    assert "airport" not in quality.notes  # balanced over its own three values
    assert "row_id" not in quality.notes
    assert quality.stray_tokens == {"value": ["n/a?"]}
    assert quality.imputed == {"value": 1}
    assert quality.categorical == ["airport", "row_id"]
    for name in ("constant", "row_id", "n/a?", "airport"):
        assert name in quality.text


def test_values_below_the_analyzer_resolution_are_kept():
    rng = np.random.default_rng(5)
    n = 200
    tiny = rng.standard_normal(n) * 1e-8  # all quantise to one key of the analyzer
    y = tiny * 1e8 + 0.1 * rng.standard_normal(n)
    result = tarven.mine(np.column_stack([tiny, rng.standard_normal(n)]), y)
    assert "x0" in result.feature_names
    assert "x0" in result.quality.notes
    assert by_features(result).loc["x0", "pearson"] > 0.9


# --- targets ----------------------------------------------------------------


def _three_class_data(n=900, seed=6):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 4))
    # Class 'b' sits in the middle: its indicator depends on |x0|, which no
    # ordered code 0 < 1 < 2 expresses.
    labels = np.where(X[:, 0] < -0.6, "a", np.where(X[:, 0] > 0.6, "c", "b"))
    return X, labels


def test_multiclass_target_is_scored_one_vs_rest():
    X, labels = _three_class_data()
    result = tarven.mine(X, labels)
    assert result.target_treatment.startswith("multiclass: one-vs-rest over 3 classes")
    assert result.classes == ["a", "b", "c"]
    X32 = standardised(X)
    combos = [[0], [0, 1], [1, 2]]
    per_class = [engine_rows(X32, (labels == c).astype(np.float32), combos) for c in "abc"]
    stack = np.stack(per_class)
    pick = np.argmax(np.abs(stack), axis=0)
    expected = np.take_along_axis(stack, pick[None], axis=0)[0]
    frame = by_features(result)
    for combo, row in zip(combos, expected):
        got = frame.loc[" × ".join(f"x{j}" for j in combo), METRICS].to_numpy(dtype=np.float64)
        np.testing.assert_array_equal(got, row)


def test_multiclass_scores_do_not_depend_on_the_class_codes():
    X, labels = _three_class_data()
    codes = {"a": 0, "b": 1, "c": 2}
    other_codes = {"a": 20, "b": 0, "c": 10}
    one = tarven.mine(X, np.array([codes[v] for v in labels]))
    other = tarven.mine(X, np.array([other_codes[v] for v in labels]))
    assert one.target_treatment == other.target_treatment
    a = by_features(one)
    b = by_features(other).loc[a.index]
    for column in METRICS:
        np.testing.assert_array_equal(a[column].to_numpy(), b[column].to_numpy())
    # Read as ordered numbers, the same classes give scores that depend on
    # which code each class happened to get.
    ordered = [
        by_features(tarven.mine(X, np.array([c[v] for v in labels], dtype=float), task="regression"))
        for c in (codes, other_codes)
    ]
    assert abs(ordered[0].loc["x0", "r2"] - ordered[1].loc["x0", "r2"]) > 0.3


@pytest.mark.parametrize(
    "target, treatment",
    [
        (np.array(["no", "yes"] * 50), "binary: 1 = 'yes', 0 = 'no'"),
        (np.array([3.0, 7.0] * 50), "binary: 1 = 7, 0 = 3"),
        (np.array([True, False] * 50), "binary: 1 = True, 0 = False"),
        (np.arange(100) % 4, "multiclass: one-vs-rest over 4 classes"),
        (np.arange(100) * 0.5, "regression"),
        (np.arange(100) % 40, "regression"),  # 40 integer values: a quantity, not class codes
    ],
)
def test_target_kinds_are_recognised(target, treatment):
    X = np.random.default_rng(7).standard_normal((100, 3))
    assert tarven.mine(X, target).target_treatment.startswith(treatment)


def test_binary_text_target_scores_as_zero_one(planted_xy):
    X, y = planted_xy
    labels = np.where(y > 0, "high", "low")
    result = tarven.mine(X, labels)
    expected = engine_rows(standardised(X), (labels == "low").astype(np.float32), [[3, 7]])
    np.testing.assert_array_equal(by_features(result).loc["x3 × x7", METRICS].to_numpy(dtype=np.float64), expected[0])


# --- errors -----------------------------------------------------------------

X10 = np.random.default_rng(8).standard_normal((10, 3))
Y10 = np.arange(10.0)


@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        ((X10, np.full(10, 2.0)), {}, ["target", "constant"]),
        ((X10, np.where(np.arange(10) == 3, np.nan, Y10)), {}, ["target", "missing", "row 3"]),
        ((X10, np.where(np.arange(10) == 4, np.inf, Y10)), {}, ["target", "non-finite", "row 4"]),
        ((X10, np.where(np.arange(10) == 7, -np.inf, Y10)), {}, ["target", "non-finite", "row 7"]),
        ((X10, np.array(["a"] * 9 + [None], dtype=object)), {}, ["target", "missing"]),
        ((X10, Y10[:9]), {}, ["target", "9 values", "10 rows"]),
        ((X10, Y10), {"mi_bins": 1}, ["mi_bins", "at least 2"]),
        ((X10, Y10), {"mi_bins": 11}, ["mi_bins", "10 rows"]),
        ((X10, Y10), {"rank_by": "magic"}, ["rank_by"]),
        ((X10, Y10), {"metrics": ["pearson", "kendall"]}, ["kendall"]),
        ((X10, Y10), {"metrics": ["pearson"], "rank_metric": "r2"}, ["rank_metric"]),
        ((X10, Y10), {"max_arity": 6}, ["max_arity"]),
        ((X10, Y10), {"max_arity": 0}, ["max_arity"]),
        ((X10, Y10), {"feature_names": ["a", "b"]}, ["feature_names"]),
        ((X10, Y10), {"feature_names": ["a", "b", "a"]}, ["'a'", "more than once"]),
        ((X10, Y10), {"task": "ranking"}, ["task"]),
        ((X10, np.where(np.arange(10) == 3, np.nan, Y10)), {}, ["drop_missing_target=True"]),
        ((X10, np.full(10, np.nan)), {"drop_missing_target": True}, ["every value", "missing"]),
        ((X10, Y10), {"drop_missing_target": "yes"}, ["drop_missing_target"]),
        ((X10, Y10), {"fdr": 0}, ["fdr", "between 0 and 1"]),
        ((X10, Y10), {"fdr": 1.0}, ["fdr", "between 0 and 1"]),
        ((X10, Y10), {"fdr": float("nan")}, ["fdr", "between 0 and 1"]),
        ((X10, Y10), {"fdr": "0.1"}, ["fdr", "number"]),
        ((X10, Y10), {"fdr": True}, ["fdr", "number"]),
        ((pd.DataFrame({"a": X10[:, 0], "y": Y10}), "y"), {"feature_names": ["b"]}, ["feature_names", "DataFrame"]),
        (
            (np.zeros((101, 2)) + np.arange(101)[:, None], np.array([f"id{i}" for i in range(101)])),
            {},
            ["target", "101 classes"],
        ),
        ((X10, np.array(["a", "b"] * 5)), {"task": "regression"}, ["target", "text"]),
        ((X10[:, 0], Y10), {}, ["2-D"]),
        ((X10, "y"), {}, ["numpy", "target"]),
        ((np.ones((10, 3)), Y10), {}, ["no feature column is left"]),
        ((pd.DataFrame({"a": X10[:, 0], "y": Y10}), "label"), {}, ["'label'", "not in the table"]),
        ((pd.DataFrame({"y": Y10}), "y"), {}, ["no feature columns", "'y'"]),
        ((pd.DataFrame({"a": X10[:, 0], "y": Y10}).iloc[:0], "y"), {}, ["no rows"]),
        ((pd.DataFrame({"a": X10[:, 0], "y": ["x"] * 10}), "y"), {}, ["target 'y'", "constant"]),
        ((pd.DataFrame({"a": X10[:, 0], "y": Y10}), "y"), {"task": "regression", "mi_bins": 0}, ["mi_bins"]),
    ],
)
def test_input_errors_name_the_argument(args, kwargs, words):
    with pytest.raises(tarven.InputError) as info:
        tarven.mine(*args, **kwargs)
    message = str(info.value)
    assert "\n" not in message
    for word in words:
        assert word in message


def test_input_error_is_a_value_error():
    assert issubclass(tarven.InputError, ValueError)


# --- rankings ---------------------------------------------------------------


@pytest.mark.parametrize(
    "rank_by, rank_metric, first",
    [
        ("residual", None, "x3 × x7"),
        ("lift", "mutual_info", "x3 × x7"),
        ("score", "mutual_info", "x0 × x5"),  # the near-copies of the main effect win the plain score
    ],
)
def test_rankings_on_a_main_effect_with_a_near_copy(planted_xy, rank_by, rank_metric, first):
    X, y = planted_xy
    result = tarven.mine(X, y, rank_by=rank_by, rank_metric=rank_metric)
    assert result.rank_by == rank_by
    assert result.top(1)["interaction"][0] == first


def test_default_ranking_is_residual_and_puts_adding_interactions_first(planted_xy):
    X, y = planted_xy
    result = tarven.mine(X, y)
    assert (result.rank_by, result.rank_metric) == ("residual", "r2")
    frame = result.scores
    assert frame["interaction"][0] == "x3 × x7"
    # Interactions in order of their q-value (of the product, grid and
    # per-level tests combined), and where the q-values are equal (the rows
    # that pass no test have q = 1) in order of their residual score.
    interactions = frame[frame["arity"] >= 2]
    q = interactions["q_value"].to_numpy()
    assert np.all(np.diff(q) >= 0)
    assert (q == 1).sum() > 10
    tied = interactions[q == 1]["residual_r2"].to_numpy()
    assert np.all(np.diff(tied) <= 0)
    assert by_features(result).loc["x0 × x5", "residual_r2"] < 0.01


@pytest.mark.parametrize("seed", [0, 2, 3])
def test_residual_ranking_on_fewer_rows_than_features(seed):
    # 60 rows, 50 features: a fit of every feature would absorb the product.
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((60, 50))
    y = X[:, 0] + X[:, 1] * X[:, 2] + 0.1 * rng.standard_normal(60)
    assert tarven.mine(X, y, max_arity=2).top(1)["interaction"][0] == "x1 × x2"


def test_lift_is_score_over_the_best_single_feature(planted_xy):
    X, y = planted_xy
    frame = by_features(tarven.mine(X, y, detail_rows=None))
    for metric in METRICS:

        def strength(v):
            return abs(v) if metric in ("pearson", "spearman") else v

        for a, b in [(3, 7), (0, 5), (1, 6)]:
            pair = frame.loc[f"x{a} × x{b}"]
            best = max(strength(frame.loc[f"x{a}", metric]), strength(frame.loc[f"x{b}", metric]))
            assert pair[f"{metric}_lift"] == strength(pair[metric]) - best
        assert frame.loc["x2", f"{metric}_lift"] == 0.0


# --- planning ---------------------------------------------------------------


@pytest.mark.parametrize("n_features, block, size", [(10, 3, 4), (7, 2, 5), (5, 10, 3), (12, 12, 100), (2, 2, 1)])
def test_pair_tiles_cover_every_pair_once_and_read_few_columns(n_features, block, size):
    import itertools

    import tarven_cpu
    from tarven import _plan

    pool = list(range(50, 50 + n_features))
    chunks = list(_plan.pair_chunks(pool, size, tarven_cpu.SmartScheduler, block))
    pairs = [tuple(p) for c in chunks for p in c.tolist()]
    assert sorted(pairs) == list(itertools.combinations(pool, 2))
    assert all(len(c) <= size and len(np.unique(c)) <= 2 * block for c in chunks)


@pytest.mark.parametrize(
    "kwargs, arity_counts",
    [
        ({"max_arity": 1}, {1: 8}),
        ({"max_arity": 2}, {1: 8, 2: 28}),
        ({}, {1: 8, 2: 28, 3: 56}),
        ({"max_arity": 3, "pool_size": 5}, {1: 8, 2: 28, 3: 10}),
        ({"max_arity": 4, "pool_size": 5}, {1: 8, 2: 28, 3: 10, 4: 5}),
        ({"max_features": 4, "max_arity": 2}, {1: 8, 2: 6}),
        ({"chunk_size": 3, "max_arity": 3, "pool_size": 4}, {1: 8, 2: 28, 3: 4}),
    ],
)
def test_candidates_planned(planted_xy, kwargs, arity_counts):
    X, y = planted_xy
    frame = tarven.mine(X, y, **kwargs).scores
    assert frame["arity"].value_counts().to_dict() == arity_counts
    assert not frame["features"].duplicated().any()
    assert all(len(set(f)) == len(f) for f in frame["features"])


def test_triples_come_from_the_features_of_the_planted_interaction():
    rng = np.random.default_rng(9)
    n, p = 4000, 30
    X = rng.standard_normal((n, p))
    y = X[:, 0] + X[:, 11] * X[:, 17] * X[:, 23] + rng.standard_normal(n)
    result = tarven.mine(X, y, max_arity=3, pool_size=6)
    assert result.top(1)["interaction"][0] == "x11 × x17 × x23"


def test_chunking_and_threads_do_not_change_scores(planted_xy):
    X, y = planted_xy
    one = tarven.mine(X, y, max_arity=3, chunk_size=1).scores
    many = tarven.mine(X, y, max_arity=3, chunk_size=1000).scores
    pd.testing.assert_frame_equal(one, many)


def test_progress_reports_every_stage(planted_xy):
    X, y = planted_xy
    calls = []
    tarven.mine(X, y, progress=lambda stage, done, total: calls.append((stage, done, total)))
    stages = [c[0] for c in calls]
    assert [s for i, s in enumerate(stages) if s not in stages[:i]] == ["quality", "encode", "fit", "plan", "score"]
    score = [c for c in calls if c[0] == "score"]
    assert score[-1] == ("score", 8 + 28 + 56, 8 + 28 + 56)
    assert all(a[1] <= b[1] for a, b in zip(score, score[1:]))


# --- result -----------------------------------------------------------------


def test_top_returns_interactions_in_ranking_order(planted_xy):
    X, y = planted_xy
    result = tarven.mine(X, y)
    top = result.top(5)
    assert len(top) == 5 and (top["arity"] >= 2).all()
    # x5 is a near-copy of x0: its six pairs with the others are folded into
    # x0's and left out of top; x0 × x5 stays. So do the 15 triples with x5
    # and without x0 (of 56).
    interactions = result.scores[(result.scores["arity"] >= 2) & result.scores["same_as"].isna()]
    assert top["interaction"].tolist() == interactions["interaction"].tolist()[:5]
    assert len(result.top(1000)) == 28 - 6 + 56 - 15
    with pytest.raises(tarven.InputError):
        result.top(-1)


def test_heatmap_writes_a_png_and_refuses_an_unwritable_path(planted_xy, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib.pyplot as plt

    X, y = planted_xy
    result = tarven.mine(X, y)
    path = tmp_path / "pairs.png"
    figures_before = plt.get_fignums()
    result.heatmap(path)
    assert plt.get_fignums() == figures_before  # nothing left open in pyplot
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(tarven.OutputError, match="cannot write the heatmap"):
        result.heatmap(tmp_path / "missing-dir" / "pairs.png")
    assert math.isfinite(result.scores["r2"].iloc[0])


# --- hostile but valid tables -----------------------------------------------

N_HOSTILE = 40


def _unit(seed, bits=10):
    """Values of at most `bits` significant bits with magnitudes in
    [0.5, 1): scaled by any power of two they stay exact, subnormal range
    included."""
    rng = np.random.default_rng(seed)
    v = np.round(rng.uniform(-1, 1, N_HOSTILE) * 2.0**bits) / 2.0**bits
    v[0] = 0.75
    return v


def hostile(**columns):
    """An informative column `a`, a text column `t` whose categories carry
    signal, the given columns, and the target `y` (unit scale unless given)."""
    a = _unit(20)
    t = np.array(["p", "q", "r", "s"])[np.arange(N_HOSTILE) % 4]
    y = np.round((a + 0.5 * (t == "q")) / 2 * 2.0**10) / 2.0**10  # exact under power-of-two scaling
    y[np.argmax(np.abs(y))] = 0.875 * np.sign(y[np.argmax(np.abs(y))])  # largest magnitude in [0.5, 1)
    frame = pd.DataFrame({"a": a, "t": t})
    for name, values in columns.items():
        frame[name] = values
    if "y" not in columns:
        frame["y"] = y
    return frame


def unit_target():
    return hostile()["y"].to_numpy()


def mine_quietly(frame, target="y"):
    """tarven.mine with every warning turned into an error, every row's
    metrics scored."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return tarven.mine(frame, target, detail_rows=None)


def score_matrix(result, exclude=()):
    """Every score column but the grid's, which is NaN beyond pairs, and the
    p- and q-values, which are NaN for single features; the grid scores of
    pairs are checked to be NaN (a table too short for a grid) or a share of
    variance, the p- and q-values to lie in [0, 1]."""
    frame = result.scores
    grid = frame["grid_score"].to_numpy()
    assert np.all(np.isnan(grid) | ((grid >= 0) & (grid <= 1 + 1e-9)))
    tests = frame[["p_value", "q_value"]].to_numpy(dtype=float)
    assert np.all(np.isnan(tests) | ((tests >= 0) & (tests <= 1)))
    names = ("interaction", "features", "arity", "level", "same_as")
    skip = (*names, "grid_score", "grid_df", "p_value", "q_value", *exclude)
    return frame[[c for c in frame.columns if c not in skip]].to_numpy(dtype=float)


def finite_or_untested(result):
    """Every score is finite, except the per-level share of the candidates
    without a class-like column, which is NaN."""
    tested = (result.scores["level_df"] > 0).to_numpy()
    level = result.scores["level_score"].to_numpy()
    return bool(
        np.isfinite(score_matrix(result, exclude=("level_score",))).all()
        and np.isnan(level[~tested]).all()
        and np.isfinite(level[tested]).all()
    )


SUBNORMAL_ONE = np.where(np.arange(N_HOSTILE) == 3, 5e-324, 0.0)
INDICATOR = np.where(np.arange(N_HOSTILE) == 3, 1.0, 0.0)
ALL_MISSING = "DROP: every value is missing"


def _polars_all_null(dtype_name):
    pl = pytest.importorskip("polars")
    frame = pl.from_pandas(hostile())
    return frame.with_columns(pl.Series("e", [None] * N_HOSTILE, dtype=getattr(pl, dtype_name)))


# (table builder, expected outcome). Outcomes: ("dropped", column, report
# text); ("error", words of the message); ("same", builder of a table whose
# scores must come out bit for bit the same: the same column in ordinary
# units, every metric being unchanged by scaling a column or the target).
HOSTILE_TABLES = [
    pytest.param(
        lambda: hostile(e=np.array([None] * N_HOSTILE, dtype=object)), ("dropped", "e", ALL_MISSING), id="text-all-None"
    ),
    pytest.param(
        lambda: hostile(e=np.array([np.nan] * N_HOSTILE, dtype=object)),
        ("dropped", "e", ALL_MISSING),
        id="object-all-NaN",
    ),
    pytest.param(
        lambda: hostile(e=pd.array([None] * N_HOSTILE, dtype="string")),
        ("dropped", "e", ALL_MISSING),
        id="string-dtype-all-NA",
    ),
    pytest.param(
        lambda: hostile(e=np.array(["n/a", "", None, "?"] * (N_HOSTILE // 4), dtype=object)),
        ("dropped", "e", ALL_MISSING),
        id="text-only-missing-markers",
    ),
    pytest.param(
        lambda: hostile(e=pd.Categorical([None] * N_HOSTILE, categories=["u", "v"])),
        ("dropped", "e", ALL_MISSING),
        id="categorical-all-NaN",
    ),
    pytest.param(lambda: hostile(e=np.full(N_HOSTILE, np.nan)), ("dropped", "e", ALL_MISSING), id="float-all-NaN"),
    pytest.param(
        lambda: hostile(e=np.array([np.inf, -np.inf, np.nan, 1e400] * (N_HOSTILE // 4))),
        ("dropped", "e", "DROP: every value is missing or infinite"),
        id="float-no-finite-value",
    ),
    pytest.param(lambda: _polars_all_null("String"), ("dropped", "e", ALL_MISSING), id="polars-all-null-text"),
    pytest.param(
        lambda: _polars_all_null("Categorical"), ("dropped", "e", ALL_MISSING), id="polars-all-null-categorical"
    ),
    pytest.param(
        lambda: hostile(h=(1.25 + _unit(21)) * 2.0**1021),
        ("same", lambda: hostile(h=1.25 + _unit(21))),
        id="column-whose-sum-overflows",
    ),
    pytest.param(
        lambda: hostile(h=np.where(np.arange(N_HOSTILE) == 5, np.nan, 1.25 + _unit(21)) * 2.0**1022),
        ("same", lambda: hostile(h=np.where(np.arange(N_HOSTILE) == 5, np.nan, 1.25 + _unit(21)))),
        id="imputed-column-whose-mean-overflows",
    ),
    pytest.param(
        lambda: hostile(h=np.where(np.arange(N_HOSTILE) % 2, 1.7e308, -1.7e308)),
        ("same", lambda: hostile(h=np.where(np.arange(N_HOSTILE) % 2, 1.0, -1.0))),
        id="column-whose-centring-overflows",
    ),
    pytest.param(
        lambda: hostile(s=SUBNORMAL_ONE), ("same", lambda: hostile(s=INDICATOR)), id="column-with-one-subnormal-value"
    ),
    pytest.param(
        lambda: hostile(s=_unit(22) * 2.0**-1064), ("same", lambda: hostile(s=_unit(22))), id="column-of-subnormals"
    ),
    # Magnitudes on both sides of where the standardising stops scaling.
    *[
        pytest.param(
            lambda k=k: hostile(s=_unit(22) * 2.0**k), ("same", lambda: hostile(s=_unit(22))), id=f"column-2^{k}"
        )
        for k in (-600, -500, -499, 300, 500, 501)
    ],
    pytest.param(lambda: hostile(y=unit_target() * 2.0**1000), ("same", hostile), id="target-near-1e301"),
    pytest.param(lambda: hostile(y=unit_target() * 2.0**1023), ("same", hostile), id="target-near-float64-max"),
    pytest.param(lambda: hostile(y=unit_target() * 2.0**130), ("same", hostile), id="target-beyond-float32"),
    pytest.param(
        lambda: hostile(y=unit_target() * 2.0**128), ("same", hostile), id="target-near-3e38-overflows-the-encoding"
    ),
    pytest.param(lambda: hostile(y=unit_target() * 2.0**-140), ("same", hostile), id="target-float32-subnormal"),
    pytest.param(lambda: hostile(y=unit_target() * 2.0**-1064), ("same", hostile), id="target-float64-subnormal"),
    pytest.param(
        lambda: hostile(i=np.array([-(10**400)] + list(_unit(26)[1:]), dtype=object)),
        ("same", lambda: hostile(i=np.array([np.nan] + list(_unit(26)[1:])))),
        id="integer-beyond-float64-imputed-like-1e400",
    ),
    pytest.param(
        lambda: hostile(y=np.array([10**400] + list(unit_target()[1:]), dtype=object)),
        ("error", ["target 'y'", "non-finite", "row 0"]),
        id="target-integer-beyond-float64",
    ),
    pytest.param(lambda: hostile(c=_unit(23) + 1j * _unit(24)), ("error", ["'c'", "complex"]), id="complex-column"),
    pytest.param(
        lambda: hostile(c=_unit(23) + 0j, d=_unit(24) * 1j),
        ("error", ["'c', 'd'", "complex"]),
        id="complex-columns-named-together",
    ),
    pytest.param(
        lambda: hostile(c=np.array(list(_unit(23)[:-1] + 1j) + ["n/a"], dtype=object)),
        ("error", ["'c'", "complex"]),
        id="object-column-of-complex-numbers",
    ),
    pytest.param(lambda: hostile(y=unit_target() + 1j), ("error", ["target 'y'", "complex"]), id="complex-target"),
    pytest.param(
        lambda: hostile(y=(unit_target() + 1j).astype(object)),
        ("error", ["target 'y'", "complex"]),
        id="object-target-of-complex-numbers",
    ),
    pytest.param(
        lambda: hostile(k=np.array(["u", "v", 1 + 2j, "w"] * (N_HOSTILE // 4), dtype=object)),
        ("same", lambda: hostile(k=np.array(["u", "v", "(1+2j)", "w"] * (N_HOSTILE // 4), dtype=object))),
        id="complex-label-among-text-is-a-category",
    ),
]


@pytest.mark.parametrize("build, outcome", HOSTILE_TABLES)
def test_hostile_tables(build, outcome):
    frame = build()
    if outcome[0] == "error":
        with pytest.raises(tarven.InputError) as info:
            mine_quietly(frame)
        message = str(info.value)
        assert "\n" not in message
        for word in outcome[1]:
            assert word in message
        return
    result = mine_quietly(frame)
    scores = score_matrix(result)
    assert finite_or_untested(result)
    if outcome[0] == "dropped":
        _, column, reason = outcome
        assert result.quality.dropped[column] == reason
        assert column not in result.feature_names
        assert f"{column}: {reason}" in result.quality.text
        assert column not in result.quality.categorical
    else:
        reference = mine_quietly(outcome[1]())
        assert list(result.scores["interaction"]) == list(reference.scores["interaction"])
        np.testing.assert_array_equal(scores, score_matrix(reference))
        assert result.quality.dropped == reference.quality.dropped
        assert result.quality.imputed == reference.quality.imputed


def test_hostile_numpy_complex_array_names_its_columns():
    X = _unit(25)[:, None] + 1j * np.ones((N_HOSTILE, 2))
    with pytest.raises(tarven.InputError, match="'u', 'v'.*complex"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            tarven.mine(X, unit_target(), feature_names=["u", "v"])


# Values at every edge of the float range: subnormals, the float32 and
# float64 limits, non-finite values, signed zero.
EDGE_FLOATS = [
    0.0,
    -0.0,
    1.0,
    -2.5,
    5e-324,
    -1e-310,
    2.2250738585072014e-308,
    1e-40,
    1.2e-38,
    3.4e38,
    -3e38,
    3.5e38,
    1e300,
    1.7976931348623157e308,
    -1.7e308,
    np.nan,
    np.inf,
    -np.inf,
]


@st.composite
def hostile_columns(draw, n, previous):
    floats = st.one_of(st.sampled_from(EDGE_FLOATS), st.floats(width=64))
    kind = draw(
        st.sampled_from(
            ["missing-text", "floats", "bool", "complex", "constant", "duplicate", "text", "integers", "mixed-object"]
        )
    )
    if kind == "missing-text":
        return draw(
            st.sampled_from(
                [
                    np.array([None] * n, dtype=object),
                    np.array([np.nan] * n, dtype=object),
                    pd.array([None] * n, dtype="string"),
                    np.array(["n/a", ""] * n, dtype=object)[:n],
                ]
            )
        )
    if kind == "floats":
        return np.array(draw(st.lists(floats, min_size=n, max_size=n)))
    if kind == "bool":
        return np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
    if kind == "complex":
        return np.array(draw(st.lists(st.complex_numbers(allow_nan=False, max_magnitude=1e6), min_size=n, max_size=n)))
    if kind == "constant":
        return np.full(n, draw(floats))
    if kind == "duplicate" and previous:
        source = previous[-1]
        if draw(st.booleans()) or not isinstance(source, np.ndarray) or source.dtype.kind != "f":
            return source
        with np.errstate(over="ignore"):
            return source * (1 + 2.0**-52)  # a near-copy
    if kind == "integers":
        return np.array(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n)))
    if kind == "mixed-object":
        cells = st.one_of(
            floats, st.sampled_from(["x", "n/a", None, "", "1e400", "-0", 10**400, -(10**309)]), st.integers(-5, 5)
        )
        return np.array(draw(st.lists(cells, min_size=n, max_size=n)), dtype=object)
    return np.array(draw(st.lists(st.sampled_from(["u", "v", "w", None]), min_size=n, max_size=n)), dtype=object)


@st.composite
def hostile_frames(draw):
    n = draw(st.integers(1, 12))
    columns = []
    for _ in range(draw(st.integers(1, 5))):
        columns.append(draw(hostile_columns(n, columns)))
    target_values = st.one_of(
        st.lists(st.one_of(st.sampled_from(EDGE_FLOATS), st.floats(width=64)), min_size=n, max_size=n),
        st.lists(st.sampled_from(["a", "b", "c"]), min_size=n, max_size=n),
        st.lists(st.booleans(), min_size=n, max_size=n),
        st.lists(st.integers(0, 3), min_size=n, max_size=n),
    )
    frame = pd.DataFrame({f"c{j}": values for j, values in enumerate(columns)})
    frame["y"] = draw(target_values)
    return frame


@pytest.mark.hostile
@settings(max_examples=80, deadline=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
@given(
    frame=hostile_frames(),
    as_numpy=st.booleans(),
    max_arity=st.integers(1, 3),
    rank_by=st.sampled_from(["residual", "lift", "score"]),
)
def test_hostile_frames_give_finite_scores_or_an_input_error(frame, as_numpy, max_arity, rank_by):
    if as_numpy:  # one array: float, complex or object, as the columns' types allow
        names = [c for c in frame.columns if c != "y"]
        args = (frame[names].to_numpy(), frame["y"].to_numpy())
        kwargs = {"feature_names": names}
    else:
        args, kwargs = (frame, "y"), {}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            result = tarven.mine(*args, max_arity=max_arity, rank_by=rank_by, detail_rows=None, **kwargs)
        except tarven.InputError as error:
            assert str(error) and "\n" not in str(error)
            return
    assert finite_or_untested(result)
    assert set(result.feature_names) <= set(frame.columns) - {"y"}
    assert set(result.feature_names).isdisjoint(result.quality.dropped)


# --- significance, link scale, missing targets --------------------------------


def test_a_class_target_is_fitted_on_its_logit_scale():
    """Main effects of x0 and x3 on the logit with a base rate far from one
    half: on the 0/1 scale the sigmoid bends them into a fake x0 × x3
    interaction that outranked the planted x1 × x2; on the logit scale the
    planted pair leads and the fake one does not pass."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((3000, 8))
    eta = 3 * X[:, 0] + 3 * X[:, 3] - 3 + 0.8 * X[:, 1] * X[:, 2]
    y = (rng.random(3000) < 1 / (1 + np.exp(-eta))).astype(int)
    result = tarven.mine(X, y, metrics=["r2"])
    assert result.top(1)["interaction"][0] == "x1 × x2"
    assert list(result.significant()["interaction"]) == ["x1 × x2"]


def test_p_values_mark_where_the_signal_ends(planted_xy):
    X, y = planted_xy
    result = tarven.mine(X, y, fdr=0.01)
    scores = result.scores
    singles, pairs = scores[scores["arity"] == 1], scores[scores["arity"] == 2]
    assert singles["p_value"].isna().all() and singles["q_value"].isna().all()
    assert pairs["p_value"].between(0, 1).all() and (pairs["q_value"] >= pairs["p_value"]).all()
    # x0 × x5 is the product of a strong feature and its near-copy: it scores
    # against the target but is no interaction.
    assert result.fdr == 0.01 and list(result.significant()["interaction"]) == ["x3 × x7"]
    # On pure noise nothing passes: the result says so.
    noise = tarven.mine(X, np.random.default_rng(2).standard_normal(len(y)))
    assert noise.n_significant == 0 and noise.significant().empty
    # Without a residual there is no test: NaN, and nothing passes.
    plain = tarven.mine(X, y, rank_by="score")
    assert plain.scores["p_value"].isna().all() and plain.n_significant == 0


@pytest.mark.parametrize(
    "missing",
    [
        pytest.param(lambda y: np.where(np.isin(np.arange(len(y)), [3, 50, 51]), np.nan, y), id="NaN"),
        pytest.param(
            lambda y: pd.Series(np.where(y > 0, "hi", "lo"), dtype=object).mask(
                pd.Series(np.arange(len(y))).isin([3, 50, 51])
            ),
            id="text with None",
        ),
        pytest.param(
            lambda y: pd.Series(np.round(y).astype(int) % 3, dtype="Int64").mask(
                pd.Series(np.arange(len(y))).isin([3, 50, 51])
            ),
            id="nullable integers",
        ),
    ],
)
def test_rows_with_a_missing_target_are_dropped_on_request(planted_xy, missing):
    X, y = planted_xy
    target = missing(y)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])]).assign(target=target)
    with pytest.raises(tarven.InputError, match="3 missing value"):
        tarven.mine(frame, "target")
    result = tarven.mine(frame, "target", drop_missing_target=True)
    assert result.quality.missing_target_rows == 3 and result.n_samples == len(y) - 3
    assert "Rows dropped for a missing target: 3" in result.quality.text
    kept = frame.drop(index=[3, 50, 51]).reset_index(drop=True)
    expected = tarven.mine(kept, "target")
    pd.testing.assert_frame_equal(result.scores, expected.scores)
