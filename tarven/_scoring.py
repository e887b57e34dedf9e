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


def held_natively(core, matrices: list[np.ndarray], buffers: dict) -> list[np.ndarray]:
    """Each distinct matrix copied into a native buffer once and returned as a
    read-only view of it: the numpy copy can go, so the encoded table is held
    once, not twice. `buffers` records the buffers for the scorers."""
    views: dict[int, np.ndarray] = {}
    for m in matrices:
        if id(m) in views:
            continue
        native = core.NativeMatrixBuffer(m)
        view = np.asarray(memoryview(native)).reshape(m.shape)
        view.flags.writeable = False
        buffers[id(view)] = (view, native)
        views[id(m)] = view
    return [views[id(m)] for m in matrices]


class Scorer:
    """Scores chunks of candidates against every task and combines the tasks."""

    def __init__(
        self, core, tasks: list[Task], metrics: list[str], mi_bins: int, client=None, buffers: dict | None = None
    ):
        self.core = core
        self.metrics = list(metrics)
        self.mi_bins = mi_bins
        self.client = client
        self.tasks = tasks
        # Tasks that share a matrix share its native buffer too; `buffers`
        # carries them over between scorers of one run.
        buffers = {} if buffers is None else buffers
        if client is not None:
            # One session per run: the tables stay on the workers for all
            # its scorers and are released when the run's buffers go.
            from .distributed import Session

            if isinstance(client, Session):
                self.session = client
            else:
                self.session = buffers.get("cluster session") or buffers.setdefault("cluster session", Session(client))
        for task in tasks:
            if client is None:
                key = id(task.X)
                if key not in buffers:
                    buffers[key] = (task.X, core.NativeMatrixBuffer(task.X))
                task.X_buf = buffers[key][1]
                task.y_buf = core.NativeVectorBuffer(task.y)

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
        if self.client is not None:
            chunks = [np.asarray(c, dtype=np.int64) for c in chunks]
            # Progress follows the first target; the others take as long.
            jobs = [
                self.session.submit(
                    t.X,
                    t.y,
                    chunks,
                    self.metrics,
                    self.mi_bins,
                    progress=_Relay(on_chunk) if on_chunk is not None and k == 0 else None,
                )
                for k, t in enumerate(self.tasks)
            ]
            return lambda: self._combine([job.result().reshape(-1, len(self.metrics)) for job in jobs])
        rows = self._score_here(chunks, on_chunk)
        return lambda: rows

    def _score_here(self, chunks, on_chunk):
        parts = []
        for chunk in chunks:
            combos = np.asarray(chunk, dtype=np.int64).tolist()
            per_task = [
                np.asarray(
                    self.core.score_combos_buffer(t.X_buf, t.y_buf, combos, self.metrics, self.mi_bins),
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
