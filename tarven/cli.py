"""The ``tarven`` command line.

    tarven mine DATA --target COLUMN [--out scores.csv] [--heatmap heat.png] ...

reads a CSV or Parquet table, mines the interactions of its features with
the target column (``tarven.mine``), prints the strongest ones by feature
name, and writes every score and a heatmap on request. Progress is drawn on
stderr when stderr is a terminal.

Every error is one line on stderr, ``tarven: error: ...``, and the exit code
tells its kind (``EXIT_*`` below; the table is in the README). The scores are
written before the heatmap, so a heatmap that cannot be written loses nothing.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
import threading
import traceback
from pathlib import Path

from rich.console import Console

from ._io import PARQUET_SUFFIXES, one_line, read_table
from ._mine import DEFAULT_MI_BINS, DEFAULT_RANK_BY, DEFAULT_RANK_METRIC, METRICS, RANK_MODES, mine
from ._target import TASKS
from .errors import InputError, InstallError

PROG = "tarven"

EXIT_OK = 0
EXIT_INTERNAL = 1       # a fault of tarven itself, or not enough memory
EXIT_INPUT = 2          # bad option, unreadable or unusable table or target
EXIT_OUTPUT = 3         # the scores or the heatmap could not be written
EXIT_INTERRUPTED = 130  # Ctrl-C (128 + SIGINT, as shells report it)
EXIT_BROKEN_PIPE = 141  # stdout closed early (128 + SIGPIPE)

# Options passed to mine under the same name when given; mine's own
# defaults hold for the others.
MINE_OPTIONS = ("rank_by", "rank_metric", "task", "max_arity", "max_features", "mi_bins")
# Suffixes of the --out formats; compressed CSV follows pandas' suffix rules.
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zip")


class UsageError(Exception):
    """A bad option or argument (exit code EXIT_INPUT)."""


class OutputError(Exception):
    """A result file that could not be written (exit code EXIT_OUTPUT)."""


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage block and exits on a bad option; the command
    # line reports it as one line with an exit code like every other error.
    def error(self, message):
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _delimiter(text: str) -> str:
    value = {"\\t": "\t", "tab": "\t"}.get(text.lower(), text)
    if len(value) != 1 or value in "\r\n\"":
        raise argparse.ArgumentTypeError(f"must be one character (or \\t for a tab), not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Mines the feature interactions of a table that explain "
                                             "its target beyond the single features.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    mine = commands.add_parser(
        "mine", help="score feature interactions of a CSV or Parquet table against a target column",
        description="Reads DATA (CSV, delimiter sniffed, or Parquet), scores pairs (and triples with "
                    "--max-arity 3) of its features against the target column, prints the strongest "
                    "and optionally writes every score and a heatmap.")
    mine.add_argument("data", metavar="DATA",
                      help="CSV file with a header row, or Parquet file (suffix .parquet or .pq); "
                           "- reads standard input")
    mine.add_argument("--target", required=True, metavar="COLUMN", help="name of the target column")
    mine.add_argument("--sep", type=_delimiter, metavar="CHAR",
                      help="CSV delimiter (default: sniffed among , ; tab |); \\t for a tab")
    mine.add_argument("--out", metavar="PATH",
                      help="write every scored candidate here: .csv or .parquet (.pq)")
    mine.add_argument("--heatmap", metavar="PATH",
                      help="write a heatmap of the pairwise scores here (e.g. heatmap.png)")
    mine.add_argument("--rank-by", choices=RANK_MODES, metavar="MODE",
                      help=f"ranking of the candidates: %(choices)s (default {DEFAULT_RANK_BY}; the README says "
                           "what each means)")
    mine.add_argument("--rank-metric", choices=METRICS, metavar="METRIC",
                      help=f"metric the ranking uses: %(choices)s (default {DEFAULT_RANK_METRIC})")
    mine.add_argument("--task", choices=TASKS, metavar="TASK",
                      help="how the target is read: %(choices)s (default auto: text, boolean, two-valued "
                           "and small-integer targets are classes)")
    mine.add_argument("--max-arity", type=_positive_int, metavar="K",
                      help="largest number of features in one candidate (default 2; up to 5)")
    mine.add_argument("--max-features", type=_positive_int, metavar="K",
                      help="form pairs among the K features with the strongest single scores only "
                           "(default: all)")
    mine.add_argument("--top", type=_positive_int, default=10, metavar="K",
                      help="how many candidates to print (default %(default)s)")
    mine.add_argument("--mi-bins", type=int, metavar="N",
                      help=f"bins of the mutual information (default {DEFAULT_MI_BINS}, fewer on short tables)")
    cluster = mine.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="score on the dask cluster of this scheduler (e.g. tcp://host:8786)")
    cluster.add_argument("--workers", type=_positive_int, metavar="N",
                         help="score on a local dask cluster of N worker processes")
    mine.add_argument("--no-progress", action="store_true", help="draw no progress display")
    mine.add_argument("--debug", action="store_true",
                      help="print the traceback of an unexpected error")
    return parser


def main(argv: list[str] | None = None, *, observer=None) -> int:
    """Runs the command line on `argv` (default: sys.argv[1:]) and returns
    the exit code. `observer`, if given, is called like the progress display
    with every ``(stage, done, total)`` of the run ("read", mine's stages,
    "write"); the benchmark times the stages with it."""
    debug = False
    try:
        args = build_parser().parse_args(argv)
        debug = args.debug
        return _run(args, observer)
    except SystemExit as exc:  # --help, or stdout closed early
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except KeyboardInterrupt:
        _error("interrupted")
        return EXIT_INTERRUPTED
    except (UsageError, InputError) as exc:
        _error(str(exc))
        return EXIT_INPUT
    except OutputError as exc:
        _error(str(exc))
        return EXIT_OUTPUT
    except InstallError as exc:
        _error(str(exc))
        return EXIT_INTERNAL
    except MemoryError:
        _error("not enough memory for this table; try fewer features, a smaller --max-arity or a "
               "cluster (--scheduler)")
        return EXIT_INTERNAL
    except Exception as exc:  # noqa: BLE001  (the last resort: one line, not a traceback)
        if debug:
            traceback.print_exc()
        _error(f"internal error: {type(exc).__name__}: {one_line(exc)}"
               + ("" if debug else " (run again with --debug for the traceback)"))
        return EXIT_INTERNAL


def _run(args, observer) -> int:
    _check_distinct_files(args)
    out_format = _check_out_path(args.out) if args.out else None
    if args.heatmap:
        if importlib.util.find_spec("matplotlib") is None:
            raise UsageError("--heatmap needs matplotlib: pip install 'tarven[plot]'")
        if args.max_arity == 1:
            raise UsageError("--heatmap shows pairs: it needs --max-arity 2 or more")
        _check_parent(args.heatmap)
    written, failures = [], []
    with ProgressDisplay(not args.no_progress and _is_terminal(sys.stderr), observer) as progress:
        result = mine_file(args, progress)
        # Scores first: a heatmap that fails must not cost them.
        outputs = [(path, write) for path, write in (
            (args.out, lambda p: write_scores(result.scores, p, out_format)),
            (args.heatmap, lambda p: write_heatmap(result, p))) if path]
        for done, (path, write) in enumerate(outputs):
            progress("write", done, len(outputs))
            try:
                _write_replacing(path, write)
                written.append(path)
            except OutputError as exc:
                failures.append(str(exc))
        if outputs:
            progress("write", len(outputs), len(outputs))
    print_report(result, args, written)
    for failure in failures:
        _error(failure)
    return EXIT_OUTPUT if failures else EXIT_OK


def mine_file(args, progress):
    """Reads the table and mines it; the options given are passed to mine,
    the others keep mine's defaults."""
    progress("read", 0, 1)
    frame = read_table(args.data, sep=args.sep)
    progress("read", 1, 1)
    if frame.shape[1] == 1 and args.target not in frame.columns:
        raise InputError(f"{args.data} reads as one column named {frame.columns[0]!r}, without the target "
                         f"column '{args.target}'; if its delimiter is another one, --sep sets it")
    options = {name: getattr(args, name) for name in MINE_OPTIONS if getattr(args, name) is not None}
    client = _client(args.scheduler, args.workers)
    try:
        return mine(frame, args.target, progress=progress, client=client, **options)
    finally:
        if client is not None:
            client.close()


def _client(scheduler: str | None, workers: int | None):
    if scheduler is None and workers is None:
        return None
    try:
        from .distributed import make_client
    except ImportError as exc:
        raise UsageError(one_line(exc)) from None
    try:
        return make_client(scheduler=scheduler, workers=workers)
    except (OSError, TimeoutError, ValueError) as exc:  # unreachable, or not an address
        where = f"the scheduler at {scheduler}" if scheduler else "a local cluster"
        raise UsageError(f"cannot connect to {where}: {one_line(exc)}") from None


# -- output -----------------------------------------------------------------

def _check_out_path(path: str) -> str:
    """The format of --out from its suffix; its folder must exist."""
    name = Path(path).name.lower()
    if name.endswith(PARQUET_SUFFIXES):
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise UsageError(f"writing Parquet ({path}) needs pyarrow: pip install 'tarven[parquet]'") from None
        fmt = "parquet"
    elif name.endswith(CSV_SUFFIXES):
        fmt = "csv"
    else:
        raise UsageError(f"--out {path}: the name must end in .csv or .parquet (.pq)")
    _check_parent(path)
    return fmt


def _check_distinct_files(args) -> None:
    """No result may overwrite the table it came from, nor the other result."""
    seen = {os.path.realpath(args.data): "the input table"}
    for option, path in (("--out", args.out), ("--heatmap", args.heatmap)):
        if path:
            key = os.path.realpath(path)
            if key in seen:
                raise UsageError(f"{option} {path} would overwrite {seen[key]}")
            seen[key] = f"the {option} file"


def _check_parent(path: str) -> None:
    # Checked before the mining starts, so a typing error costs no run.
    parent = Path(path).parent
    if not parent.is_dir():
        raise OutputError(f"cannot write {path}: folder {parent} does not exist")


def write_scores(scores, path: str, fmt: str) -> None:
    if fmt == "parquet":
        scores.to_parquet(path, index=False)
    else:
        scores.to_csv(path, index=False)


def write_heatmap(result, path: str) -> None:
    """Saves the result's heatmap; the format follows the suffix (.png, .svg,
    .pdf, ...)."""
    import matplotlib
    matplotlib.use("Agg")  # files only: never a window
    import matplotlib.pyplot as plt

    figure = result.heatmap()
    try:
        figure.savefig(path, dpi=120)
    finally:
        plt.close(figure)


def _write_replacing(path: str, write) -> None:
    """Calls write(file name) on a temporary file beside `path`, then renames
    it over `path`: a failed write leaves an earlier file intact and no
    half-written one. Any failure becomes an OutputError."""
    target = Path(path)
    if target.is_symlink():
        target = target.resolve()  # replace the file the link names, keep the link
    if target.exists() and not target.is_file():
        # A pipe or a device such as /dev/stdout is written in place; a
        # folder fails here with a clear message.
        _attempt(path, lambda: write(path))
        return
    temporary = target.with_name(f".{target.name}.{os.getpid()}.part{''.join(target.suffixes)}")
    try:
        _attempt(path, lambda: write(str(temporary)))
        _attempt(path, lambda: os.replace(temporary, target))
    finally:
        temporary.unlink(missing_ok=True)


def _attempt(path: str, action) -> None:
    try:
        action()
    except MemoryError:
        raise
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or one_line(exc)}") from None
    except Exception as exc:  # noqa: BLE001  (writers raise their own types: a format, an encoding)
        raise OutputError(f"cannot write {path}: {one_line(exc)}") from None


# -- display ------------------------------------------------------------------

class ProgressDisplay:
    """Draws mine's ``progress(stage, done, total)`` calls on stderr: one bar
    per stage, the earlier ones completed when a new stage begins. Disabled,
    it only passes the calls on to `observer`."""

    def __init__(self, enabled: bool, observer=None):
        self._observer = observer
        self._progress = None
        self._tasks: dict[str, int] = {}
        self._totals: dict[str, int] = {}
        # The callback may come from a thread of the cluster client.
        self._lock = threading.Lock()
        if enabled:
            from rich.progress import (BarColumn, MofNCompleteColumn, Progress, SpinnerColumn, TextColumn,
                                       TimeElapsedColumn)
            self._progress = Progress(SpinnerColumn(), TextColumn("{task.description:<8}"), BarColumn(),
                                      MofNCompleteColumn(), TimeElapsedColumn(),
                                      console=Console(stderr=True))

    def __enter__(self):
        if self._progress is not None:
            self._progress.start()
        return self

    def __exit__(self, *exc_info):
        if self._progress is not None:
            self._progress.stop()
        return False

    def __call__(self, stage: str, done: int, total: int) -> None:
        if self._observer is not None:
            self._observer(stage, done, total)
        if self._progress is None:
            return
        with self._lock:
            if stage not in self._tasks:
                for earlier, task in self._tasks.items():  # a new stage ends the ones before
                    size = self._totals.get(earlier) or 1
                    self._progress.update(task, total=size, completed=size)
                self._tasks[stage] = self._progress.add_task(stage, total=None)
            self._totals[stage] = total
            self._progress.update(self._tasks[stage], completed=done, total=total if total > 0 else None)


# Column titles of the printed table; the metric columns of the scores keep
# their own names.
METRIC_TITLES = {"pearson": "Pearson", "spearman": "Spearman", "mutual_info": "MI", "r2": "R²"}


class _StdoutConsole(Console):
    def on_broken_pipe(self) -> None:
        # The reader of stdout stopped early (`tarven mine ... | head`): end
        # quietly with the code of a process stopped by SIGPIPE; stdout goes
        # to /dev/null so that Python's final flush does not complain.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        raise SystemExit(EXIT_BROKEN_PIPE)


def print_report(result, args, written: list[str]) -> None:
    """The data-quality report, the top interactions by feature name and the
    files written, on stdout."""
    from rich.table import Table

    # Piped into a file, the table keeps long feature names whole.
    console = _StdoutConsole(width=None if _is_terminal(sys.stdout) else 160, highlight=False)
    console.print(result.quality.text, markup=False, soft_wrap=True)
    if args.max_arity == 1:  # single features only: they are the candidates
        top, n_candidates, kind = result.scores.head(args.top), len(result.scores), "features"
    else:
        top, n_candidates, kind = result.top(args.top), int((result.scores["arity"] >= 2).sum()), "interactions"
    # The heading stays one line, however narrow the table below it.
    console.print(f"Top {len(top)} of {n_candidates} {kind}, ranked by {result.rank_by} of "
                  f"{result.rank_metric}; target '{args.target}': {result.target_treatment}",
                  markup=False, soft_wrap=True)
    table = Table()
    table.add_column("#", justify="right")
    table.add_column("interaction", no_wrap=True)
    columns = _shown_columns(top, result.rank_metric)
    for column, title in columns:
        table.add_column(title, justify="right")
    for rank, row in enumerate(top.to_dict("records"), start=1):
        table.add_row(str(rank), row["interaction"], *(f"{row[c]:.4f}" for c, _ in columns))
    console.print(table)
    for path in written:
        console.print(f"written: {path}", markup=False)


def _shown_columns(top, rank_metric: str) -> list[tuple[str, str]]:
    """The scores of each metric, then the ranking metric's residual score and
    lift, where the table has them."""
    shown = [(m, t) for m, t in METRIC_TITLES.items() if m in top.columns]
    title = METRIC_TITLES.get(rank_metric, rank_metric)
    for column, label in ((f"residual_{rank_metric}", f"residual {title}"), (f"{rank_metric}_lift", f"{title} lift")):
        if column in top.columns:
            shown.append((column, label))
    return shown


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _error(message: str) -> None:
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr, flush=True)


