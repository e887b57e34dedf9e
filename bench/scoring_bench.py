"""Scoring of all feature pairs: the project's score_combos_buffer against
per-pair numpy/scipy/scikit-learn loops, a batched numpy version and the time
to stream the bytes the pairs read."""

from __future__ import annotations

import concurrent.futures
import itertools
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
from common import (
    PLANTED_PAIR,
    Check,
    Row,
    Timing,
    all_pairs,
    has,
    measure,
    measure_per_item,
    scoring_data,
    spread_subset,
)

MI_BINS = 96


def effective_bin_count(requested: int, n: int) -> int:
    """Bin count the project uses: the largest of 2, 4, ..., 64, 96 not above
    the request with n >= 8 * B * B (2 always allowed)."""
    best = 2
    for b in (4, 8, 16, 32, 64, 96):
        if b <= min(requested, 96) and n >= 8 * b * b:
            best = b
    return best


def sequential_means(X: np.ndarray) -> np.ndarray:
    """Column means as a float32 running sum in sample order times the float32
    reciprocal of n, so the peers build bit-identical interaction vectors."""
    total = np.cumsum(X, axis=0, dtype=np.float32)[-1]
    return (total * np.float32(1.0 / np.float32(X.shape[0]))).astype(np.float32)


def equal_frequency_bins(values: np.ndarray, bins: int) -> np.ndarray:
    """Equal-frequency bins of continuous values: stable order by value, sample
    at sorted position k gets floor(k * bins / n)."""
    n = values.shape[0]
    order = np.argsort(values, kind="stable")
    out = np.empty(n, dtype=np.int32)
    out[order] = (np.arange(n, dtype=np.int64) * bins) // n
    return out


def stream_bandwidth(threads: int, n_floats: int) -> float:
    """Bytes per second of the fastest numpy reduction over a float32 buffer
    of n_floats, split over `threads` threads (numpy releases the GIL in
    ufunc reductions); the buffer is reduced once before timing, so a buffer
    that fits the caches is read from them."""
    buf = np.ones(n_floats, dtype=np.float32)
    parts = np.array_split(buf, threads)
    best = 0.0
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        for reduce in (np.add.reduce, np.maximum.reduce):
            list(pool.map(reduce, parts))
            timing, _ = measure(lambda: list(pool.map(reduce, parts)), repeats=7)
            best = max(best, buf.nbytes / timing.seconds)
    return best


class PairScoring:
    """Holds the shared data of the pair scenarios and the project's buffers."""

    def __init__(self, core, n: int, p: int):
        self.core = core
        self.n, self.p = n, p
        self.X, self.y = scoring_data(n, p)
        self.pairs = all_pairs(p)
        self.mu = sequential_means(self.X)
        self.bins = effective_bin_count(MI_BINS, n)
        self.Xb = self.yb = None
        if has(core, "NativeMatrixBuffer", "NativeVectorBuffer", "score_combos_buffer"):
            self.Xb = core.NativeMatrixBuffer(self.X.tolist())
            self.yb = core.NativeVectorBuffer(self.y.tolist())

    def vector(self, a: int, b: int) -> np.ndarray:
        X, mu = self.X, self.mu
        return (X[:, a] - mu[a]) * (X[:, b] - mu[b])

    def ours(self, metric_ids, pairs=None):
        if self.Xb is None:
            return None, None
        pairs = self.pairs if pairs is None else pairs
        return measure(lambda: self.core.score_combos_buffer(self.Xb, self.yb, pairs, metric_ids, MI_BINS))


def _pearson_loop(ps: PairScoring):
    y = ps.y

    def run(pairs):
        out = []
        for a, b in pairs:
            r = np.corrcoef(ps.vector(a, b), y)[0, 1]
            out.append((r, r * r))
        return out

    return run


def _pearson_batched(ps: PairScoring, chunk: int = 64):
    X, y, n = ps.X, ps.y, ps.n
    A = np.array([a for a, _ in ps.pairs])
    B = np.array([b for _, b in ps.pairs])

    def run():
        XcT = np.ascontiguousarray((X - X.mean(axis=0)).T)
        yc = y - y.mean()
        W = np.stack([np.ones(n, dtype=np.float32), yc], axis=1)
        syy = np.float32(yc @ yc)
        res = np.empty((len(A), 2), dtype=np.float32)
        for s in range(0, len(A), chunk):
            V = XcT[A[s : s + chunk]] * XcT[B[s : s + chunk]]
            SD = V @ W  # sums and dots with the target in one product
            Q = np.einsum("ij,ij->i", V, V)
            r = SD[:, 1] / np.sqrt((Q - SD[:, 0] * SD[:, 0] / n) * syy)
            res[s : s + chunk, 0] = r
            res[s : s + chunk, 1] = r * r
        return res

    return run


def _spearman_loop(ps: PairScoring):
    from scipy.stats import rankdata

    ry = rankdata(ps.y)

    def run(pairs):
        return [np.corrcoef(rankdata(ps.vector(a, b)), ry)[0, 1] for a, b in pairs]

    return run


def _mi_loop(ps: PairScoring):
    from sklearn.metrics import mutual_info_score

    yb = equal_frequency_bins(ps.y, ps.bins)

    def run(pairs):
        return [mutual_info_score(yb, equal_frequency_bins(ps.vector(a, b), ps.bins)) for a, b in pairs]

    return run


def _index_of(pairs):
    return {tuple(c): i for i, c in enumerate(pairs)}


def _max_diff(ours_rows, col, peer_values, pairs, all_pairs_):
    idx = _index_of(all_pairs_)
    got = np.array([ours_rows[idx[tuple(c)]][col] for c in pairs], dtype=np.float64)
    return float(np.max(np.abs(got - np.asarray(peer_values, dtype=np.float64))))


def layout_note(ps: PairScoring, k: int) -> str | None:
    """Per-pair Pearson+R² time on the full sample-major matrix against a copy
    holding only the pair's two columns: what taking the columns out of the
    sample-major layout costs."""
    if ps.Xb is None:
        return None
    a, b = ps.pairs[-1]
    narrow = ps.core.NativeMatrixBuffer(ps.X[:, [a, b]].tolist())
    wide_t, _ = measure(lambda: ps.core.score_combos_buffer(ps.Xb, ps.yb, [[a, b]] * k, [0, 3]))
    narrow_t, _ = measure(lambda: ps.core.score_combos_buffer(narrow, ps.yb, [[0, 1]] * k, [0, 3]))
    return (
        f"Pearson+R2 of one pair: {wide_t.seconds / k * 1e3:.3f} ms from the {ps.p}-column matrix, "
        f"{narrow_t.seconds / k * 1e3:.3f} ms from a 2-column copy (the difference is what taking the "
        f"columns out of the sample-major layout costs; median of {wide_t.runs}, "
        f"the pair {k} times per call)"
    )


def run(core, n: int, p: int, fast: bool = False):
    rows: list[Row] = []
    checks: list[Check] = []
    notes: list[str] = []
    ps = PairScoring(core, n, p)
    npairs = len(ps.pairs)
    k_cheap, k_slow = (24, 12) if fast else (96, 48)
    label = f"{npairs} pairs, n={n}"

    # Pearson + R².
    ours, res = ps.ours([0, 3])
    sub = spread_subset(ps.pairs, k_cheap)
    loop_t, loop_res = measure_per_item(_pearson_loop(ps), sub, npairs)
    batched_t, batched_res = measure(_pearson_batched(ps))
    rows.append(
        Row(f"Pearson+R2, {label}", ours, "numpy per-pair loop (np.corrcoef)", loop_t, ">= 30x", "speedup", 30.0)
    )
    rows.append(
        Row(
            f"Pearson+R2, {label}",
            ours,
            "numpy batched (64 pairs per matrix product)",
            batched_t,
            ">= 3x",
            "speedup",
            3.0,
        )
    )
    nbytes = npairs * 3 * n * 4  # two feature columns and the centred target per pair
    threads = os.cpu_count() or 1
    # The pairs read columns of a matrix of n x p floats and the target, so
    # the bandwidth is measured on a buffer of that size (in the caches when
    # it fits them); a 256 MiB buffer gives the main-memory figure for the note.
    working_set = n * (p + 1)
    bw = max(stream_bandwidth(t, working_set) for t in {1, threads})
    dram = max(stream_bandwidth(t, 64 * 1024 * 1024) for t in {1, threads})
    floor = Timing(
        nbytes / bw,
        7,
        f"{nbytes / 1e9:.2f} GB at {bw / 1e9:.1f} GB/s, the best numpy reduction "
        f"over a buffer of the matrix's size ({working_set * 4 / 1e6:.1f} MB; "
        f"{dram / 1e9:.1f} GB/s over 256 MiB)",
    )
    rows.append(
        Row(
            f"Pearson+R2, {label}",
            ours,
            "memory floor (bytes read at numpy reduction bandwidth)",
            floor,
            "<= 2x floor",
            "floor",
            2.0,
        )
    )
    if ours is not None:
        # Consecutive pairs share their first column and the target, which a
        # worker keeps in its caches; only the second column is new per pair.
        strict = npairs * n * 4 / bw
        notes.append(
            f"Pearson+R2 against a stricter floor that reads only one new column per pair "
            f"({npairs * n * 4 / 1e9:.2f} GB, {strict * 1e3:.1f} ms): "
            f"{ours.seconds / strict:.2f}x"
        )
    note = layout_note(ps, 64 if fast else 400)
    if note:
        notes.append(note)
    if res is not None:
        pr = [r[0] for r in loop_res]
        d_p = _max_diff(res, 0, pr, sub, ps.pairs)
        d_r2 = _max_diff(res, 1, [r[1] for r in loop_res], sub, ps.pairs)
        checks.append(
            Check(
                "Pearson, R2 vs np.corrcoef (float64)",
                f"max |diff| {d_p:.2e}, {d_r2:.2e} over {len(sub)} pairs",
                max(d_p, d_r2) < 1e-3,
            )
        )
        d_b = float(np.max(np.abs(np.asarray(res, dtype=np.float64) - batched_res)))
        checks.append(
            Check("Pearson, R2 vs batched numpy (float32)", f"max |diff| {d_b:.2e} over {npairs} pairs", d_b < 1e-3)
        )
        top_ours = ps.pairs[int(np.argmax([r[1] for r in res]))]
        top_np = ps.pairs[int(np.argmax(batched_res[:, 1]))]
        checks.append(
            Check(
                "top pair by R2 is the planted one",
                f"project {tuple(top_ours)}, numpy {tuple(top_np)}, planted {PLANTED_PAIR}",
                tuple(top_ours) == tuple(top_np) == PLANTED_PAIR,
            )
        )

    # Spearman.
    ours_s, res_s = ps.ours([1])
    sub = spread_subset(ps.pairs, k_slow)
    sp_t, sp_res = measure_per_item(_spearman_loop(ps), sub, npairs)
    rows.append(
        Row(
            f"Spearman, {label}",
            ours_s,
            "scipy rankdata + np.corrcoef per pair (target ranked once)",
            sp_t,
            ">= 10x",
            "speedup",
            10.0,
        )
    )
    if res_s is not None:
        d = _max_diff(res_s, 0, sp_res, sub, ps.pairs)
        checks.append(Check("Spearman vs scipy ranks (float64)", f"max |diff| {d:.2e} over {len(sub)} pairs", d < 1e-3))

    # Mutual information.
    ours_m, res_m = ps.ours([2])
    mi_t, mi_res = measure_per_item(_mi_loop(ps), sub, npairs)
    rows.append(
        Row(
            f"MI ({ps.bins} bins), {label}",
            ours_m,
            "sklearn mutual_info_score on numpy equal-frequency bins",
            mi_t,
            ">= 10x",
            "speedup",
            10.0,
        )
    )
    if res_m is not None:
        # The project subtracts the Miller-Madow correction and clips at 0.
        corr = (ps.bins - 1) ** 2 / (2.0 * n)
        expected = [max(v - corr, 0.0) for v in mi_res]
        d = _max_diff(res_m, 0, expected, sub, ps.pairs)
        checks.append(
            Check("MI vs sklearn minus Miller-Madow correction", f"max |diff| {d:.2e} over {len(sub)} pairs", d < 1e-4)
        )

    # All four metrics in one call.
    ours_all, res_all = ps.ours([0, 1, 2, 3])
    peer_sum = Timing(
        loop_t.seconds + sp_t.seconds + mi_t.seconds,
        min(loop_t.runs, sp_t.runs, mi_t.runs),
        "sum of the three per-pair peers above",
    )
    rows.append(Row(f"all four metrics, {label}", ours_all, "per-pair peers together", peer_sum))
    if res_all is not None and res is not None and res_s is not None and res_m is not None:
        alone = np.array([[a[0], s[0], m[0], a[1]] for a, s, m in zip(res, res_s, res_m)])
        same = np.array_equal(np.asarray(res_all), alone)
        checks.append(
            Check(
                "scores alike whether metrics are asked alone or together", "bit-identical" if same else "differ", same
            )
        )

    # Thread scaling in fresh processes.
    scale_pairs = 48 if fast else 256
    t1 = _child_timing(n, p, scale_pairs, 1)
    t2 = _child_timing(n, p, scale_pairs, 2)
    rows.append(
        Row(
            f"all four metrics, {scale_pairs} pairs: 2 threads vs 1",
            t2[0] if t2 else None,
            "the project with OMP_NUM_THREADS=1",
            t1[0] if t1 else None,
            ">= 1.8x",
            "speedup",
            1.8,
        )
    )
    if t1 and t2:
        checks.append(
            Check(
                "scores identical with 1 and 2 threads", "bit-identical" if t1[1] == t2[1] else "differ", t1[1] == t2[1]
            )
        )

    # Calls from several Python threads at once share the cores: the same
    # sixteen calls, four threads of four calls each against one after another.
    if ours_all is not None:
        concurrent_pairs = spread_subset(ps.pairs, 24 if fast else 128)
        call = lambda: ps.core.score_combos_buffer(ps.Xb, ps.yb, concurrent_pairs, [0, 1, 2, 3], 96)  # noqa: E731
        sequential_t, sequential_res = measure(lambda: [call() for _ in range(16)])

        def four_threads():
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                return list(pool.map(lambda _: [call() for _ in range(4)], range(4)))

        concurrent_t, concurrent_res = measure(four_threads)
        rows.append(
            Row(
                f"all four metrics, 16 calls of {len(concurrent_pairs)} pairs: 4 threads x 4 calls",
                concurrent_t,
                "the same 16 calls one after another",
                sequential_t,
                ">= 0.9x",
                "speedup",
                0.9,
            )
        )
        same = all(r == sequential_res[0] for rs in concurrent_res for r in rs)
        checks.append(
            Check(
                "scores identical from 4 concurrent threads and from sequential calls",
                "bit-identical" if same else "differ",
                same,
            )
        )
    return rows, checks, notes


def _child_timing(n: int, p: int, k: int, threads: int):
    """Runs threads_child.py with OMP_NUM_THREADS set; returns (Timing, digest)
    or None when the project is not importable there."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    child = Path(__file__).with_name("threads_child.py")
    proc = subprocess.run([sys.executable, str(child), str(n), str(p), str(k)], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        return None
    out = json.loads(proc.stdout)
    if out is None:
        return None
    return Timing(out["seconds"], out["runs"], f"OMP_NUM_THREADS={threads}", out["busy"]), out["digest"]


# --------------------------------------------------------------------------- Pearson + R² by row count

# Pairs of 64 features from 25k to 400k rows, and of 16 features at 1M rows.
SCALE_SHAPES = [(25_000, 64), (100_000, 64), (200_000, 64), (400_000, 64), (1_000_000, 16)]
SCALE_SHAPES_FAST = [(25_000, 16), (100_000, 16)]


def _gram_peer(X: np.ndarray, y: np.ndarray, pairs: list[list[int]]):
    """Pearson and R² of every pair from three BLAS matrix products on the
    centred columns: Σ xᵢxⱼ·ỹ, Σ (xᵢxⱼ)² and Σ xᵢxⱼ (float32 throughout)."""
    A = np.array([a for a, _ in pairs])
    B = np.array([b for _, b in pairs])
    n = X.shape[0]

    def run():
        Xc = X - X.mean(axis=0, dtype=np.float32)
        yc = y - y.mean(dtype=np.float32)
        D = Xc.T @ (Xc * yc[:, None])
        Xc2 = Xc * Xc
        Q = Xc2.T @ Xc2
        S = Xc.T @ Xc
        # The sums in float32 from BLAS; their few combinations in float64.
        d, q, s = (M[A, B].astype(np.float64) for M in (D, Q, S))
        r = d / np.sqrt((q - s * s / n) * np.float64(yc @ yc))
        return np.stack([r, r * r], axis=1)

    return run


def _polars_peer(X: np.ndarray, y: np.ndarray, pairs: list[list[int]]):
    """Pearson and R² of every pair from one polars select: each pair's product
    of centred columns as an expression, correlated with y by pl.corr (polars
    runs the expressions over its thread pool). None without polars."""
    try:
        import polars as pl
    except ImportError:
        return None
    frame = pl.DataFrame({f"x{j}": X[:, j] for j in range(X.shape[1])} | {"y": y})

    def run():
        centred = [pl.col(f"x{j}") - pl.col(f"x{j}").mean() for j in range(X.shape[1])]
        exprs = [pl.corr(centred[a] * centred[b], pl.col("y")).alias(f"{i}") for i, (a, b) in enumerate(pairs)]
        r = frame.select(exprs).row(0)
        r = np.asarray(r, dtype=np.float64)
        return np.stack([r, r * r], axis=1)

    return run


def cached_bandwidth(threads: int, per_thread: int = 64 * 1024, repeats: int = 256) -> float:
    """Bytes per second of numpy max reductions over a float32 buffer of
    `per_thread` floats (256 KiB, inside a core's cache) per thread, each thread
    reducing its buffer `repeats` times per timed call, so that the call
    overhead does not count."""
    bufs = [np.ones(per_thread, dtype=np.float32) for _ in range(threads)]

    def reduce_many(buf):
        for _ in range(repeats):
            np.maximum.reduce(buf)

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(reduce_many, bufs))
        timing, _ = measure(lambda: list(pool.map(reduce_many, bufs)), repeats=7)
    return threads * per_thread * 4 * repeats / timing.seconds


def run_scale(core, fast: bool = False):
    """Pearson + R² of all pairs at rising row counts against the Gram-matrix
    peer and two floors: every pair's two columns streamed from main memory
    once, and read from the caches once."""
    rows: list[Row] = []
    checks: list[Check] = []
    threads = os.cpu_count() or 1
    dram = max(stream_bandwidth(t, 64 * 1024 * 1024) for t in {1, threads})
    cached = max(cached_bandwidth(t) for t in {1, threads})
    for n, p in SCALE_SHAPES_FAST if fast else SCALE_SHAPES:
        X, y = scoring_data(n, p)
        pairs = all_pairs(p)
        label = f"Pearson+R2, {len(pairs)} pairs of {p} features, n={n}"
        ours = res = None
        if has(core, "NativeMatrixBuffer", "NativeVectorBuffer", "score_combos_buffer"):
            Xb, yb = core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y)
            ours, res = measure(lambda: core.score_combos_buffer(Xb, yb, pairs, [0, 3]), repeats=5)
        gram_t, gram_res = measure(_gram_peer(X, y, pairs), repeats=5)
        rows.append(Row(label, ours, "Gram matrices (3 BLAS products, float32)", gram_t, ">= 2x", "speedup", 2.0))
        polars_run = _polars_peer(X, y, pairs)
        if polars_run is not None:
            polars_t, polars_res = measure(polars_run, repeats=5)
            rows.append(Row(label, ours, "polars: pl.corr of product expressions with y, one select", polars_t))
            if res is not None:
                d = float(np.nanmax(np.abs(np.asarray(res, dtype=np.float64) - polars_res)))
                checks.append(Check(f"{label}: Pearson, R2 vs polars", f"max |diff| {d:.2e}", d < 1e-3))
        nbytes = len(pairs) * 2 * n * 4
        rows.append(
            Row(
                label,
                ours,
                "memory-stream floor (each pair's two columns from memory once)",
                Timing(nbytes / dram, 7, f"{nbytes / 1e9:.2f} GB at {dram / 1e9:.1f} GB/s"),
                "-",
                "floor",
            )
        )
        rows.append(
            Row(
                label,
                ours,
                "cached-columns floor (each pair's two columns from cache once)",
                Timing(nbytes / cached, 7, f"{nbytes / 1e9:.2f} GB at {cached / 1e9:.1f} GB/s (256 KiB per thread)"),
                "<= 1.3x floor",
                "floor",
                1.3,
            )
        )
        if res is not None:
            d = float(np.nanmax(np.abs(np.asarray(res, dtype=np.float64) - gram_res)))
            checks.append(Check(f"{label}: Pearson, R2 vs Gram matrices", f"max |diff| {d:.2e}", d < 1e-3))
        del X, y
    return rows, checks


# --------------------------------------------------------------------------- sort-bound metrics

SORT_SHAPES = [("pairs", 100_000, 64), ("triples", 100_000, 24)]
SORT_SHAPES_FAST = [("pairs", 20_000, 16), ("triples", 20_000, 10)]
# Candidates per block of the batched numpy peers.
PEER_BLOCK = 64


def _combos_of(kind: str, p: int) -> list[list[int]]:
    arity = 2 if kind == "pairs" else 3
    return [list(c) for c in itertools.combinations(range(p), arity)]


def _radix_floor(core, Xb, combos, threads: int, sample: int) -> Timing | None:
    """The fastest plain LSD radix sort of every candidate's product keys with
    their indices (digits of 8 or 11 bits, keys and indices in two arrays or
    packed in 64-bit words), on one thread over `sample` candidates, less the
    call's fixed cost (the centred copies), extrapolated to all candidates and
    divided by the threads the project uses."""
    if not has(core, "_radix_sort_floor"):
        return None
    sub = spread_subset(combos, sample)
    best = None
    for bits in (8, 11):
        for packed in (False, True):
            fixed, _ = measure(lambda: core._radix_sort_floor(Xb, [], bits, packed), repeats=3)
            timing, _ = measure(lambda: core._radix_sort_floor(Xb, sub, bits, packed), repeats=3)
            per = max(timing.seconds - fixed.seconds, 0.0) / len(sub)
            if best is None or per < best[0]:
                best = (per, bits, packed, timing.runs)
    per, bits, packed, runs = best
    layout = "packed 64-bit words" if packed else "keys and indices in two arrays"
    return Timing(
        per * len(combos) / threads,
        runs,
        f"{bits}-bit digits, {layout} (fastest of four layouts); {len(sub)} of {len(combos)} candidates "
        f"timed on one thread, extrapolated and divided by {threads} threads",
    )


class BatchedPeer:
    """The candidates' product vectors formed 64 at a time as the rows of one
    2-D array and sorted by one numpy argsort along the rows; ranks are
    scattered from the order (equal values, of which 10^5 float32 products
    have a few, averaged group by group), the equal-frequency bin of a sorted
    position is position times B over n, and the blocks run on a pool of
    threads (numpy releases the interpreter lock in sorting, indexing, matrix
    products and bincount)."""

    def __init__(self, X: np.ndarray, y: np.ndarray, threads: int):
        from scipy.stats import rankdata

        self.n = n = X.shape[0]
        self.threads = threads
        self.XT = np.ascontiguousarray(X.T)
        self.XcT = np.ascontiguousarray((X - sequential_means(X)).T)
        self.bins = effective_bin_count(MI_BINS, n)
        ry = rankdata(y).astype(np.float32) - np.float32(1)
        self.ryc = (ry - ry.mean(dtype=np.float64)).astype(np.float32)
        self.syy_r = float(self.ryc.astype(np.float64) @ self.ryc)
        self.yb = equal_frequency_bins(y, self.bins).astype(np.intp)
        self.yc = (y - y.mean(dtype=np.float64)).astype(np.float32)
        self.syy = float(self.yc.astype(np.float64) @ self.yc)
        self.positions = np.arange(n, dtype=np.float32)[None, :]
        self.position_bins = (np.arange(n, dtype=np.intp) * self.bins // n)[None, :]
        self.py = np.bincount(self.yb, minlength=self.bins) / n

    def products(self, block: list[list[int]]) -> np.ndarray:
        cols = np.array(block)
        if cols.shape[1] == 1:
            return self.XT[cols[:, 0]]
        V = self.XcT[cols[:, 0]] * self.XcT[cols[:, 1]]
        for m in range(2, cols.shape[1]):
            V *= self.XcT[cols[:, m]]
        return V

    def ranks(self, V: np.ndarray, order: np.ndarray) -> np.ndarray:
        R = np.empty_like(V)
        np.put_along_axis(R, order, self.positions, axis=1)
        ordered = np.take_along_axis(V, order, axis=1)
        rows, at = np.nonzero(ordered[:, 1:] == ordered[:, :-1])
        # Runs of equal neighbours: each group of sorted positions first..last
        # gets (first + last) / 2.
        for j in np.unique(rows):
            pos = at[rows == j]
            cut = np.flatnonzero(np.diff(pos) != 1)
            firsts = np.r_[pos[0], pos[cut + 1]]
            lasts = np.r_[pos[cut], pos[-1]] + 1
            for first, last in zip(firsts, lasts):
                R[j, order[j, first : last + 1]] = (first + last) / 2
        return R

    def spearman(self, R: np.ndarray) -> np.ndarray:
        Rc = R - R.mean(axis=1, dtype=np.float64).astype(np.float32)[:, None]
        num = (Rc @ self.ryc).astype(np.float64)
        den = np.sqrt(np.einsum("ij,ij->i", Rc, Rc, dtype=np.float64) * self.syy_r)
        return num / den

    def mutual_info(self, order: np.ndarray) -> np.ndarray:
        n, b = self.n, self.bins
        k = order.shape[0]
        # The target bin of each sorted position, next to the position's own bin.
        cells = self.yb[order]
        cells += self.position_bins * b + (np.arange(k, dtype=np.intp) * b * b)[:, None]
        joint = np.bincount(cells.ravel(), minlength=k * b * b).reshape(k, b, b) / n
        px = joint.sum(axis=2)
        outer = px[:, :, None] * self.py[None, None, :]
        with np.errstate(divide="ignore", invalid="ignore"):
            terms = np.where(joint > 0, joint * np.log(joint / outer), 0.0)
        mi = terms.sum(axis=(1, 2))
        kx = (px > 0).sum(axis=1)
        ky = int((self.py > 0).sum())
        return np.maximum(mi - (kx - 1) * (ky - 1) / (2.0 * n), 0.0)

    def pearson(self, V: np.ndarray) -> np.ndarray:
        W = np.stack([np.ones(self.n, dtype=np.float32), self.yc], axis=1)
        SD = (V @ W).astype(np.float64)
        Q = np.einsum("ij,ij->i", V, V, dtype=np.float64)
        return SD[:, 1] / np.sqrt((Q - SD[:, 0] * SD[:, 0] / self.n) * self.syy)

    def block(self, block: list[list[int]], ids: tuple[int, ...]) -> np.ndarray:
        V = self.products(block)
        out = np.zeros((len(block), 4))
        if 0 in ids or 3 in ids:
            r = self.pearson(V)
            out[:, 0], out[:, 3] = r, r * r
        if 1 in ids or 2 in ids:
            order = np.argsort(V, axis=1)
            if 1 in ids:
                out[:, 1] = self.spearman(self.ranks(V, order))
            if 2 in ids:
                out[:, 2] = self.mutual_info(order)
        return out[:, list(ids)]

    def runner(self, ids: tuple[int, ...]):
        def run(combos):
            blocks = [combos[s : s + PEER_BLOCK] for s in range(0, len(combos), PEER_BLOCK)]
            with concurrent.futures.ThreadPoolExecutor(self.threads) as pool:
                return np.concatenate(list(pool.map(lambda b: self.block(b, ids), blocks)))

        return run


def run_sort(core, fast: bool = False):
    """Spearman, mutual information and all four metrics of 100k-row pairs and
    triples against the radix-sort floor and the batched numpy peers."""
    rows: list[Row] = []
    checks: list[Check] = []
    threads = min(2, os.cpu_count() or 1)
    for kind, n, p in SORT_SHAPES_FAST if fast else SORT_SHAPES:
        X, y = scoring_data(n, p)
        combos = _combos_of(kind, p)
        label = f"{len(combos)} {kind} of {p} features, n={n}"
        Xb = yb = None
        if has(core, "NativeMatrixBuffer", "NativeVectorBuffer", "score_combos_buffer"):
            Xb, yb = core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y)
        floor = _radix_floor(core, Xb, combos, threads, 64 if fast else 256) if Xb is not None else None
        peer = BatchedPeer(X, y, threads)
        # Blocks spread over the candidates, timed and extrapolated.
        sub = combos if fast else spread_subset(combos, 8 * PEER_BLOCK)
        for name, ids in (
            ("Spearman", (1,)),
            (f"MI ({peer.bins} bins)", (2,)),
            ("all four metrics", (0, 1, 2, 3)),
        ):
            ours = res = None
            if Xb is not None:
                ours, res = measure(lambda: core.score_combos_buffer(Xb, yb, combos, list(ids), MI_BINS))
            peer_t, peer_res = measure_per_item(peer.runner(ids), sub, len(combos))
            scenario = f"{name}, {label}"
            rows.append(
                Row(
                    scenario,
                    ours,
                    "radix-sort floor (one LSD radix sort of each candidate's keys with indices)",
                    floor,
                    "<= 1.5x floor",
                    "floor",
                    1.5,
                )
            )
            peer_name = {
                (1,): "numpy batched argsort, ranks by scatter, one matrix product (2 threads)",
                (2,): "numpy batched argsort, equal-frequency bins, one bincount (2 threads)",
                (
                    0,
                    1,
                    2,
                    3,
                ): "numpy block matrix products for Pearson/R2 + one argsort for Spearman and MI (2 threads)",
            }[ids]
            goal = (">= 5x", "speedup", 5.0) if len(ids) == 4 else ("", "speedup", None)
            rows.append(Row(scenario, ours, peer_name, peer_t, *goal))
            if res is not None:
                index = _index_of(combos)
                got = np.array([res[index[tuple(c)]] for c in sub], dtype=np.float64)
                d = float(np.max(np.abs(got - peer_res)))
                checks.append(
                    Check(f"{scenario}: project vs batched numpy", f"max |diff| {d:.2e} over {len(sub)}", d < 1e-3)
                )
    return rows, checks
