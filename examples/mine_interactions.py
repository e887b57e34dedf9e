"""Mines feature interactions of a table end to end with the two native modules.

By default it uses scikit-learn's bundled breast-cancer table (nothing is
downloaded); with --csv PATH --target COLUMN it reads a CSV file instead.
String columns become category ids and are encoded against the target with
OTSEncoder. The stages:

  1. load the table;
  2. data-quality report (DataQualityAnalyzer.full_report), mean-imputing
     missing values and dropping the features it recommends dropping;
  3. encode string columns (OTSEncoder);
  4. plan the candidates: every pair, and the triples among the strongest
     features (CacheAwareScheduler), cut into cache-local batches of one
     arity each (BatchScheduler);
  5. score every candidate with Pearson, Spearman, mutual information and R²
     (score_combos_buffer), batch by batch with a progress bar;
  6. print the top candidates and write a heatmap of the pairwise scores.

    python examples/mine_interactions.py
    python examples/mine_interactions.py --csv data.csv --target label --top 20
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time

try:
    import tarven_core
    import tarven_cpu
except ImportError as exc:  # reported by main() as one line
    tarven_core = tarven_cpu = None
    IMPORT_ERROR = exc

# Metric names as score_combos_buffer accepts them, in the column order of its rows.
METRICS = ("pearson", "spearman", "mutual_info", "r2")
METRIC_TITLES = {"pearson": "Pearson", "spearman": "Spearman", "mutual_info": "MI (nats)", "r2": "R²"}
MISSING = {"", "na", "n/a", "nan", "null", "none", "?"}


class DemoError(Exception):
    """A problem with the user's input, reported as one line and exit code 2."""


# ---------------------------------------------------------------------------
# Stage 1: loading.

class Table:
    """Feature-major columns of floats (NaN where missing), their names, the
    target, and which columns came in as strings."""

    def __init__(self, name, names, columns, target, target_name, string_columns):
        self.name = name
        self.names = names
        self.columns = columns
        self.target = target
        self.target_name = target_name
        self.string_columns = string_columns  # column index -> list of category labels

    @property
    def n_samples(self):
        return len(self.target)


def load_bundled() -> Table:
    try:
        from sklearn.datasets import load_breast_cancer
    except ImportError:
        raise DemoError("the bundled table needs scikit-learn (pip install -r requirements-demo.txt), "
                        "or pass --csv PATH --target COLUMN") from None
    data = load_breast_cancer()
    columns = [[float(v) for v in data.data[:, j]] for j in range(data.data.shape[1])]
    # The bundled target is 0 for malignant and 1 for benign.
    return Table("breast cancer (scikit-learn, bundled)", [str(n) for n in data.feature_names], columns,
                 [float(v) for v in data.target], "benign", {})


def _parse_float(text: str):
    try:
        value = float(text)
    except ValueError:
        return None
    return value


def load_csv(path: str, target: str) -> Table:
    if not os.path.exists(path):
        raise DemoError(f"no such file: {path}")
    if os.path.isdir(path):
        raise DemoError(f"{path} is a directory, not a CSV file")
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            records = [r for r in csv.reader(fh) if any(cell.strip() for cell in r)]
    except (OSError, UnicodeDecodeError, csv.Error) as exc:
        raise DemoError(f"cannot read {path}: {exc}") from None
    if not records:
        raise DemoError(f"{path} is empty")
    header = [h.strip() for h in records[0]]
    rows = records[1:]
    if not rows:
        raise DemoError(f"{path} has a header but no data rows")
    if target not in header:
        raise DemoError(f"target column '{target}' is not in {path} (columns: {', '.join(header)})")
    if len(set(header)) != len(header):
        raise DemoError(f"{path} has duplicate column names")
    for i, r in enumerate(rows, start=2):
        if len(r) != len(header):
            raise DemoError(f"{path} line {i} has {len(r)} fields, the header has {len(header)}")

    t = header.index(target)
    raw_target = [r[t].strip() for r in rows]
    keep = [i for i, v in enumerate(raw_target) if v.lower() not in MISSING]
    if not keep:
        raise DemoError(f"target column '{target}' has no values")
    if len(keep) < len(rows):
        print(f"note: {len(rows) - len(keep)} rows without a target value are left out")
    rows = [rows[i] for i in keep]
    raw_target = [raw_target[i] for i in keep]
    numbers = [_parse_float(v) for v in raw_target]
    if all(v is not None for v in numbers):
        if not all(math.isfinite(v) for v in numbers):
            raise DemoError(f"target column '{target}' holds infinite or NaN values")
        target_values = numbers
    else:
        labels = sorted(set(raw_target))
        code = {lab: float(k) for k, lab in enumerate(labels)}
        target_values = [code[v] for v in raw_target]
        print(f"note: target '{target}' is text; coded as " +
              ", ".join(f"{lab}={int(code[lab])}" for lab in labels[:10]) + (" ..." if len(labels) > 10 else ""))

    names, columns, string_columns = [], [], {}
    for j, name in enumerate(header):
        if j == t:
            continue
        cells = [r[j].strip() for r in rows]
        parsed = [None if c.lower() in MISSING else _parse_float(c) for c in cells]
        is_numeric = all(p is not None or c.lower() in MISSING for p, c in zip(parsed, cells))
        if is_numeric:
            columns.append([math.nan if p is None else p for p in parsed])
        else:
            # Category ids in order of first appearance; a missing cell is a category of its own.
            ids: dict[str, int] = {}
            columns.append([float(ids.setdefault(c, len(ids))) for c in cells])
            string_columns[len(names)] = list(ids)
        names.append(name)
    if not names:
        raise DemoError(f"{path} has no feature columns besides the target")
    return Table(os.path.basename(path), names, columns, target_values, target, string_columns)


# ---------------------------------------------------------------------------
# Stage 2: data quality.

def quality_stage(table: Table, keep_ids: bool):
    dqa = tarven_cpu.DataQualityAnalyzer()
    print(dqa.full_report(table.columns), end="")
    nan, inf, ninf = dqa.analyze_nan_inf(table.columns)[1:]
    if nan or inf or ninf:
        table.columns = dqa.clean_nan_inf_mean(table.columns)
        print(f"Replaced {nan} missing and {inf + ninf} infinite values by their feature's mean.")

    entropy = {r[0]: r for r in dqa.analyze_entropy(table.columns)}
    drop = {j: entropy[j][5] for j in dqa.get_features_to_drop(table.columns)}
    continuous_ids = []
    for j in dqa.get_id_features(table.columns):
        # Identifier-like integers and strings are dropped; continuous
        # measurements are often unique per row too and stay.
        integral = j in table.string_columns or all(float(v).is_integer() for v in table.columns[j])
        if keep_ids or not integral:
            continuous_ids.append(j)
        else:
            drop[j] = entropy[j][5]
    for j in sorted(drop):
        print(f"  dropping {table.names[j]!r}: {drop[j]}")
    if continuous_ids:
        print("  keeping the ID-like " + ", ".join(repr(table.names[j]) for j in continuous_ids) +
              (": --keep-ids given" if keep_ids else ": continuous values, unique per row"))
    kept = [j for j in range(len(table.names)) if j not in drop]
    if not kept:
        raise DemoError("every feature was recommended for dropping, nothing is left to mine "
                        "(--keep-ids keeps identifier-like columns)")
    table.names = [table.names[j] for j in kept]
    table.columns = [table.columns[j] for j in kept]
    table.string_columns = {kept.index(j): labels for j, labels in table.string_columns.items() if j in kept}
    print(f"Keeping {len(kept)} features.")


# ---------------------------------------------------------------------------
# Stage 3: encoding of string columns.

def encode_stage(table: Table, seed: int):
    if not table.string_columns:
        print("No string columns to encode.")
        return
    for j in sorted(table.string_columns):
        encoder = tarven_cpu.OTSEncoder(seed=seed)
        ids = [int(v) for v in table.columns[j]]
        table.columns[j] = encoder.fit_transform(ids, table.target)
        print(f"  encoded {table.names[j]!r}: {encoder.n_categories()} categories")


# ---------------------------------------------------------------------------
# Stage 4: planning.

def plan_windows(features: list[int], arity: int, window_size: int) -> tuple[list[list[int]], int]:
    """Every combination of `arity` of the given features, in the cache-local
    window order of CacheAwareScheduler; also returns the number of windows."""
    if len(features) < arity:
        return [], 0
    # One op and one interaction type: the product of the centred features.
    plan = tarven_cpu.CacheAwareScheduler(len(features), window_size=window_size, ops=[0],
                                          interaction_types=[0], arity=arity).generate_batches()
    combos = [[features[k] for k in local] for _, interactions in plan for local, _, _ in interactions]
    return combos, len(plan)


def plural(count: int, word: str) -> str:
    if count == 1:
        return f"{count} {word}"
    return f"{count} {word}" + ("es" if word.endswith("ch") else "s")


def chunk_size(n_samples: int, requested: int | None) -> int:
    """Candidates per scoring call: about a quarter second of work each, so the
    progress bar moves, and never more than the scheduler's cap of 1024."""
    if requested:
        return max(1, min(requested, 1024))
    return max(8, min(1024, 20_000_000 // max(n_samples, 1)))


def batches_of(candidates: list[list[int]], size: int) -> list[list[list[int]]]:
    scheduler = tarven_cpu.BatchScheduler(max_blocks=size)
    arities = [len(c) for c in candidates]
    out = []
    for _, positions in scheduler.create_template_batches(candidates, arities):
        out.append([candidates[i] for i in positions])
    return out


# ---------------------------------------------------------------------------
# Stage 5: scoring.

class Progress:
    """A one-line progress bar on stderr, redrawn only on a terminal."""

    def __init__(self, total: int, label: str):
        self.total, self.label = total, label
        self.done = 0
        self.start = time.perf_counter()
        self.tty = sys.stderr.isatty()
        self.last = 0.0

    def advance(self, k: int):
        self.done += k
        now = time.perf_counter()
        if self.tty and (now - self.last > 0.1 or self.done >= self.total):
            self.last = now
            width = 30
            filled = int(width * self.done / max(self.total, 1))
            rate = self.done / max(now - self.start, 1e-9)
            eta = (self.total - self.done) / rate if rate > 0 else 0.0
            sys.stderr.write(f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] "
                             f"{self.done}/{self.total}  {now - self.start:5.1f}s  eta {eta:5.1f}s ")
            sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\n")
            sys.stderr.flush()
        print(f"{self.done} candidates scored in {time.perf_counter() - self.start:.3f} s")


def score(X, y, batches, mi_bins: int, label: str) -> dict[tuple, list[float]]:
    total = sum(len(b) for b in batches)
    bar = Progress(total, label)
    scores = {}
    for batch in batches:
        rows = tarven_core.score_combos_buffer(X, y, batch, list(METRICS), mi_bins)
        for combo, row in zip(batch, rows):
            scores[tuple(combo)] = row
        bar.advance(len(batch))
    bar.close()
    return scores


def rank_value(row: list[float], metric: str) -> float:
    value = row[METRICS.index(metric)]
    if math.isnan(value):
        return -math.inf
    return abs(value) if metric in ("pearson", "spearman") else value


# ---------------------------------------------------------------------------
# Stage 6: reporting.

def print_top(scores, singles, names, metric: str, k: int):
    ranked = sorted((c for c in scores if len(c) > 1), key=lambda c: (-rank_value(scores[c], metric), c))[:k]
    label_w = max([len(" × ".join(names[j] for j in c)) for c in ranked] + [11])
    label_w = min(label_w, 70)
    head = (f"{'#':>3}  {'interaction':<{label_w}}  {'Pearson':>8}  {'Spearman':>8}  {'MI':>7}  {'R²':>6}"
            f"  {'lift':>7}")
    print(head)
    print("-" * len(head))
    for i, c in enumerate(ranked, 1):
        row = scores[c]
        best_single = max(rank_value(singles[(j,)], metric) for j in c)
        lift = rank_value(row, metric) - best_single
        label = " × ".join(names[j] for j in c)
        if len(label) > label_w:
            label = label[: label_w - 1] + "…"
        print(f"{i:>3}  {label:<{label_w}}  {row[0]:>8.4f}  {row[1]:>8.4f}  {row[2]:>7.4f}  {row[3]:>6.4f}"
              f"  {lift:>+7.4f}")
    print(f"(ranked by {METRIC_TITLES[metric]}; lift = score minus the best score of its single features)")


def write_heatmap(path: str, scores, names, metric: str) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no heatmap (pip install -r requirements-demo.txt)")
        return False
    p = len(names)
    grid = [[math.nan] * p for _ in range(p)]
    for c, row in scores.items():
        if len(c) == 2:
            v = rank_value(row, metric)
            grid[c[0]][c[1]] = grid[c[1]][c[0]] = v if math.isfinite(v) else math.nan
    size = max(6.0, min(0.32 * p + 3.0, 24.0))
    fig, ax = plt.subplots(figsize=(size, size * 0.85))
    image = ax.imshow(grid, cmap="viridis", interpolation="nearest")
    short = [n if len(n) <= 22 else n[:21] + "…" for n in names]
    font = max(4, min(9, int(240 / max(p, 1))))
    ax.set_xticks(range(p), short, rotation=90, fontsize=font)
    ax.set_yticks(range(p), short, fontsize=font)
    title = "|" + METRIC_TITLES[metric] + "|" if metric in ("pearson", "spearman") else METRIC_TITLES[metric]
    ax.set_title(f"Pairwise interaction scores ({title})")
    fig.colorbar(image, ax=ax, shrink=0.8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


# ---------------------------------------------------------------------------

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 epilog="Without --csv the bundled breast-cancer table is used.")
    ap.add_argument("--csv", metavar="PATH", help="CSV file with a header row")
    ap.add_argument("--target", metavar="COLUMN", help="target column of the CSV file")
    ap.add_argument("--top", type=int, default=15, help="how many candidates to list (default 15)")
    ap.add_argument("--rank-by", choices=METRICS, default="mutual_info",
                    help="metric of the ranking and heatmap (default %(default)s)")
    ap.add_argument("--mi-bins", type=int, default=96, help="bins of mutual information (default 96)")
    ap.add_argument("--triple-pool", type=int, default=20,
                    help="triples are formed among this many strongest features (default 20; 0 for none)")
    ap.add_argument("--chunk", type=int, default=None, help="candidates per scoring call (default: by table size)")
    ap.add_argument("--heatmap", default="interaction_heatmap.png", help="PNG to write (default %(default)s)")
    ap.add_argument("--no-heatmap", action="store_true", help="skip the heatmap")
    ap.add_argument("--keep-ids", action="store_true", help="keep identifier-like columns")
    ap.add_argument("--seed", type=int, default=42, help="seed of the category encoder (default 42)")
    args = ap.parse_args(argv)
    if (args.csv is None) != (args.target is None):
        ap.error("--csv and --target go together")
    if args.top < 1:
        ap.error("--top must be at least 1")
    if args.triple_pool < 0:
        ap.error("--triple-pool must not be negative")
    return args


def run(args) -> None:
    stages: list[tuple[str, float]] = []

    def stage(name):
        stages.append((name, time.perf_counter()))
        print(f"\n== {name} ==")

    stage("load")
    table = load_csv(args.csv, args.target) if args.csv else load_bundled()
    print(f"{table.name}: {table.n_samples} samples, {len(table.names)} features, target {table.target_name!r}"
          + (f", {len(table.string_columns)} string columns" if table.string_columns else ""))

    stage("data quality")
    quality_stage(table, args.keep_ids)

    stage("encode")
    encode_stage(table, args.seed)

    stage("plan")
    p = len(table.names)
    size = chunk_size(table.n_samples, args.chunk)
    singles = [[j] for j in range(p)]
    pairs, windows = plan_windows(list(range(p)), 2, 8)
    pair_batches = batches_of(singles + pairs, size)
    print(f"{plural(len(pairs), 'pair')} in {plural(windows, 'cache-local window')}; with the "
          f"{plural(p, 'single feature')} {plural(len(pair_batches), 'batch')} of up to {size} candidates "
          f"of one arity each")

    stage("score pairs")
    rows = [[table.columns[j][i] for j in range(p)] for i in range(table.n_samples)]
    X = tarven_core.NativeMatrixBuffer(rows)
    y = tarven_core.NativeVectorBuffer(table.target)
    print(f"scoring with the {tarven_core.cpu_dispatch_target()} form ({tarven_core.precision_name()}), "
          f"metrics {', '.join(METRICS)}")
    scores = score(X, y, pair_batches, args.mi_bins, "pairs  ")
    single_scores = {c: scores[c] for c in scores if len(c) == 1}

    if args.triple_pool and p >= 3:
        stage("plan and score triples")
        strength = [max([rank_value(scores[c], args.rank_by) for c in scores if j in c and len(c) == 2]
                        + [rank_value(single_scores[(j,)], args.rank_by)]) for j in range(p)]
        pool = sorted(sorted(range(p), key=lambda j: (-strength[j], j))[: args.triple_pool])
        triples, windows = plan_windows(pool, 3, 6)
        triple_batches = batches_of(triples, size)
        print(f"{plural(len(triples), 'triple')} among the {len(pool)} strongest features in "
              f"{plural(windows, 'window')}, {plural(len(triple_batches), 'batch')}")
        scores.update(score(X, y, triple_batches, args.mi_bins, "triples"))

    stage("top candidates")
    print_top(scores, single_scores, table.names, args.rank_by, args.top)

    if not args.no_heatmap:
        stage("heatmap")
        if write_heatmap(args.heatmap, scores, table.names, args.rank_by):
            print(f"written to {args.heatmap}")

    stages.append(("end", time.perf_counter()))
    print("\n== time per stage ==")
    for (name, t0), (_, t1) in zip(stages, stages[1:]):
        print(f"  {name:<24} {t1 - t0:8.3f} s")
    print(f"  {'total':<24} {stages[-1][1] - stages[0][1]:8.3f} s")


def main(argv=None) -> int:
    args = parse_args(argv)
    if tarven_core is None:
        print(f"error: the native modules cannot be imported ({IMPORT_ERROR}); build them with `make build`",
              file=sys.stderr)
        return 2
    try:
        run(args)
    except DemoError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        # Bad values that slipped past the loader (for example a table too
        # large for memory) are reported, not dumped as a traceback.
        print(f"error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
