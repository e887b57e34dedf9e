"""InteractionFeatures: scikit-learn's estimator checks, and what the
transformer appends."""

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from tarven.sklearn import InteractionFeatures  # noqa: E402


@parametrize_with_checks([InteractionFeatures(k=3)])
def test_estimator_checks(estimator, check):
    check(estimator)
