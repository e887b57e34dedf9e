"""Reading a table from a file for the command line: CSV (delimiter sniffed
from the first lines) or Parquet.

Only the sniffing looks at the text in Python, on a small sample; the whole
file is read by pandas' C parser (CSV) or by pyarrow (Parquet), so reading
costs about what ``pandas.read_csv`` alone costs.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import os
import re
import sys
from pathlib import Path

import pandas as pd

from .errors import InputError

PARQUET_SUFFIXES = (".parquet", ".pq")
PARQUET_MAGIC = b"PAR1"
# Delimiters the sniffer may choose among; anything else needs --sep.
DELIMITERS = ",;\t|"
# The sniffer reads at most this much text (whole lines only).
SAMPLE_BYTES = 64 * 1024
SAMPLE_LINES = 100

_OPENERS = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
_DECOMPRESS = {".gz": gzip.decompress, ".bz2": bz2.decompress, ".xz": lzma.decompress}
_COMMA_DECIMAL = re.compile(r"^[-+]?\d*,\d+(?:[eE][-+]?\d+)?$")
_POINT_DECIMAL = re.compile(r"^[-+]?\d*\.\d+(?:[eE][-+]?\d+)?$")


STDIN = "-"


def read_table(path: str | os.PathLike, *, sep: str | None = None) -> pd.DataFrame:
    """Reads a CSV or Parquet file into a DataFrame with stripped column names.

    `path` "-" reads standard input; a pipe or other stream is read whole
    first, so that sniffing its first lines loses nothing. Parquet is
    recognised by its suffix or its leading magic bytes. For CSV, `sep`
    forces the delimiter; otherwise it is sniffed among ``, ; tab |`` from the
    first lines (a comma when nothing fits, e.g. one column). A file not
    separated by commas whose numbers use a decimal comma is read with that
    decimal mark. Every problem of the file raises InputError with a one-line
    message naming it.
    """
    path = os.fspath(path)
    name = "standard input" if path == STDIN else path
    source, head = _open(path, name)
    if not head:
        raise InputError(f"{name} is empty")
    if Path(path).suffix.lower() in PARQUET_SUFFIXES or head.startswith(PARQUET_MAGIC):
        frame = _read_parquet(source, name)
    else:
        frame = _read_csv(source, name, head, sep)
    if frame.shape[1] == 0:
        raise InputError(f"{name} has no columns")
    if frame.shape[0] == 0:
        raise InputError(f"{name} has a header but no data rows")
    frame.columns = [str(c).strip() for c in frame.columns]
    return frame


def _open(path: str, name: str) -> tuple[str | io.BytesIO, bytes]:
    """What the parser reads (the path of a regular file, or the bytes of a
    stream, decompressed) and the first bytes, decompressed when the suffix
    says so."""
    if path != STDIN:
        if not os.path.exists(path):
            raise InputError(f"no such file: {path}")
        if os.path.isdir(path):
            raise InputError(f"{path} is a directory, not a table")
    suffix = Path(path).suffix.lower()
    try:
        if os.path.isfile(path):
            with _OPENERS.get(suffix, open)(path, "rb") as fh:
                return path, fh.read(SAMPLE_BYTES)
        if path == STDIN:
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as fh:
                data = fh.read()
        if suffix in _DECOMPRESS:
            data = _DECOMPRESS[suffix](data)
        return io.BytesIO(data), data[:SAMPLE_BYTES]
    except PermissionError:
        raise InputError(f"cannot read {name}: permission denied") from None
    except (OSError, EOFError, lzma.LZMAError) as exc:
        raise InputError(f"cannot read {name}: {one_line(exc)}") from None


def _read_parquet(source, path: str) -> pd.DataFrame:
    try:
        import pyarrow  # noqa: F401  (pandas' Parquet engine)
    except ImportError:
        raise InputError(f"reading the Parquet file {path} needs pyarrow: pip install 'tarven[parquet]'") from None
    try:
        return pd.read_parquet(source, engine="pyarrow")
    except MemoryError:
        raise
    except Exception as exc:  # pyarrow raises its own types (ArrowInvalid, OSError, ...)
        raise InputError(f"cannot read {path} as Parquet: {one_line(exc)}") from None


def _read_csv(source, path: str, head: bytes, sep: str | None) -> pd.DataFrame:
    sample = _sample_text(path, head)
    if sep is None:
        sep = sniff_delimiter(sample)
    decimal = "," if sep != "," and uses_decimal_comma(sample, sep) else "."
    try:
        # low_memory=False types each column from all its cells at once (no
        # column of mixed types, no warning); skipping the blanks after each
        # delimiter slows the parser down, so only files written that way pay.
        return pd.read_csv(source, sep=sep, decimal=decimal, engine="c", low_memory=False,
                           skipinitialspace=spaced_after_delimiter(sample, sep))
    except pd.errors.EmptyDataError:
        raise InputError(f"{path} is empty") from None
    except UnicodeDecodeError:
        raise InputError(f"{path} is not UTF-8 text") from None
    except (pd.errors.ParserError, ValueError, OSError, EOFError) as exc:
        raise InputError(f"cannot read {path}: {one_line(exc)}") from None


def _sample_text(path: str, raw: bytes) -> str:
    """Whole lines of the file's first bytes, decoded, for the sniffer."""
    if len(raw) == SAMPLE_BYTES and b"\n" in raw:
        raw = raw[: raw.rindex(b"\n") + 1]  # no line cut in half (nor a character)
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise InputError(f"{path} is not UTF-8 text") from None
    return "".join(text.splitlines(keepends=True)[:SAMPLE_LINES])


def sniff_delimiter(sample: str) -> str:
    """The delimiter among ``, ; tab |`` that splits the sample's lines
    consistently; a comma when none does (a table of one column)."""
    if not sample.strip():
        return ","
    try:
        return csv.Sniffer().sniff(sample, delimiters=DELIMITERS).delimiter
    except csv.Error:
        return ","


def spaced_after_delimiter(sample: str, sep: str) -> bool:
    """True when most lines of the sample put a blank after the delimiter
    ("a, b, c"), which would otherwise begin the text of every cell."""
    lines = [line for line in sample.splitlines() if line.strip()]
    return sum(f"{sep} " in line for line in lines) * 2 > len(lines)


def uses_decimal_comma(sample: str, sep: str) -> bool:
    """True when the sample's numbers are written with a decimal comma
    ("1,5") and none with a decimal point."""
    comma = point = 0
    for row in csv.reader(sample.splitlines(), delimiter=sep):
        for cell in row:
            cell = cell.strip()
            if _COMMA_DECIMAL.match(cell):
                comma += 1
            elif _POINT_DECIMAL.match(cell):
                point += 1
    return comma > 0 and point == 0


def one_line(exc: BaseException) -> str:
    """The exception's message on one line (pandas and pyarrow messages may span several)."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
