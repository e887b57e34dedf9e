"""Does the ranking find the interactions that matter, and do they help a model?

1. Recall@10 of planted interactions per ranking mode (and ranking metric) on
   synthetic tables: standard normal features; main effects on x0, x1, x2,
   a curved one on x4 and a linear one on x8; near-copies x5 ~ x0 and x6 ~ x1
   as decoys; planted x3·x7 (no main effects), x8·x9 (x8 also has a main
   effect), 1.2·sign(x10·x11) (non-linear) and the triple x12·x13·x14; unit
   noise. Also the rank of x3 × x7 on the table y = 2·x0 + x3·x7 + noise with
   x5 a near-copy of x0.
2. 5-fold cross-validated score of a linear model with and without the top-k
   mined interactions (`InteractionFeatures` inside the Pipeline, so each
   fold mines its own training rows) on scikit-learn's breast-cancer and
   diabetes tables.

    nice python bench/interactions_bench.py            # full sizes (minutes)
    nice python bench/interactions_bench.py --fast     # small sizes
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import tarven  # noqa: E402
from tarven import _ranking  # noqa: E402

PLANTED = [(3, 7), (8, 9), (10, 11), (12, 13, 14)]
METRICS = ("r2", "pearson", "spearman", "mutual_info")
# (n_samples, n_features, seeds): the big tables are few so the run takes minutes.
FULL = [
    (10_000, 20, (0, 1, 2)),
    (10_000, 100, (0, 1)),
    (100_000, 50, (0, 1)),
    (1_000_000, 20, (0,)),
    (10_000, 500, (0,)),
]
FAST = [(10_000, 20, (0, 1)), (20_000, 50, (0,))]
TOP = 10


def planted_table(seed: int, n: int, p: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p), dtype=np.float32)
    X[:, 5] = X[:, 0] + 0.05 * rng.standard_normal(n, dtype=np.float32)
    X[:, 6] = X[:, 1] + 0.05 * rng.standard_normal(n, dtype=np.float32)
    x = X.astype(np.float64)
    y = (
        2 * x[:, 0]
        + 1.5 * x[:, 1]
        - x[:, 2]
        + 0.8 * x[:, 4] ** 2
        + x[:, 8]
        + x[:, 3] * x[:, 7]
        + x[:, 8] * x[:, 9]
        + 1.2 * np.sign(x[:, 10] * x[:, 11])
        + x[:, 12] * x[:, 13] * x[:, 14]
        + rng.standard_normal(n)
    )
    return X, y


def example_table(seed: int = 0, n: int = 10_000, p: int = 10) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 5] = X[:, 0] + 0.05 * rng.standard_normal(n)
    y = 2 * X[:, 0] + X[:, 3] * X[:, 7] + rng.standard_normal(n)
    return X, y


def ranked_combos(frame, mode: str, metric: str) -> list[tuple]:
    columns = {c: frame[c].to_numpy() for c in frame.columns if c not in ("interaction", "features")}
    arity = frame["arity"].to_numpy()
    order = _ranking.order(mode, metric, columns, arity)
    feats = frame["features"].to_numpy()[order]
    return [tuple(int(name[1:]) for name in f) for f, a in zip(feats, arity[order]) if a >= 2]


def recall_section(configs) -> tuple[list[str], dict]:
    variants = [(mode, metric) for mode in _ranking.RANK_MODES for metric in METRICS]
    recalls: dict[tuple, dict] = {v: {} for v in variants}
    timings = {}
    for n, p, seeds in configs:
        for seed in seeds:
            X, y = planted_table(seed, n, p)
            for mode in _ranking.RANK_MODES:
                started = time.perf_counter()
                # The candidate set depends on the mode through its triple
                # pool; the metric variants re-rank the same candidates.
                result = tarven.mine(
                    X, y, rank_by=mode, max_arity=3, residual_metrics=METRICS if mode == "residual" else None
                )
                timings[(n, p, seed, mode)] = time.perf_counter() - started
                for metric in METRICS:
                    top = ranked_combos(result.scores, mode, metric)[:TOP]
                    recalls[(mode, metric)][(n, p, seed)] = sum(c in top for c in PLANTED) / len(PLANTED)
            print(
                f"  n={n} p={p} seed={seed}: "
                + ", ".join(f"{m} {timings[(n, p, seed, m)]:.1f} s" for m in _ranking.RANK_MODES),
                flush=True,
            )
    keys = [(n, p, s) for n, p, seeds in configs for s in seeds]
    lines = [
        "| ranking (rank_by / rank_metric) | " + " | ".join(f"n={n:,} p={p} s{s}" for n, p, s in keys) + " | mean |",
        "|---|" + "---|" * (len(keys) + 1),
    ]
    means = {}
    for v in variants:
        values = [recalls[v][k] for k in keys]
        means[v] = float(np.mean(values))
        default = " (default)" if v == ("residual", "r2") else ""
        lines.append(
            f"| {v[0]} / {v[1]}{default} | " + " | ".join(f"{x:.2f}" for x in values) + f" | **{means[v]:.2f}** |"
        )
    lines.append("")
    lines.append(
        "Wall time of one `mine(..., max_arity=3)` call, per table and mode (residual mode scores all four "
        "metrics against the residual here, twice the work of its default): "
        + "; ".join(
            f"n={n:,} p={p} s{s}: " + "/".join(f"{timings[(n, p, s, m)]:.1f}" for m in _ranking.RANK_MODES) + " s"
            for n, p, s in keys
        )
        + " (residual/lift/score)."
    )
    return lines, means


def example_section() -> list[str]:
    X, y = example_table()
    lines = ["| ranking | rank of x3 × x7 | first interaction |", "|---|---|---|"]
    for mode in _ranking.RANK_MODES:
        result = tarven.mine(X, y, rank_by=mode, residual_metrics=METRICS if mode == "residual" else None)
        for metric in METRICS:
            combos = ranked_combos(result.scores, mode, metric)
            rank = combos.index((3, 7)) + 1
            first = " × ".join(f"x{j}" for j in combos[0])
            lines.append(f"| {mode} / {metric} | {rank} | {first} |")
    return lines


def cv_section(ks=(5, 10)) -> list[str]:
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.model_selection import KFold, StratifiedKFold, cross_validate
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    cases = [
        (
            "breast cancer (569 × 30, binary)",
            load_breast_cancer(return_X_y=True),
            lambda: LogisticRegression(max_iter=5000),
            StratifiedKFold(5, shuffle=True, random_state=0),
            ["roc_auc", "accuracy"],
        ),
        (
            "diabetes (442 × 10, regression)",
            load_diabetes(return_X_y=True),
            LinearRegression,
            KFold(5, shuffle=True, random_state=0),
            ["r2"],
        ),
    ]
    lines = [
        "| table | model | score | without | " + " | ".join(f"with top {k}" for k in ks) + " |",
        "|---|---|---|---|" + "---|" * len(ks),
    ]
    for title, (X, y), model, folds, scoring in cases:
        pipelines = [make_pipeline(StandardScaler(), model())]
        pipelines += [make_pipeline(tarven.InteractionFeatures(k=k), StandardScaler(), model()) for k in ks]
        results = [cross_validate(pipe, X, y, cv=folds, scoring=scoring) for pipe in pipelines]
        for s in scoring:
            cells = [f"{r['test_' + s].mean():.4f} ± {r['test_' + s].std():.4f}" for r in results]
            lines.append(f"| {title} | {type(model()).__name__} | {s} | " + " | ".join(cells) + " |")
    return lines


def section(fast: bool = False) -> str:
    started = time.perf_counter()
    load_before = os.getloadavg()[0]
    configs = FAST if fast else FULL
    recall_lines, means = recall_section(configs)
    best = max(means, key=means.get)
    out = [
        "## Interaction mining: recall and model benefit (bench/interactions_bench.py)",
        "",
        "Recall@10 of the four planted interactions (x3·x7, x8·x9 with x8 also a main effect, "
        "sign(x10·x11), x12·x13·x14) among the ten best interactions, `max_arity=3`, per ranking "
        "(mode / metric) and table (n rows, p features, seed s). Decoys: x5 ≈ x0 and x6 ≈ x1 (strong main "
        "effects), a curved main effect on x4.",
        "",
    ]
    out += recall_lines
    out += [
        "",
        f"Best mean recall: {best[0]} / {best[1]} ({means[best]:.2f}); "
        f"the default residual / r2: {means[('residual', 'r2')]:.2f}.",
        "",
        "Rank of the planted x3 × x7 on y = 2·x0 + x3·x7 + noise with x5 a near-copy of x0 (n=10,000, p=10):",
        "",
    ]
    out += example_section()
    out += [
        "",
        "5-fold cross-validated score of a linear model without and with the top-k mined interactions "
        "(`InteractionFeatures(k)` → `StandardScaler` → model in one Pipeline: every fold mines its own "
        "training rows; mean ± standard deviation over the folds):",
        "",
    ]
    out += cv_section()
    out += [
        "",
        f"Whole section: {time.perf_counter() - started:.0f} s, on {os.cpu_count()} cores with a load "
        f"average of {load_before:.1f} before and {os.getloadavg()[0]:.1f} after (times on a shared machine "
        "vary; the recalls do not).",
        "",
    ]
    return "\n".join(out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help="small tables only")
    ap.add_argument("--out", help="also write the markdown section to this file")
    args = ap.parse_args()
    text = section(fast=args.fast)
    print(text)
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
