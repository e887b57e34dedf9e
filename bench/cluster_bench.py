"""Scoring all pairs with the four metrics in one process against scoring them
on a Dask cluster on the same machine with `tarven.distributed`: what the
cluster costs, on the first call of a session (checks, tables sent, native
copies built) and on a repeat call (tables already on the workers).

    python bench/cluster_bench.py            # 200k x 128 and 20k x 32
    python bench/cluster_bench.py --fast     # small tables, to try the harness

Two clusters of 2 workers x 1 thread, compared with one process whose
OpenMP team has 2 threads, on the same 2 cores:

- `make_client(workers=2)`: the local cluster of the package (TLS with
  temporary credentials, 127.0.0.1 only);
- a scheduler and two workers started with Dask's command line
  (`dask scheduler`, `dask worker --nthreads 1`) on 127.0.0.1, as a cluster
  is deployed.

Needs a quiet machine: with other load the ratios say little. `bench/run_all.py`
appends the section this writes to bench/results.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(1, str(Path(__file__).resolve().parents[1]))

import numpy as np  # noqa: E402
from common import Check, all_pairs, load_average, measure, scoring_data  # noqa: E402

METRICS = ["pearson", "spearman", "mutual_info", "r2"]
MI_BINS = 96
SHAPES = [(200_000, 128), (20_000, 32)]
FAST_SHAPES = [(20_000, 16), (4_000, 12)]
WORKERS, THREADS = 2, 1
OVERHEAD_TASKS = 200
# Sessions timed for tables scored in under a second in one process.
SESSIONS = 5


def _one_process(X, y, pairs):
    """Times scoring in this process from buffers built before the clock
    starts; the buffers go when it returns."""
    import tarven_core as core

    Xb, yb = core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y)
    return measure(lambda: core.score_combos_buffer(Xb, yb, pairs, METRICS, MI_BINS), repeats=3, budget=60)


def _fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.0f} ms" if seconds < 1 else f"{seconds:.2f} s"


@contextmanager
def _package_cluster(td):
    with td.make_client(workers=WORKERS) as client:
        yield client, "make_client(workers=2), TLS"


@contextmanager
def _command_line_cluster(distributed):
    """`dask scheduler` and two `dask worker --nthreads 1` processes."""
    dask = [sys.executable, "-m", "dask"]
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    with tempfile.TemporaryDirectory() as folder:
        scheduler_file = Path(folder) / "scheduler.json"
        processes = [
            subprocess.Popen(
                dask
                + [
                    "scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    "0",
                    "--no-dashboard",
                    "--scheduler-file",
                    str(scheduler_file),
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                env=env,
            )
        ]
        try:
            deadline = time.monotonic() + 60
            while not scheduler_file.exists() and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(0.2)
            address = json.loads(scheduler_file.read_text())["address"]
            for _ in range(WORKERS):
                processes.append(
                    subprocess.Popen(
                        dask + ["worker", address, "--nthreads", str(THREADS), "--host", "127.0.0.1", "--no-dashboard"],
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        env=env,
                    )
                )
            with distributed.Client(address, set_as_default=False) as client:
                client.wait_for_workers(WORKERS, timeout=60)
                yield client, "dask scheduler + 2 dask worker --nthreads 1, tcp"
        finally:
            for process in processes:
                process.terminate()
            for process in processes:
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()


def _task_overhead(td, client) -> float:
    """Wall time per task for tasks that score one candidate of a 64-row
    table: nearly all of it is the cluster's."""
    rng = np.random.default_rng(0)
    X = rng.standard_normal((64, 4), dtype=np.float32)
    y = rng.standard_normal(64, dtype=np.float32)
    chunks = [[[0]] * OVERHEAD_TASKS]
    with td.Session(client) as session:
        session.score(X, y, chunks, ["pearson"], MI_BINS, task_size=1)  # warm
        timing, _ = measure(lambda: session.score(X, y, chunks, ["pearson"], MI_BINS, task_size=1), repeats=3)
    return timing.seconds / OVERHEAD_TASKS


def run(fast: bool = False) -> tuple[str, list[Check]]:
    """Returns the markdown section and the identity checks."""
    try:
        import distributed

        import tarven_core  # noqa: F401  (its absence is reported here; _one_process imports it)
        from tarven import distributed as td
    except ImportError as exc:
        return f"## Scoring on a Dask cluster\n\nNot run: {exc}.\n", []

    shapes = FAST_SHAPES if fast else SHAPES
    started, load_before = time.perf_counter(), load_average()
    checks: list[Check] = []
    lines, overheads = [], []
    tables, baseline = {}, {}
    for n, p in shapes:
        X, y = scoring_data(n, p)
        pairs = all_pairs(p)
        timing, rows = _one_process(X, y, pairs)
        want = np.asarray(rows, dtype=np.float64)
        del rows
        tables[(n, p)] = (X, y, pairs, want)
        baseline[(n, p)] = timing.seconds
        lines.append(
            f"| {n // 1000}k x {p} | {len(pairs)} | one process, OpenMP team of {len(os.sched_getaffinity(0))} "
            f"| - | {_fmt(timing.seconds)} | 1.00 | - |"
        )

    for start in (lambda: _package_cluster(td), lambda: _command_line_cluster(distributed)):
        with start() as (client, setup):
            overheads.append(f"{setup}: {_task_overhead(td, client) * 1e3:.1f} ms wall per task")
            for (n, p), (X, y, pairs, want) in tables.items():
                label = f"{n // 1000}k x {p}"
                # Short calls are timed over several sessions (the median of
                # each call's times), long ones once.
                sessions = SESSIONS if baseline[(n, p)] < 1 else 1
                times = {"first call": [], "repeat call": []}
                identical, task_count = True, 0
                for _ in range(sessions):
                    with td.Session(client) as session:
                        for call in times:
                            t0 = time.perf_counter()
                            job = session.submit(X, y, [pairs], METRICS, MI_BINS)
                            got = job.result()
                            times[call].append(time.perf_counter() - t0)
                            identical &= np.array_equal(got.view(np.uint64), want.view(np.uint64))
                            task_count = len(job.tasks)
                checks.append(
                    Check(
                        f"{setup}, {label}: rows of every call equal one process bit for bit",
                        f"{len(pairs)} pairs x {len(METRICS)} metrics",
                        identical,
                    )
                )
                for call, seconds in times.items():
                    seconds = statistics.median(seconds)
                    lines.append(
                        f"| {label} | {len(pairs)} | {setup}, {call} (median of {sessions}) | "
                        f"{task_count} | {_fmt(seconds)} | {seconds / baseline[(n, p)]:.2f} | "
                        f"{'yes' if identical else 'NO'} |"
                    )

    elapsed = time.perf_counter() - started
    text = (
        [
            "## Scoring on a Dask cluster",
            "",
            f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, all pairs, the four metrics "
            f"({MI_BINS} bins), load average {load_before} before and {load_average()} after; section "
            f"{elapsed:.0f} s. Each cluster has {WORKERS} workers of {THREADS} thread on the same machine as "
            "the one process it is compared with, whose OpenMP team uses every core; the ratio is the "
            "cluster's time over the process's (1.00 = no overhead). A first call of a session checks the "
            "workers, sends them the table and builds their native copies; a repeat call finds them there. "
            "The one process scores from buffers built before the clock starts. Other load on the "
            "machine makes the ratios meaningless.",
            "",
            "Per-task overhead (tasks of one candidate on a 64-row table):",
            "",
        ]
        + [f"- {o}" for o in overheads]
        + [
            "",
            "| table | pairs | setup | tasks | time | ratio | identical |",
            "|---|---|---|---|---|---|---|",
        ]
        + lines
    )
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
