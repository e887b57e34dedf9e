"""The package's own exception types, all in one place: the modules that
raise them import them from here (and re-export the ones callers know under
the module's name, such as `tarven.distributed.WorkerMemoryError`)."""

from __future__ import annotations


class InputError(ValueError):
    """A problem with the caller's input: a one-line message naming the column
    or argument at fault. The command line reports it with its input-error
    exit code."""


class InputTypeError(InputError, TypeError):
    """An argument of the wrong type (text where a number belongs, a bool
    where an integer does): an input error, and a TypeError as Python's own
    calls raise for one."""


class InputTooLarge(InputError):
    """The input exceeds one of the limits (columns, bytes)."""


class WorkerMemoryError(InputError, MemoryError):
    """The table does not fit the memory limit of a worker of the cluster.

    Every worker holds the whole table (the array it receives and the native
    copy it scores from) plus the scratch of the tasks it runs at once; rows
    are not partitioned across workers. An input error (the table is too
    large for the cluster given) as well as a MemoryError."""


class UsageError(Exception):
    """A bad option or argument of the command line (its input-error exit
    code)."""


class OutputError(Exception):
    """A result file that could not be written (the scores, a heatmap): a
    one-line message naming the file and the cause. The command line reports
    it with its output-error exit code. Not an OSError, so that the checks
    that turn an OSError into an OutputError never wrap one twice."""


class ClusterError(RuntimeError):
    """A fault of the Dask cluster the scoring runs on, not of the input: a
    scheduler that cannot be reached or went away, a worker without tarven,
    with another tarven or SIMD form than this process, or paused for
    memory. A one-line message that names the scheduler or worker at fault.
    The command line reports it with its own exit code."""


class InstallError(ImportError):
    """The installation is incomplete or not on the module search path: a
    one-line message that says how to fix it. The command line reports it
    without a traceback."""


class Terminated(BaseException):
    """SIGTERM arrived during a command-line run: unwinds like
    KeyboardInterrupt, so that every temporary file is removed on the way
    out (the command line's terminated exit code)."""
