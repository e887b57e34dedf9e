"""The `tarven` command line against hostile files and surroundings: names
that look like console markup or terminal escapes, output names too long or
pointing nowhere, headers built to be slow, inputs without end, signals and
a closed stdout.

Each case runs the command line as its own process, and shows its exit code,
its one-line error, the peak memory of the process (its own high-water mark,
VmHWM, read by the process as it ends: the parent's rusage of a child also
counts the parent's memory copied before the exec) and that the output
folder holds nothing but what was asked for. A short
hypothesis run then draws hostile tables and runs the command line
in-process on them.
"""

from __future__ import annotations

import contextlib
import csv
import dataclasses
import gzip
import importlib.util
import io
import os
import re
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarven import cli

ROOT = Path(__file__).resolve().parents[2]
# Peak resident memory a case may reach. The interpreter with pandas, numpy
# and the engine loaded takes about 150 MiB; every refused input must stay
# near that, however large it claims or expands to be.
MEMORY_LIMIT_MIB = 400
# A hang guard, not a timing: a refused input ends in seconds.
TIMEOUT_S = 60
# Under AddressSanitizer the resident size holds its shadow memory too, so
# the bound on memory says nothing there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
HAS_PYARROW = importlib.util.find_spec("pyarrow") is not None

# The child interpreter: the command line, with a SIGTERM sent to itself at a
# chosen point when TARVEN_TEST_SIGTERM_AT says so ("score": while mining,
# "write": once the scores are in the temporary file).
CHILD = """
import os, signal, sys
from tarven import cli
at = os.environ.get("TARVEN_TEST_SIGTERM_AT")
observer = None
if at == "write":
    write_scores = cli.write_scores
    def half_written(scores, path, fmt):
        write_scores(scores, path, fmt)
        os.kill(os.getpid(), signal.SIGTERM)
    cli.write_scores = half_written
elif at:
    def observer(stage, done, total):
        if stage == at:
            os.kill(os.getpid(), signal.SIGTERM)
code = cli.main(sys.argv[1:], observer=observer)
with open("/proc/self/status") as status, open(os.environ["TARVEN_TEST_PEAK"], "w") as peak:
    peak.write(next(line for line in status if line.startswith("VmHWM:")).split()[1])
sys.exit(code)
"""


def planted_frame(names=("alpha", "beta", "gamma"), n=300) -> pd.DataFrame:
    """Features under the given names; the target is the product of the first two."""
    rng = np.random.default_rng(3)
    columns = {name: rng.standard_normal(n).round(5) for name in names}
    first, second = (columns[name] for name in names[:2])
    columns["target"] = (first * second + 0.1 * rng.standard_normal(n)).round(5)
    return pd.DataFrame(columns)


@dataclasses.dataclass
class Run:
    """What a case prepares: the command line after `mine`, how the process
    is started, and the files the output folder must hold afterwards."""

    argv: list
    stdin: object = None
    env: dict = dataclasses.field(default_factory=dict)
    stdout_closed: bool = False
    expected_files: tuple = ()


def run_cli(run: Run, tmp_path: Path):
    """Runs the command line as a process; returns its exit code, stdout,
    stderr and peak resident memory in MiB."""
    argv = [sys.executable, "-c", CHILD, "mine", *map(str, run.argv), "--no-progress"]
    if run.stdout_closed:
        argv = ["sh", "-c", 'exec "$@" >&-', "sh", *argv]
    peak_file = tmp_path / "peak.txt"
    proc = subprocess.run(
        argv,
        cwd=ROOT,
        stdin=run.stdin if run.stdin is not None else subprocess.DEVNULL,
        stdout=None if run.stdout_closed else subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, **run.env, "TARVEN_TEST_PEAK": str(peak_file)},
        timeout=TIMEOUT_S,
    )
    peak_mib = int(peak_file.read_text()) / 1024 if peak_file.exists() else float("nan")
    return proc.returncode, proc.stdout or b"", proc.stderr.decode(errors="replace"), peak_mib


# -- the cases: each prepares its files in `data` (input) and `out` (output)


def hostile_name(name: str):
    def prepare(data: Path, out: Path) -> Run:
        path = data / "names.csv"
        planted_frame(("alpha", name, "gamma")).to_csv(path, index=False)
        return Run([path, "--target", "target", "--out", out / "scores.csv"], expected_files=("scores.csv",))

    return prepare


def long_out_name(length: int):
    def prepare(data: Path, out: Path) -> Run:
        path = data / "table.csv"
        planted_frame().to_csv(path, index=False)
        name = "s" * (length - len(".csv")) + ".csv"
        return Run([path, "--target", "target", "--out", out / name], expected_files=(name,) if length <= 255 else ())

    return prepare


def dangling_link(data: Path, out: Path) -> Run:
    path = data / "table.csv"
    planted_frame().to_csv(path, index=False)
    (out / "scores.csv").symlink_to(out / "missing" / "scores.csv")
    return Run([path, "--target", "target", "--out", out / "scores.csv"], expected_files=("scores.csv",))


def unwritable_folder(data: Path, out: Path) -> Run:
    path = data / "table.csv"
    planted_frame().to_csv(path, index=False)
    if os.geteuid() == 0:  # permissions do not stop root; sysfs refuses every new file
        return Run([path, "--target", "target", "--out", "/sys/scores.csv"])
    locked = out / "locked"
    locked.mkdir(mode=0o555)
    return Run([path, "--target", "target", "--out", locked / "scores.csv"], expected_files=("locked",))


def duplicate_header(data: Path, out: Path) -> Run:
    path = data / "dup.csv"
    path.write_text(",".join(["a"] * 20_000) + ",target\n" + ",".join(["1"] * 20_001) + "\n")
    return Run([path, "--target", "target"])


def wide_header(data: Path, out: Path) -> Run:
    path = data / "wide.csv"
    names = [f"c{i}" for i in range(1_000_000)]
    path.write_text(",".join(names) + "\n" + ",".join(["1"] * len(names)) + "\n")
    return Run([path, "--target", "c0"])


def device(data: Path, out: Path) -> Run:
    return Run(["/dev/zero", "--target", "target"])


def zeros_on_stdin(data: Path, out: Path) -> Run:
    return Run(["-", "--target", "target"], stdin=open("/dev/zero", "rb"))


def fifo(data: Path, out: Path) -> Run:
    path = data / "pipe.csv"
    os.mkfifo(path)
    return Run([path, "--target", "target"])


def _gzip_of_repeats(path: Path, chunk: bytes, total: int) -> None:
    # Compressed chunk by chunk: the test never holds the expanded bytes.
    with gzip.open(path, "wb", compresslevel=9) as fh:
        block = chunk * (1024 * 1024 // len(chunk))
        for _ in range(total // len(block)):
            fh.write(block)


def gzip_bomb_of_rows(data: Path, out: Path) -> Run:
    # A real header, then 300 MB of rows; refused after 16 MiB.
    path = data / "bomb.csv.gz"
    with gzip.open(path, "wb", compresslevel=9) as fh:
        fh.write(b"alpha,beta,target\n")
    with open(path, "ab") as fh:  # a second gzip member: the rows
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
        block = b"0,0,0\n" * (1024 * 1024 // 6)
        for _ in range(300):
            fh.write(compressor.compress(block))
        fh.write(compressor.flush())
    return Run([path, "--target", "target", "--max-bytes", "16M"])


def gzip_bomb_of_zeros(data: Path, out: Path) -> Run:
    # 300 MB of NUL bytes: no line break, so the header never ends.
    path = data / "zeros.csv.gz"
    _gzip_of_repeats(path, b"\0", 300 * 1024 * 1024)
    return Run([path, "--target", "target"])


def parquet_too_wide(data: Path, out: Path) -> Run:
    path = data / "wide.parquet"
    planted_frame(tuple(f"f{i}" for i in range(40))).to_parquet(path)
    return Run([path, "--target", "target", "--max-columns", "20"])


def sigterm_at(stage: str):
    def prepare(data: Path, out: Path) -> Run:
        path = data / "table.csv"
        planted_frame(tuple(f"f{i}" for i in range(12))).to_csv(path, index=False)
        return Run([path, "--target", "target", "--out", out / "scores.csv"], env={"TARVEN_TEST_SIGTERM_AT": stage})

    return prepare


def stdout_closed(data: Path, out: Path) -> Run:
    path = data / "table.csv"
    planted_frame().to_csv(path, index=False)
    return Run([path, "--target", "target"], stdout_closed=True)


# The documented exit codes.
OK, INPUT, OUTPUT, BROKEN_PIPE, TERMINATED = 0, 2, 3, 141, 143

# case, prepare, exit code, text of the one error line (or, on success, what
# stdout must show literally).
HOSTILE = [
    ("markup closing tag as a name", hostile_name("[/]"), OK, "alpha × [/]"),
    ("markup style as a name", hostile_name("[bold]x"), OK, "alpha × [bold]x"),
    (
        "escape sequence as a name",
        hostile_name("\x1b[31mred\x1b]0;title\x07"),
        OK,
        "alpha × \\x1b[31mred\\x1b]0;title\\x07",
    ),
    ("emoji code and bidi override as a name", hostile_name(":warning:\u202eevil"), OK, "alpha × :warning:\\u202eevil"),
    ("--out name of 304 characters", long_out_name(304), OUTPUT, "the file name is 304 bytes long, more than the"),
    ("--out name of 255 characters", long_out_name(255), OK, "written: "),
    ("--out a dangling symbolic link", dangling_link, OUTPUT, "symbolic link to a missing file"),
    ("--out in an unwritable folder", unwritable_folder, OUTPUT, "Permission denied"),
    (
        "header of 20k duplicate names",
        duplicate_header,
        INPUT,
        "names the column 'a' twice in its header (columns 1 and 2)",
    ),
    ("header of a million columns", wide_header, INPUT, "has 1000000 columns, more than the limit of 100000"),
    ("a character device", device, INPUT, "/dev/zero is a device"),
    ("endless zeros on standard input", zeros_on_stdin, INPUT, "standard input: the header line is longer than"),
    ("a named pipe", fifo, INPUT, "pipe.csv is a pipe; a stream is read from standard input only"),
    ("gzip bomb of rows", gzip_bomb_of_rows, INPUT, "holds more than 16M of data (after decompression)"),
    ("gzip bomb of zeros", gzip_bomb_of_zeros, INPUT, "the header line is longer than"),
    pytest.param(
        "Parquet wider than --max-columns",
        parquet_too_wide,
        INPUT,
        "has 41 columns, more than the limit of 20",
        marks=pytest.mark.skipif(not HAS_PYARROW, reason="needs pyarrow"),
    ),
    ("SIGTERM while mining", sigterm_at("score"), TERMINATED, "tarven: error: terminated"),
    ("SIGTERM while writing", sigterm_at("write"), TERMINATED, "tarven: error: terminated"),
    ("stdout closed", stdout_closed, BROKEN_PIPE, "standard output is closed"),
]


@pytest.mark.parametrize(
    "case, prepare, code, text", HOSTILE, ids=[p.values[0] if hasattr(p, "values") else p[0] for p in HOSTILE]
)
def test_hostile_input_ends_in_one_line_within_memory(tmp_path, case, prepare, code, text):
    data, out = tmp_path / "data", tmp_path / "out"
    data.mkdir()
    out.mkdir()
    run = prepare(data, out)
    try:
        got, stdout, stderr, peak_mib = run_cli(run, tmp_path)
    finally:
        if run.stdin is not None:
            run.stdin.close()
    assert got == code, stderr
    if code == OK:
        assert stderr == ""
        printed = stdout.decode()
        assert text in printed
        assert not any(ch in printed for ch in "\x1b\x07\u202e"), "a control character reached stdout raw"
    else:
        lines = stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("tarven: error: "), stderr
        assert text in lines[0]
    assert "Traceback" not in stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(run.expected_files)
    if not SANITIZED:
        assert peak_mib < MEMORY_LIMIT_MIB  # (NaN, when the process did not get to say, fails too)


# -- drawn hostile tables, in-process -------------------------------------------

# Characters that break naive CSV, markup, terminals and encoders.
HOSTILE_CHARS = "ab[]/:\\\"',;|\t\n\r \x00\x1b\x07\x7f\x85\u2028\u202e\ud800é×"
# What must never reach the terminal raw: C0 and C1 controls, DEL, line
# separators, direction overrides, lone surrogates.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\ud800-\udfff]")
names = st.text(alphabet=HOSTILE_CHARS, min_size=0, max_size=6)
cells = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=32).map(repr),
    st.integers(-3, 3).map(str),
    st.text(alphabet=HOSTILE_CHARS, max_size=4),
)


@st.composite
def hostile_tables(draw) -> bytes:
    """Mostly a table that mines (numeric cells, a numeric target, a few
    rows) under hostile names; now and then broken cells, or any bytes."""
    kind = draw(st.sampled_from(["names", "names", "names", "cells", "bytes"]))
    if kind == "bytes":
        return draw(st.binary(max_size=200))
    header = draw(st.lists(names, min_size=1, max_size=4)) + ["target"]
    n_rows = draw(st.integers(4, 12))
    numbers = st.integers(-9, 9).map(str)
    row = st.lists(cells if kind == "cells" else numbers, min_size=len(header) - 1, max_size=len(header) - 1)
    rows = [draw(row) + [str(i % 3 + i * i)] for i in range(n_rows)]
    text = io.StringIO()
    csv.writer(text, delimiter=draw(st.sampled_from(",;\t|"))).writerows([header, *rows])
    return text.getvalue().encode("utf-8", "surrogatepass")


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(content=hostile_tables())
def test_drawn_hostile_tables_end_in_a_documented_way(tmp_path, content):
    data, out = tmp_path / "drawn.csv", tmp_path / "out"
    data.write_bytes(content)
    out.mkdir(exist_ok=True)
    for leftover in out.iterdir():
        leftover.unlink()
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        code = cli.main(["mine", str(data), "--target", "target", "--no-progress", "--out", str(out / "scores.csv")])
    err = stderr.getvalue()
    # An internal error (1) is a fault of tarven, not a documented answer to a file.
    assert code in (OK, INPUT), err
    if code == OK:
        assert err == ""
        assert sorted(p.name for p in out.iterdir()) == ["scores.csv"]
        assert CONTROL.search(stdout.getvalue().replace("\n", "")) is None
    else:
        lines = err.splitlines()
        assert len(lines) == 1 and lines[0].startswith("tarven: error: "), err
        assert list(out.iterdir()) == []
