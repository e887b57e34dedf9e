"""How the default ranking combines the product score and the grid score.

Planted tables: standard normal features; main effects on x0, x1, x2, a
curved one on x4; near-copies x5 ~ x0 and x6 ~ x1 (correlation 0.95); six
interactions of about 3.5% of the target's variance each: x3·x7, x8·x9 (x8
with a main effect too), sign(x10·x11), x12·x13·x14, (x15 > 0) & (x16 > 0),
and a five-level categorical column `cat` with its own slope of x17 per
level. Recall@10 of the planted interactions per way of ranking, over seeds,
from one `tarven.mine` run per table (max_arity 3 unless --max-arity):

- product: the residual R² of the product alone (the ranking before the grid);
- grid: the grid score's p-value alone (pairs), triples by their product;
- min-p: the smallest of the two p-values times their number (the default);
- sum: the two statistics added, their degrees of freedom added.

    nice python bench/grid_ranking_bench.py [--rows 20000] [--features 20] [--seeds 0 1 2]
        [--logistic] [--max-arity 3] [--share 0.035]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import tarven  # noqa: E402
from tarven import _grid, _significance  # noqa: E402

PLANTED = [("x3", "x7"), ("x8", "x9"), ("x10", "x11"), ("x12", "x13", "x14"), ("x15", "x16"), ("cat", "x17")]
SHARE = 0.035
TOP = 10


def planted_table(seed: int, n: int, p: int, logistic: bool = False, share: float = SHARE) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 5] = 0.95 * X[:, 0] + np.sqrt(1 - 0.95**2) * rng.standard_normal(n)
    X[:, 6] = 0.95 * X[:, 1] + np.sqrt(1 - 0.95**2) * rng.standard_normal(n)
    cat = rng.integers(0, 5, n)
    main = 1.0 * X[:, 0] + 0.8 * X[:, 1] + 0.6 * X[:, 2] + 0.5 * (X[:, 4] ** 2 - 1) / np.sqrt(2) + 0.5 * X[:, 8]
    terms = [
        X[:, 3] * X[:, 7],
        X[:, 8] * X[:, 9],
        np.sign(X[:, 10] * X[:, 11]),
        X[:, 12] * X[:, 13] * X[:, 14],
        ((X[:, 15] > 0) & (X[:, 16] > 0)).astype(float),
        np.array([-1.5, -0.5, 0.0, 0.5, 1.5])[cat] * X[:, 17],
    ]
    # Each term scaled to SHARE of the total variance: main + noise + terms.
    base = main.var() + 1.0
    amplitude = np.sqrt(share * base / (1 - share * len(terms)))
    y = main + rng.standard_normal(n)
    for t in terms:
        y += amplitude * (t - t.mean()) / t.std()
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(p)])
    frame["cat"] = pd.Categorical(np.array(["a", "b", "c", "d", "e"])[cat])
    if logistic:
        y = (rng.random(n) < 1 / (1 + np.exp(-(y - y.mean()) / y.std() * 2))).astype(int)
    frame["y"] = y
    return frame


def keys(scores: pd.DataFrame, n: int) -> dict[str, np.ndarray]:
    product = np.nan_to_num(scores["residual_r2"].to_numpy(), nan=0.0)
    grid = scores["grid_score"].to_numpy()
    df = scores["grid_df"].to_numpy()
    log_product = _significance.log_p_values(product, n, 1)
    has = np.isfinite(grid) & (df > 0)
    rows = _grid.grid_rows(n)
    log_grid = np.where(has, _significance.log_p_values(np.nan_to_num(grid), rows, np.maximum(df, 1)), np.nan)
    statistic = n * product + rows * np.nan_to_num(grid)
    log_sum = np.where(has, _significance.log_chi2_sf(statistic, np.maximum(df, 0) + 1), log_product)
    return {
        "product": -product,
        "grid": np.where(has, log_grid, log_product),
        "min-p": _significance.bonferroni_min(np.vstack([log_product, log_grid])),
        "sum": log_sum,
    }


def recall(scores: pd.DataFrame, key: np.ndarray) -> float:
    inter = (scores["arity"] >= 2).to_numpy()
    order = np.lexsort((np.arange(len(key)), key))
    top = [frozenset(scores["features"].iat[i]) for i in order if inter[i]][:TOP]
    return sum(frozenset(pl) in top for pl in PLANTED) / len(PLANTED)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    parser.add_argument("--logistic", action="store_true")
    parser.add_argument("--max-arity", type=int, default=3)
    parser.add_argument("--share", type=float, default=SHARE, help="each interaction's share of the variance")
    args = parser.parse_args()
    table = {}
    for seed in args.seeds:
        frame = planted_table(seed, args.rows, args.features, args.logistic, args.share)
        result = tarven.mine(frame, "y", max_arity=args.max_arity)
        for name, key in keys(result.scores, args.rows).items():
            table.setdefault(name, []).append(recall(result.scores, key))
        print(f"seed {seed}: top 10 by the default:", ", ".join(result.top(TOP)["interaction"]))
    print(f"\nrecall@{TOP}, {args.rows} rows × {args.features} features, seeds {args.seeds}")
    for name, values in table.items():
        print(f"  {name:8s} " + " ".join(f"{v:.2f}" for v in values) + f"   mean {np.mean(values):.2f}")


if __name__ == "__main__":
    main()
