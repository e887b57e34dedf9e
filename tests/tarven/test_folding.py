"""Near-copies folded: a candidate that only swaps a feature for its
near-copy, or whose interaction vector repeats a higher-ranked one, points to
that one (`same_as`); `top`, and the command line's table, list distinct
interactions and name the folded ones."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tarven
from tarven import _folding, cli
from tarven._table import Column


def _swap_frame(n=3000, seed=0) -> pd.DataFrame:
    """y = a·b + c·d + main effects; a2 is a noisy copy of a (r ≈ 0.995)."""
    rng = np.random.default_rng(seed)
    a, b, c, d, e = rng.standard_normal((5, n))
    a2 = a + 0.1 * rng.standard_normal(n)
    y = a + e + 1.0 * a * b + 0.7 * c * d + rng.standard_normal(n)
    return pd.DataFrame({"a": a, "b": b, "c": c, "d": d, "e": e, "a2": a2, "y": y})


def _rows(result, name):
    return result.scores.set_index("interaction").loc[name]


def test_a_near_copy_swap_is_folded_and_named():
    result = tarven.mine(_swap_frame(), "y")
    pairs = result.scores[result.scores["arity"] == 2]
    # The swap ranks right below the planted pair: today's top 2 holds both.
    assert set(pairs["interaction"][:2]) == {"a × b", "b × a2"}
    top = result.top(2)
    assert top["interaction"].tolist() == ["a × b", "c × d"]
    assert top["also"][0] == ("b × a2",) and top["also"][1] == ()
    assert _rows(result, "b × a2")["same_as"] == "a × b"
    assert _rows(result, "c × d")["same_as"] is None
    # Every candidate stays in the scores; the single near-copy folds too.
    assert len(result.scores) == 6 + 15 + 20
    assert {_rows(result, "a")["same_as"], _rows(result, "a2")["same_as"]} in ({None, "a"}, {None, "a2"})


def test_top_holds_k_distinct_interactions_and_every_row_is_kept():
    result = tarven.mine(_swap_frame(), "y")
    top = result.top(1000)
    folded = result.scores["same_as"].notna() & (result.scores["arity"] >= 2)
    assert len(top) == int((result.scores["arity"] >= 2).sum() - folded.sum())
    assert "same_as" not in top.columns
    named = sorted(name for also in top["also"] for name in also)
    assert named == sorted(result.scores["interaction"][folded])


def test_the_folded_row_points_to_a_distinct_row_ranked_above_it():
    result = tarven.mine(_swap_frame(), "y", max_arity=3)
    scores = result.scores
    rank = {name: i for i, name in enumerate(scores["interaction"])}
    for name, into in zip(scores["interaction"], scores["same_as"]):
        if into is not None:
            assert rank[into] < rank[name]
            assert scores["same_as"][rank[into]] is None


def test_one_hot_complements_are_one_interaction():
    rng = np.random.default_rng(3)
    n = 2000
    level = rng.standard_normal(n)
    female = (rng.random(n) < 0.5).astype(float)
    frame = pd.DataFrame(
        {
            "level": level,
            "sex_female": female,
            "sex_male": 1.0 - female,
            "other": rng.standard_normal(n),
            "y": level + 2.0 * level * female + rng.standard_normal(n),
        }
    )
    result = tarven.mine(frame, "y")
    top = result.top(3)
    first = top["interaction"][0]
    assert first in ("level × sex_female", "level × sex_male")
    twin = "level × sex_male" if first == "level × sex_female" else "level × sex_female"
    assert top["also"][0] == (twin,)
    assert twin not in top["interaction"].tolist()


def _recoded_frame(n=3000, seed=5) -> pd.DataFrame:
    """A five-level grade with a slope of x per level, and the grade's numeric
    code under a scrambled one-to-one map (so the code is not ordered like
    the slopes and the two columns correlate weakly)."""
    rng = np.random.default_rng(seed)
    grade = rng.choice(list("ABCDE"), n)
    code = pd.Series(grade).map({"A": 3, "B": 1, "C": 5, "D": 2, "E": 4}).to_numpy(dtype=float)
    slope = pd.Series(grade).map({"A": -2.0, "B": -1.0, "C": 0.0, "D": 1.0, "E": 2.0}).to_numpy()
    x, z = rng.standard_normal((2, n))
    y = x + slope * x + 0.5 * z + rng.standard_normal(n)
    return pd.DataFrame({"grade": grade, "grade_code": code, "x": x, "z": z, "y": y})


def test_a_one_to_one_recoding_is_folded():
    result = tarven.mine(_recoded_frame(), "y")
    names = result.top(10)["interaction"].tolist()
    assert not ({"grade × x", "grade_code × x"} <= set(names))
    rows = result.scores.set_index("interaction")
    assert {rows.loc["grade × x", "same_as"], rows.loc["grade_code × x", "same_as"]} - {None} <= {
        "grade × x",
        "grade_code × x",
    }
    assert rows.loc[["grade × x", "grade_code × x"], "same_as"].notna().sum() == 1


def _column(name, values, kind="numeric"):
    values = np.asarray(values)
    if kind == "categorical":
        codes, labels = pd.factorize(values)
        return Column(name, kind, codes.astype(np.int64), labels=[str(v) for v in labels])
    return Column(name, kind, values.astype(np.float64))


@pytest.mark.parametrize(
    "left, right, grouped",
    [
        # a categorical column and its numeric code, in another order
        ((list("abcab"), "categorical"), ([7.0, 1.0, 3.0, 7.0, 1.0], "numeric"), True),
        # two categorical columns whose levels map one to one
        ((list("abcab"), "categorical"), (["x", "y", "z", "x", "y"], "categorical"), True),
        # a missing value is a level of its own, on both sides
        (([1.0, np.nan, 2.0, 1.0, np.nan], "numeric"), (list("pqrpq"), "categorical"), True),
        # one level of the left splits into two on the right: not one to one
        ((list("abcab"), "categorical"), (["x", "y", "z", "w", "y"], "categorical"), False),
        ((list("aabbc"), "categorical"), (["x", "x", "x", "y", "z"], "categorical"), False),
    ],
)
def test_recodings(left, right, grouped):
    columns = [_column("l", left[0], left[1]), _column("r", right[0], right[1])]
    assert (_folding.recodings(columns) == [[0, 1]]) is grouped


def test_a_continuous_column_is_no_recoding_of_its_copy():
    # Many distinct values: left to the correlation test, never hashed whole.
    values = np.random.default_rng(0).standard_normal(5000)
    assert _folding.recodings([_column("u", values), _column("v", values * 2)]) == []


def test_interaction_vectors_that_repeat_each_other_are_folded():
    """u and v agree only on the rows where w is large: they are no
    near-copies (r ≈ 0.05), but u·w and v·w are nearly the same vector."""
    rng = np.random.default_rng(11)
    n = 4000
    heavy = rng.random(n) < 0.05
    w = np.where(heavy, 10.0 * rng.standard_normal(n), 0.1 * rng.standard_normal(n))
    u = rng.standard_normal(n)
    v = np.where(heavy, u, rng.standard_normal(n))
    frame = pd.DataFrame({"u": u, "v": v, "w": w, "x": rng.standard_normal(n)})
    frame["y"] = u * w + rng.standard_normal(n)
    assert abs(np.corrcoef(u, v)[0, 1]) < 0.9
    result = tarven.mine(frame, "y")
    rows = result.scores.set_index("interaction")
    assert rows.loc["u × w", "same_as"] is None
    assert rows.loc["v × w", "same_as"] == "u × w"


def test_the_command_line_lists_distinct_interactions_and_names_the_folded(tmp_path, capsys):
    data = tmp_path / "swap.csv"
    _swap_frame().to_csv(data, index=False)
    out_csv = tmp_path / "scores.csv"
    code = cli.main(["mine", str(data), "--target", "y", "--top", "3", "--out", str(out_csv)])
    out, err = capsys.readouterr()
    assert code == 0, err
    assert "a × b (also: b × a2)" in out
    lines = [line for line in out.splitlines() if "×" in line]
    assert not any("b × a2" in line and "also" not in line for line in lines)
    written = pd.read_csv(out_csv, keep_default_na=False)
    assert len(written) == 6 + 15 + 20 and "same_as" in written.columns


def test_the_command_line_names_folded_single_features(tmp_path, capsys):
    data = tmp_path / "swap.csv"
    _swap_frame().to_csv(data, index=False)
    code = cli.main(["mine", str(data), "--target", "y", "--max-arity", "1", "--top", "6"])
    out, err = capsys.readouterr()
    assert code == 0, err
    assert "a (also: a2)" in out or "a2 (also: a)" in out
