"""The association metrics of the engine, one row each: the name the package
and `tarven_core.score_combos_buffer` know it by (also the column of the
scores), the engine's numeric id (`tarven_core.MetricId`), the title of its
column in the command line's table, and whether scoring it ranks or bins
each candidate, which costs several times the moment sums of the others."""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class Metric:
    name: str
    id: int
    title: str
    sorts: bool


METRIC_TABLE = (
    Metric("pearson", 0, "Pearson", sorts=False),
    Metric("spearman", 1, "Spearman", sorts=True),
    Metric("mutual_info", 2, "MI", sorts=True),
    Metric("r2", 3, "R²", sorts=False),
)
METRICS = tuple(m.name for m in METRIC_TABLE)
TITLES = {m.name: m.title for m in METRIC_TABLE}
# The metrics scored from moment sums alone (no ranks, no bins).
MOMENT_METRICS = frozenset(m.name for m in METRIC_TABLE if not m.sorts)


def sorts(metric_ids) -> bool:
    """Whether a metric list as `score_combos_buffer` takes it (names in any
    case, ids or MetricId members; None for all) holds a metric that ranks or
    bins. The list is taken as already validated."""
    if metric_ids is None:
        return any(m.sorts for m in METRIC_TABLE)
    sorting = {key for m in METRIC_TABLE if m.sorts for key in (m.name, m.id)}
    return any((m.lower() if isinstance(m, str) else int(m)) in sorting for m in metric_ids)
