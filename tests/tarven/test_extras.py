"""The package without its optional libraries: each feature that needs one
says which extra of the distribution to install, in one form, naming an
extra that the distribution declares."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tarven

PACKAGE_PARENT = str(pathlib.Path(tarven.__file__).resolve().parents[1])
HINT = re.compile(r" needs (?P<what>[^:]+): pip install 'tarven\[(?P<extra>[a-z]+)\]'$")


def declared_extras() -> set[str]:
    """The extras of the installed distribution (the tests also run from a
    copy of the suite beside installed wheels, without pyproject.toml)."""
    return set(importlib.metadata.metadata("tarven").get_all("Provides-Extra") or ())


def run_without(blocked: list[str], code: str, cwd) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter in which the modules `blocked` cannot
    be imported (an entry of None in sys.modules fails every import of it
    and of its submodules), with the tarven package these tests import."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [PACKAGE_PARENT, os.environ.get("PYTHONPATH")]))}
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=300,
    )


# What is run, with which library missing, and the extra the message names.
# Each snippet prints the message of the exception it expects.
HINT_CASES = [
    pytest.param(
        ["sklearn"],
        """
        import tarven
        try:
            tarven.InteractionFeatures
        except ImportError as exc:
            print(exc)
        """,
        "sklearn",
        id="transformer",
    ),
    pytest.param(
        ["matplotlib"],
        """
        import numpy as np, tarven
        rng = np.random.default_rng(0)
        X = rng.standard_normal((200, 3))
        result = tarven.mine(X, X[:, 0] * X[:, 1], max_arity=2)
        try:
            result.heatmap()
        except ImportError as exc:
            print(exc)
        """,
        "plot",
        id="heatmap",
    ),
    pytest.param(
        ["pyarrow"],
        """
        from tarven import _io, errors
        with open("t.parquet", "wb") as f:
            f.write(b"PAR1" + bytes(64) + b"PAR1")
        try:
            _io.read_table("t.parquet")
        except errors.InputError as exc:
            print(exc)
        """,
        "parquet",
        id="read-parquet",
    ),
    pytest.param(
        ["pyarrow"],
        """
        from tarven import cli
        try:
            cli._check_out_path("scores.parquet")
        except cli.UsageError as exc:
            print(exc)
        """,
        "parquet",
        id="write-parquet",
    ),
    pytest.param(
        ["distributed"],
        """
        try:
            import tarven.distributed
        except ImportError as exc:
            print(exc)
        """,
        "dask",
        id="cluster",
    ),
]


@pytest.mark.parametrize(("blocked", "code", "extra"), HINT_CASES)
def test_a_missing_extra_is_named_with_its_install_command(blocked, code, extra, tmp_path):
    done = run_without(blocked, code, tmp_path)
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip()
    match = HINT.search(message)
    assert match, f"not an install hint: {message!r}"
    assert match["extra"] == extra
    assert extra in declared_extras()


EXTRA_MODULES = ["sklearn", "matplotlib", "pyarrow", "polars", "dask", "distributed", "cryptography"]


def test_star_import_needs_no_extra(tmp_path):
    # Every name of __all__ is served on first use; a star import loads them
    # all, so none may need an optional library. InteractionFeatures stays
    # reachable by name and says what to install.
    done = run_without(
        EXTRA_MODULES,
        """
        from tarven import *
        import tarven
        assert set(tarven.__all__) <= set(globals()), set(tarven.__all__) - set(globals())
        assert callable(mine) and isinstance(RANK_MODES, tuple), (mine, RANK_MODES)
        assert "InteractionFeatures" in dir(tarven)
        try:
            tarven.InteractionFeatures
        except ImportError as exc:
            print(exc)
        """,
        tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert HINT.search(done.stdout.strip())["extra"] == "sklearn", done.stdout
