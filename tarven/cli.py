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
import os
import sys
import threading
import traceback
from pathlib import Path

from ._io import one_line, read_table
from .errors import InputError

PROG = "tarven"

EXIT_OK = 0
EXIT_INTERNAL = 1       # a fault of tarven itself, or not enough memory
EXIT_INPUT = 2          # bad option, unreadable or unusable table or target
EXIT_OUTPUT = 3         # the scores or the heatmap could not be written
EXIT_INTERRUPTED = 130  # Ctrl-C (128 + SIGINT, as shells report it)

# Suffixes of the --out formats; compressed CSV follows pandas' suffix rules.
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zip")
PARQUET_SUFFIXES = (".parquet", ".pq")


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


def _rank_modes() -> list[str]:
    from . import RANK_MODES
    return list(RANK_MODES)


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
                      help="CSV file with a header row, or Parquet file (suffix .parquet or .pq)")
    mine.add_argument("--target", required=True, metavar="COLUMN", help="name of the target column")
    mine.add_argument("--sep", type=_delimiter, metavar="CHAR",
                      help="CSV delimiter (default: sniffed among , ; tab |); \\t for a tab")
    mine.add_argument("--out", metavar="PATH",
                      help="write every scored candidate here: .csv or .parquet (.pq)")
    mine.add_argument("--heatmap", metavar="PATH",
                      help="write a heatmap of the pairwise scores here (e.g. heatmap.png)")
    mine.add_argument("--rank-by", choices=_rank_modes(), metavar="MODE",
                      help="ranking of the candidates: %(choices)s (default: the package's default; "
                           "the README says what each means)")
    mine.add_argument("--max-arity", type=_positive_int, metavar="K",
                      help="largest number of features in one candidate (default 2)")
    mine.add_argument("--top", type=_positive_int, default=10, metavar="K",
                      help="how many candidates to print (default %(default)s)")
    mine.add_argument("--mi-bins", type=int, metavar="N",
                      help="bins of the mutual information (default: the package's default)")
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
    except SystemExit as exc:  # --help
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
    out_format = _check_out_path(args.out) if args.out else None
    if args.heatmap:
        _check_parent(args.heatmap)
    written, failures = [], []
    with ProgressDisplay(not args.no_progress and _is_terminal(sys.stderr), observer) as progress:
        result = mine_file(args, progress)
        # Scores first: a heatmap that fails must not cost them.
        for path, write in ((args.out, lambda p: write_scores(result.scores, p, out_format)),
                            (args.heatmap, result.heatmap)):
            if not path:
                continue
            progress("write", 0, 1)
            try:
                _write_replacing(path, write)
                written.append(path)
            except OutputError as exc:
                failures.append(str(exc))
            progress("write", 1, 1)
    print_report(result, args, written)
    for failure in failures:
        _error(failure)
    return EXIT_OUTPUT if failures else EXIT_OK


def mine_file(args, progress):
    """Reads the table and mines it; the options given are passed to mine,
    the others keep mine's defaults."""
    from . import mine

    progress("read", 0, 1)
    frame = read_table(args.data, sep=args.sep)
    progress("read", 1, 1)
    options = {name: value for name, value in (("rank_by", args.rank_by), ("max_arity", args.max_arity),
                                               ("mi_bins", args.mi_bins)) if value is not None}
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
    except (OSError, TimeoutError) as exc:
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
            raise UsageError(f"writing Parquet ({path}) needs pyarrow (pip install pyarrow)") from None
        fmt = "parquet"
    elif name.endswith(CSV_SUFFIXES):
        fmt = "csv"
    else:
        raise UsageError(f"--out {path}: the name must end in .csv or .parquet (.pq)")
    _check_parent(path)
    return fmt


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


def _write_replacing(path: str, write) -> None:
    """Calls write(file name) on a temporary file beside `path`, then renames
    it over `path`: a failed write leaves an earlier file intact and no
    half-written one. Any failure becomes an OutputError."""
    target = Path(path)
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
        # The callback may come from a thread of the cluster client.
        self._lock = threading.Lock()
        if enabled:
            from rich.console import Console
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
            task = self._tasks.get(stage)
            if task is None:
                for earlier in self._tasks.values():
                    self._progress.update(earlier, completed=self._progress.tasks[earlier].total or 1,
                                          total=self._progress.tasks[earlier].total or 1)
                task = self._tasks[stage] = self._progress.add_task(stage, total=None)
            self._progress.update(task, completed=done, total=total if total > 0 else None)


def print_report(result, args, written: list[str]) -> None:
    """The top candidates by feature name, what the data-quality analysis
    did, and the files written, on stdout."""
    from rich.console import Console
    from rich.table import Table

    console = Console(width=None if _is_terminal(sys.stdout) else 160, highlight=False)
    top = result.top(args.top)
    table = Table(title=f"Top {len(top)} of {len(result.scores)} candidates of {args.data}, "
                        f"ranked by {result.rank_by}; target '{args.target}' ({result.target_treatment})",
                  title_justify="left")
    table.add_column("#", justify="right")
    for column in top.columns:
        numeric = top[column].dtype.kind in "fiu"
        table.add_column(str(column), justify="right" if numeric else "left", no_wrap=not numeric)
    for rank, row in enumerate(top.itertuples(index=False), start=1):
        table.add_row(str(rank), *(_cell(value) for value in row))
    console.print(table)
    for line in _quality_lines(result.quality):
        console.print(line)
    for path in written:
        console.print(f"written: {path}")


def _cell(value) -> str:
    if isinstance(value, (tuple, list)):
        return " × ".join(map(str, value))
    if isinstance(value, float):
        return f"{value:.4f}"
    return str(value)


def _quality_lines(quality) -> list[str]:
    lines = []
    for label, attribute in (("dropped", "dropped"), ("noted", "noted")):
        entries = getattr(quality, attribute, None)
        if entries:
            items = entries.items() if isinstance(entries, dict) else entries
            lines.append(f"{label}: " + "; ".join(
                f"{k} ({v})" if not isinstance(entries, dict) or v else str(k) for k, v in
                (item if isinstance(item, tuple) else (item, "") for item in items)))
    return lines


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _error(message: str) -> None:
    print(f"{PROG}: error: {' '.join(message.split())}", file=sys.stderr, flush=True)


