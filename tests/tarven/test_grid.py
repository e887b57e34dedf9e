"""The grid score of pairs: its numbers against a least-squares reference,
the native cell sums' checks, the shapes it finds that products miss, and the
ranking's deferred metrics."""

import numpy as np
import pandas as pd
import pytest

import tarven
import tarven_grid
from tarven import _grid
from tarven.errors import InputError

METRICS = ["pearson", "spearman", "mutual_info", "r2"]


def reference_grid_score(a, b, r, bins):
    """Interaction sum of squares of the a-by-b bin grid over the residual's
    total sum of squares, by two least-squares fits on the rows: one mean per
    non-empty cell against a row effect plus a column effect."""
    levels = np.linspace(0, 1, bins + 1)[1:-1]
    ca = np.digitize(a, np.unique(np.quantile(a, levels)))
    cb = np.digitize(b, np.unique(np.quantile(b, levels)))
    cells = np.unique(ca * 100 + cb, return_inverse=True)[1]
    full = np.eye(cells.max() + 1)[cells]
    additive = np.hstack([np.eye(ca.max() + 1)[ca], np.eye(cb.max() + 1)[cb]])

    def rss(design):
        coef, *_ = np.linalg.lstsq(design, r, rcond=None)
        return np.sum((r - design @ coef) ** 2)

    df = np.linalg.matrix_rank(full) - np.linalg.matrix_rank(additive)
    return (rss(additive) - rss(full)) / np.sum((r - r.mean()) ** 2), df


@pytest.mark.parametrize(
    "kind",
    ["continuous", "ties", "empty cells", "copy"],
)
def test_grid_score_equals_the_least_squares_reference(kind):
    rng = np.random.default_rng(5)
    n = 1500
    a = rng.standard_normal(n)
    b = rng.standard_normal(n)
    if kind == "ties":
        b = rng.integers(0, 3, n).astype(float)  # three bins only
    if kind == "empty cells":
        b = a + 0.05 * rng.standard_normal(n)  # a near-copy: the grid is nearly diagonal
    if kind == "copy":
        b = 3 * a + 1  # only the diagonal's cells: the additive fit is the cells' fit
    r = np.sin(2 * a) * np.cos(b) + 0.3 * a + rng.standard_normal(n)
    X = np.column_stack([a, b])
    scorer = _grid.GridScorer(X, r)
    (score,), (df,) = scorer.score(np.array([[0, 1]]))
    expected, expected_df = reference_grid_score(a, b, r - r.mean(), scorer.bins)
    assert df == expected_df
    np.testing.assert_allclose(score, expected, rtol=1e-9, atol=1e-12)


def test_cell_sums_match_a_direct_count():
    # Rows over several blocks; pairs that share their first feature (summed
    # side by side, up to four at a time), alone, and a feature with itself.
    # Every cell adds its rows in increasing order, as bincount does.
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 4, (6, 10_001)).astype(np.uint8)
    r = rng.standard_normal(10_001)
    pairs = np.array([[0, 1], [0, 2], [0, 3], [0, 4], [0, 5], [2, 0], [1, 1], [3, 4], [3, 5]])
    counts = np.empty((len(pairs), 16))
    sums = np.empty((len(pairs), 16))
    tarven_grid.cell_sums(codes, r, pairs, 4, counts, sums)
    for k, (i, j) in enumerate(pairs):
        cell = codes[i].astype(int) * 4 + codes[j]
        np.testing.assert_array_equal(counts[k], np.bincount(cell, minlength=16))
        expected = np.bincount(cell, weights=r, minlength=16)
        np.testing.assert_array_equal(sums[k].view(np.uint64), expected.view(np.uint64))


def _cell_args(**change):
    args = {
        "codes": np.zeros((2, 5), dtype=np.uint8),
        "residual": np.zeros(5),
        "pairs": np.array([[0, 1]]),
        "side": 2,
        "counts": np.zeros((1, 4)),
        "sums": np.zeros((1, 4)),
    }
    args.update(change)
    return list(args.values())


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"codes": np.full((2, 5), 2, dtype=np.uint8)}, ValueError, "code is not below side"),
        ({"pairs": np.array([[0, 2]])}, ValueError, "outside the codes"),
        ({"pairs": np.array([[0, -1]])}, ValueError, "outside the codes"),
        ({"pairs": np.array([[0, 1, 1]])}, ValueError, "two columns"),
        ({"codes": np.zeros((2, 5), dtype=np.int64)}, TypeError, "element type"),
        ({"residual": np.zeros(5, dtype=np.float32)}, TypeError, "element type"),
        ({"residual": np.zeros(4)}, ValueError, "one value per row"),
        ({"counts": np.zeros((1, 9))}, ValueError, "side * side"),
        ({"counts": np.zeros((1, 4))[:, ::2]}, TypeError, "contiguous"),
        ({"side": 0}, ValueError, "side must be between"),
        ({"side": 17}, ValueError, "side must be between"),
        ({"codes": [[0, 1]]}, TypeError, "codes must be"),
    ],
)
def test_cell_sums_refuse_bad_input(change, error, words):
    args = _cell_args(**change)
    with pytest.raises(error, match=words.replace("*", r"\*")):
        tarven_grid.cell_sums(*args)


def test_cell_sums_refuse_a_read_only_output():
    counts = np.zeros((1, 4))
    counts.flags.writeable = False
    with pytest.raises(TypeError, match="writable"):
        tarven_grid.cell_sums(*_cell_args(counts=counts))


def _checkerboard_table(seed=0, n=4000):
    """Two features whose bands |x| above or below the median magnitude make
    a checkerboard of the target: an even shape of each, uncorrelated with
    any product of the two."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 6))
    band = np.where(np.abs(X) > 0.6745, 1.0, -1.0)
    y = X[:, 0] + 0.5 * band[:, 1] * band[:, 2] + rng.standard_normal(n)
    return pd.DataFrame(X, columns=[f"x{j}" for j in range(6)]).assign(y=y)


def test_a_shape_no_product_sees_is_found_by_the_grid():
    result = tarven.mine(_checkerboard_table(), "y")
    scores = result.scores.set_index("interaction")
    pairs = result.scores[result.scores["arity"] == 2]
    assert result.top(1)["interaction"][0] == "x1 × x2"
    # The product score alone ranks it among the noise pairs; the grid score
    # is the largest by far.
    assert scores.loc["x1 × x2", "residual_r2"] < 0.01
    assert pairs["residual_r2"].rank(ascending=False)[pairs["interaction"] == "x1 × x2"].iat[0] > 3
    others = pairs.loc[pairs["interaction"] != "x1 × x2", "grid_score"]
    assert scores.loc["x1 × x2", "grid_score"] > 5 * others.max()
    assert np.isnan(scores.loc["x0", "grid_score"])


def test_grid_scores_are_deterministic():
    frame = _checkerboard_table(seed=3)
    one = tarven.mine(frame, "y", max_arity=3).scores
    two = tarven.mine(frame, "y", max_arity=3, chunk_size=7).scores
    pd.testing.assert_frame_equal(one, two)
    triples = one[one["arity"] == 3]
    assert len(triples) and triples["grid_score"].isna().all() and (triples["grid_df"] == 0).all()


def test_shown_rows_have_the_metrics_of_a_full_scoring():
    frame = _checkerboard_table(seed=1, n=2000)
    full = tarven.mine(frame, "y", detail_rows=None, max_arity=3).scores
    shown = tarven.mine(frame, "y", detail_rows=4, max_arity=3).scores
    assert list(shown["interaction"]) == list(full["interaction"])
    columns = METRICS + [f"{m}_lift" for m in METRICS]
    scored = shown["pearson"].notna().to_numpy()
    first = np.flatnonzero(shown["arity"].to_numpy() >= 2)[:4]
    assert scored[first].all() and scored.sum() < len(shown)
    # The single features of the shown rows are scored too (their lifts need them).
    singles = shown[scored & (shown["arity"] == 1).to_numpy()]["interaction"]
    assert {f for feats in shown["features"].iloc[first] for f in feats} <= set(singles)
    pd.testing.assert_frame_equal(shown.loc[scored, columns], full.loc[scored, columns])
    assert shown.loc[~scored, columns].isna().all().all()
    assert not full[columns].isna().any().any()


def test_detail_rows_is_checked():
    with pytest.raises(InputError, match="detail_rows"):
        tarven.mine(_checkerboard_table(n=200), "y", detail_rows=-1)


@pytest.mark.parametrize("rank_by", ["lift", "score"])
def test_other_rankings_score_every_row(rank_by):
    scores = tarven.mine(_checkerboard_table(n=500), "y", rank_by=rank_by, detail_rows=1).scores
    assert not scores[METRICS].isna().any().any()
    assert scores["grid_score"].isna().all()


def test_the_installed_stub_matches_the_binding():
    import ast
    import importlib.metadata
    import inspect
    from pathlib import Path

    stub = Path(str(importlib.metadata.distribution("tarven").locate_file("tarven_grid-stubs/__init__.pyi")))
    functions = {node.name: node for node in ast.parse(stub.read_text()).body if isinstance(node, ast.FunctionDef)}
    runtime = {name: value for name, value in vars(tarven_grid).items() if callable(value) and not name.startswith("_")}
    assert sorted(functions) == sorted(runtime) == ["backfit", "backfit_lines", "bin_codes", "cell_sums"]
    for name, function in functions.items():
        params = inspect.signature(runtime[name]).parameters.values()
        assert [a.arg for a in function.args.posonlyargs] == [p.name for p in params], name
        assert not function.args.args and all(p.kind is inspect.Parameter.POSITIONAL_ONLY for p in params), name
    assert tarven_grid.__version__ == tarven.__version__
