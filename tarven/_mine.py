"""`tarven.mine`: from a table and a target to ranked interaction scores."""

from __future__ import annotations

import concurrent.futures
import ctypes
import dataclasses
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
    document,
)
from ._ranking import MODES, RANK_MODES, RankMode
from ._result import MiningResult
from ._scoring import Scorer, ScoringContext, Task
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
    data: object,
    target: object,
    *,
    rank_by: str = DEFAULT_RANK_BY,
    max_arity: int = DEFAULT_MAX_ARITY,
    max_features: int | None = None,
    metrics: Sequence[str] = METRICS,
    mi_bins: int | None = None,
    chunk_size: int | None = None,
    progress: Callable[[str, int, int], None] | None = None,
    client: object = None,
    feature_names: Sequence[str] | None = None,
    rank_metric: str | None = None,
    residual_metrics: Sequence[str] | None = None,
    pool_size: int = DEFAULT_POOL,
    task: str = DEFAULT_TASK,
    detail_rows: int | None = DEFAULT_DETAIL_ROWS,
    fdr: float = DEFAULT_FDR,
    drop_missing_target: bool = False,
) -> MiningResult:
    # The docstring is made from the table of options (`document` below).
    settings = _Settings.checked(locals())
    core, cpu = _native()
    table, tgt, quality, keep = _read(data, target, feature_names, settings, cpu)
    matrices, columns = _encode(table, keep, tgt, quality, cpu, settings.report)
    context = ScoringContext(core, settings.bins, client)
    # Held in native buffers; the encoded arrays go with this name.
    matrices = context.hold(matrices)
    fitted = _fit(context, matrices, tgt, settings)
    _return_freed_memory()
    candidates = _score_candidates(context, fitted, settings, cpu)
    frame, members = _rank(candidates, fitted, settings, columns, quality)
    frame = _folding.fold(frame, fitted.matrices, columns)
    if settings.deferred:
        _return_freed_memory()
        _score_details(frame, members, candidates)
    return MiningResult(
        frame,
        settings.mode.name,
        settings.rank_metric,
        tgt.treatment,
        quality,
        [c.name for c in columns],
        tgt.classes,
        table.n_samples,
        settings.fdr,
    )


document(
    mine,
    """Scores single features, every pair and (with `max_arity` 3 or more) the
combinations of the strongest features against a target; returns a
`MiningResult` ranked so that interactions adding information come first.

data, target: a numpy 2-D array and an array of target values (names from
    `feature_names`, else x0, x1, ...), or a pandas / polars DataFrame and
    the name of its target column (the other columns are the features).
    Text and categorical columns are encoded with ordered target
    statistics; missing values are replaced by the column mean; both are
    reported in `result.quality`.""",
)


# The options checked by `_Settings`, in the order their errors are raised.
_CHECKED = (
    "rank_by",
    "metrics",
    "rank_metric",
    "residual_metrics",
    "max_arity",
    "max_features",
    "pool_size",
    "detail_rows",
    "chunk_size",
    "mi_bins",
    "fdr",
    "task",
    "drop_missing_target",
    "progress",
)


@dataclasses.dataclass(frozen=True)
class _Settings:
    """The checked options of one run, and what follows from them."""

    mode: RankMode
    metric_names: list[str]
    rank_metric: str
    # Metrics scored against the residual.
    residual_names: list[str]
    max_arity: int
    max_features: int | None
    pool_size: int
    detail_rows: int | None
    chunk_size: int | None
    mi_bins: int | None
    fdr: float
    task: str
    drop_missing_target: bool
    report: Callable[[str, int, int], None]

    @classmethod
    def checked(cls, given: dict) -> _Settings:
        """The settings of `mine`'s arguments `given`; raises InputError."""
        options = {name: check(name, given[name]) for name in _CHECKED}
        mode = MODES[options.pop("rank_by")]
        metric_names = options.pop("metrics")
        rank_metric = options.pop("rank_metric")
        if rank_metric is None:
            rank_metric = DEFAULT_RANK_METRIC if DEFAULT_RANK_METRIC in metric_names else metric_names[0]
        if rank_metric not in metric_names:
            raise InputError(f"rank_metric {rank_metric!r} is not among the scored metrics ({', '.join(metric_names)})")
        residual_names = options.pop("residual_metrics")
        if residual_names is None:
            residual_names = [rank_metric] if mode.fits_residual else []
        elif mode.fits_residual and rank_metric not in residual_names:
            residual_names.append(rank_metric)
        if mode.fits_residual and not {"r2", "pearson"} & set(residual_names):
            residual_names.append("r2")  # the p-values are read from the residual R²
        report = options.pop("progress") or (lambda stage, done, total: None)
        return cls(mode, metric_names, rank_metric, residual_names, report=report, **options)

    @property
    def bins(self) -> int:
        return DEFAULT_MI_BINS if self.mi_bins is None else self.mi_bins

    @property
    def deferred(self) -> bool:
        """The target's metrics wait for the ranking: only its first rows
        are scored against the target (`_score_details`)."""
        return self.mode.fits_residual and self.detail_rows is not None


def _read(data, target, feature_names, settings: _Settings, cpu):
    """The table, its target prepared, the quality report and the positions
    of the columns it keeps."""
    table = _table.adapt(data, target, feature_names)
    missing_target_rows = 0
    if settings.drop_missing_target:
        table, missing_target_rows = _target.drop_missing(table)
    n = table.n_samples
    tgt = _target.prepare(table.target, table.target_name, n, settings.task)
    if settings.mi_bins is not None and n < settings.mi_bins:
        raise InputError(
            f"mi_bins is {settings.mi_bins} but the table has only {n} rows; "
            "mutual information needs at least one row per bin"
        )
    settings.report("quality", 0, 1)
    quality, keep = _quality.assess(table, cpu.DataQualityAnalyzer())
    quality.missing_target_rows = missing_target_rows
    settings.report("quality", 1, 1)
    return table, tgt, quality, keep


@dataclasses.dataclass
class _Fitted:
    """The scoring tasks of a run and their scorers: the target's, and the
    residual's with the pairs' grid scorers when the residual is fitted."""

    matrices: list[np.ndarray]
    tasks: list[Task]
    scorer: Scorer
    residual_tasks: list[Task]
    residual_scorer: Scorer | None
    grids: list[_grid.GridScorer]


def _fit(context: ScoringContext, matrices, tgt, settings: _Settings) -> _Fitted:
    """The scorers of the held matrices, and each task's residual when a
    metric is scored against it."""
    tasks = [Task(X, y) for X, y in zip(matrices, tgt.tasks)]
    fitted = _Fitted(matrices, tasks, context.scorer(tasks, settings.metric_names), [], None, [])
    if not settings.residual_names:
        return fitted
    settings.report("fit", 0, len(tasks))
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        # The grids' bin codes, one set per distinct matrix, are found beside
        # the residual fits, which keep one core busy.
        matrices_of_tasks = {id(t.X): t.X for t in tasks} if settings.mode.fits_residual else {}
        codes = {key: pool.submit(_grid.grid_codes, X) for key, X in matrices_of_tasks.items()}
        for k, t in enumerate(tasks):
            r = _link.residual(t.X, t.y, tgt.kind)
            fitted.residual_tasks.append(Task(t.X, r.astype(np.float32)))
            if settings.mode.fits_residual:
                fitted.grids.append(_grid.GridScorer(t.X, r, codes[id(t.X)].result()))
            settings.report("fit", k + 1, len(tasks))
    fitted.residual_scorer = context.scorer(fitted.residual_tasks, settings.residual_names)
    return fitted


class _Candidates:
    """The candidates scored so far: their feature positions (one row each,
    padded with -1) and their score blocks, and the progress of the stage."""

    def __init__(self, fitted: _Fitted, settings: _Settings, n_features: int):
        self.fitted, self.settings = fitted, settings
        n = len(fitted.tasks[0].y)
        scored = settings.residual_names + ([] if settings.deferred else settings.metric_names)
        self.size = settings.chunk_size or _plan.default_chunk_size(n, scored)
        self.pair_block = _plan.pair_block(n)
        self.members: list[np.ndarray] = []
        self.blocks: list[np.ndarray] = []
        self.residual_blocks: list[np.ndarray] = []
        self.grid_blocks: list[tuple[np.ndarray, np.ndarray]] = []
        self.single_scores = np.zeros((0, len(settings.metric_names)))
        self.done = 0
        self.total = _candidate_count(n_features, settings)

    @property
    def columns_per_call(self) -> int:
        """A call centres every column it reads: on a long table the single
        features go a tile of columns at a time, as the pairs do."""
        return 2 * self.pair_block

    def advance(self, count: int) -> None:
        self.done += count
        self.settings.report("score", self.done, self.total)

    def run(self, chunks, target_metrics: bool = True) -> None:
        """Scores `chunks` against the residual and, with `target_metrics`,
        against the target (NaN otherwise)."""
        chunks = list(chunks)
        fitted, arity = self.fitted, self.settings.max_arity
        # Both submitted before either is gathered: on a cluster they run side by side.
        scored = fitted.scorer.submit(chunks, self.advance) if target_metrics else None
        residual = fitted.residual_scorer.submit(chunks) if fitted.residual_scorer is not None else None
        count = sum(len(c) for c in chunks)
        waiting = np.full((count, len(self.settings.metric_names)), np.nan)
        self.blocks.append(scored() if scored is not None else waiting)
        if residual is not None:
            self.residual_blocks.append(residual())
        if scored is None:
            self.advance(count)
        for c in chunks:
            c = np.asarray(c, dtype=np.int64)
            padded = np.full((len(c), arity), -1, dtype=np.int64)
            padded[:, : c.shape[1]] = c
            self.members.append(padded)
            self.grid_blocks.append(_grid.combined_scores(fitted.grids, c))


def _candidate_count(p: int, settings: _Settings) -> int:
    total = p
    if settings.max_arity >= 2:
        total += _plan.pair_count(min(p, settings.max_features or p))
    pool = min(settings.pool_size, p)
    return total + sum(math.comb(pool, k) for k in range(3, settings.max_arity + 1))


def _score_candidates(context: ScoringContext, fitted: _Fitted, settings: _Settings, cpu) -> _Candidates:
    """Scores the single features, the pairs (of the strongest `max_features`
    when given) and the higher arities among the triple pool."""
    p = fitted.matrices[0].shape[1]
    settings.report("plan", 0, 1)
    candidates = _Candidates(fitted, settings, p)
    settings.report("plan", 1, 1)
    settings.report("score", 0, candidates.total)
    size, deferred, max_features = candidates.size, settings.deferred, settings.max_features
    # Deferred, the single features' metrics wait too, unless max_features
    # picks the pairs' features by them.
    singles = _plan.single_chunks(p, min(size, candidates.columns_per_call))
    candidates.run(singles, not deferred or max_features is not None)
    candidates.single_scores = candidates.blocks[0].copy()
    if settings.max_arity >= 2 and p >= 2:
        pair_pool = list(range(p))
        if max_features is not None and max_features < p:
            rank_column = candidates.single_scores[:, settings.metric_names.index(settings.rank_metric)]
            pair_pool = _plan.strongest(_ranking.strength(settings.rank_metric, rank_column), max_features)
        candidates.run(_plan.pair_chunks(pair_pool, size, cpu.SmartScheduler, candidates.pair_block), not deferred)
    if settings.max_arity >= 3 and p >= 3:
        pool = _triple_pool(context, candidates, p)
        higher = [
            chunk
            for arity in range(3, settings.max_arity + 1)
            for chunk in _plan.window_chunks(pool, arity, size, cpu.CacheAwareScheduler)
        ]
        candidates.run(higher, not deferred)
    return candidates


def _triple_pool(context: ScoringContext, candidates: _Candidates, p: int) -> list[int]:
    """The features among which combinations of 3 and more are formed, chosen
    as the ranking mode says."""
    settings = candidates.settings
    if settings.mode.triple_pool == "spread":
        strength = _variance_strength(context, candidates, settings.rank_metric, p)
    else:
        strength = _pair_strength(candidates, settings, p)
    return _plan.strongest(strength, min(settings.pool_size, p))


def _rank(candidates: _Candidates, fitted: _Fitted, settings: _Settings, columns, quality):
    """The scores of every candidate as a frame, with the grid, per-level and
    significance columns, in ranking order; and the candidates' feature
    positions in the same order."""
    members = np.concatenate(candidates.members)
    frame = _frame(members, [c.name for c in columns], settings, candidates)
    frame["grid_score"], frame["grid_df"] = (np.concatenate(parts) for parts in zip(*candidates.grid_blocks))
    _add_level_scores(frame, members, columns, quality, fitted)
    n = len(fitted.tasks[0].y)
    log_p = _significance.annotate(
        frame,
        members,
        fitted.residual_tasks,
        n,
        [(frame["level_score"].to_numpy(), frame["level_df"].to_numpy(), n)],
        (frame["grid_score"].to_numpy(), frame["grid_df"].to_numpy(), _grid.grid_rows(n)),
    )
    values = {c: frame[c].to_numpy() for c in frame.columns if c not in ("interaction", "features", "level")}
    order = _ranking.order(settings.mode, settings.rank_metric, values, frame["arity"].to_numpy(), log_p)
    return frame.iloc[order].reset_index(drop=True), members[order]


def _encode(table, keep, tgt, quality, cpu, report):
    """float32 matrices, one per scoring task, and the columns kept of the
    columns of `table` at the positions `keep`.

    Numeric columns: missing and non-finite cells replaced by the column mean.
    Categorical columns: ordered target statistics against each task's target
    (in the target's own units); a column whose encoding is constant for
    every task (every category seen once, like an identifier) is dropped and
    reported. Every column is then standardised (`_table.standardise`)."""
    columns = [table.columns[j] for j in keep]
    report("encode", 0, len(columns))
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
    with _plan.core_pool() as pool:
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
            report("encode", positions.stop, len(columns))
    kept = [c for c, k in zip(columns, kept_mask) if k]
    if not kept:
        raise InputError("no feature column is left: every column is constant or empty")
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


def _score_details(frame, members, candidates: _Candidates) -> None:
    """Scores the target's metrics (and their lifts) in place for the first
    `detail_rows` interactions and single features of the ranked `frame`
    that wait for them, and for the single features of those interactions
    (their lifts need them). `members`: the feature positions of the rows;
    the single features' metrics (NaN until scored) are updated in
    `candidates.single_scores`."""
    metric_names, detail_rows = candidates.settings.metric_names, candidates.settings.detail_rows
    single_scores = candidates.single_scores
    size = min(candidates.size, candidates.pair_block)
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
        scores = candidates.fitted.scorer.score(chunks)
        placed = np.concatenate(groups)
        if rows is singles:
            single_scores[members[placed, 0]] = scores
        for m, name in enumerate(metric_names):
            values[name][placed] = scores[:, m]
            lift[name][placed] = _ranking.lifts(name, scores[:, m], single_scores[:, m], members[placed])
    for name in metric_names:
        frame[name] = values[name]
        frame[f"{name}_lift"] = lift[name]


def _add_level_scores(frame, members, columns, quality, fitted: _Fitted) -> None:
    """Adds the per-level test of the pairs that hold a class-like column
    (`_categorical`): `level_score` (share of the residual's variance),
    `level_df` and `level`; NaN, 0 and None elsewhere, and everywhere when
    no residual was fitted."""
    if fitted.residual_scorer is None:
        scores = _categorical.LevelScores.empty(len(frame))
    else:
        unique_counts = {entry[0]: entry[3] for entry in quality.entropy}
        levels = [_categorical.levels_of(c, unique_counts.get(c.name, 0)) for c in columns]
        residuals = [t.y for t in fitted.residual_tasks]
        scores = _categorical.pair_scores(members, [c.name for c in columns], levels, fitted.tasks[0].X, residuals)
    frame["level_score"] = scores.score
    frame["level_df"] = scores.df
    frame["level"] = pd.Series(scores.level, index=frame.index, dtype=object)


def _variance_strength(context: ScoringContext, candidates: _Candidates, metric: str, p: int) -> np.ndarray:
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
    for t in candidates.fitted.residual_tasks:
        centred = t.y.astype(np.float64) - t.y.astype(np.float64).mean()
        tasks.append(Task(t.X, (centred * centred).astype(np.float32)))
    squares = np.repeat(np.arange(p, dtype=np.int64), 2).reshape(p, 2)
    step = candidates.columns_per_call
    chunks = [squares[k : k + step] for k in range(0, p, step)]
    spread = _ranking.strength(metric, context.scorer(tasks, [metric]).score(chunks)[:, 0])
    screened = _plan.strongest(spread, _triples.SCREEN_FEATURES)
    residual_tasks = candidates.fitted.residual_tasks
    triples = np.max([_triples.member_strength(t.X, t.y, screened) for t in residual_tasks], axis=0)
    return _triples.interleaved(spread, triples)


def _pair_strength(candidates: _Candidates, settings: _Settings, p: int) -> np.ndarray:
    """Per feature, the best ranking key among the scored pairs that hold it."""
    metric = settings.rank_metric
    members = np.concatenate(candidates.members)
    column = np.concatenate(candidates.blocks)[:, settings.metric_names.index(metric)]
    # The first p rows are the single features.
    lifts = _ranking.lifts(metric, column, column[:p], members)
    key = settings.mode.key(metric, {metric: column, f"{metric}_lift": lifts})
    pairs = (members >= 0).sum(axis=1) == 2
    best = np.full(p, -np.inf)
    for k in (0, 1):
        np.maximum.at(best, members[pairs, k], key[pairs])
    return best


def _frame(members, names, settings: _Settings, candidates: _Candidates) -> pd.DataFrame:
    metric_names, residual_names = settings.metric_names, settings.residual_names
    scores = np.concatenate(candidates.blocks)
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
        residual = np.concatenate(candidates.residual_blocks)
        for m, name in enumerate(residual_names):
            data[f"residual_{name}"] = residual[:, m]
    for m, name in enumerate(metric_names):
        data[f"{name}_lift"] = _ranking.lifts(name, scores[:, m], candidates.single_scores[:, m], members)
    return pd.DataFrame(data)
