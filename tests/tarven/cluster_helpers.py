"""What the cluster tests share: a table with planted interactions, the
in-process scores a cluster must reproduce, and their bitwise comparison."""

from __future__ import annotations

import numpy as np

import tarven_core as core


def make_table(n, p, seed=0):
    """Features with a planted pair and triple interaction, so every metric
    scores well away from zero on some candidates."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] * X[:, 4] + 0.3 * rng.standard_normal(n)).astype(np.float32)
    return X, y


def in_process(X, y, chunks, metric_ids, mi_bins):
    combos = [list(map(int, c)) for chunk in chunks for c in chunk]
    rows = core.score_combos_buffer(core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y), combos, metric_ids, mi_bins)
    return np.asarray(rows, dtype=np.float64).reshape(len(combos), -1)


def assert_same_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))
