"""Chunked scoring with `score_combos_buffer`, in-process or on a cluster.

One scoring task per target (one for regression and binary targets, one per
class of a multi-class target). Each task has its own feature matrix, since
the categorical columns are encoded against that task's target; purely
numeric tables share one matrix between the tasks.
"""

from __future__ import annotations

import dataclasses

import numpy as np

from ._target import combine_classes


@dataclasses.dataclass
class Task:
    X: np.ndarray  # float32 (n_samples, n_features), C-contiguous
    y: np.ndarray  # float32 (n_samples,)
    X_buf: object = None
    y_buf: object = None


class ScoringContext:
    """What the scorers of one run share: the engine module, the bins of
    mutual information asked for, the client (None in process) with the
    run's cluster session, and the native buffers of the matrices, so that
    tasks sharing a matrix share its buffer across every scorer of the run.
    The session keeps the tables on the workers until the context goes."""

    def __init__(self, core, mi_bins: int, client=None):
        self.core = core
        self.mi_bins = mi_bins
        self.client = client
        self.session = None
        if client is not None:
            from .distributed import Session

            self.session = client if isinstance(client, Session) else Session(client)
        # id of a matrix -> (the matrix, its native buffer); the matrix is
        # kept so that its id is not reused.
        self._buffers: dict[int, tuple[np.ndarray, object]] = {}

    def hold(self, matrices: list[np.ndarray]) -> list[np.ndarray]:
        """In process, each distinct matrix copied into a native buffer once
        and returned as a read-only view of it: the numpy copy can go, so the
        encoded table is held once, not twice. On a cluster, `matrices` as
        they are."""
        if self.client is not None:
            return matrices
        views: dict[int, np.ndarray] = {}
        for m in matrices:
            if id(m) in views:
                continue
            native = self.core.NativeMatrixBuffer(m)
            view = np.asarray(memoryview(native)).reshape(m.shape)
            view.flags.writeable = False
            self._buffers[id(view)] = (view, native)
            views[id(m)] = view
        return [views[id(m)] for m in matrices]

    def native_matrix(self, X: np.ndarray) -> object:
        key = id(X)
        if key not in self._buffers:
            self._buffers[key] = (X, self.core.NativeMatrixBuffer(X))
        return self._buffers[key][1]

    def scorer(self, tasks: list[Task], metrics: list[str]) -> Scorer:
        return Scorer(self, tasks, metrics)


class Scorer:
    """Scores chunks of candidates against every task and combines the tasks."""

    def __init__(self, context: ScoringContext, tasks: list[Task], metrics: list[str]):
        self.context = context
        self.metrics = list(metrics)
        self.tasks = tasks
        if context.client is None:
            for task in tasks:
                task.X_buf = context.native_matrix(task.X)
                task.y_buf = context.core.NativeVectorBuffer(task.y)

    def score(self, chunks, on_chunk=None) -> np.ndarray:
        """float64 (n_candidates, n_metrics): the chunks' rows in order, the
        tasks combined by `combine_classes`."""
        return self.submit(chunks, on_chunk)()

    def submit(self, chunks, on_chunk=None):
        """A function returning what `score` returns. On a cluster every task
        of every target is submitted before it returns, so the scorings of
        several scorers submitted in turn run side by side; in process the
        scoring is done here."""
        if not self.metrics:
            total = sum(len(c) for c in chunks)
            return lambda: np.zeros((total, 0))
        context = self.context
        if context.session is not None:
            chunks = [np.asarray(c, dtype=np.int64) for c in chunks]
            # Progress follows the first target; the others take as long.
            jobs = [
                context.session.submit(
                    t.X,
                    t.y,
                    chunks,
                    self.metrics,
                    context.mi_bins,
                    progress=_Relay(on_chunk) if on_chunk is not None and k == 0 else None,
                )
                for k, t in enumerate(self.tasks)
            ]
            return lambda: self._combine([job.result().reshape(-1, len(self.metrics)) for job in jobs])
        rows = self._score_here(chunks, on_chunk)
        return lambda: rows

    def _score_here(self, chunks, on_chunk):
        parts = []
        core, mi_bins = self.context.core, self.context.mi_bins
        for chunk in chunks:
            combos = np.asarray(chunk, dtype=np.int64).tolist()
            per_task = [
                np.asarray(
                    core.score_combos_buffer(t.X_buf, t.y_buf, combos, self.metrics, mi_bins),
                    dtype=np.float64,
                ).reshape(-1, len(self.metrics))
                for t in self.tasks
            ]
            parts.append(self._combine(per_task))
            if on_chunk is not None:
                on_chunk(len(combos))
        if not parts:
            return np.zeros((0, len(self.metrics)))
        return np.concatenate(parts)

    def _combine(self, per_task: list[np.ndarray]) -> np.ndarray:
        if len(per_task) == 1:
            return per_task[0]
        return np.stack([combine_classes([t[:, m] for t in per_task]) for m in range(len(self.metrics))], axis=1)


class _Relay:
    """Turns the cluster's progress(stage, done, total) into increments."""

    def __init__(self, on_chunk):
        self.on_chunk = on_chunk
        self.done = 0

    def __call__(self, stage: str, done: int, total: int) -> None:
        if done > self.done:
            self.on_chunk(done - self.done)
            self.done = done
