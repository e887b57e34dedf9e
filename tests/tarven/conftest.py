"""Small seeded tables shared by the package's tests."""

import numpy as np
import pandas as pd
import pytest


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
