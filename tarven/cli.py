"""The ``tarven`` command line.

    tarven mine DATA --target COLUMN [--out scores.csv] [--heatmap heat.png] ...

reads a CSV or Parquet table, mines the interactions of its features with
the target column (``tarven.mine``), prints the strongest ones by feature
name, and writes every score and a heatmap on request. Progress is drawn on
stderr when stderr is a terminal.

Every error is one line on stderr, ``tarven: error: ...``, and the exit code
tells its kind (``EXIT_*`` below; the table is in the README). The scores are
written before the heatmap, so a heatmap that cannot be written loses nothing.

Names from the table are printed literally: never read as console markup,
and with control characters shown as escapes (``\x1b``), so a hostile
header can neither break the report nor drive the terminal.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib.util
import os
import re
import signal
import sys
import threading
import traceback
from collections.abc import Callable
from pathlib import Path

from rich.console import Console
from rich.text import Text

from . import __version__
from ._folding import distinct
from ._io import DEFAULT_MAX_BYTES, DEFAULT_MAX_COLUMNS, PARQUET_SUFFIXES, format_size, one_line, read_table
from ._metrics import TITLES
from ._mine import mine
from ._options import DEFAULT_DETAIL_ROWS, OPTIONS, Between, Bool, Choice, Flag, Int, Option
from .errors import ClusterError, InputError, InstallError, OutputError, Terminated, UsageError

PROG = "tarven"

EXIT_OK = 0
EXIT_INTERNAL = 1  # a fault of tarven itself, or not enough memory
EXIT_INPUT = 2  # bad option, unreadable or unusable table or target
EXIT_OUTPUT = 3  # the scores or the heatmap could not be written
EXIT_CLUSTER = 4  # the dask cluster failed: scheduler unreachable or gone, a worker unfit
EXIT_INTERRUPTED = 130  # Ctrl-C (128 + SIGINT, as shells report it)
EXIT_BROKEN_PIPE = 141  # stdout closed early, or closed from the start (128 + SIGPIPE)
EXIT_TERMINATED = 143  # SIGTERM (128 + SIGTERM)

# The options of mine that the command line takes, under mine's names; those
# not given keep mine's defaults.
MINE_OPTIONS = tuple(option for option in OPTIONS.values() if option.command_line is not None)
# Suffixes of the --out formats; compressed CSV follows pandas' suffix rules.
CSV_SUFFIXES = (".csv", ".csv.gz", ".csv.bz2", ".csv.xz", ".csv.zip")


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


_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)i?b?\s*$", re.IGNORECASE)


def _add_mine_option(parser: argparse.ArgumentParser, option: Option, flag: Flag) -> None:
    """Adds one of mine's options under its flag, with its metavar and help
    and a type or choices from its kind. A value out of range is refused
    with the message of mine's own check."""
    parser.add_argument(flag.flag, **_argument_settings(option, flag))


def _argument_settings(option: Option, flag: Flag) -> dict:
    kind = option.kind
    settings: dict = {"dest": option.name, "help": flag.help}
    if isinstance(kind, Bool):
        return settings | {"action": "store_true", "default": None}
    settings["metavar"] = flag.metavar
    if isinstance(kind, Choice):
        return settings | {"choices": kind.choices}
    if isinstance(kind, Int):
        # The command line gives a number or nothing: None is no value of it.
        number = dataclasses.replace(kind, allow_none=False)
        return settings | {"type": _checked(option.name, int, "an integer", number)}
    if isinstance(kind, Between):
        return settings | {"type": _checked(option.name, float, "a number", kind)}
    raise TypeError(f"no command-line form for the option {option.name}")


def _checked(name: str, parse, what: str, kind):
    def convert(text: str):
        try:
            value = parse(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
        try:
            return kind.check(name, value)
        except InputError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    return convert


def _byte_size(text: str) -> int:
    """A number of bytes: 500000, 500K, 64M, 4G, 1.5T (units of 1024)."""
    match = _SIZE.match(text)
    if match is None:
        raise argparse.ArgumentTypeError(f"not a size such as 512M or 4G: {text!r}")
    number, unit = match.groups()
    value = int(float(number) * 1024 ** ("kmgt".index(unit.lower()) + 1 if unit else 0))
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1 byte, not {text!r}")
    return value


def _delimiter(text: str) -> str:
    value = {"\\t": "\t", "tab": "\t"}.get(text.lower(), text)
    if len(value) != 1 or value in '\r\n"':
        raise argparse.ArgumentTypeError(f"must be one character (or \\t for a tab), not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Mines the feature interactions of a table that explain its target beyond the single features.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    mine = commands.add_parser(
        "mine",
        help="score feature interactions of a CSV or Parquet table against a target column",
        description="Reads DATA (CSV, delimiter sniffed, or Parquet), scores pairs and triples "
        "(--max-arity sets the largest) of its features against the target column, prints the strongest "
        "and optionally writes every score and a heatmap.",
    )
    mine.add_argument(
        "data",
        metavar="DATA",
        help="CSV file with a header row, or Parquet file (suffix .parquet or .pq); - reads standard input",
    )
    mine.add_argument("--target", required=True, metavar="COLUMN", help="name of the target column")
    mine.add_argument(
        "--sep", type=_delimiter, metavar="CHAR", help="CSV delimiter (default: sniffed among , ; tab |); \\t for a tab"
    )
    mine.add_argument("--out", metavar="PATH", help="write every scored candidate here: .csv or .parquet (.pq)")
    mine.add_argument(
        "--heatmap", metavar="PATH", help="write a heatmap of the pairwise scores here (e.g. heatmap.png)"
    )
    for option in MINE_OPTIONS:
        _add_mine_option(mine, option, option.command_line)
    mine.add_argument(
        "--top", type=_positive_int, default=10, metavar="K", help="how many candidates to print (default %(default)s)"
    )
    cluster = mine.add_mutually_exclusive_group()
    cluster.add_argument(
        "--scheduler", metavar="ADDRESS", help="score on the dask cluster of this scheduler (e.g. tcp://host:8786)"
    )
    cluster.add_argument(
        "--workers", type=_positive_int, metavar="N", help="score on a local dask cluster of N worker processes"
    )
    mine.add_argument(
        "--tls-ca",
        metavar="FILE",
        help="with a tls:// --scheduler: the CA certificate that signed the cluster's certificates",
    )
    mine.add_argument("--tls-cert", metavar="FILE", help="with a tls:// --scheduler: this client's certificate")
    mine.add_argument(
        "--tls-key",
        metavar="FILE",
        help="with a tls:// --scheduler: this client's private key (default: in --tls-cert)",
    )
    mine.add_argument(
        "--max-columns",
        type=_positive_int,
        default=DEFAULT_MAX_COLUMNS,
        metavar="N",
        help="refuse a table of more than N columns (default %(default)s)",
    )
    mine.add_argument(
        "--max-bytes",
        type=_byte_size,
        default=DEFAULT_MAX_BYTES,
        metavar="SIZE",
        help=f"refuse more than SIZE bytes of input, counted after decompression, e.g. 512M "
        f"or 16G (default {format_size(DEFAULT_MAX_BYTES)})",
    )
    mine.add_argument("--no-progress", action="store_true", help="draw no progress display")
    mine.add_argument("--debug", action="store_true", help="print the traceback of an unexpected error")
    return parser


def main(argv: list[str] | None = None, *, observer: Callable[[str, int, int], None] | None = None) -> int:
    """Runs the command line on `argv` (default: sys.argv[1:]) and returns
    the exit code. `observer`, if given, is called like the progress display
    with every ``(stage, done, total)`` of the run ("read", mine's stages,
    "write"); the benchmark times the stages with it."""
    debug = False
    try:
        with _terminate_on_sigterm():
            args = build_parser().parse_args(argv)
            debug = args.debug
            return _run(args, observer)
    except SystemExit as exc:  # --help, or stdout closed early
        return exc.code if isinstance(exc.code, int) else EXIT_OK
    except KeyboardInterrupt:
        _error("interrupted")
        return EXIT_INTERRUPTED
    except Terminated:
        _error("terminated")
        return EXIT_TERMINATED
    except (UsageError, InputError) as exc:
        _error(str(exc))
        return EXIT_INPUT
    except OutputError as exc:
        _error(str(exc))
        return EXIT_OUTPUT
    except ClusterError as exc:
        _error(str(exc))
        return EXIT_CLUSTER
    except InstallError as exc:
        _error(str(exc))
        return EXIT_INTERNAL
    except MemoryError:
        _error("not enough memory for this table; try fewer features, a smaller --max-arity or a cluster (--scheduler)")
        return EXIT_INTERNAL
    except Exception as exc:  # noqa: BLE001  (the last resort: one line, not a traceback)
        if debug:
            traceback.print_exc()
        _error(
            f"internal error: {type(exc).__name__}: {one_line(exc)}"
            + ("" if debug else " (run again with --debug for the traceback)")
        )
        return EXIT_INTERNAL


@contextlib.contextmanager
def _terminate_on_sigterm():
    """SIGTERM (a job scheduler, `kill`, a container stopping) unwinds the run
    like Ctrl-C does, so that no temporary file is left behind. The earlier
    handler is restored afterwards; outside the main thread, where no handler
    can be set, nothing changes."""

    def terminate(signum, frame):
        raise Terminated()

    try:
        previous = signal.signal(signal.SIGTERM, terminate)
    except ValueError:  # not the main thread
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _run(args, observer) -> int:
    _check_stdout()
    _check_distinct_files(args)
    out_format = _check_out_path(args.out) if args.out else None
    if args.heatmap:
        if importlib.util.find_spec("matplotlib") is None:
            raise UsageError("--heatmap needs matplotlib: pip install 'tarven[plot]'")
        if args.max_arity == 1:
            raise UsageError("--heatmap shows pairs: it needs --max-arity 2 or more")
        check_writable(args.heatmap)
    written, failures = [], []
    with ProgressDisplay(not args.no_progress and _is_terminal(sys.stderr), observer) as progress:
        result = mine_file(args, progress)
        # Scores first: a heatmap that fails must not cost them.
        outputs = [
            (path, write)
            for path, write in (
                (args.out, lambda p: write_scores(result.scores, p, out_format)),
                (args.heatmap, lambda p: write_heatmap(result, p)),
            )
            if path
        ]
        for done, (path, write) in enumerate(outputs):
            progress("write", done, len(outputs))
            try:
                _write_replacing(path, write)
                written.append(path)
            except OutputError as exc:
                failures.append(str(exc))
        if outputs:
            progress("write", len(outputs), len(outputs))
    try:
        print_report(result, args, written)
    except OSError as exc:  # stdout on a full disk, a lost terminal, ...
        _silence_stdout()
        failures.append(f"cannot write the report to standard output: {exc.strerror or one_line(exc)}")
    for failure in failures:
        _error(failure)
    return EXIT_OUTPUT if failures else EXIT_OK


def mine_file(args, progress):
    """Reads the table and mines it; the options given are passed to mine,
    the others keep mine's defaults."""
    options = {option.name: getattr(args, option.name) for option in MINE_OPTIONS}
    options = {name: value for name, value in options.items() if value is not None}
    # The table shows --top rows; a scores file holds every row's metrics.
    options["detail_rows"] = None if getattr(args, "out", None) else max(DEFAULT_DETAIL_ROWS, getattr(args, "top", 0))
    with _cluster_logs_quiet(args):
        # The cluster first: an unreachable scheduler is reported before a
        # large file is read.
        client = _client(args)
        try:
            progress("read", 0, 1)
            frame = read_table(args.data, sep=args.sep, max_columns=args.max_columns, max_bytes=args.max_bytes)
            progress("read", 1, 1)
            if frame.shape[1] == 1 and args.target not in frame.columns:
                raise InputError(
                    f"{args.data} reads as one column named {frame.columns[0]!r}, without the "
                    f"target column '{args.target}'; if its delimiter is another one, --sep sets it"
                )
            return mine(frame, args.target, progress=progress, client=client, **options)
        finally:
            if client is not None:
                # Closing after the scheduler went away fails too; the error
                # that ended the run is the one to report.
                from .distributed import close_client

                close_client(client)


def _cluster_logs_quiet(args):
    """Dask's loggers say nothing while a cluster run goes on: its faults
    reach the user as one line each."""
    try:
        if args.scheduler is None and args.workers is None:
            raise ImportError
        from .distributed import quiet_cluster_logs
    except ImportError:  # no cluster, or no dask: _client says so
        return contextlib.nullcontext()
    return quiet_cluster_logs()


def _client(args):
    tls = {"tls_ca_file": args.tls_ca, "tls_client_cert": args.tls_cert, "tls_client_key": args.tls_key}
    given = {name: path for name, path in tls.items() if path is not None}
    if given and args.scheduler is None:
        raise UsageError("--tls-ca, --tls-cert and --tls-key apply to a tls:// --scheduler")
    for option, path in zip(("--tls-ca", "--tls-cert", "--tls-key"), tls.values()):
        if path is not None and not os.path.isfile(path):
            raise UsageError(f"{option} {path}: no such file")
    if args.scheduler is None and args.workers is None:
        return None
    try:
        from .distributed import make_client  # names the extra to install when dask is missing
    except ImportError as exc:
        raise UsageError(one_line(exc)) from None
    import distributed

    security = distributed.Security(require_encryption=True, **given) if given else None
    try:
        return make_client(scheduler=args.scheduler, workers=args.workers, security=security, quiet=True)
    except ValueError as exc:  # not an address, or TLS options without tls://
        raise UsageError(one_line(exc)) from None
    except (OSError, TimeoutError) as exc:  # a local cluster that could not start
        where = f"the scheduler at {args.scheduler}" if args.scheduler else "a local cluster"
        raise ClusterError(f"cannot connect to {where}: {one_line(exc)}") from None


# -- output -----------------------------------------------------------------


def _check_out_path(path: str) -> str:
    """The format of --out from its suffix; the file must be writable."""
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
    check_writable(path)
    return fmt


def _check_distinct_files(args) -> None:
    """No result may overwrite the table it came from, nor the other result."""
    seen = {_real_path(args.data): "the input table"}
    for option, path in (("--out", args.out), ("--heatmap", args.heatmap)):
        if path:
            key = _real_path(path)
            if key in seen:
                raise UsageError(f"{option} {path} would overwrite {seen[key]}")
            seen[key] = f"the {option} file"


def _real_path(path: str) -> str:
    try:
        return os.path.realpath(path)
    except OSError:  # a name too long to look up: check_writable says so
        return os.path.abspath(path)


def check_writable(path: str) -> None:
    """Raises OutputError unless `path` can be written the way
    _write_replacing writes it: its folder exists, its name fits the folder's
    file-system, and a temporary file can be made beside it. Checked before
    the mining starts, so a typing error costs no run."""
    try:
        _check_writable(path)
    except OSError as exc:  # a folder that cannot be searched, a loop of links, ...
        raise OutputError(f"cannot write {path}: {exc.strerror or one_line(exc)}") from None


def _check_writable(path: str) -> None:
    checked = Path(path)
    for _ in range(2):  # the name given, then the file it links to
        parent = checked.parent
        if not parent.is_dir():
            raise OutputError(f"cannot write {path}: folder {parent} does not exist")
        name_max, size = _name_max(parent), len(os.fsencode(checked.name))
        if size > name_max:
            raise OutputError(
                f"cannot write {path}: the file name is {size} bytes long, more than the {name_max} its folder allows"
            )
        if not checked.is_symlink():
            break
        if not checked.exists():
            raise OutputError(f"cannot write {path}: it is a symbolic link to a missing file")
        checked = checked.resolve()
    target = checked
    if target.is_dir():
        raise OutputError(f"cannot write {path}: it is a folder")
    if target.exists() and not target.is_file():
        return  # a pipe or a device such as /dev/stdout, written in place
    # Making (and removing) the temporary file proves the folder writable,
    # whatever the cause that would forbid it: permissions, a read-only disk.
    temporary = temporary_path(target)
    try:
        os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or one_line(exc)} (in folder {parent})") from None
    os.unlink(temporary)


def _name_max(folder: Path) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def temporary_path(target: Path) -> Path:
    """The temporary name of `target` while it is written:
    ``.NAME.PID.part`` + its format's suffix (which picks the writer's format
    and compression: ``.csv.gz``, ``.png``). NAME is shortened so that the
    whole never exceeds the longest name the folder allows."""
    name, lower = os.fsencode(target.name), target.name.lower()
    compressed = next((s for s in CSV_SUFFIXES if s.count(".") == 2 and lower.endswith(s)), None)
    tail = os.fsencode(target.name[-len(compressed) :] if compressed else target.suffix)
    tag = f".{os.getpid()}.part".encode() + tail
    room = _name_max(target.parent) - 1 - len(tag)
    if room < 1:  # a suffix that alone fills the name: dropped
        tag, room = f".{os.getpid()}.part".encode(), _name_max(target.parent) - 1 - len(tag)
    return target.with_name(os.fsdecode(b"." + name[:room] + tag))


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
    half-written one, and an interruption (Ctrl-C, SIGTERM) removes the
    temporary file on its way out. Any failure becomes an OutputError."""
    target = Path(path)
    if target.is_symlink():
        target = target.resolve()  # replace the file the link names, keep the link
    if target.exists() and not target.is_file():
        # A pipe or a device such as /dev/stdout is written in place; a
        # folder fails here with a clear message.
        _attempt(path, lambda: write(path))
        return
    temporary = temporary_path(target)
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
            from rich.progress import (
                BarColumn,
                MofNCompleteColumn,
                Progress,
                SpinnerColumn,
                TextColumn,
                TimeElapsedColumn,
            )

            self._progress = Progress(
                SpinnerColumn(),
                TextColumn("{task.description:<8}"),
                BarColumn(),
                MofNCompleteColumn(),
                TimeElapsedColumn(),
                console=Console(stderr=True),
            )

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


# Characters that would move the cursor, recolour, retitle or reorder the
# terminal's text, or break a line (C0 and C1 controls, DEL, line and
# paragraph separators, direction marks and overrides), and lone surrogates
# (undecodable bytes of a file name), which cannot be encoded for output.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")


def printable(text: str) -> str:
    """`text` with every character of _UNPRINTABLE shown as its escape
    (``\x1b``, ``\u202e``), so that it prints as one visible line."""
    return _UNPRINTABLE.sub(_escape, text)


def _escape(match: re.Match) -> str:
    code = ord(match.group())
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _literal(text: str) -> Text:
    # A rich Text is printed as it is: brackets are not markup, colons not emoji.
    return Text(printable(text))


class _StdoutConsole(Console):
    def on_broken_pipe(self) -> None:
        # The reader of stdout stopped early (`tarven mine ... | head`): end
        # quietly with the code of a process stopped by SIGPIPE.
        _silence_stdout()
        raise SystemExit(EXIT_BROKEN_PIPE)


def _silence_stdout() -> None:
    # stdout goes to /dev/null so that Python's final flush of what is left
    # in its buffer does not complain again.
    with contextlib.suppress(OSError, ValueError, AttributeError):
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def _check_stdout() -> None:
    """Started with stdout closed (`>&-`), Python has no sys.stdout and the
    report would vanish without a word: refused before any work is done."""
    closed = sys.stdout is None
    if not closed:
        try:
            os.fstat(sys.stdout.fileno())
        except (AttributeError, ValueError, OSError) as exc:
            # A stream without a descriptor (a test's buffer) is fine; a
            # descriptor that is not open is not.
            closed = isinstance(exc, OSError) and getattr(exc, "errno", None) is not None
    if closed:
        _error("standard output is closed: the report cannot be printed")
        raise SystemExit(EXIT_BROKEN_PIPE)


def print_report(result, args, written: list[str]) -> None:
    """The data-quality report, the top interactions by feature name and the
    files written, on stdout."""
    from rich.table import Table

    # Piped into a file, the table keeps long feature names whole.
    console = _StdoutConsole(
        width=None if _is_terminal(sys.stdout) else 160, highlight=False, markup=False, emoji=False
    )
    # Each line escaped on its own: the report's line breaks are its own.
    console.print(Text("\n".join(printable(line) for line in result.quality.text.split("\n"))), soft_wrap=True)
    if args.max_arity == 1:  # single features only: they are the candidates
        top, n_candidates, kind = distinct(result.scores).head(args.top), len(result.scores), "features"
    else:
        top, n_candidates, kind = result.top(args.top), int((result.scores["arity"] >= 2).sum()), "interactions"
    # The heading stays one line, however narrow the table below it.
    console.print(
        _literal(
            f"Top {len(top)} of {n_candidates} {kind}, ranked by {result.rank_by} of "
            f"{result.rank_metric}; target '{args.target}': {result.target_treatment}"
        ),
        soft_wrap=True,
    )
    table = Table()
    table.add_column("#", justify="right")
    table.add_column("interaction", no_wrap=True)
    columns = _shown_columns(top, result.rank_metric)
    for _, title in columns:
        table.add_column(title, justify="right")
    per_level = "level_df" in top.columns and bool((top["level_df"] > 0).any())
    if per_level:
        table.add_column("per level", justify="right")
        table.add_column("most in", no_wrap=True)
    last_passing = _last_passing(top, result.fdr) if kind == "interactions" else None
    for rank, row in enumerate(top.to_dict("records"), start=1):
        cells = [f"{row[c]:.4f}" if c != "q_value" else _q_text(row[c]) for c, _ in columns]
        if per_level:
            cells += _level_cells(row)
        table.add_row(str(rank), _literal(_named(row)), *cells, end_section=rank - 1 == last_passing)
    console.print(table)
    if kind == "interactions" and "q_value" in top.columns and top["q_value"].notna().any():
        console.print(_significance_line(result, n_candidates), soft_wrap=True)
    for path in written:
        console.print(_literal(f"written: {path}"))


# Folded alternatives named after an interaction; more are counted.
SHOWN_ALTERNATIVES = 3


def _named(row: dict) -> str:
    """The interaction's name, with the near-copies folded into it:
    ``a × b (also: c × b, d × b and 2 more)``."""
    name, also = str(row["interaction"]), tuple(row.get("also") or ())
    if not also:
        return name
    shown = ", ".join(str(a) for a in also[:SHOWN_ALTERNATIVES])
    more = len(also) - SHOWN_ALTERNATIVES
    return f"{name} (also: {shown}{f' and {more} more' if more > 0 else ''})"


def _shown_columns(top, rank_metric: str) -> list[tuple[str, str]]:
    """The scores of each metric, then the ranking metric's residual score and
    lift, where the table has them, and the q-value where it was computed."""
    shown = [(m, t) for m, t in TITLES.items() if m in top.columns]
    title = TITLES.get(rank_metric, rank_metric)
    for column, label in ((f"residual_{rank_metric}", f"residual {title}"), (f"{rank_metric}_lift", f"{title} lift")):
        if column in top.columns:
            shown.append((column, label))
    if "q_value" in top.columns and top["q_value"].notna().any():
        shown.append(("q_value", "q"))
    return shown


def _level_cells(row) -> list:
    """The per-level test of a row with a class-like column: its share of the
    residual's variance with its degrees of freedom, and the level carrying
    most of it; empty cells for other rows."""
    if not row["level_df"] > 0:
        return ["", ""]
    return [f"{row['level_score']:.4f} (df {row['level_df']})", _literal(str(row["level"]))]


def _last_passing(top, fdr: float) -> int | None:
    """Position (from 0) of the last row of `top` whose q-value passes at
    `fdr`, when a row after it does not: where the rule is drawn."""
    if "q_value" not in top.columns:
        return None
    passing = (top["q_value"] <= fdr).to_numpy()
    if not passing.any() or passing.all():
        return None
    return int(passing.nonzero()[0][-1])


def _q_text(q: float) -> str:
    """A q-value in four digits, or in powers of ten below 0.0001."""
    if q != q:  # NaN
        return "-"
    return f"{q:.4f}" if q >= 1e-4 else f"{q:.0e}" if q > 0 else "<1e-300"


def _significance_line(result, n_candidates: int) -> Text:
    passing = result.n_significant
    if passing == 0:
        return _literal(f"No interaction passes at a false discovery rate of {result.fdr:g} (q ≤ {result.fdr:g}).")
    return _literal(
        f"{passing} of {n_candidates} interactions pass at a false discovery rate of {result.fdr:g} "
        f"(q ≤ {result.fdr:g})."
    )


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _error(message: str) -> None:
    # Control characters (of a column or file name) are escaped, never
    # collapsed, so the line stays one line and says what the name holds.
    line = f"{PROG}: error: {printable(message.strip())}"
    with contextlib.suppress(OSError, ValueError, AttributeError):  # stderr closed too: nothing to tell
        print(line, file=sys.stderr, flush=True)
