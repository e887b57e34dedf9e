"""Stand-in for the tarven package on interpreters other than CPython 3.13.

The package drives tarven_core, which is built for CPython 3.13 only, so on
any other interpreter the distribution installs tarven_cpu alone. Importing
tarven works, so that the `tarven` command can say this in one line; every
name of the package raises ImportError with the same explanation.
"""

import sys

REASON = (
    "the tarven package needs CPython 3.13 (its scoring module tarven_core is built "
    f"for 3.13 only); Python {sys.version.split()[0]} has tarven_cpu alone"
)


def __getattr__(name: str) -> object:
    if name.startswith("__"):
        raise AttributeError(name)
    raise ImportError(f"tarven.{name}: {REASON}")
