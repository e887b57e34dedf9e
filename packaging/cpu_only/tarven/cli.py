"""The `tarven` command where the package cannot run: one line and exit code 1."""

import sys

from . import REASON


def main(argv: list[str] | None = None) -> int:
    print(f"tarven: error: {REASON}", file=sys.stderr)
    return 1
