"""Runs every benchmark on the same seeded data in one process, prints a table
of median times and ratios against the peers, and writes it to
bench/results.md.

    python bench/run_all.py            # full sizes (a few minutes, but for the
                                       # interaction peers: hours; see
                                       # bench/interactions_bench.py --medium)
    python bench/run_all.py --fast     # small sizes, to try the harness
"""

from __future__ import annotations

import argparse
import datetime
import platform
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import buffers_bench  # noqa: E402
import cli_bench  # noqa: E402
import cluster_bench  # noqa: E402
import cpu_bench  # noqa: E402
import interactions_bench  # noqa: E402
import scoring_bench  # noqa: E402
from common import Check, Row, load_average, project_modules, version  # noqa: E402

PEERS = ["numpy", "scipy", "scikit-learn", "pandas", "polars", "category_encoders"]


def _fmt_time(t) -> str:
    if t is None:
        return "n/a"
    s = t.seconds
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def _fmt_ratio(row: Row) -> str:
    r = row.ratio()
    if r is None:
        return "n/a"
    return f"{r:.2f}x floor" if row.goal_kind == "floor" else f"{r:.1f}x"


def render(rows: list[Row], checks: list[Check], notes: list[str], header: list[str]) -> str:
    lines = list(header) + [""]
    lines.append("| scenario | project | peer | peer time | ratio | goal | status |")
    lines.append("|---|---|---|---|---|---|---|")
    for r in rows:
        lines.append(
            f"| {r.scenario} | {_fmt_time(r.ours)} | {r.peer_name} | {_fmt_time(r.peer)} | "
            f"{_fmt_ratio(r)} | {r.goal or '-'} | {r.met()} |"
        )
    lines.append("")
    lines.append(
        "Ratio: peer time / project time (higher is better); for the memory floor, "
        "project time / floor time (lower is better)."
    )
    lines.append("")
    lines.append("How each time was taken:")
    lines.append("")
    for r in rows:
        parts = []
        if r.ours is not None:
            parts.append(f"project {r.ours.describe()}")
        if r.peer is not None:
            parts.append(f"peer {r.peer.describe()}")
        lines.append(f"- {r.scenario} / {r.peer_name}: " + "; ".join(parts))
    lines.append("")
    lines.append("Agreement of the project's numbers with the peers':")
    lines.append("")
    if not checks:
        lines.append("- none run (project modules missing)")
    for c in checks:
        lines.append(f"- [{'ok' if c.ok else 'MISMATCH'}] {c.what}: {c.detail}")
    if notes:
        lines += ["", "Diagnostics:", ""] + [f"- {note}" for note in notes]
    return "\n".join(lines) + "\n"


# Every group, in the order they run.
GROUPS = ["scoring", "sort", "scale", "encoder", "entropy", "planner", "buffers", "cli", "cluster", "interactions"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fast", action="store_true", help="small sizes, to try the harness quickly")
    ap.add_argument(
        "--only",
        choices=GROUPS,
        action="append",
        help="run only these groups (repeatable)",
    )
    ap.add_argument(
        "--out",
        default=str(Path(__file__).resolve().parent / "results.md"),
        help="where to write the markdown table (default bench/results.md)",
    )
    args = ap.parse_args()

    n, p = (20_000, 16) if args.fast else (100_000, 64)
    n_enc, n_ent = (100_000, 100_000) if args.fast else (1_000_000, 1_000_000)
    n_plan, n_launch = (512, 256) if args.fast else (4096, 1024)
    groups = args.only or GROUPS
    core, cpu = project_modules()

    started = time.perf_counter()
    load_before = load_average()
    rows: list[Row] = []
    checks: list[Check] = []
    notes: list[str] = []
    if "scoring" in groups:
        r, c, notes = scoring_bench.run(core, n, p, fast=args.fast)
        rows += r
        checks += c
    if "sort" in groups:
        r, c = scoring_bench.run_sort(core, fast=args.fast)
        rows += r
        checks += c
    if "scale" in groups:
        r, c = scoring_bench.run_scale(core, fast=args.fast)
        rows += r
        checks += c
    if "encoder" in groups:
        r, c = cpu_bench.run_encoder(cpu, n_enc, 1000)
        rows += r
        checks += c
    if "entropy" in groups:
        r, c = cpu_bench.run_entropy(cpu, n_ent, 20)
        rows += r
        checks += c
    if "planner" in groups:
        r, c = cpu_bench.run_planner(cpu, n_plan, n_launch)
        rows += r
        checks += c
    if "buffers" in groups:
        r, c = buffers_bench.run(core, n, p)
        rows += r
        checks += c
    # Markdown sections of their own, appended after the table.
    sections: list[str] = []
    if "cli" in groups:
        sections.append(cli_bench.run(fast=args.fast))
    if "cluster" in groups:
        section, c = cluster_bench.run(fast=args.fast)
        sections.append(section)
        checks += c
    if "interactions" in groups:
        sections.append(interactions_bench.section(fast=args.fast))
    elapsed = time.perf_counter() - started

    dispatch = core.cpu_dispatch_target() if core is not None and hasattr(core, "cpu_dispatch_target") else "n/a"
    header = [
        "# Benchmark results",
        "",
        f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {platform.processor() or platform.machine()}, "
        f"Python {platform.python_version()}, SIMD target {dispatch}, "
        f"load average {load_before} before and {load_average()} after; whole run {elapsed:.0f} s.",
        "",
        "Peers: " + ", ".join(f"{d} {version(d)}" for d in PEERS) + ".",
    ]
    if core is None or cpu is None:
        missing = [name for name, m in (("tarven_core", core), ("tarven_cpu", cpu)) if m is None]
        header.append(f"Not importable: {', '.join(missing)} (its rows show n/a).")
    text = render(rows, checks, notes, header) + "".join("\n" + section for section in sections)
    print(text)
    Path(args.out).write_text(text, encoding="utf-8")
    print(f"written to {args.out}")
    return 1 if any(not c.ok for c in checks) else 0


if __name__ == "__main__":
    sys.exit(main())
