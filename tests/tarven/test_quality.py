"""The quality report's advice: the analyzer's findings judged against each
column's own values."""

import numpy as np
import pandas as pd
import pytest

import tarven

N = 60_000  # long enough that the analyzer's entropy, normalised by log2 of the rows, misleads


def quality_of(columns: dict, n=N, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(columns)
    frame["noise"] = rng.standard_normal(n)
    frame["y"] = rng.standard_normal(n)
    return tarven.mine(frame, "y", max_arity=1).quality


def test_balanced_few_value_columns_are_not_low_variance():
    rng = np.random.default_rng(1)
    three = np.arange(N) % 3
    quality = quality_of(
        {
            "text3": np.array(["a", "b", "c"])[three],
            "code3": three.astype(float),
            "flag": rng.random(N) < 0.5,
            "rare": np.where(np.arange(N) % 200 == 0, 1.0, 0.0),  # one value holds 99.5%
        }
    )
    # The analyzer itself calls the balanced ones very low variance.
    analyzer = {name: kind for name, kind, *_ in quality.entropy}
    assert analyzer["text3"] == analyzer["code3"] == analyzer["flag"] == "low_variance"
    assert "text3" not in quality.notes
    assert quality.notes["code3"] == "CATEGORICAL: 3 unique values - consider encoding"
    assert "flag" not in quality.notes  # a 0/1 column is its own encoding
    assert quality.notes["rare"].startswith("CONSIDER DROP: very low variance (one value holds 99.5% of the rows")


@pytest.mark.parametrize("n", [500, N])
def test_continuous_columns_are_never_identifiers(n):
    rng = np.random.default_rng(2)
    quality = quality_of(
        {
            "price": rng.lognormal(size=n),  # every value distinct
            "mostly_distinct": np.round(rng.standard_normal(n), 3),
            "row_number": np.arange(n, dtype=np.int64),
            "order_id": np.array([f"o{k}" for k in range(n)]),
            "timestamp": 1.7e9 + np.sort(rng.integers(0, 10**9, n)).astype(float),
        },
        n=n,
    )
    analyzer = {name: kind for name, kind, *_ in quality.entropy}
    assert analyzer["price"] in ("unique_id", "high_cardinality")
    for name in ("price", "mostly_distinct", "timestamp", "noise"):
        assert name not in quality.notes, quality.notes.get(name)
    assert quality.notes["row_number"].startswith("ID COLUMN")
    assert "order_id" in quality.dropped  # its encoding is constant
    for word in ("ID COLUMN", "HIGH CARDINALITY"):
        assert all(word not in quality.notes.get(name, "") for name in ("price", "mostly_distinct", "timestamp"))


def test_one_to_one_recodings_are_reported():
    rng = np.random.default_rng(3)
    grade = rng.integers(0, 6, N)
    female = rng.random(N) < 0.5
    status = rng.integers(0, 4, N)
    quality = quality_of(
        {
            "education": np.array(["none", "school", "college", "bachelor", "master", "doctor"])[grade],
            "education_num": (grade * 2 + 1).astype(float),
            "sex_female": female.astype(float),
            "sex_male": (~female).astype(float),
            "status": np.array(["a", "b", "c", "d"])[status],
            # Same level counts as status, but not the same split of the rows.
            "status_shuffled": np.array(["a", "b", "c", "d"])[rng.permutation(status)],
            "status_with_gaps": np.where(status == 3, np.nan, status * 10.0),
        }
    )
    assert quality.recodings == {
        "education_num": "education",
        "sex_male": "sex_female",
        "status_with_gaps": "status",
    }
    assert "education_num: recodes education" in quality.text
