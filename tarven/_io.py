"""Reading a table from a file for the command line: CSV (delimiter sniffed
from the first lines) or Parquet, within limits on its size and its number of
columns.

Only the sniffing and the header line are looked at in Python, on a bounded
prefix; the whole file is read by pandas' C parser (CSV) or by pyarrow
(Parquet), so reading costs about what ``pandas.read_csv`` alone costs. A
compressed file or standard input reaches the parser through a reader that
counts the bytes it hands on and stops past the limit, so a small file that
expands to gigabytes is refused after reading the limit, not the gigabytes.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import os
import re
import stat
import sys
import zipfile
from pathlib import Path

import pandas as pd

from .errors import InputError, InputTooLarge

PARQUET_SUFFIXES = (".parquet", ".pq")
PARQUET_MAGIC = b"PAR1"
# Delimiters the sniffer may choose among; anything else needs --sep.
DELIMITERS = ",;\t|"
# The sniffer reads at most this much text (whole lines only).
SAMPLE_BYTES = 64 * 1024
SAMPLE_LINES = 100
# Default limits of the input (the command line's --max-columns and
# --max-bytes raise them): bytes count after decompression.
DEFAULT_MAX_COLUMNS = 100_000
DEFAULT_MAX_BYTES = 4 * 1024**3
# The header line may take this many bytes per allowed column (at least
# HEADER_MIN_BYTES): a file without a line break is refused after that much.
HEADER_BYTES_PER_COLUMN = 256
HEADER_MIN_BYTES = 1024 * 1024
READ_CHUNK = 1024 * 1024

_OPENERS = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
_LINE_BREAK = re.compile(rb"[\r\n]")  # the parser also ends a line at a lone \r
_COMMA_DECIMAL = re.compile(r"^[-+]?\d*,\d+(?:[eE][-+]?\d+)?$")
_POINT_DECIMAL = re.compile(r"^[-+]?\d*\.\d+(?:[eE][-+]?\d+)?$")


STDIN = "-"


def read_table(
    path: str | os.PathLike,
    *,
    sep: str | None = None,
    max_columns: int = DEFAULT_MAX_COLUMNS,
    max_bytes: int = DEFAULT_MAX_BYTES,
) -> pd.DataFrame:
    """Reads a CSV or Parquet file into a DataFrame with stripped column names.

    `path` "-" reads standard input; other pipes and devices are refused (a
    device such as /dev/zero never ends). Parquet is recognised by its suffix
    or its leading magic bytes. For CSV, `sep` forces the delimiter;
    otherwise it is sniffed among ``, ; tab |`` from the first lines (a comma
    when nothing fits, e.g. one column). A file not separated by commas whose
    numbers use a decimal comma is read with that decimal mark. The header
    is checked before the parser runs: at most `max_columns` names, none
    twice. More than `max_bytes` bytes of input (after decompression) are
    refused. Every problem of the file raises InputError with a one-line
    message naming it.
    """
    path = os.fspath(path)
    name = "standard input" if path == STDIN else path
    stream, plain_size = _open(path, name, max_bytes)
    with stream:
        try:
            head = stream.read(SAMPLE_BYTES)
            if not head:
                raise InputError(f"{name} is empty")
            if Path(path).suffix.lower() in PARQUET_SUFFIXES or head.startswith(PARQUET_MAGIC):
                source = path if plain_size is not None else io.BytesIO(head + stream.read())
                frame = _read_parquet(source, name, max_columns, max_bytes)
            else:
                frame = _read_csv(stream, path if plain_size is not None else None, name, head, sep, max_columns)
        except InputError:
            raise
        except MemoryError:
            raise
        except (OSError, EOFError, lzma.LZMAError, zipfile.BadZipFile) as exc:  # a broken compressed file
            raise InputError(f"cannot read {name}: {one_line(exc)}") from None
    if frame.shape[1] == 0:
        raise InputError(f"{name} has no columns")
    if frame.shape[0] == 0:
        raise InputError(f"{name} has a header but no data rows")
    frame.columns = [str(c).strip() for c in frame.columns]
    return frame


def format_size(n: int) -> str:
    for unit, size in (("G", 1024**3), ("M", 1024**2), ("K", 1024)):
        if n >= size:
            return f"{n / size:.3g}{unit}"
    return f"{n} bytes"


def _open(path: str, name: str, max_bytes: int) -> tuple[io.BufferedReader, int | None]:
    """A buffered stream of the input's bytes (decompressed when the suffix
    says so) that raises InputTooLarge past `max_bytes`, and the size of a
    plain regular file (None for anything decompressed or streamed), which
    the parser may then read by its path."""
    if path == STDIN:
        return _limited(sys.stdin.buffer, name, max_bytes), None
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise InputError(f"no such file: {path}") from None
    except OSError as exc:
        raise InputError(f"cannot read {path}: {exc.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise InputError(f"{path} is a directory, not a table")
    if not stat.S_ISREG(info.st_mode):
        kind = (
            "a pipe"
            if stat.S_ISFIFO(info.st_mode)
            else "a device"
            if stat.S_ISCHR(info.st_mode) or stat.S_ISBLK(info.st_mode)
            else "not a regular file"
        )
        raise InputError(f"{path} is {kind}; a stream is read from standard input only (DATA -)")
    suffix = Path(path).suffix.lower()
    try:
        if suffix in _OPENERS:
            return _limited(_OPENERS[suffix](path, "rb"), name, max_bytes), None
        if suffix == ".zip":
            return _limited(_zip_member(path), name, max_bytes), None
        if info.st_size > max_bytes:
            raise InputTooLarge(
                f"{path} is {format_size(info.st_size)}, more than the limit of "
                f"{format_size(max_bytes)} (--max-bytes raises it)"
            )
        return _limited(open(path, "rb", buffering=0), name, max_bytes), info.st_size
    except PermissionError:
        raise InputError(f"cannot read {name}: permission denied") from None
    except (OSError, zipfile.BadZipFile) as exc:
        raise InputError(f"cannot read {name}: {one_line(exc)}") from None


def _zip_member(path: str):
    archive = zipfile.ZipFile(path)
    members = [m for m in archive.infolist() if not m.is_dir()]
    if len(members) != 1:
        archive.close()
        raise InputError(f"{path} holds {len(members)} files; a zipped table must hold exactly one")
    return archive.open(members[0])


class _LimitedReader(io.RawIOBase):
    """Passes on the bytes of `inner` and raises InputTooLarge once more than
    `limit` have been read, so a stream is never read whole beyond it."""

    def __init__(self, inner, name: str, limit: int):
        super().__init__()
        self._inner, self._name, self._limit, self.count = inner, name, limit, 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        # One byte past the limit is enough to know it is exceeded.
        view = memoryview(buffer).cast("B")
        want = min(len(view), self._limit - self.count + 1)
        data = self._inner.read(want) if want > 0 else b""
        n = len(data)
        view[:n] = data
        self.count += n
        if self.count > self._limit:
            raise InputTooLarge(
                f"{self._name} holds more than {format_size(self._limit)} of data "
                f"(after decompression); --max-bytes raises the limit"
            )
        return n

    def close(self) -> None:
        if not self.closed:
            try:
                if self._inner is not sys.stdin.buffer:
                    self._inner.close()
            finally:
                super().close()


def _limited(inner, name: str, limit: int) -> io.BufferedReader:
    return io.BufferedReader(_LimitedReader(inner, name, limit), READ_CHUNK)


class _Replay(io.RawIOBase):
    """The bytes already read from a stream, then the rest of the stream."""

    def __init__(self, prefix: bytes, rest):
        super().__init__()
        self._prefix, self._rest = memoryview(prefix), rest

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        view = memoryview(buffer).cast("B")
        if self._prefix:
            n = min(len(view), len(self._prefix))
            view[:n] = self._prefix[:n]
            self._prefix = self._prefix[n:]
            return n
        data = self._rest.read(len(view))
        view[: len(data)] = data
        return len(data)


def _read_parquet(source, path: str, max_columns: int, max_bytes: int) -> pd.DataFrame:
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise InputError(f"reading the Parquet file {path} needs pyarrow: pip install 'tarven[parquet]'") from None
    try:
        # The footer says how many columns and how many bytes the table
        # holds: checked before any column is loaded.
        metadata = pq.ParquetFile(source).metadata
        if metadata.num_columns > max_columns:
            raise InputTooLarge(
                f"{path} has {metadata.num_columns} columns, more than the limit of {max_columns} "
                f"(--max-columns raises it)"
            )
        size = sum(metadata.row_group(i).total_byte_size for i in range(metadata.num_row_groups))
        if size > max_bytes:
            raise InputTooLarge(
                f"{path} holds {format_size(size)} of data, more than the limit of "
                f"{format_size(max_bytes)} (--max-bytes raises it)"
            )
        if isinstance(source, io.BytesIO):
            source.seek(0)
        return pd.read_parquet(source, engine="pyarrow")
    except (MemoryError, InputError):
        raise
    except Exception as exc:  # noqa: BLE001  (pyarrow raises its own types: ArrowInvalid, OSError, ...)
        raise InputError(f"cannot read {path} as Parquet: {one_line(exc)}") from None


def _read_csv(
    stream: io.BufferedReader, path: str | None, name: str, head: bytes, sep: str | None, max_columns: int
) -> pd.DataFrame:
    """`path` is that of a plain regular file, which pandas then reads
    itself; otherwise it reads the rest of `stream` after `head`."""
    sample = _sample_text(name, head)
    if sep is None:
        sep = sniff_delimiter(sample)
    prefix = check_header(stream, head, name, sep, max_columns)
    decimal = "," if sep != "," and uses_decimal_comma(sample, sep) else "."
    source = path if path is not None else io.BufferedReader(_Replay(prefix, stream), READ_CHUNK)
    try:
        # low_memory=False types each column from all its cells at once (no
        # column of mixed types, no warning); skipping the blanks after each
        # delimiter slows the parser down, so only files written that way pay.
        # A plain file is never decompressed by its suffix: every
        # decompression goes through the counting reader.
        return pd.read_csv(
            source,
            sep=sep,
            decimal=decimal,
            engine="c",
            low_memory=False,
            compression=None,
            skipinitialspace=spaced_after_delimiter(sample, sep),
            encoding="utf-8",
        )
    except InputError:
        raise
    except pd.errors.EmptyDataError:
        raise InputError(f"{name} is empty") from None
    except UnicodeDecodeError:
        raise InputError(f"{name} is not UTF-8 text") from None
    except (pd.errors.ParserError, ValueError, OSError, EOFError) as exc:
        raise InputError(f"cannot read {name}: {one_line(exc)}") from None


def check_header(stream: io.BufferedReader, head: bytes, name: str, sep: str, max_columns: int) -> bytes:
    """Reads on from `head` to the end of the header record (the first line
    that is not blank, with any quoted line breaks), at most
    HEADER_BYTES_PER_COLUMN bytes per allowed column, and refuses more than
    `max_columns` names or a name given twice, in time linear in the
    header's length. Returns every byte read so far."""
    limit = max(HEADER_MIN_BYTES, HEADER_BYTES_PER_COLUMN * max_columns)
    data = bytearray(head)
    start, scan = 0, 0
    while True:
        found = _LINE_BREAK.search(data, scan)
        end = found.start() if found else -1
        if end < 0:
            if len(data) - start > limit:
                raise InputTooLarge(
                    f"{name}: the header line is longer than {format_size(limit)} "
                    f"({HEADER_BYTES_PER_COLUMN} bytes per allowed column; --max-columns "
                    f"raises the limit)"
                )
            chunk = stream.read(READ_CHUNK)
            if not chunk:
                end = len(data)
                if start >= end:
                    return bytes(data)  # blank lines only: pandas reports the empty file
            else:
                scan = len(data)
                data += chunk
                continue
        record = bytes(data[start:end])
        if not record.strip():
            start = scan = end + 1  # pandas skips blank lines before the header
            if start >= len(data) and not stream.peek(1):
                return bytes(data)
            continue
        if record.count(b'"') % 2 and end < len(data):
            if end - start > limit:
                raise InputTooLarge(
                    f"{name}: the header is longer than {format_size(limit)} "
                    f"({HEADER_BYTES_PER_COLUMN} bytes per allowed column; --max-columns "
                    f"raises the limit)"
                )
            scan = end + 1  # a quoted line break: the record goes on
            continue
        break
    if record.count(sep.encode()) + 1 > max_columns and b'"' not in record:
        raise InputTooLarge(
            f"{name} has {record.count(sep.encode()) + 1} columns, more than the limit of "
            f"{max_columns} (--max-columns raises it)"
        )
    try:
        text = record.decode("utf-8-sig" if start == 0 else "utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{name} is not UTF-8 text") from None
    names = _split_header(text, sep)
    if len(names) > max_columns:
        raise InputTooLarge(
            f"{name} has {len(names)} columns, more than the limit of {max_columns} (--max-columns raises it)"
        )
    seen: dict[str, int] = {}
    for position, column in enumerate(names, start=1):
        column = column.strip()
        if not column:
            continue  # pandas names an unnamed column by its position
        if column in seen:
            raise InputError(
                f"{name} names the column {column!r} twice in its header (columns "
                f"{seen[column]} and {position}); every column needs a name of its own"
            )
        seen[column] = position
    return bytes(data)


def _split_header(text: str, sep: str) -> list[str]:
    # The csv module refuses fields above its (process-wide) size limit;
    # the header is bounded already, so the limit is lifted for this call.
    previous = csv.field_size_limit()
    csv.field_size_limit(max(previous, len(text) + 1))
    try:
        return next(csv.reader([text.rstrip("\r\n")], delimiter=sep), [])
    except csv.Error:
        return []  # a header the csv module cannot split: the parser reports it
    finally:
        csv.field_size_limit(previous)


def _sample_text(path: str, raw: bytes) -> str:
    """Whole lines of the file's first bytes, decoded, for the sniffer."""
    if len(raw) == SAMPLE_BYTES and b"\n" in raw:
        raw = raw[: raw.rindex(b"\n") + 1]  # no line cut in half (nor a character)
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        if len(raw) == SAMPLE_BYTES and exc.start >= len(raw) - 3:
            text = raw[: exc.start].decode("utf-8-sig")  # a character cut by the sample's end
        else:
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
