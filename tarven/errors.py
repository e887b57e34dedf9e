"""The package's own exception types."""

from __future__ import annotations


class InputError(ValueError):
    """A problem with the caller's input: a one-line message naming the column
    or argument at fault. The command line reports it with its input-error
    exit code."""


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
