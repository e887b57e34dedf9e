"""Scoring all pairs in one process against scoring them on a local Dask
cluster with `tarven.distributed.score_on_cluster`: what the cluster costs on
one machine, per task and in total, and how that falls with the task size.

    python bench/cluster_bench.py            # 100k x 64 and 200k x 128
    python bench/cluster_bench.py --fast     # small tables, to try it

`bench/run_all.py` appends the section this writes to bench/results.md.
"""

from __future__ import annotations

import argparse
import datetime
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(1, str(Path(__file__).resolve().parents[1]))

import numpy as np  # noqa: E402

from common import Check, all_pairs, load_average, measure, scoring_data  # noqa: E402

METRICS = ["pearson", "spearman", "mutual_info", "r2"]
MI_BINS = 96
# (workers, threads per worker); each task scores on one OpenMP thread.
CLUSTERS = [(2, 1), (1, 2)]
SWEEP = [16, 64, 256, None]  # candidates per task; None: the size the code picks
OVERHEAD_TASKS = 400


def _fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.0f} ms" if seconds < 1 else f"{seconds:.2f} s"


def _task_overhead(td, client) -> tuple[float, float]:
    """Wall time per task and worker-thread time per task for tasks that
    score one candidate of a 64-row table: nearly all of it is the cluster's."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((64, 4), dtype=np.float32)
    y = rng.standard_normal(64, dtype=np.float32)
    chunks = [[[0]] * OVERHEAD_TASKS]
    td.score_on_cluster(client, X, y, chunks, ["pearson"], MI_BINS, task_size=1)  # warm
    timing, _ = measure(lambda: td.score_on_cluster(client, X, y, chunks, ["pearson"], MI_BINS,
                                                    task_size=1), repeats=3)
    threads = sum(w["nthreads"] for w in client.scheduler_info(n_workers=-1)["workers"].values())
    per_task = timing.seconds / OVERHEAD_TASKS
    return per_task, per_task * threads


def run(fast: bool = False) -> tuple[str, list[Check]]:
    """Returns the markdown section and the identity checks."""
    try:
        import distributed
        import tarven_core as core
        from tarven import distributed as td
    except ImportError as exc:
        return f"## Scoring on a local Dask cluster\n\nNot run: {exc}.\n", []

    shapes = [(20_000, 16), (40_000, 24)] if fast else [(100_000, 64), (200_000, 128)]
    started, load_before = time.perf_counter(), load_average()
    checks: list[Check] = []
    lines = []  # table rows
    overheads = []

    baseline = {}
    tables = {}
    for n, p in shapes:
        X, y = scoring_data(n, p)
        pairs = all_pairs(p)
        Xb, yb = core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y)
        timing, rows = measure(lambda: core.score_combos_buffer(Xb, yb, pairs, METRICS, MI_BINS),
                               repeats=3, budget=30)
        want = np.asarray(rows, dtype=np.float64)
        del Xb, yb, rows
        t0 = time.perf_counter()
        td._digest(X)
        hash_time = time.perf_counter() - t0
        tables[(n, p)] = (X, y, pairs, want)
        baseline[(n, p)] = timing.seconds
        lines.append(f"| {n // 1000}k x {p} | {len(pairs)} | one process, {core.__name__} "
                     f"with its OpenMP team | - | - | {_fmt(timing.seconds)} | 1.00 | - |")
        lines.append(f"| {n // 1000}k x {p} | {len(pairs)} | content hash of the table (part of every "
                     f"cluster call) | - | - | {_fmt(hash_time)} | - | - |")

    for workers, threads in CLUSTERS:
        setup = f"{workers} worker{'s' if workers > 1 else ''} x {threads} thread{'s' if threads > 1 else ''}"
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                      host="127.0.0.1", dashboard_address=":0",
                                      env={"OMP_NUM_THREADS": "1"}) as cluster, \
                distributed.Client(cluster) as client:
            wall, worker_time = _task_overhead(td, client)
            overheads.append(f"{setup}: {wall * 1e3:.1f} ms wall per task, "
                             f"{worker_time * 1e3:.1f} ms of worker-thread time per task")
            for (n, p), (X, y, pairs, want) in tables.items():
                label = f"{n // 1000}k x {p}"
                sweep = SWEEP if (n, p) == shapes[0] else [None]
                # The first call sends the table and builds the native buffers.
                t0 = time.perf_counter()
                got = td.score_on_cluster(client, X, y, [pairs], METRICS, MI_BINS)
                first = time.perf_counter() - t0
                same = np.array_equal(got.view(np.uint64), want.view(np.uint64))
                checks.append(Check(f"cluster {setup}, {label}: rows equal one process bit for bit",
                                    f"{len(pairs)} pairs x {len(METRICS)} metrics", same))
                auto = td._task_size(len(pairs), n, workers * threads, METRICS)
                lines.append(f"| {label} | {len(pairs)} | {setup}, first call (table sent) | {auto} | "
                             f"{math.ceil(len(pairs) / auto)} | {_fmt(first)} | "
                             f"{first / baseline[(n, p)]:.2f} | {'yes' if same else 'NO'} |")
                for size in sweep:
                    timing, got = measure(lambda: td.score_on_cluster(client, X, y, [pairs], METRICS, MI_BINS,
                                                                      task_size=size), repeats=2, budget=30)
                    same = np.array_equal(got.view(np.uint64), want.view(np.uint64))
                    used = size or auto
                    lines.append(f"| {label} | {len(pairs)} | {setup}{'' if size else ', size chosen'} | "
                                 f"{used} | {math.ceil(len(pairs) / used)} | {_fmt(timing.seconds)} | "
                                 f"{timing.seconds / baseline[(n, p)]:.2f} | {'yes' if same else 'NO'} |")
                    if not same:
                        checks.append(Check(f"cluster {setup}, {label}, task size {used}", "rows differ", False))

    elapsed = time.perf_counter() - started
    text = [
        "## Scoring on a local Dask cluster",
        "",
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, all pairs, the four metrics "
        f"({MI_BINS} bins), load average {load_before} before and {load_average()} after; "
        f"section {elapsed:.0f} s. The cluster runs on the same machine, so on a quiet machine it can "
        "only add cost: the ratio is the cluster's time over one process's (1.00 = no overhead). Under "
        "other load, tasks handed out as threads free up can beat the fixed split of one process's "
        "OpenMP team, and ratios below 1 appear. Workers run with "
        "OMP_NUM_THREADS=1, so each task scores on one thread and the worker threads run tasks side "
        "by side; one process uses all cores through its OpenMP team. Times are medians of up to "
        "three runs (two for the cluster rows).",
        "",
        "Per-task overhead (tasks of one candidate on a 64-row table):",
        "",
    ] + [f"- {o}" for o in overheads] + [
        "",
        "| table | pairs | setup | task size | tasks | time | ratio | identical |",
        "|---|---|---|---|---|---|---|---|",
    ] + lines
    return "\n".join(text) + "\n", checks


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help="small tables, to try the harness quickly")
    ap.add_argument("--out", help="also write the section to this file")
    args = ap.parse_args()
    text, checks = run(fast=args.fast)
    print(text)
    for c in checks:
        print(f"[{'ok' if c.ok else 'MISMATCH'}] {c.what}: {c.detail}")
    if args.out:
        Path(args.out).write_text(text, encoding="utf-8")
    return 1 if any(not c.ok for c in checks) else 0


if __name__ == "__main__":
    sys.exit(main())
