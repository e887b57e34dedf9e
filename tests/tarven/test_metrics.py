"""The package's one metric table against the engine: its names and ids
select the same metrics, and the cost class of a metric list is read the
same way whichever form the list takes."""

import numpy as np
import pytest

from tarven import _metrics

core = pytest.importorskip("tarven_core")


def test_names_and_ids_of_the_table_select_the_same_engine_metrics(planted_xy):
    X, y = planted_xy
    X_buf, y_buf = core.NativeMatrixBuffer(X[:300, :4]), core.NativeVectorBuffer(y[:300])
    combos = [[0], [3], [0, 1], [1, 2, 3]]
    by_name = core.score_combos_buffer(X_buf, y_buf, combos, [m.name for m in _metrics.METRIC_TABLE], 16)
    by_id = core.score_combos_buffer(X_buf, y_buf, combos, [m.id for m in _metrics.METRIC_TABLE], 16)
    by_default = core.score_combos_buffer(X_buf, y_buf, combos, None, 16)
    assert by_name == by_id == by_default
    # The metrics disagree on these candidates, so an id that points at
    # another metric would show above.
    rows = np.asarray(by_name)
    assert all(len(set(row)) == len(row) for row in rows), rows


@pytest.mark.parametrize(
    ("metric_ids", "expected"),
    [
        (None, True),
        (["pearson", "r2"], False),
        (["PEARSON", "Spearman"], True),
        ([0, 3], False),
        ([3, 2], True),
        ([np.int64(1)], True),
        (["r2", core.MetricId.Pearson], False),
        ([core.MetricId.MutualInfo], True),
    ],
)
def test_a_metric_list_sorts_when_it_holds_a_rank_or_bin_metric(metric_ids, expected):
    assert _metrics.sorts(metric_ids) is expected
