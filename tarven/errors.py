"""The package's own exception types."""

from __future__ import annotations


class InputError(ValueError):
    """A problem with the caller's input: a one-line message naming the column
    or argument at fault. The command line reports it with its input-error
    exit code."""
