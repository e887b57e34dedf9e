"""Planning of the candidates: which combinations are scored, cut into chunks
for `score_combos_buffer`.

Pairs come from `SmartScheduler`, which streams every pair of a pool exactly
once in resumable batches, so a wide table never holds its whole pair plan in
memory. Triples (and higher arities) among the strongest features come from
`CacheAwareScheduler`; its cache-local windows are packed whole into chunks,
so the combinations of one call read few feature columns.
"""

from __future__ import annotations

import concurrent.futures
import os
from collections.abc import Iterator

import numpy as np

from ._metrics import MOMENT_METRICS

# Feature columns per cache-local window of the higher-arity plans.
WINDOW_SIZE = 8


# Rows times candidates per scoring call: with ranks or bins among the
# metrics (Spearman, mutual information), and with moments only (Pearson, R²),
# whose candidates cost a tenth as much.
CHUNK_CELLS = 40_000_000
CHEAP_CHUNK_CELLS = 400_000_000
# Bytes of the centred float32 columns one pair chunk may read: the pairs
# of a table too long for that are cut into tiles of features, so that a
# call does not centre every column at once (tiles centre each column
# several times, so they are used only when needed).
PAIR_COLUMN_BYTES = 128 << 20


def default_chunk_size(n_samples: int, metrics=None) -> int:
    """Candidates per scoring call: large enough that the per-call work on the
    table and the target is small beside the candidates, small enough that
    progress moves about every second. `metrics`: the metrics the calls
    score (default: any)."""
    cheap = metrics is not None and set(metrics) <= MOMENT_METRICS
    cells = CHEAP_CHUNK_CELLS if cheap else CHUNK_CELLS
    return int(max(16, min(4096, cells // max(n_samples, 1))))


def usable_cores() -> int:
    """The cores this process may run on (its affinity, where the system
    tells it)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def core_pool() -> concurrent.futures.ThreadPoolExecutor:
    """A pool of a thread per usable core, for numpy work that lets go of
    the interpreter lock."""
    return concurrent.futures.ThreadPoolExecutor(max_workers=usable_cores())


def single_chunks(n_features: int, size: int) -> list[np.ndarray]:
    singles = np.arange(n_features, dtype=np.int64).reshape(-1, 1)
    return [singles[i : i + size] for i in range(0, n_features, size)]


def pair_chunks(pool: list[int], size: int, scheduler_cls, block: int | None = None) -> Iterator[np.ndarray]:
    """Every pair of `pool` (positions into the feature table), in chunks.

    With `block`, the pairs come a tile at a time: those within a block of
    `block` consecutive features of the pool, then those between it and each
    later block, so that one chunk reads at most 2 * block feature columns
    (the engine keeps a centred copy of every column a call reads)."""
    lookup = np.asarray(pool, dtype=np.int64)
    if block is None or 2 * block >= len(lookup):  # two blocks hold the pool
        yield from _scheduled_pairs(lookup, size, scheduler_cls)
        return
    starts = range(0, len(lookup), block)
    for a in starts:
        first = lookup[a : a + block]
        yield from _scheduled_pairs(first, size, scheduler_cls)
        for b in starts[starts.index(a) + 1 :]:
            cross = np.stack(np.meshgrid(first, lookup[b : b + block], indexing="ij"), axis=-1).reshape(-1, 2)
            for k in range(0, len(cross), size):
                yield cross[k : k + size]


def pair_block(n_samples: int) -> int:
    """Features per tile of `pair_chunks` on a table of `n_samples` rows."""
    return max(2, PAIR_COLUMN_BYTES // (2 * 4 * max(n_samples, 1)))


def _scheduled_pairs(lookup: np.ndarray, size: int, scheduler_cls) -> Iterator[np.ndarray]:
    """Every pair of `lookup` in SmartScheduler's order and batches."""
    if len(lookup) < 2:
        return
    scheduler = scheduler_cls(len(lookup), 1, 1)
    while True:
        first, second, _, _, _ = scheduler.generate_batch(size)
        if not first:
            return
        yield np.stack([lookup[np.asarray(first)], lookup[np.asarray(second)]], axis=1)


def pair_count(pool_size: int) -> int:
    return pool_size * (pool_size - 1) // 2


def window_chunks(pool: list[int], arity: int, size: int, scheduler_cls) -> list[np.ndarray]:
    """Every `arity`-combination of `pool`, whole cache-local windows per chunk."""
    if len(pool) < arity:
        return []
    lookup = np.asarray(pool, dtype=np.int64)
    plan = scheduler_cls(
        len(pool), window_size=max(WINDOW_SIZE, arity), ops=[0], interaction_types=[0], arity=arity
    ).generate_flat_batches()
    chunks, pending, count = [], [], 0
    for indices, _, _ in plan:
        window = lookup[np.asarray(indices, dtype=np.int64).reshape(-1, arity)]
        pending.append(window)
        count += len(window)
        if count >= size:
            chunks.append(np.concatenate(pending))
            pending, count = [], 0
    if pending:
        chunks.append(np.concatenate(pending))
    return chunks


def strongest(strength: np.ndarray, k: int) -> list[int]:
    """Positions of the k largest strengths (NaN weakest; ties by position),
    in ascending position order."""
    key = np.where(np.isnan(strength), -np.inf, strength)
    order = np.lexsort((np.arange(len(key)), -key))
    return sorted(int(j) for j in order[:k])
