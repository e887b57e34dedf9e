"""Time and peak memory of the default `tarven.mine` on a wide table in memory.

A 200k × 100 DataFrame of standard normal features (float64, made before the
clock starts) with a regression target holding a few main effects and one
planted pair; `tarven.mine(frame, "y")` with its defaults (pairs and triples,
residual ranking with the grid score, the target's metrics for the first rows
only).
Each run is a fresh process, so its peak resident set is that of the table
and one mining run. `--all-metrics` scores every row against the target too
(`detail_rows=None`); `--profile FILE` writes a cProfile of the run.

    nice python bench/mine_speed_bench.py [--rows 200000] [--features 100] [--repeat 3]
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def child(rows: int, features: int, all_metrics: bool, profile: str | None) -> None:
    import numpy as np
    import pandas as pd

    sys.path.insert(0, str(ROOT))
    import tarven

    rng = np.random.default_rng(0)
    # One float64 block that the DataFrame wraps without a copy, so that
    # making the table adds no peak of its own.
    values = rng.standard_normal((rows, features + 1))
    values[:, -1] += values[:, 0] + 0.5 * values[:, 1] + 0.3 * values[:, 2] * values[:, 3]
    frame = pd.DataFrame(values, columns=[f"x{j}" for j in range(features)] + ["y"], copy=False)
    del values
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    options = {"detail_rows": None} if all_metrics else {}
    start, cpu = time.perf_counter(), time.process_time()
    if profile:
        import cProfile

        # CPU time of the process (all threads), steadier than wall time on a
        # shared machine.
        profiler = cProfile.Profile(time.process_time)
        result = profiler.runcall(tarven.mine, frame, "y", **options)
        profiler.dump_stats(profile)
    else:
        result = tarven.mine(frame, "y", **options)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    top = result.top(1)["interaction"].iat[0] if result is not None else ""
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak_mb": peak / 1024, "table_mb": before / 1024, "top": top}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--features", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--all-metrics", action="store_true")
    parser.add_argument("--profile", default=None)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rows, args.features, args.all_metrics, args.profile)
        return
    command = [sys.executable, __file__, "--child", "--rows", str(args.rows), "--features", str(args.features)]
    if args.all_metrics:
        command.append("--all-metrics")
    if args.profile:
        command += ["--profile", args.profile]
    print(f"tarven.mine, {args.rows} × {args.features} DataFrame, defaults (pairs and triples), regression")
    for _ in range(args.repeat):
        out = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
        print(
            f"  {out['seconds']:.2f} s ({out['cpu']:.2f} s CPU), peak RSS {out['peak_mb']:.0f} MB "
            f"(table alone {out['table_mb']:.0f} MB); top: {out['top']}"
        )


if __name__ == "__main__":
    main()
