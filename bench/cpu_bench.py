"""Data preparation: OTSEncoder against category_encoders' CatBoostEncoder and
DataQualityAnalyzer.analyze_entropy against a pandas value_counts entropy."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
from common import SEED, Check, Row, has, measure

# The encoder's random visiting order, to feed a peer the same order: the
# tests' reference, defined once in tests/cpu/cpu_helpers.py.
TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(TESTS / "cpu"), str(TESTS)]
from cpu_helpers import random_order as visiting_order  # noqa: E402

# ---------------------------------------------------------------------------


def encoder_data(n: int, n_cat: int):
    rng = np.random.default_rng(SEED + 1)
    cats = rng.integers(0, n_cat, size=n, dtype=np.int64)
    # Each category has its own rate, so the encodings carry signal.
    rate = rng.random(n_cat)
    targets = (rng.random(n) < rate[cats]).astype(np.float32)
    return cats, targets


def _catboost(cats: np.ndarray, targets: np.ndarray):
    import pandas as pd
    from category_encoders import CatBoostEncoder

    frame = pd.DataFrame({"c": cats})
    target = pd.Series(targets)

    def run():
        return CatBoostEncoder(cols=["c"]).fit_transform(frame, target)["c"].to_numpy()

    return run


def encoder_checks(cpu, n: int = 5000, n_cat: int = 50) -> list[Check]:
    """With one permutation and the target mean as prior, the encoder must
    equal CatBoostEncoder run over the same visiting order."""
    cats, targets = encoder_data(n, n_cat)
    prior = float(np.float32(targets.astype(np.float64).mean()))
    enc = cpu.OTSEncoder(prior=prior, prior_weight=1.0, seed=SEED, n_permutations=1)
    ours = np.asarray(enc.fit_transform(cats.tolist(), targets.tolist()))
    order = np.array(visiting_order(n, SEED))
    peer_in_order = _catboost(cats[order], targets[order])()
    peer = np.empty(n)
    peer[order] = peer_in_order
    d = float(np.max(np.abs(ours - peer)))
    return [
        Check(
            "OTSEncoder (1 permutation) vs CatBoostEncoder in the same order",
            f"max |diff| {d:.2e} over {n} samples",
            d < 1e-5,
        )
    ]


def run_encoder(cpu, n: int, n_cat: int):
    """The peer gets its columns from numpy, and so does the project (uint32 ids
    and float32 targets, read through the buffer protocol); a second row feeds
    the project Python lists instead."""
    rows, checks = [], []
    cats, targets = encoder_data(n, n_cat)
    cats_u32 = cats.astype(np.uint32)
    cats_l, targets_l = cats.tolist(), targets.tolist()
    peer_t, _ = measure(_catboost(cats, targets))
    label = f"OTSEncoder.fit_transform, {n} rows, {n_cat} categories"
    ours = ours_l = ours1 = None
    if has(cpu, "OTSEncoder"):
        ours, res = measure(lambda: cpu.OTSEncoder().fit_transform(cats_u32, targets))
        ours_l, res_l = measure(lambda: cpu.OTSEncoder().fit_transform(cats_l, targets_l))
        ours1, _ = measure(lambda: cpu.OTSEncoder(n_permutations=1).fit_transform(cats_u32, targets))
        checks += encoder_checks(cpu)
        checks.append(
            Check(
                "OTSEncoder: numpy and list input give the same encodings",
                "bit-identical" if res == res_l else "differ",
                res == res_l,
            )
        )
    peer = "category_encoders CatBoostEncoder"
    rows.append(Row(label + ", numpy input (4 permutations, default)", ours, peer, peer_t, ">= 5x", "speedup", 5.0))
    rows.append(Row(label + ", list input (4 permutations)", ours_l, peer, peer_t))
    rows.append(Row(label + ", numpy input (1 permutation)", ours1, peer, peer_t))
    return rows, checks


# ---------------------------------------------------------------------------


def entropy_data(n: int, n_feat: int) -> np.ndarray:
    """Feature-major float32 table mixing continuous, categorical, binary,
    skewed, constant and id-like features, with a few NaNs."""
    rng = np.random.default_rng(SEED + 2)
    cols = []
    for j in range(n_feat):
        kind = j % 6
        if kind == 0:
            col = rng.standard_normal(n, dtype=np.float32)
        elif kind == 1:
            col = rng.integers(0, 12, n).astype(np.float32)
        elif kind == 2:
            col = (rng.random(n) < 0.02).astype(np.float32)
        elif kind == 3:
            col = np.round(rng.exponential(3.0, n), 2).astype(np.float32)
        elif kind == 4:
            col = np.full(n, 7.0, dtype=np.float32)
        else:
            col = rng.permutation(n).astype(np.float32)
        col[rng.integers(0, n, 20)] = np.nan
        cols.append(col)
    return np.stack(cols)


def quantised_keys(col: np.ndarray) -> np.ndarray:
    """round(x * 1e6) with the product in float32 and halves away from zero."""
    x = col[np.isfinite(col)]
    prod = (x * np.float32(1e6)).astype(np.float64)
    return np.where(prod >= 0, np.floor(prod + 0.5), np.ceil(prod - 0.5))


def _pandas_entropy(table: np.ndarray):
    import pandas as pd

    frame = pd.DataFrame(table.T)

    def run():
        out = []
        for name in frame.columns:
            col = frame[name].to_numpy()
            n = col.shape[0]
            counts = pd.Series(quantised_keys(col)).value_counts(sort=False).to_numpy()
            p = counts / n
            h = float(-(p * np.log2(p)).sum())
            out.append((h / np.log2(n) if n > 1 else 0.0, counts.shape[0]))
        return out

    return run


def run_entropy(cpu, n: int, n_feat: int):
    rows, checks = [], []
    table = entropy_data(n, n_feat)
    peer_t, peer = measure(_pandas_entropy(table))
    ours = ours_l = None
    if has(cpu, "DataQualityAnalyzer"):
        data = table.tolist()
        dqa = cpu.DataQualityAnalyzer()
        ours, res = measure(lambda: dqa.analyze_entropy(table))
        ours_l, res_l = measure(lambda: dqa.analyze_entropy(data))
        checks.append(
            Check(
                "analyze_entropy: numpy and list input give the same reports",
                "identical" if res == res_l else "differ",
                res == res_l,
            )
        )
        # The project sums -p*log2(p) in float32 over all keys; over a million
        # keys of 1e-6 each that sum loses up to about 1e-8 per key.
        excess = max(abs(r[1] - e) - (1e-4 + 1e-8 * c) for r, (e, c) in zip(res, peer))
        d = max(abs(r[1] - e) for r, (e, _) in zip(res, peer))
        same_counts = [r[2] for r in res] == [c for _, c in peer]
        checks.append(
            Check(
                "entropy vs pandas value_counts (float64)",
                f"max |diff| {d:.2e} (allowed 1e-4 + 1e-8 per distinct value: float32 sum), "
                f"unique counts {'equal' if same_counts else 'differ'}",
                excess <= 0 and same_counts,
            )
        )
    peer = "pandas value_counts entropy per column"
    rows.append(Row(f"analyze_entropy, {n} x {n_feat}, numpy input", ours, peer, peer_t, ">= 3x", "speedup", 3.0))
    rows.append(Row(f"analyze_entropy, {n} x {n_feat}, list input", ours_l, peer, peer_t))
    return rows, checks
