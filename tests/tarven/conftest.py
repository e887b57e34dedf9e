"""Small seeded tables shared by the package's tests, the guard that a
sanitized run imports the sanitized modules, and the marker of the tests
that start a dask cluster."""

import os
import sys

import numpy as np
import pandas as pd
import pytest

# The helpers of this folder (cluster_helpers.py) are imported by name.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def planted(n=2000, p=8, seed=0):
    """y = 2·x0 + x3·x7 + noise, with x5 a near-copy of x0."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p))
    X[:, 5] = X[:, 0] + 0.05 * rng.standard_normal(n)
    y = 2 * X[:, 0] + X[:, 3] * X[:, 7] + rng.standard_normal(n)
    return X, y


@pytest.fixture
def planted_xy():
    return planted()


@pytest.fixture
def mixed_frame():
    """Numeric columns, a text column with three balanced categories, and a
    regression target."""
    rng = np.random.default_rng(1)
    n = 600
    airport = np.array(["AMS", "CDG", "FRA"])[np.arange(n) % 3]
    a = rng.standard_normal(n)
    b = rng.standard_normal(n)
    c = rng.standard_normal(n)
    effect = {"AMS": -1.0, "CDG": 0.0, "FRA": 1.0}
    y = a + b * c + np.array([effect[v] for v in airport]) + 0.3 * rng.standard_normal(n)
    return pd.DataFrame({"a": a, "airport": airport, "b": b, "c": c, "price": y})


# -- runs against the sanitized build ------------------------------------------

# `make test-sanitize` names the folder of its sanitized modules here; the
# tarven package must then run on those, not on the copies installed in the
# environment, or the run would check nothing.
SANITIZED_DIR = os.environ.get("TARVEN_SANITIZED_DIR")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "cluster: starts dask worker processes; deselected under the sanitizers, where each worker "
        "interpreter takes long to start",
    )


def _check_sanitized_modules() -> None:
    import tarven_core
    import tarven_cpu

    expected = os.path.realpath(SANITIZED_DIR)
    for module in (tarven_core, tarven_cpu):
        if os.path.dirname(os.path.realpath(module.__file__)) != expected:
            pytest.exit(
                f"{module.__name__} is imported from {module.__file__}, not from the sanitized build in {expected}",
                returncode=4,
            )


def pytest_collection_modifyitems(config, items):
    # Before any test runs, whichever folder pytest was given.
    if SANITIZED_DIR:
        _check_sanitized_modules()
    # Every test of the cluster module starts or needs worker processes.
    for item in items:
        if item.path.name == "test_distributed.py":
            item.add_marker(pytest.mark.cluster)
