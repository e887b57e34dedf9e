"""Time and peak memory of `tarven mine` on a generated CSV, stage by stage,
and of `pandas.read_csv` alone on the same file.

The table: 300 000 rows, 20 columns (14 float and 1 integer measurement,
4 text columns of 3 to 1 000 categories, the target). Each measured run is
a fresh process, so its peak memory is its own: the command line through
`tarven.cli.main(..., observer=...)`, whose progress calls mark where each
stage begins, and pandas alone. A thread samples the resident set size every
few milliseconds and keeps the largest value of each stage.

    nice python bench/cli_bench.py            # 300 000 rows
    nice python bench/cli_bench.py --fast     # 30 000 rows

`run()` returns the markdown section that bench/run_all.py appends to
bench/results.md; run alone, the script prints it.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

SEED = 20261216
ROWS, ROWS_FAST = 300_000, 30_000
# The CSV stage may take at most this multiple of pandas.read_csv alone.
READ_GOAL = 2.0


def write_table(path: Path, n: int) -> None:
    """20 columns: f0..f13 floats, count (integer), airport (3 balanced
    categories), product (40), store (1 000), grade (5), and the target,
    driven by f0, the product f3·f7, the airport and noise."""
    import pandas as pd

    rng = np.random.default_rng(SEED)
    floats = rng.standard_normal((n, 14))
    airport = rng.choice(np.array(["LHR", "CDG", "FRA"]), n)
    columns = {f"f{j}": np.round(floats[:, j], 6) for j in range(14)}
    columns["count"] = rng.integers(0, 500, n)
    columns["airport"] = airport
    columns["product"] = np.char.add("product-", rng.integers(0, 40, n).astype(str))
    columns["store"] = np.char.add("S", rng.integers(0, 1000, n).astype(str))
    columns["grade"] = rng.choice(np.array(list("ABCDE")), n)
    columns["target"] = np.round(
        2.0 * floats[:, 0] + floats[:, 3] * floats[:, 7] + 0.5 * (airport == "CDG") + 0.5 * rng.standard_normal(n), 6
    )
    pd.DataFrame(columns).to_csv(path, index=False)


class MemorySampler:
    """Largest resident set size per stage, sampled by a daemon thread."""

    def __init__(self, period: float = 0.003):
        self.period = period
        self.stage = "start"
        self.peaks: dict[str, int] = {}
        self._page = os.sysconf("SC_PAGE_SIZE")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def rss(self) -> int:
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * self._page

    def _loop(self):
        while not self._stop.is_set():
            self.note()
            time.sleep(self.period)

    def note(self):
        stage = self.stage
        self.peaks[stage] = max(self.peaks.get(stage, 0), self.rss())

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.note()


class StageClock:
    """Wall and process CPU time of each stage, a stage lasting until the
    next one begins; the memory sampler follows the stages."""

    def __init__(self, sampler: MemorySampler):
        self.sampler = sampler
        self.marks: list[tuple[str, float, float]] = []

    def begin(self, stage: str) -> None:
        self.sampler.note()  # the previous stage's last sample
        self.marks.append((stage, time.perf_counter(), time.process_time()))
        self.sampler.stage = stage

    def observer(self, stage, done, total) -> None:
        if not self.marks or all(stage != s for s, _, _ in self.marks):
            self.begin(stage)
        elif stage == "read" and done == total:
            # The file is read; mine takes over but reports its first stage
            # only after adapting the table and reading the target.
            self.begin("adapt")

    def result(self) -> dict:
        self.marks.append(("end", time.perf_counter(), time.process_time()))
        self.sampler.stop()
        pairs = zip(self.marks, self.marks[1:])
        return {
            "wall": {s: w1 - w0 for (s, w0, _), (_, w1, _) in zip(self.marks, self.marks[1:])},
            "cpu": {s: c1 - c0 for (s, _, c0), (_, _, c1) in pairs},
            "peaks": self.sampler.peaks,
            "total": self.marks[-1][1] - self.marks[0][1],
            "maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
        }


def child_cli(csv_path: str, out_path: str) -> dict:
    from tarven import cli

    clock = StageClock(MemorySampler().start())
    with open(os.devnull, "w") as sink:
        stdout, sys.stdout = sys.stdout, sink
        try:
            code = cli.main(
                ["mine", csv_path, "--target", "target", "--out", out_path, "--no-progress"], observer=clock.observer
            )
        finally:
            sys.stdout = stdout
    # The last stage ("write") also holds the printing of the table.
    return {"code": code, **clock.result()}


def child_pandas(csv_path: str) -> dict:
    import pandas as pd

    clock = StageClock(MemorySampler().start())
    clock.begin("read")
    pd.read_csv(csv_path)
    return {"code": 0, **clock.result()}


def _spawn(*args: str) -> dict:
    root = Path(__file__).resolve().parents[1]
    proc = subprocess.run(
        [sys.executable, __file__, "--child", *args],
        capture_output=True,
        text=True,
        cwd=root,
        env={**os.environ, "PYTHONPATH": str(root)},
        check=False,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"benchmark child {args[0]} failed: {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _mb(value: float | None) -> str:
    return "n/a" if value is None else f"{value / 2**20:.0f} MB"


def run(fast: bool = False, repeats: int = 3) -> str:
    """Measures and returns the markdown section."""
    n = ROWS_FAST if fast else ROWS
    cli_runs, pandas_runs = [], []
    with tempfile.TemporaryDirectory(prefix="tarven-cli-bench-") as tmp:
        csv_path = Path(tmp) / "table.csv"
        write_table(csv_path, n)
        size = csv_path.stat().st_size
        for _ in range(repeats):  # alternated, so both meet the same load
            cli_runs.append(_spawn("cli", str(csv_path), str(Path(tmp) / "scores.csv")))
            pandas_runs.append(_spawn("pandas", str(csv_path)))
    failed = [r["code"] for r in cli_runs if r["code"] != 0]

    def median(runs, key, stage):
        values = [r[key][stage] for r in runs if stage in r[key]]
        return statistics.median(values) if values else None

    lines = [
        f"## Command line: `tarven mine` on a {n:,}-row, 20-column CSV with text columns",
        "",
        f"{size / 2**20:.1f} MB of CSV (14 float, 1 integer, 4 text columns of 3 to 1 000 categories, "
        f"the target); `tarven mine DATA --target target --out scores.csv`, median of {repeats} runs, "
        "each a fresh process, alternated with `pandas.read_csv` alone. read: the CSV into a DataFrame; "
        "adapt: mine's checks of its input, the table's columns made arrays and the target read, "
        "before mine's first stage. CPU time: of the whole process "
        "(all threads); peak memory: the largest resident set size seen while the stage ran (the "
        "process's whole footprint, imports included).",
        "",
        "| stage | wall time | CPU time | peak memory |",
        "|---|---|---|---|",
    ]
    stages = list(dict.fromkeys(s for r in cli_runs for s in r["wall"]))  # in the order they ran
    for stage in stages:
        lines.append(
            f"| {stage} | {median(cli_runs, 'wall', stage):.3f} s | "
            f"{median(cli_runs, 'cpu', stage):.3f} s | {_mb(median(cli_runs, 'peaks', stage))} |"
        )
    lines.append(
        f"| whole run | {statistics.median(r['total'] for r in cli_runs):.3f} s | | "
        f"{_mb(statistics.median(r['maxrss'] for r in cli_runs))} |"
    )
    lines.append(
        f"| `pandas.read_csv` alone | {median(pandas_runs, 'wall', 'read'):.3f} s | "
        f"{median(pandas_runs, 'cpu', 'read'):.3f} s | {_mb(median(pandas_runs, 'peaks', 'read'))} |"
    )
    lines.append("")
    for kind in ("wall", "cpu"):
        ratio = median(cli_runs, kind, "read") / median(pandas_runs, kind, "read")
        verdict = "met" if ratio <= READ_GOAL else "NOT met"
        lines.append(
            f"- CSV stage against `pandas.read_csv` alone, {kind} time: {ratio:.2f}x "
            f"(goal <= {READ_GOAL:g}x: {verdict})"
        )
    if failed:
        lines.append(f"- The command line exited with {failed}: its times are not valid.")
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help=f"{ROWS_FAST} rows instead of {ROWS}")
    ap.add_argument("--repeats", type=int, default=3, help="runs of each measurement (default 3)")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        kind, *paths = args.child
        result = child_cli(*paths) if kind == "cli" else child_pandas(*paths)
        print(json.dumps(result))
        return 0
    print(run(fast=args.fast, repeats=args.repeats), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
