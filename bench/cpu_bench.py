"""Data preparation and planning: OTSEncoder against category_encoders'
CatBoostEncoder and scikit-learn's TargetEncoder, DataQualityAnalyzer.analyze_entropy
against a pandas value_counts entropy, and the planners' result lists against
numpy building the same lists (triu_indices + tolist)."""

from __future__ import annotations

import itertools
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
    rows.append(Row(label + ", numpy input (4 permutations, default)", ours, peer, peer_t, ">= 6x", "speedup", 6.0))
    rows.append(Row(label + ", list input (4 permutations)", ours_l, peer, peer_t))
    rows.append(Row(label + ", numpy input (1 permutation)", ours1, peer, peer_t))
    r, c = run_transform(cpu, cats, targets, cats_u32)
    return rows + r, checks + c


def _target_encoder(cats: np.ndarray, targets: np.ndarray):
    from sklearn.preprocessing import TargetEncoder

    X = cats.reshape(-1, 1)
    encoder = TargetEncoder(target_type="continuous").fit(X, targets)
    return lambda: encoder.transform(X)


def run_transform(cpu, cats: np.ndarray, targets: np.ndarray, cats_u32: np.ndarray):
    """transform of the fitted ids against TargetEncoder.transform (fitted
    beforehand, outside the timing); the encodings are checked against the
    per-category formula in numpy float32."""
    rows, checks = [], []
    peer_t, _ = measure(_target_encoder(cats, targets), repeats=7)
    ours = None
    if has(cpu, "OTSEncoder"):
        enc = cpu.OTSEncoder()
        enc.fit_transform(cats_u32, targets)
        ours, res = measure(lambda: enc.transform(cats_u32), repeats=7)
        n_cat = int(cats.max()) + 1
        # float32 sums of each category's targets in input order, as the encoder keeps them
        order = np.argsort(cats, kind="stable")
        bounds = np.searchsorted(cats[order], np.arange(n_cat + 1))
        grouped = targets[order]
        sums = np.zeros(n_cat, dtype=np.float32)
        for k in range(n_cat):
            if bounds[k + 1] > bounds[k]:
                sums[k] = np.add.accumulate(grouped[bounds[k] : bounds[k + 1]], dtype=np.float32)[-1]
        counts = np.bincount(cats, minlength=n_cat).astype(np.float32)
        pw = np.float32(0.5) * np.float32(1.0)
        expected = ((pw + sums) / (counts + np.float32(1.0)))[cats]
        same = np.array_equal(np.asarray(res, dtype=np.float32).view(np.uint32), expected.view(np.uint32))
        checks.append(
            Check(
                "OTSEncoder.transform vs the per-category formula in numpy float32",
                "bit-identical" if same else "differ",
                same,
            )
        )
    rows.append(
        Row(
            f"OTSEncoder.transform, {len(cats)} fitted ids, numpy input",
            ours,
            "scikit-learn TargetEncoder.transform",
            peer_t,
            ">= 1.5x",
            "speedup",
            1.5,
        )
    )
    return rows, checks


# ---------------------------------------------------------------------------


def _numpy_pairs(n_features: int):
    """The five columns of all pairs of n_features (one op, one type) as
    lists: feature_a, feature_b and three columns of zeros."""

    def run():
        a, b = np.triu_indices(n_features, 1)
        z = np.zeros(a.shape[0], dtype=np.int64)
        return a.tolist(), b.tolist(), z.tolist(), z.tolist(), z.tolist()

    return run


def _numpy_flat_pairs(n_features: int):
    """All pairs of n_features in the flat device layout, in one window:
    indices (a, b interleaved), ops and interaction types, as lists."""

    def run():
        a, b = np.triu_indices(n_features, 1)
        indices = np.stack([a, b], 1).ravel()
        z = np.zeros(indices.shape[0], dtype=np.int64)
        return indices.tolist(), z.tolist(), z[: a.shape[0]].tolist()

    return run


def run_planner(cpu, n_features: int, n_launch: int):
    """Result lists of the planners against numpy making the same values into
    lists. The peers build only the flat columns: generate_flat_batches also
    cuts them into one tuple of three lists per window (a window step of 3
    partners), and create_batches also reads its nested input lists and
    orders the candidates."""
    rows, checks = [], []
    pairs = n_features * (n_features - 1) // 2
    ours = ours_flat = ours_launch = None
    # Each side is timed with the other's result freed, so both build into
    # the same heap; the results are compared afterwards from fresh calls.
    peer5_t, _ = measure(_numpy_pairs(n_features))
    if has(cpu, "SmartScheduler"):
        ours, _ = measure(lambda: cpu.SmartScheduler(n_features, 1, 1).generate_batch(pairs))
        same = list(cpu.SmartScheduler(n_features, 1, 1).generate_batch(pairs)) == list(_numpy_pairs(n_features)())
        checks.append(Check("SmartScheduler.generate_batch vs numpy triu_indices", "equal" if same else "differ", same))
    peer_flat_t, _ = measure(_numpy_flat_pairs(n_features))
    if has(cpu, "CacheAwareScheduler"):
        scheduler = cpu.CacheAwareScheduler(n_features, 4, [0], [0])
        ours_flat, _ = measure(scheduler.generate_flat_batches)
        windows = scheduler.generate_flat_batches()
        joined = tuple(list(itertools.chain.from_iterable(w[k] for w in windows)) for k in range(3))
        windows = None
        same = joined == tuple(_numpy_flat_pairs(n_features)())
        joined = None
        checks.append(
            Check("generate_flat_batches, windows joined, vs numpy triu_indices", "equal" if same else "differ", same)
        )
    rows.append(
        Row(
            f"SmartScheduler.generate_batch, all {pairs} pairs of {n_features} features",
            ours,
            "numpy triu_indices + tolist, five lists",
            peer5_t,
            "<= 1.2x",
            "floor",
            1.2,
        )
    )
    rows.append(
        Row(
            f"CacheAwareScheduler.generate_flat_batches, {n_features} features, one op and type",
            ours_flat,
            "numpy triu_indices + tolist, the three flat lists",
            peer_flat_t,
            "<= 1.2x",
            "floor",
            1.2,
        )
    )

    a, b = np.triu_indices(n_launch, 1)
    m = a.shape[0]
    kinds, feature_sets, op_sets, interaction_sets = [0] * m, np.stack([a, b], 1).tolist(), [[0, 0]] * m, [[0]] * m

    def numpy_launch():
        z = np.zeros(m, dtype=np.int64)
        return (
            z.tolist(),
            np.stack([a, b], 1).ravel().tolist(),
            np.zeros(2 * m, np.int64).tolist(),
            z.tolist(),
            np.zeros(4 * m, np.int64).tolist(),
        )

    peer_launch_t, _ = measure(numpy_launch)
    if has(cpu, "BatchScheduler"):
        launcher = cpu.BatchScheduler()
        ours_launch, _ = measure(lambda: launcher.create_batches(kinds, feature_sets, op_sets, interaction_sets))
    rows.append(
        Row(
            f"BatchScheduler.create_batches, all {m} pairs of {n_launch} features from lists",
            ours_launch,
            "numpy tolist of the same five columns",
            peer_launch_t,
        )
    )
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
