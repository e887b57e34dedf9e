"""`tarven.mine`: from a table and a target to ranked interaction scores."""

from __future__ import annotations

import concurrent.futures
import ctypes
import functools
import math
import shlex
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import ParamSpec, TypeVar

import numpy as np
import pandas as pd

from . import _categorical, _folding, _grid, _link, _plan, _quality, _ranking, _significance, _table, _target, _triples
from ._metrics import METRICS
from ._options import (
    DEFAULT_DETAIL_ROWS,
    DEFAULT_FDR,
    DEFAULT_MAX_ARITY,
    DEFAULT_MI_BINS,
    DEFAULT_POOL,
    DEFAULT_RANK_BY,
    DEFAULT_RANK_METRIC,
    DEFAULT_TASK,
    check,
)
from ._ranking import RANK_MODES
from ._result import MiningResult
from ._scoring import Scorer, Task, held_natively
from .errors import InputError, InstallError

# Seed of the ordered target statistics of categorical columns.
ENCODER_SEED = 42
# Columns standardised together before they are written into the matrix.
ENCODE_GROUP = 16

__all__ = ["RANK_MODES", "mine"]

P = ParamSpec("P")
R = TypeVar("R")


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


def _one_blas_thread(function: Callable[P, R]) -> Callable[P, R]:
    """Runs `function` with BLAS limited to one thread: the products of a
    mining run are small, and a BLAS team that waits by spinning slows them
    down many times on a busy machine (the engine's own threads do the
    large work)."""

    @functools.wraps(function)
    def limited(*args: P.args, **kwargs: P.kwargs) -> R:
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=1, user_api="blas"):
            return function(*args, **kwargs)

    return limited


@_one_blas_thread
def mine(
    data,
    target,
    *,
    rank_by: str = DEFAULT_RANK_BY,
    max_arity: int = DEFAULT_MAX_ARITY,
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
    task: str = DEFAULT_TASK,
    detail_rows: int | None = DEFAULT_DETAIL_ROWS,
    fdr: float = DEFAULT_FDR,
    drop_missing_target: bool = False,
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
        residual after the single-feature effects, and pairs with a text,
        category or integer-coded column also per level; "lift": score minus the
        best score of the candidate's own features; "score": the plain score.
    rank_metric: the metric the ranking uses (default "r2", or the first of
        `metrics` when r2 is not scored).
    max_arity: 1 (single features only), 2 (pairs), 3 (default) up to 5; combinations of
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
    detail_rows: in residual mode, the ranking needs only the scores against
        the residual (and the pairs' grid scores); `metrics` against the
        target (and their lifts) are then scored for the first `detail_rows`
        interactions and single features of the ranking and the single
        features of those interactions only, NaN elsewhere (default 20).
        None scores every row. In the other modes every row is scored.
    fdr: the false discovery rate (0 < fdr < 1, default 0.05) at which an
        interaction's q-value makes it significant (`result.significant()`).
        Every interaction gets a p-value and a Benjamini–Hochberg q-value
        (`p_value`, `q_value` of `result.scores`) when the residual is scored
        (rank_by "residual", or residual_metrics with "r2" or "pearson");
        single features get NaN.
    drop_missing_target: drop the rows whose target is missing (their count
        is in `result.quality`); by default a missing target is an error.
    """
    rank_by = check("rank_by", rank_by)
    metric_names = check("metrics", metrics)
    rank_metric = check("rank_metric", rank_metric)
    residual_metrics = check("residual_metrics", residual_metrics)
    max_arity = check("max_arity", max_arity)
    max_features = check("max_features", max_features)
    pool_size = check("pool_size", pool_size)
    detail_rows = check("detail_rows", detail_rows)
    chunk_size = check("chunk_size", chunk_size)
    mi_bins = check("mi_bins", mi_bins)
    fdr = check("fdr", fdr)
    task = check("task", task)
    drop_missing_target = check("drop_missing_target", drop_missing_target)
    progress = check("progress", progress)
    if rank_metric is None:
        rank_metric = DEFAULT_RANK_METRIC if DEFAULT_RANK_METRIC in metric_names else metric_names[0]
    if rank_metric not in metric_names:
        raise InputError(f"rank_metric {rank_metric!r} is not among the scored metrics ({', '.join(metric_names)})")
    if residual_metrics is None:
        residual_names = [rank_metric] if rank_by == "residual" else []
    else:
        residual_names = residual_metrics
        if rank_by == "residual" and rank_metric not in residual_names:
            residual_names.append(rank_metric)
    if rank_by == "residual" and not {"r2", "pearson"} & set(residual_names):
        residual_names.append("r2")  # the p-values are read from the residual R²
    report = progress or (lambda stage, done, total: None)
    core, cpu = _native()

    table = _table.adapt(data, target, feature_names)
    missing_target_rows = 0
    if drop_missing_target:
        table, missing_target_rows = _target.drop_missing(table)
    n = table.n_samples
    tgt = _target.prepare(table.target, table.target_name, n, task)
    if mi_bins is not None and n < mi_bins:
        raise InputError(
            f"mi_bins is {mi_bins} but the table has only {n} rows; mutual information needs at least one row per bin"
        )
    bins = DEFAULT_MI_BINS if mi_bins is None else mi_bins

    report("quality", 0, 1)
    quality, keep = _quality.assess(table, cpu.DataQualityAnalyzer())
    quality.missing_target_rows = missing_target_rows
    report("quality", 1, 1)

    report("encode", 0, len(keep))
    columns = [table.columns[j] for j in keep]
    matrices, columns = _encode(columns, tgt, quality, cpu, lambda done: report("encode", done, len(keep)))
    if not columns:
        raise InputError("no feature column is left: every column is constant or empty")
    names = [c.name for c in columns]
    p = len(names)

    buffers: dict = {}  # matrices shared by tasks share their native buffer
    if client is None:
        matrices = held_natively(core, matrices, buffers)
    tasks = [Task(X, y) for X, y in zip(matrices, tgt.tasks)]
    scorer = Scorer(core, tasks, metric_names, bins, client, buffers)
    residual_scorer = None
    residual_tasks: list[Task] = []
    # Grid scores of pairs against each task's residual (residual mode).
    grids: list[_grid.GridScorer] = []
    if residual_names:
        report("fit", 0, len(tasks))
        residual_tasks = []
        for k, t in enumerate(tasks):
            r = _link.residual(t.X, t.y, tgt.kind)
            residual_tasks.append(Task(t.X, r.astype(np.float32)))
            if rank_by == "residual":
                grids.append(_grid.scorer_for(t.X, r, grids))
            report("fit", k + 1, len(tasks))
        residual_scorer = Scorer(core, residual_tasks, residual_names, bins, client, buffers)
    # In residual mode the target's metrics wait for the ranking: only its
    # first rows are scored against the target (`_score_details`).
    deferred = rank_by == "residual" and detail_rows is not None
    size = chunk_size or _plan.default_chunk_size(n, residual_names + ([] if deferred else metric_names))

    _return_freed_memory()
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
    grid_blocks: list[np.ndarray] = []

    def run(chunks, target_metrics: bool = True) -> None:
        chunks = list(chunks)
        # Both submitted before either is gathered: on a cluster they run side by side.
        scored = scorer.submit(chunks, advance) if target_metrics else None
        residual = residual_scorer.submit(chunks) if residual_scorer is not None else None
        if scored is not None:
            blocks.append(scored())
        else:
            count = sum(len(c) for c in chunks)
            blocks.append(np.full((count, len(metric_names)), np.nan))
        if residual is not None:
            residual_blocks.append(residual())
        if scored is None:
            advance(count)
        for c in chunks:
            c = np.asarray(c, dtype=np.int64)
            padded = np.full((len(c), max_arity), -1, dtype=np.int64)
            padded[:, : c.shape[1]] = c
            members.append(padded)
            grid_blocks.append(_grid.combined_scores(grids, c))

    # Deferred, the single features' metrics wait too, unless max_features
    # picks the pairs' features by them.
    # A call centres every column it reads: on a long table the single
    # features go a tile of columns at a time, as the pairs do.
    columns_per_call = 2 * _plan.pair_block(n)
    run(_plan.single_chunks(p, min(size, columns_per_call)), not deferred or max_features is not None)
    single_scores = blocks[0].copy()
    if max_arity >= 2 and p >= 2:
        if max_features is not None and max_features < p:
            key = _ranking.strength(rank_metric, single_scores[:, metric_names.index(rank_metric)])
            pair_pool = _plan.strongest(key, max_features)
        run(_plan.pair_chunks(pair_pool, size, cpu.SmartScheduler, _plan.pair_block(n)), not deferred)
    if max_arity >= 3 and p >= 3:
        if rank_by == "residual":
            strength = _variance_strength(
                core, residual_scorer, rank_metric, p, bins, client, buffers, columns_per_call
            )
        else:
            strength = _pair_strength(np.concatenate(members), blocks, metric_names, rank_by, rank_metric, p)
        pool = _plan.strongest(strength, pool_k)
        run(
            [
                chunk
                for arity in range(3, max_arity + 1)
                for chunk in _plan.window_chunks(pool, arity, size, cpu.CacheAwareScheduler)
            ],
            not deferred,
        )

    members_all = np.concatenate(members)
    frame = _frame(members_all, names, metric_names, residual_names, blocks, residual_blocks, single_scores)
    grid_score, grid_df = (np.concatenate(parts) for parts in zip(*grid_blocks))
    frame["grid_score"] = grid_score
    frame["grid_df"] = grid_df
    _add_level_scores(frame, members_all, columns, quality, tasks, residual_scorer)
    order = _ranking.order(
        rank_by,
        rank_metric,
        {c: frame[c].to_numpy() for c in frame.columns if c not in ("interaction", "features", "level")},
        frame["arity"].to_numpy(),
        _significance.annotate(
            frame,
            members_all,
            residual_tasks,
            n,
            [(frame["level_score"].to_numpy(), frame["level_df"].to_numpy(), n)],
            (frame["grid_score"].to_numpy(), frame["grid_df"].to_numpy(), _grid.grid_rows(n)),
        ),
    )
    frame = frame.iloc[order].reset_index(drop=True)
    frame = _folding.fold(frame, matrices, columns)
    if deferred:
        details_per_call = min(size, max(1, columns_per_call // 2))
        _score_details(frame, members_all[order], scorer, metric_names, single_scores, detail_rows, details_per_call)
    return MiningResult(frame, rank_by, rank_metric, tgt.treatment, quality, names, tgt.classes, n, fdr)


def _encode(columns, tgt, quality, cpu, on_column):
    """float32 matrices, one per scoring task, and the columns kept.

    Numeric columns: missing and non-finite cells replaced by the column mean.
    Categorical columns: ordered target statistics against each task's target
    (in the target's own units); a column whose encoding is constant for
    every task (every category seen once, like an identifier) is dropped and
    reported. Every column is then standardised (`_table.standardise`)."""
    n_tasks = len(tgt.tasks)
    has_categorical = any(c.kind == "categorical" for c in columns)
    n = len(tgt.tasks[0])
    mats = [np.empty((n, len(columns)), dtype=np.float32) for _ in range(n_tasks if has_categorical else 1)]
    kept_mask = np.ones(len(columns), dtype=bool)

    def encode_group(positions: range) -> list[tuple[str, str, int]]:
        """Encodes and standardises a group of columns into a feature-major
        block, then writes it across the matrices (writing one column of a
        row-major matrix touches a cache line per row for four bytes of
        it). Returns what the quality report learns, in column order."""
        block = np.empty((len(mats), len(positions), n), dtype=np.float32)
        learnt = []
        for k, j in enumerate(positions):
            col = columns[j]
            if col.kind == "numeric":
                block[:, k], imputed = _numeric_values(col)
                if imputed:
                    learnt.append(("imputed", col.name, imputed))
                continue
            encoded = [
                np.asarray(cpu.OTSEncoder(seed=ENCODER_SEED).fit_transform(col.values, y), dtype=np.float32)
                for y in tgt.encoding_targets
            ]
            if all(e.min() == e.max() for e in encoded):
                learnt.append(("constant", col.name, j))
            for t, e in enumerate(encoded[: len(mats)]):
                block[t, k] = _table.standardise(e)
        for t, m in enumerate(mats):
            m[:, positions.start : positions.stop] = block[t].T
        return learnt

    # Groups of columns are encoded side by side: numpy and the encoder
    # release the interpreter lock for the work on each column.
    groups = [range(s, min(s + ENCODE_GROUP, len(columns))) for s in range(0, len(columns), ENCODE_GROUP)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=_plan.usable_cores()) as pool:
        for positions, learnt in zip(groups, pool.map(encode_group, groups)):
            for what, name, value in learnt:
                if what == "imputed":
                    quality.imputed[name] = value
                else:
                    quality.dropped[name] = (
                        "DROP: its encoding is constant (every category appears once, like an identifier)"
                    )
                    quality.notes.pop(name, None)
                    kept_mask[value] = False
            on_column(positions.stop)
    kept = [c for c, k in zip(columns, kept_mask) if k]
    if not kept_mask.all():
        mats = [m[:, kept_mask] for m in mats]
    mats = [np.ascontiguousarray(m) for m in mats]
    if len(mats) == 1:
        mats = mats * n_tasks  # one shared matrix
    return mats, kept


def _numeric_values(col) -> tuple[np.ndarray, int]:
    """A numeric column standardised (float32), its missing and non-finite
    cells replaced by the mean of the others first, and their count."""
    values = np.array(col.values, dtype=np.float64)
    bad = ~np.isfinite(values)
    imputed = int(bad.sum())
    if imputed:
        values[bad] = _table.finite_mean(values[~bad]) if imputed < len(values) else 0.0
    return _table.standardise(values), imputed


@functools.cache
def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return None


def _return_freed_memory() -> None:
    """Hands the pages the allocator holds free back to the system (glibc's
    malloc_trim): the encoding and the fit leave tens of megabytes free in
    its arenas, which would otherwise add to the peak of the scoring."""
    trim = _malloc_trim()
    if trim is not None:
        trim(0)


def _score_details(frame, members, scorer, metric_names, single_scores, detail_rows, size) -> None:
    """Scores the target's metrics (and their lifts) in place for the first
    `detail_rows` interactions and single features of the ranked `frame`
    that wait for them, and for the single features of those interactions
    (their lifts need them). `members`: the feature positions of the rows;
    `single_scores`: per feature, its metrics (NaN until scored), updated."""
    arity = frame["arity"].to_numpy()
    waiting = np.isnan(frame[metric_names[0]].to_numpy())
    interactions = np.flatnonzero((arity >= 2) & waiting)[:detail_rows]
    single_rows = np.flatnonzero(arity == 1)
    row_of_feature = np.full(len(single_scores), -1, dtype=np.int64)
    row_of_feature[members[single_rows, 0]] = single_rows
    wanted = np.concatenate(
        [members[interactions].ravel(), members[np.flatnonzero((arity == 1) & waiting)[:detail_rows], 0]]
    )
    wanted = np.unique(wanted[wanted >= 0])
    singles = row_of_feature[wanted]
    singles = singles[(singles >= 0) & waiting[np.maximum(singles, 0)]]
    lift = {name: frame[f"{name}_lift"].to_numpy().copy() for name in metric_names}
    values = {name: frame[name].to_numpy().copy() for name in metric_names}
    for name in metric_names:
        lift[name][waiting] = np.nan
    for rows in (singles, interactions):
        if len(rows) == 0:
            continue
        # One engine call per arity and chunk; the scores are placed back by row.
        sizes = arity[rows]
        groups = [rows[sizes == a] for a in np.unique(sizes)]
        chunks = [members[g[i : i + size], : arity[g[0]]] for g in groups for i in range(0, len(g), size)]
        scores = scorer.score(chunks)
        placed = np.concatenate(groups)
        if rows is singles:
            single_scores[members[placed, 0]] = scores
        for m, name in enumerate(metric_names):
            values[name][placed] = scores[:, m]
            lift[name][placed] = _ranking.lifts(name, scores[:, m], single_scores[:, m], members[placed])
    for name in metric_names:
        frame[name] = values[name]
        frame[f"{name}_lift"] = lift[name]


def _add_level_scores(frame, members, columns, quality, tasks, residual_scorer) -> None:
    """Adds the per-level test of the pairs that hold a class-like column
    (`_categorical`): `level_score` (share of the residual's variance),
    `level_df` and `level`; NaN, 0 and None elsewhere, and everywhere when
    no residual was fitted."""
    if residual_scorer is None:
        scores = _categorical.LevelScores.empty(len(frame))
    else:
        unique_counts = {entry[0]: entry[3] for entry in quality.entropy}
        levels = [_categorical.levels_of(c, unique_counts.get(c.name, 0)) for c in columns]
        residuals = [t.y for t in residual_scorer.tasks]
        scores = _categorical.pair_scores(members, [c.name for c in columns], levels, tasks[0].X, residuals)
    frame["level_score"] = scores.score
    frame["level_df"] = scores.df
    frame["level"] = pd.Series(scores.level, index=frame.index, dtype=object)


def _variance_strength(core, residual_scorer, metric, p, bins, client, buffers, columns_per_call) -> np.ndarray:
    """Per feature, how strongly the residual's spread grows with the
    feature's distance from its mean: the square of the centred feature scored
    against the squared residual. A feature that acts only through a product
    with others (a triple x·y·z has no pair that correlates with the target)
    still widens the residual, so this finds the members of higher-arity
    interactions that pair scores cannot.

    The spread of a 0/1 target's Pearson residual does not grow with the
    members of a triple on the link scale, so the pool interleaves this
    ranking with the triples' screen (`_triples.member_strength`, the largest
    over the tasks) of the features ranked first here."""
    tasks = []
    for t in residual_scorer.tasks:
        centred = t.y.astype(np.float64) - t.y.astype(np.float64).mean()
        tasks.append(Task(t.X, (centred * centred).astype(np.float32)))
    scorer = Scorer(core, tasks, [metric], bins, client, buffers)
    squares = np.repeat(np.arange(p, dtype=np.int64), 2).reshape(p, 2)
    chunks = [squares[k : k + columns_per_call] for k in range(0, p, columns_per_call)]
    spread = _ranking.strength(metric, scorer.score(chunks)[:, 0])
    screened = _plan.strongest(spread, _triples.SCREEN_FEATURES)
    triples = np.max([_triples.member_strength(t.X, t.y, screened) for t in residual_scorer.tasks], axis=0)
    return _triples.interleaved(spread, triples)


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
