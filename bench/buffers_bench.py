"""Native buffers from Python rows, and interaction_matrix, against numpy doing
the same from and to Python lists."""

from __future__ import annotations

import numpy as np
from common import SEED, Check, Row, has, measure, scoring_data


def _interaction_combos(p: int) -> list[list[int]]:
    """Sixteen pairs and sixteen triples spread over the features."""
    pairs = [[i % p, (i * 7 + 1) % p] for i in range(16)]
    triples = [[i % p, (i * 5 + 2) % p, (i * 11 + 3) % p] for i in range(16)]
    return pairs + triples


def _numpy_interactions(rows, combos):
    A = np.array(rows, dtype=np.float32)
    mu = A.mean(axis=0, dtype=np.float32)
    out = []
    for combo in combos:
        if len(combo) == 1:
            out.append(A[:, combo[0]].tolist())
            continue
        v = np.ones(A.shape[0], dtype=np.float32)
        for j in combo:
            v *= A[:, j] - mu[j]
        out.append(v.tolist())
    return out


def run(core, n: int, p: int):
    rows, checks = [], []
    X, _ = scoring_data(n, p)
    py_rows = X.tolist()
    X64 = X.astype(np.float64)  # a float64 numpy table, as most callers hold their data
    sources = [
        ("Python rows", py_rows, "np.array(rows, dtype=float32)", lambda: np.array(py_rows, dtype=np.float32)),
        (
            "a float64 array",
            X64,
            "np.ascontiguousarray(X, dtype=float32)",
            lambda: np.ascontiguousarray(X64, dtype=np.float32),
        ),
    ]
    for label, source, peer_name, peer in sources:
        peer_t, _ = measure(peer)
        ours = None
        if has(core, "NativeMatrixBuffer"):
            ours, buf = measure(lambda: core.NativeMatrixBuffer(source))
            same = np.array_equal(np.frombuffer(memoryview(buf), dtype=np.float32).reshape(n, p), X)
            checks.append(
                Check(
                    f"NativeMatrixBuffer from {label} holds numpy's float32 values",
                    "bit-identical" if same else "differ",
                    same,
                )
            )
        rows.append(Row(f"NativeMatrixBuffer from {label}, {n} x {p}", ours, peer_name, peer_t))

    # Rows picked by a numpy index array, which is read through the buffer
    # protocol rather than one index object at a time, against numpy's own
    # fancy indexing of the same table.
    order = np.random.default_rng(SEED).permutation(n)
    peer_t, picked = measure(lambda: X[order])
    ours = None
    if has(core, "NativeMatrixBuffer"):
        matrix = core.NativeMatrixBuffer(X)
        ours, chosen = measure(lambda: matrix.select_rows(order))
        same = np.array_equal(np.frombuffer(memoryview(chosen), dtype=np.float32).reshape(n, p), picked)
        checks.append(
            Check("select_rows by a numpy index array holds numpy's rows", "bit-identical" if same else "differ", same)
        )
    rows.append(Row(f"select_rows by a numpy index array, {n} x {p}", ours, "X[order] (numpy fancy indexing)", peer_t))

    # interaction_matrix converts its rows itself and returns lists, so the
    # peer starts and ends with Python lists as well.
    small = py_rows[: n // 4]
    combos = _interaction_combos(p)
    peer_t, peer = measure(lambda: _numpy_interactions(small, combos))
    ours = None
    if has(core, "interaction_matrix"):
        ours, res = measure(lambda: core.interaction_matrix(small, combos))
        d = max(float(np.max(np.abs(np.asarray(a) - np.asarray(b)))) for a, b in zip(res, peer))
        checks.append(Check("interaction_matrix vs numpy", f"max |diff| {d:.2e}", d < 1e-4))
    rows.append(
        Row(
            f"interaction_matrix, {len(small)} rows, 16 pairs + 16 triples",
            ours,
            "numpy from rows, products, tolist()",
            peer_t,
        )
    )
    return rows, checks
