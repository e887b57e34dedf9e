"""Scores of a fixed set of tables, printed as float32 bit patterns, for
comparing one SIMD form run natively with the same form run under an emulated
processor (tools/test_emulated_forms.sh). Uses no numpy, so it also runs on
processors below numpy's baseline.

    python tools/emulated_scores.py TARGET    # prints one JSON document
"""

from __future__ import annotations

import json
import struct
import sys

import tarven_core as tc


def table(seed: int, n: int, p: int) -> tuple[list[list[float]], list[float]]:
    """A deterministic table from a linear congruential generator, with a
    target that depends on the product of the first two features."""
    state = seed
    values = []
    for _ in range(n * p):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        values.append(((state >> 40) % 20001 - 10000) / 1000.0)
    rows = [values[i * p : (i + 1) * p] for i in range(n)]
    y = [row[0] * row[1 % p] + 0.25 * row[-1] for row in rows]
    return rows, y


# Row counts around the lane widths and the row blocks of the sums.
SHAPES = [(3, 4), (17, 4), (61, 5), (1024, 6), (2085, 50)]


def combos(p: int) -> list[list[int]]:
    pairs = [[a, b] for a in range(p) for b in range(a + 1, p)][:60]
    return [[0], [p - 1]] + pairs + [[0, 1, 2 % p], [1, 1], [0, 1, 2 % p, 3 % p, 0]]


def bits(row: list[float]) -> list[int]:
    return [struct.unpack("<I", struct.pack("<f", x))[0] for x in row]


def main() -> None:
    target = tc.cpu_dispatch_target()
    out = {"target": target, "available": tc.available_cpu_dispatch_targets(), "scores": []}
    for seed, (n, p) in enumerate(SHAPES):
        rows, y = table(seed + 1, n, p)
        X, yb = tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer(y)
        for ids in ([0, 3], [0, 1, 2, 3]):
            scored = tc.score_combos_buffer(X, yb, combos(p), ids, 8)
            out["scores"].append([bits(r) for r in scored])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
