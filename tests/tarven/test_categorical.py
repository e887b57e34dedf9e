"""Per-level interactions of class-like columns: the statistics against an
independent least-squares reference, the ranking of interactions that the
encoded column's product cannot see, and the bounds on many levels."""

import numpy as np
import pandas as pd
import pytest

import tarven
from tarven import _categorical, _significance
from tarven._table import Column

SLOPES = np.array([-1.0, -0.5, 0.0, 0.5, 1.0])


def by_features(result):
    return result.scores.set_index("interaction")


def explained(design, r):
    """Sum of squares of r explained by a least-squares fit on `design`."""
    coef, *_ = np.linalg.lstsq(design, r, rcond=None)
    fitted = design @ coef
    return float(fitted @ fitted)


def dummies(codes, k):
    return (codes[:, None] == np.arange(k)[None, :]).astype(np.float64)


# --- the statistics ---------------------------------------------------------


def test_slope_share_is_the_gain_of_per_level_slopes_over_one_common_slope():
    rng = np.random.default_rng(0)
    n = 600
    codes = rng.integers(0, 4, n)
    X = rng.standard_normal((n, 3))
    r = 0.7 * codes + np.array([0.3, 0.3, 0.3, 1.5])[codes] * X[:, 1] + rng.standard_normal(n)
    levels = _categorical.Levels(codes, list("abcd"))
    shares, dfs, tops = _categorical.slope_shares(levels, X, [r], np.arange(3))
    D = dummies(codes, 4)
    total = float(np.sum((r - r.mean()) ** 2))
    for j in range(3):
        # Level means and one slope of x_j, then one slope of x_j per level.
        gain = explained(np.hstack([D, D * X[:, [j]]]), r) - explained(np.hstack([D, X[:, [j]]]), r)
        assert shares[j] == pytest.approx(gain / total, rel=1e-9)
    assert list(dfs) == [3, 3, 3]
    assert np.argmax(shares) == 1
    assert tops[1] == 3  # the one level whose slope differs


def test_cell_share_is_the_gain_of_cell_means_over_the_additive_fit():
    rng = np.random.default_rng(1)
    n = 900
    a, b = rng.integers(0, 3, n), rng.integers(0, 4, n)
    a[:30] = 0  # unbalanced on purpose
    effect = np.zeros((3, 4))
    effect[2, 1] = 1.5
    r = a - 0.5 * b + effect[a, b] + rng.standard_normal(n)
    share, df, top = _categorical.cell_share(
        _categorical.Levels(a, list("xyz")), _categorical.Levels(b, list("pqrs")), [r]
    )
    additive = np.hstack([dummies(a, 3), dummies(b, 4)])
    full = dummies(a * 4 + b, 12)
    total = float(np.sum((r - r.mean()) ** 2))
    expected = (explained(full, r) - explained(additive, r)) / total
    assert share == pytest.approx(expected, rel=1e-7)
    assert df == 6
    assert top == (2, 1)


def test_a_one_to_one_recoding_has_no_cells_beyond_its_levels():
    codes = np.repeat(np.arange(4), 50)
    same = _categorical.Levels(codes, list("abcd"))
    renamed = _categorical.Levels((codes + 1) % 4, list("ABCD"))
    share, df, _ = _categorical.cell_share(same, renamed, [np.random.default_rng(2).standard_normal(200)])
    assert np.isnan(share) and df == 0


def test_per_level_test_holds_its_level_under_no_interaction():
    # The class-like column has a main effect that the residual's fit only
    # approximates; the level-centred slopes must not read it as interaction.
    rng = np.random.default_rng(3)
    n, p = 3000, 40
    X = rng.standard_normal((n, p))
    cat = np.array(list("abcde"))[rng.integers(0, 5, n)]
    y = X[:, 0] + pd.Series(cat).map({"a": -2, "b": 0, "c": 1, "d": 3, "e": 0.5}).to_numpy() + rng.standard_normal(n)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(p)]).assign(cat=cat, y=y)
    scores = tarven.mine(frame, "y").scores
    tested = scores[scores["level_df"] > 0]
    assert len(tested) == p
    log_p = _significance.log_p_values(tested["level_score"].to_numpy(), n, tested["level_df"].to_numpy())
    assert np.mean(log_p < np.log(0.05)) <= 0.1


# --- levels -----------------------------------------------------------------


@pytest.mark.parametrize(
    "column, unique_count, labels",
    [
        (Column("t", "categorical", np.array([0, 1, 2] * 20), labels=["a", "b", "c"]), 3, ["a", "b", "c"]),
        (Column("h", "numeric", np.array([7.0, 8.0, 9.0, np.nan] * 15)), 3, ["7", "8", "9", "missing"]),
        (Column("f", "numeric", np.array([0.0, 1.0] * 30)), 2, None),  # the product covers two levels
        (Column("g", "numeric", np.array([0.5, 1.0, 2.0] * 20)), 3, None),  # not integer codes
        (Column("w", "numeric", np.arange(60.0)), 60, None),
        # Levels of fewer than MIN_LEVEL_ROWS rows are pooled.
        (
            Column("r", "categorical", np.array([0] * 30 + [1] * 30 + [2] * 3), labels=["a", "b", "c"]),
            3,
            ["a", "b", "other"],
        ),
    ],
)
def test_levels_of_class_like_columns(column, unique_count, labels):
    levels = _categorical.levels_of(column, unique_count)
    if labels is None:
        assert levels is None
    else:
        assert levels.labels == labels
        assert levels.codes.min() == 0 and levels.codes.max() == len(labels) - 1


def test_ten_thousand_levels_are_capped():
    rng = np.random.default_rng(4)
    n = 30_000
    frequent = rng.integers(0, 40, n // 2)
    rare = 40 + rng.integers(0, 10_000, n - n // 2)
    codes = rng.permutation(np.concatenate([frequent, rare]))
    labels = [f"v{k}" for k in range(10_040)]
    levels = _categorical.levels_of(Column("big", "categorical", codes, labels=labels), 10_040)
    assert levels.count == _categorical.MAX_LEVELS + 1 and levels.labels[-1] == "other"
    assert set(levels.labels[:-1]) <= {f"v{k}" for k in range(40)}
    # Pairs with such a column are scored on the capped levels.
    x = rng.standard_normal(n)
    text = np.array(labels, dtype=object)[codes]
    y = x + np.where(text == levels.labels[0], 3 * x, 0) + rng.standard_normal(n)
    frame = pd.DataFrame({"big": text, "x": x, "z": rng.standard_normal(n), "y": y})
    row = by_features(tarven.mine(frame, "y")).loc["big × x"]
    assert row["level_df"] == _categorical.MAX_LEVELS
    assert row["level"] == f"big={levels.labels[0]}"


# --- ranking ----------------------------------------------------------------


# Level means of `cat` that its slopes are uncorrelated with: the product of
# x3 with the column encoded by its level means carries none of the slopes.
LEVEL_MEANS = np.array([1.0, -1.0, 0.0, -1.0, 1.0])


def planted_frame(seed, n=4000, p=30, binary=False):
    """Main effects, one product x1·x2 and a 5-level column `cat` with a
    main effect and a different slope of x3 per level."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    codes = rng.integers(0, 5, n)
    y = (
        2 * X[:, 0]
        - X[:, 4]
        + 0.5 * LEVEL_MEANS[codes]
        + 0.6 * X[:, 1] * X[:, 2]
        + 0.6 * SLOPES[codes] * X[:, 3]
        + rng.standard_normal(n)
    )
    if binary:
        y = (rng.random(n) < 1 / (1 + np.exp(-y))).astype(int)
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(p)])
    frame["cat"] = np.array(["north", "east", "mid", "west", "south"])[codes]
    frame["y"] = y
    return frame


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("as_category", [False, True])
def test_per_level_slope_ranks_first(binary, as_category):
    frame = planted_frame(5, binary=binary)
    if as_category:
        frame["cat"] = frame["cat"].astype("category")
    result = tarven.mine(frame, "y")
    top = result.top(3)
    assert set(top["interaction"][:2]) == {"x1 × x2", "x3 × cat"}
    row = by_features(result).loc["x3 × cat"]
    assert row["level_df"] == 4
    assert row["level"] in ("cat=north", "cat=south")  # the extreme slopes


def test_integer_coded_column_interacts_per_level():
    frame = planted_frame(6)
    frame["cat"] = frame["cat"].map({"north": 1, "east": 2, "mid": 3, "west": 4, "south": 5})
    result = tarven.mine(frame, "y")
    assert "x3 × cat" in set(result.top(2)["interaction"])
    assert by_features(result).loc["x3 × cat", "level"] in ("cat=1", "cat=5")


def test_two_categorical_columns_interact_by_cells():
    rng = np.random.default_rng(7)
    n = 3000
    a, b = rng.integers(0, 3, n), rng.integers(0, 4, n)
    cell = np.zeros((3, 4))
    cell[0, 3], cell[2, 0] = 1.0, -1.0  # no main effect in either column's level means alone
    X = rng.standard_normal((n, 4))
    y = X[:, 0] + 0.3 * a + cell[a, b] + rng.standard_normal(n)
    frame = pd.DataFrame(X, columns=["x0", "x1", "x2", "x3"])
    frame["port"] = np.array(["AMS", "CDG", "FRA"])[a]
    frame["day"] = pd.Categorical(np.array(["mon", "tue", "wed", "thu"])[b])
    frame["y"] = y
    result = tarven.mine(frame, "y")
    assert result.top(1)["interaction"][0] == "port × day"
    row = by_features(result).loc["port × day"]
    assert row["level_df"] == 6
    assert row["level"] in ("port=AMS, day=thu", "port=FRA, day=mon")


def test_level_columns_are_empty_without_class_like_columns(planted_xy):
    X, y = planted_xy
    scores = tarven.mine(X, y).scores
    assert scores["level_score"].isna().all()
    assert (scores["level_df"] == 0).all()
    assert scores["level"].isna().all()
