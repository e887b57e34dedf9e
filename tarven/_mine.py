"""`tarven.mine`: from a table and a target to ranked interaction scores."""

from __future__ import annotations

import math
import shlex
from collections.abc import Callable, Sequence
from pathlib import Path

import numpy as np
import pandas as pd

from . import _folding, _plan, _quality, _ranking, _table, _target
from ._ranking import RANK_MODES
from ._result import MiningResult
from ._scoring import Scorer, Task
from .errors import InputError, InstallError

METRICS = ("pearson", "spearman", "mutual_info", "r2")
DEFAULT_RANK_BY = "residual"
DEFAULT_RANK_METRIC = "r2"
# Largest request of the engine's bin ladder; it lowers the bins itself on
# short tables.
DEFAULT_MI_BINS = 96
# Features among which triples (and higher arities) are formed.
DEFAULT_POOL = 12
# Seed of the ordered target statistics of categorical columns.
ENCODER_SEED = 42

__all__ = ["RANK_MODES", "mine"]


def _native():
    try:
        import tarven_core
        import tarven_cpu
    except ImportError as exc:
        # Installed with `pip install --target DIR`: the modules sit in
        # DIR/tarven.ext, which only a site directory's .pth file puts on the path.
        ext = Path(__file__).resolve().parent.parent / "tarven.ext"
        if isinstance(exc, ModuleNotFoundError) and ext.is_dir():
            raise InstallError(
                f"the native modules are in {ext}, which is not on the module search path "
                f"(only a site-packages folder reads tarven-ext.pth): add it to PYTHONPATH, "
                f'e.g. export PYTHONPATH="$PYTHONPATH":{shlex.quote(str(ext))}'
            ) from None
        raise ImportError(f"the native modules tarven_core and tarven_cpu cannot be imported ({exc})") from None
    return tarven_core, tarven_cpu


def _check_int(name: str, value, minimum: int, allow_none: bool = False):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(f"{name} must be an integer; got {value!r}")
    if value < minimum:
        raise InputError(f"{name} must be at least {minimum}; got {value}")
    return int(value)


def _check_metrics(metrics) -> list[str]:
    if isinstance(metrics, str) or not isinstance(metrics, Sequence):
        raise InputError(f"metrics must be a sequence of names from {', '.join(METRICS)}")
    out = []
    for m in metrics:
        if m not in METRICS:
            raise InputError(f"unknown metric {m!r}; choose from {', '.join(METRICS)}")
        if m not in out:
            out.append(m)
    if not out:
        raise InputError("metrics must name at least one metric")
    return out


def mine(
    data,
    target,
    *,
    rank_by: str = DEFAULT_RANK_BY,
    max_arity: int = 2,
    max_features: int | None = None,
    metrics: Sequence[str] = METRICS,
    mi_bins: int | None = None,
    chunk_size: int | None = None,
    progress: Callable[[str, int, int], None] | None = None,
    client=None,
    feature_names: Sequence[str] | None = None,
    rank_metric: str | None = None,
    residual_metrics: Sequence[str] | None = None,
    pool_size: int = DEFAULT_POOL,
    task: str = "auto",
) -> MiningResult:
    """Scores single features, every pair and (with `max_arity` 3 or more) the
    combinations of the strongest features against a target; returns a
    `MiningResult` ranked so that interactions adding information come first.

    data, target: a numpy 2-D array and an array of target values (names from
        `feature_names`, else x0, x1, ...), or a pandas / polars DataFrame and
        the name of its target column (the other columns are the features).
        Text and categorical columns are encoded with ordered target
        statistics; missing values are replaced by the column mean; both are
        reported in `result.quality`.
    rank_by: "residual" (default): products scored against the target's
        residual after the single-feature effects; "lift": score minus the
        best score of the candidate's own features; "score": the plain score.
    rank_metric: the metric the ranking uses (default "r2", or the first of
        `metrics` when r2 is not scored).
    max_arity: 1 (single features only), 2 (pairs) up to 5; combinations of
        3 and more are formed among the `pool_size` features with the strongest
        pairs.
    max_features: when given, pairs are formed among this many features with
        the strongest single scores only (default: all features).
    metrics: which of "pearson", "spearman", "mutual_info", "r2" to score.
    mi_bins: bins of mutual information, at least 2 and at most the row count
        (default 96; the engine lowers it on short tables).
    chunk_size: candidates per engine call (default from the row count).
    progress: called as progress(stage, done, total) for the stages
        "quality", "encode", "plan", "fit" and "score".
    client: a dask distributed Client: the chunks are scored on the cluster
        (tarven.distributed), with results identical to in-process scoring.
    residual_metrics: metrics also scored against the residual (default: the
        ranking metric in residual mode, none otherwise).
    task: "auto" (default), "regression" or "classification": how the target
        is read. Text, boolean and two-valued targets are classes; a numeric
        target of at most 20 distinct integers is a set of class codes.
        Multi-class targets are scored one-vs-rest (see `target_treatment`).
    """
    if rank_by not in RANK_MODES:
        raise InputError(f"rank_by must be one of {', '.join(RANK_MODES)}; got {rank_by!r}")
    metric_names = _check_metrics(metrics)
    if rank_metric is None:
        rank_metric = DEFAULT_RANK_METRIC if DEFAULT_RANK_METRIC in metric_names else metric_names[0]
    if rank_metric not in metric_names:
        raise InputError(f"rank_metric {rank_metric!r} is not among the scored metrics ({', '.join(metric_names)})")
    if residual_metrics is None:
        residual_names = [rank_metric] if rank_by == "residual" else []
    else:
        residual_names = [] if len(residual_metrics) == 0 else _check_metrics(residual_metrics)
        if rank_by == "residual" and rank_metric not in residual_names:
            residual_names.append(rank_metric)
    max_arity = _check_int("max_arity", max_arity, 1)
    if max_arity > 5:
        raise InputError(f"max_arity must be at most 5; got {max_arity}")
    max_features = _check_int("max_features", max_features, 1, allow_none=True)
    pool_size = _check_int("pool_size", pool_size, 1)
    chunk_size = _check_int("chunk_size", chunk_size, 1, allow_none=True)
    if mi_bins is not None:
        mi_bins = _check_int("mi_bins", mi_bins, 2)
    if progress is not None and not callable(progress):
        raise InputError("progress must be a callable progress(stage, done, total) or None")
    report = progress or (lambda stage, done, total: None)
    core, cpu = _native()

    table = _table.adapt(data, target, feature_names)
    n = table.n_samples
    tgt = _target.prepare(table.target, table.target_name, n, task)
    if mi_bins is not None and n < mi_bins:
        raise InputError(
            f"mi_bins is {mi_bins} but the table has only {n} rows; mutual information needs at least one row per bin"
        )
    bins = DEFAULT_MI_BINS if mi_bins is None else mi_bins

    report("quality", 0, 1)
    quality, keep = _quality.assess(table, cpu.DataQualityAnalyzer())
    report("quality", 1, 1)

    report("encode", 0, len(keep))
    columns = [table.columns[j] for j in keep]
    matrices, columns = _encode(columns, tgt, quality, cpu, lambda done: report("encode", done, len(keep)))
    if not columns:
        raise InputError("no feature column is left: every column is constant or empty")
    names = [c.name for c in columns]
    p = len(names)
    size = chunk_size or _plan.default_chunk_size(n)

    tasks = [Task(X, y) for X, y in zip(matrices, tgt.tasks)]
    buffers: dict = {}  # matrices shared by tasks share their native buffer
    scorer = Scorer(core, tasks, metric_names, bins, client, buffers)
    residual_scorer = None
    if residual_names:
        report("fit", 0, len(tasks))
        residual_tasks = []
        for k, t in enumerate(tasks):
            residual_tasks.append(Task(t.X, _ranking.residual(t.X, t.y)))
            report("fit", k + 1, len(tasks))
        residual_scorer = Scorer(core, residual_tasks, residual_names, bins, client, buffers)

    report("plan", 0, 1)
    pair_pool = list(range(p))
    pool_k = min(pool_size, p)
    total = p
    if max_arity >= 2:
        total += _plan.pair_count(min(p, max_features or p))
    total += sum(math.comb(pool_k, k) for k in range(3, max_arity + 1))
    report("plan", 1, 1)

    done = 0

    def advance(count: int) -> None:
        nonlocal done
        done += count
        report("score", done, total)

    report("score", 0, total)
    # Feature positions of every scored candidate, one row each, padded with -1.
    members: list[np.ndarray] = []
    blocks: list[np.ndarray] = []
    residual_blocks: list[np.ndarray] = []

    def run(chunks) -> None:
        chunks = list(chunks)
        # Both submitted before either is gathered: on a cluster they run side by side.
        scored = scorer.submit(chunks, advance)
        residual = residual_scorer.submit(chunks) if residual_scorer is not None else None
        blocks.append(scored())
        if residual is not None:
            residual_blocks.append(residual())
        for c in chunks:
            c = np.asarray(c, dtype=np.int64)
            padded = np.full((len(c), max_arity), -1, dtype=np.int64)
            padded[:, : c.shape[1]] = c
            members.append(padded)

    run(_plan.single_chunks(p, size))
    single_scores = blocks[0]
    if max_arity >= 2 and p >= 2:
        if max_features is not None and max_features < p:
            key = _ranking.strength(rank_metric, single_scores[:, metric_names.index(rank_metric)])
            pair_pool = _plan.strongest(key, max_features)
        run(_plan.pair_chunks(pair_pool, size, cpu.SmartScheduler))
    if max_arity >= 3 and p >= 3:
        if rank_by == "residual":
            strength = _variance_strength(core, residual_scorer, rank_metric, p, bins, client, buffers)
        else:
            strength = _pair_strength(np.concatenate(members), blocks, metric_names, rank_by, rank_metric, p)
        pool = _plan.strongest(strength, pool_k)
        run(
            [
                chunk
                for arity in range(3, max_arity + 1)
                for chunk in _plan.window_chunks(pool, arity, size, cpu.CacheAwareScheduler)
            ]
        )

    frame = _frame(np.concatenate(members), names, metric_names, residual_names, blocks, residual_blocks, single_scores)
    order = _ranking.order(
        rank_by,
        rank_metric,
        {c: frame[c].to_numpy() for c in frame.columns if c not in ("interaction", "features")},
        frame["arity"].to_numpy(),
    )
    frame = frame.iloc[order].reset_index(drop=True)
    frame = _folding.fold(frame, matrices, columns)
    return MiningResult(frame, rank_by, rank_metric, tgt.treatment, quality, names, tgt.classes, n)


def _encode(columns, tgt, quality, cpu, on_column):
    """float32 matrices, one per scoring task, and the columns kept.

    Numeric columns: missing and non-finite cells replaced by the column mean.
    Categorical columns: ordered target statistics against each task's target
    (in the target's own units); a column whose encoding is constant for
    every task (every category seen once, like an identifier) is dropped and
    reported. Every column is then standardised (`_table.standardise`)."""
    n_tasks = len(tgt.tasks)
    numeric = []
    for col in columns:
        if col.kind != "numeric":
            continue
        values = np.array(col.values, dtype=np.float64)
        bad = ~np.isfinite(values)
        if bad.any():
            values[bad] = _table.finite_mean(values[~bad]) if (~bad).any() else 0.0
            quality.imputed[col.name] = int(bad.sum())
        numeric.append(_table.standardise(values))
    has_categorical = any(c.kind == "categorical" for c in columns)
    n = len(tgt.tasks[0])
    mats = [np.empty((n, len(columns)), dtype=np.float32) for _ in range(n_tasks if has_categorical else 1)]
    kept_mask = np.ones(len(columns), dtype=bool)
    num_iter = iter(numeric)
    for j, col in enumerate(columns):
        if col.kind == "numeric":
            values = next(num_iter)
            for m in mats:
                m[:, j] = values
        else:
            encoded = [
                np.asarray(cpu.OTSEncoder(seed=ENCODER_SEED).fit_transform(col.values, y), dtype=np.float32)
                for y in tgt.encoding_targets
            ]
            if all(e.min() == e.max() for e in encoded):
                quality.dropped[col.name] = (
                    "DROP: its encoding is constant (every category appears once, like an identifier)"
                )
                quality.notes.pop(col.name, None)
                kept_mask[j] = False
            for m, e in zip(mats, encoded):
                m[:, j] = _table.standardise(e)
        on_column(j + 1)
    kept = [c for c, k in zip(columns, kept_mask) if k]
    if not kept_mask.all():
        mats = [m[:, kept_mask] for m in mats]
    mats = [np.ascontiguousarray(m) for m in mats]
    if len(mats) == 1:
        mats = mats * n_tasks  # one shared matrix
    return mats, kept


def _variance_strength(core, residual_scorer, metric, p, bins, client, buffers) -> np.ndarray:
    """Per feature, how strongly the residual's spread grows with the
    feature's distance from its mean: the square of the centred feature scored
    against the squared residual. A feature that acts only through a product
    with others (a triple x·y·z has no pair that correlates with the target)
    still widens the residual, so this finds the members of higher-arity
    interactions that pair scores cannot."""
    tasks = []
    for t in residual_scorer.tasks:
        centred = t.y.astype(np.float64) - t.y.astype(np.float64).mean()
        tasks.append(Task(t.X, (centred * centred).astype(np.float32)))
    scorer = Scorer(core, tasks, [metric], bins, client, buffers)
    squares = np.repeat(np.arange(p, dtype=np.int64), 2).reshape(p, 2)
    return _ranking.strength(metric, scorer.score([squares])[:, 0])


def _pair_strength(members, blocks, metric_names, rank_by, rank_metric, p) -> np.ndarray:
    """Per feature, the best ranking key among the scored pairs that hold it."""
    column = np.concatenate(blocks)[:, metric_names.index(rank_metric)]
    if rank_by == "lift":
        key = _ranking.lifts(rank_metric, column, column[:p], members)  # the first p rows are the singles
    else:
        key = _ranking.strength(rank_metric, column)
    pairs = (members >= 0).sum(axis=1) == 2
    best = np.full(p, -np.inf)
    for k in (0, 1):
        np.maximum.at(best, members[pairs, k], key[pairs])
    return best


def _frame(members, names, metric_names, residual_names, blocks, residual_blocks, single_scores) -> pd.DataFrame:
    scores = np.concatenate(blocks) if blocks else np.zeros((0, len(metric_names)))
    arity = (members >= 0).sum(axis=1)
    name_of = np.asarray(names + [""], dtype=object)  # position -1 reads ""
    parts = [name_of[members[:, k]] for k in range(members.shape[1])]
    features = [tuple(row[:a]) for row, a in zip(zip(*parts), arity)]
    data: dict[str, object] = {
        "interaction": [" × ".join(f) for f in features],
        "features": features,
        "arity": arity.astype(np.int64),
    }
    for m, name in enumerate(metric_names):
        data[name] = scores[:, m]
    if residual_names:
        residual = np.concatenate(residual_blocks)
        for m, name in enumerate(residual_names):
            data[f"residual_{name}"] = residual[:, m]
    for m, name in enumerate(metric_names):
        data[f"{name}_lift"] = _ranking.lifts(name, scores[:, m], single_scores[:, m], members)
    return pd.DataFrame(data)
