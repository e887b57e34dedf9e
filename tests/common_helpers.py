"""Pieces shared by every test folder: fake sequences and index-like
objects, float32 bit patterns, the machine's memory, and a child-interpreter
runner.

Only the standard library, numpy and pytest are used, so the tarven_cpu
tests can import this under every supported interpreter.
"""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# ------------------------------------------------------------------ fakes


class CustomSequence:
    """Sequence protocol only (__len__ and __getitem__), with a length that
    may differ from the items it holds."""

    def __init__(self, items, length=None):
        self.items = list(items)
        self.length = len(self.items) if length is None else length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class LyingSequence(CustomSequence):
    """Claims far more items than it holds: reading past the real items
    raises the list's own IndexError."""

    def __init__(self, items, length=2**62):
        super().__init__(items, length)


class Index:
    """An integer only through __index__; runs `callback` (if any) first."""

    def __init__(self, value, callback=None):
        self.value, self.callback = value, callback

    def __index__(self):
        if self.callback is not None:
            self.callback()
        return self.value


# ---------------------------------------------------------------- numbers


def bits(values):
    """float32 bit patterns of a value or a sequence of values (each rounded
    to float32 first; beyond the float32 range gives infinity), with every
    NaN mapped to one pattern."""
    with np.errstate(over="ignore"):
        a = np.atleast_1d(np.asarray(values, dtype=np.float64)).astype(np.float32)
    b = a.view(np.uint32).copy()
    b[np.isnan(a)] = 0x7FC00000
    return b.tolist()


def machine_memory():
    """RAM plus swap in bytes."""
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return sum(int(fields[k].split()[0]) * 1024 for k in ("MemTotal", "SwapTotal"))


# ------------------------------------------------------ child interpreters


def under_address_sanitizer():
    """True when AddressSanitizer's runtime is loaded (make test-sanitize)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


# AddressSanitizer's runtime (GCC 12) is not fork-safe while other threads
# run: now and then (about one run in thirty) a child forked beside the
# OpenMP team and the pool's threads waits forever inside the sanitizer; the
# plain builds never do. The plain builds run these tests.
skip_fork_under_address_sanitizer = pytest.mark.skipif(
    under_address_sanitizer(), reason="AddressSanitizer's runtime is not fork-safe beside running threads")


def run_python(code, *args, env=None, timeout=300, **kwargs):
    """Runs `code` in a fresh interpreter (this one) that can import the test
    helpers, and returns the completed process; `env` entries are added to
    the current environment."""
    environment = dict(os.environ, **(env or {}))
    helper_dirs = [TESTS, os.path.join(TESTS, "core"), os.path.join(TESTS, "cpu")]
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [*helper_dirs, environment.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=environment, **kwargs)
