"""Scoring candidate interactions on a Dask cluster, with the same numbers as
one process.

    from distributed import Client
    import tarven

    client = Client("tcp://scheduler:8786")     # or tarven.distributed.make_client(workers=4)
    result = tarven.mine(df, "price", client=client)

`score_on_cluster` sends the table and the target once to every worker, cuts
the candidates into tasks that follow the order of the chunks it is given, and
scores each task on a worker with `tarven_core.score_combos_buffer`. A
candidate's scores depend only on the table, the target, the candidate, the
metric list, `mi_bins` and the SIMD form, never on which worker or how many
threads scored it, so the concatenated rows are bit-identical to one
in-process call. Tasks of a worker that dies are computed again elsewhere.

The rows themselves are not partitioned: every worker holds the whole table
(see `WorkerMemoryError`).
"""

from __future__ import annotations

import hashlib
import itertools
import math
import os
import sys
import threading
import weakref
from collections import OrderedDict
from collections.abc import Callable, Sequence

import numpy as np

from .errors import InputError

try:
    import distributed
except ImportError as exc:  # the optional extra is not installed
    raise ImportError(
        "scoring on a cluster needs Dask distributed, which is not installed: "
        "pip install 'tarven[dask]'"
    ) from exc

__all__ = ["WorkerMemoryError", "make_client", "score_on_cluster"]

# Task size. One task costs the cluster about 10 ms of worker time for
# scheduling, transfer and results (measured on a local cluster, see
# bench/cluster_bench.py), and a candidate costs about 12 ns per sample when a
# rank metric (Spearman or mutual information, which sort) is asked for, about
# 1.5 ns per sample for Pearson and R² alone. Tasks of about half a second keep
# the overhead near 2 %; they shrink, down to 50 ms, when that is needed to
# give every worker thread TASKS_PER_THREAD tasks, which balances the load and
# bounds the work lost with a worker.
TASK_SECONDS = 0.5
MIN_TASK_SECONDS = 0.05
TASKS_PER_THREAD = 4
SECONDS_PER_SAMPLE = {"ranks": 12e-9, "moments": 1.5e-9}

# Tasks that raise are tried again this many times; tasks lost with their
# worker are recomputed by the scheduler whatever this says.
RETRIES = 2

# The native buffers are built outside the memory Dask manages and cannot
# spill, so the estimate must fit under the fraction at which Dask pauses a
# worker.
MEMORY_FRACTION = 0.8


class WorkerMemoryError(InputError, MemoryError):
    """The table does not fit the memory limit of a worker of the cluster.

    Every worker holds the whole table (the array it receives and the native
    copy it scores from) plus the scratch of the tasks it runs at once; rows
    are not partitioned across workers. An input error (the table is too
    large for the cluster given) as well as a MemoryError."""


# ---------------------------------------------------------------------------
# Client side
# ---------------------------------------------------------------------------

def make_client(scheduler: str | None = None, workers: int | None = None) -> distributed.Client:
    """A Client connected to the scheduler at `scheduler`, or to a new local
    cluster of `workers` processes (default: one per core).

    Local workers get cores // workers threads each and OMP_NUM_THREADS=1,
    so processes × threads does not exceed the cores: each task scores on one
    thread and the worker's threads run tasks side by side. The local
    scheduler and its status page listen on 127.0.0.1 only, on free ports.
    Closing the client closes the local cluster."""
    if scheduler is not None and workers is not None:
        raise ValueError("give either a scheduler address or a number of workers, not both")
    if scheduler is not None:
        if not isinstance(scheduler, str) or not scheduler.strip():
            raise ValueError("scheduler must be an address such as tcp://host:8786")
        return distributed.Client(scheduler)
    cores = _usable_cores()
    if workers is None:
        workers = cores
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    return distributed.Client(
        n_workers=workers,
        threads_per_worker=max(1, cores // workers),
        processes=True,
        host="127.0.0.1",
        dashboard_address=":0",
        env={"OMP_NUM_THREADS": "1"},
    )


def score_on_cluster(
    client: distributed.Client,
    X: np.ndarray,
    y: np.ndarray,
    chunks: Sequence,
    metric_ids,
    mi_bins: int,
    *,
    progress: Callable[[str, int, int], None] | None = None,
    task_size: int | None = None,
) -> np.ndarray:
    """Score every candidate of `chunks` on the cluster behind `client`.

    `X` is the (n_samples, n_features) table and `y` the target, both read as
    float32; `chunks` is a list of candidate lists (each a list of lists of
    feature indices, or a 2-D integer array for one arity). Returns a float64
    array with one row per candidate, the chunks' candidates in order, equal
    bit for bit to the rows of `tarven_core.score_combos_buffer` called in
    this process on the same table.

    `progress(stage, done, total)` is called with stage "score" and the
    number of candidates scored so far. `task_size` sets the candidates per
    task; by default it is chosen from the table's size and the cluster's
    threads. Raises the scoring function's own errors for bad candidates or
    metric ids before anything is sent, `WorkerMemoryError` when the table
    cannot fit a worker, and RuntimeError when a worker scores with another
    SIMD form than this process (set TARVEN_CPU_DISPATCH to a form every
    machine has, on the client and the workers alike)."""
    import tarven_core as core

    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask distributed Client, got {type(client).__name__}")
    X = np.ascontiguousarray(X, dtype=np.float32)
    y = np.ascontiguousarray(y, dtype=np.float32)
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D array, got {X.ndim} dimensions")
    if y.ndim != 1:
        raise ValueError(f"y must be a 1-D array, got {y.ndim} dimensions")
    if task_size is not None and (isinstance(task_size, bool) or not isinstance(task_size, int) or task_size < 1):
        raise ValueError(f"task_size must be a positive integer, got {task_size!r}")
    n_samples, n_features = X.shape

    # The checks and messages of the in-process call, in its order (sample
    # counts, candidates, metric ids), made on a one-sample stand-in.
    if len(y) != n_samples:
        raise ValueError("X and y must have the same number of samples")
    probe_X = core.NativeMatrixBuffer(np.zeros((1, max(n_features, 1)), dtype=np.float32))
    probe_y = core.NativeVectorBuffer(np.zeros(1, dtype=np.float32))
    for chunk in chunks:
        core.score_combos_buffer(probe_X, probe_y, chunk, [], mi_bins)
    n_metrics = len(core.score_combos_buffer(probe_X, probe_y, [[0]], metric_ids, mi_bins)[0])
    # Finite values and a non-empty table, with the errors of the buffers. A
    # float64 sum of float32 values cannot overflow, so it is finite exactly
    # when every value is.
    core.NativeVectorBuffer(y)
    if not np.isfinite(X.sum(dtype=np.float64)) or n_samples == 0 or n_features == 0:
        core.NativeMatrixBuffer(X)

    sizes = [len(chunk) for chunk in chunks]
    total = sum(sizes)
    out = np.zeros((total, n_metrics), dtype=np.float64)
    if progress is not None:
        progress("score", 0, total)
    if total == 0:
        return out

    workers = _workers(client)
    threads = sum(w.get("nthreads", 1) for w in workers.values())
    size = task_size or _task_size(total, n_samples, threads, metric_ids)
    tasks = list(_cut_tasks(chunks, sizes, size))
    packed = [_pack(chunks, pieces) for _, pieces in tasks]
    _check_memory(workers, X, y, max(_centred_features(flat, lengths) for flat, lengths in packed))
    x_key, y_key, X_sent, y_sent = _scatter_table(client, X, y)
    local_form = core.cpu_dispatch_target()

    count = len(tasks)
    submitted = client.map(
        _score_task, [x_key] * count, [y_key] * count, [X_sent] * count, [y_sent] * count,
        [flat for flat, _ in packed], [lengths for _, lengths in packed],
        [metric_ids] * count, [mi_bins] * count, [n_metrics] * count,
        pure=False, retries=RETRIES,
    )
    del packed
    futures = {fut: start for fut, (start, _) in zip(submitted, tasks)}
    done = 0
    try:
        # Results are gathered in batches as tasks finish, not one round trip
        # per task.
        for fut, result in distributed.as_completed(list(futures), with_results=True):
            if isinstance(result, BaseException):
                # A cancelled task comes back as its exception, not raised.
                raise RuntimeError(f"a scoring task did not finish on the cluster: {result!r}") from result
            form, rows = result
            if form != local_form:
                raise RuntimeError(
                    f"a worker scored with the SIMD form {form} and this process uses {local_form}, "
                    "so the last bits of Pearson and R² would differ; set TARVEN_CPU_DISPATCH to "
                    "a form every machine has, on the client and on the workers")
            start = futures.pop(fut)
            out[start:start + len(rows)] = rows
            fut.release()
            done += len(rows)
            if progress is not None:
                progress("score", done, total)
    finally:
        if futures:
            client.cancel(list(futures))
    return out


def _usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _workers(client) -> dict:
    workers = client.scheduler_info(n_workers=-1)["workers"]
    if not workers:
        # Waits for a cluster still starting; an empty one is an error, not a hang.
        try:
            client.wait_for_workers(1, timeout=60)
        except TimeoutError as exc:
            raise RuntimeError("the Dask cluster has no workers (none joined within 60 s)") from exc
        workers = client.scheduler_info(n_workers=-1)["workers"]
    return workers


def _task_size(total: int, n_samples: int, threads: int, metric_ids) -> int:
    per_candidate = max(n_samples, 1) * SECONDS_PER_SAMPLE["ranks" if _sorts(metric_ids) else "moments"]
    largest = max(1, int(TASK_SECONDS / per_candidate))
    smallest = max(1, int(MIN_TASK_SECONDS / per_candidate))
    balanced = math.ceil(total / (TASKS_PER_THREAD * max(threads, 1)))
    return max(smallest, min(largest, balanced))


def _sorts(metric_ids) -> bool:
    """Whether the (already validated) metric list holds a rank metric."""
    if metric_ids is None:
        return True
    return any((m.lower() if isinstance(m, str) else int(m)) in ("spearman", "mutual_info", 1, 2)
               for m in metric_ids)


def _cut_tasks(chunks, sizes, size):
    """Consecutive runs of `size` candidates over the chunks in order: small
    chunks are merged and large ones split. Yields (first candidate, pieces)
    with pieces a list of (chunk, start, stop)."""
    pieces, filled, first, position = [], 0, 0, 0
    for index, length in enumerate(sizes):
        start = 0
        while start < length:
            take = min(length - start, size - filled)
            pieces.append((index, start, start + take))
            filled += take
            start += take
            if filled == size:
                yield first, pieces
                position += filled
                pieces, filled, first = [], 0, position
    if pieces:
        yield first, pieces


def _pack(chunks, pieces):
    """The candidates of one task as a flat index array and their lengths:
    compact to send, whatever form and arity the chunks have."""
    flats, lengths = [], []
    for index, start, stop in pieces:
        part = chunks[index][start:stop]
        if isinstance(part, np.ndarray) and part.ndim == 2:
            flats.append(part.astype(np.int64, copy=False).ravel())
            lengths.append(np.full(len(part), part.shape[1], dtype=np.int64))
        else:
            part_lengths = np.fromiter((len(c) for c in part), dtype=np.int64, count=len(part))
            flats.append(np.fromiter(itertools.chain.from_iterable(part), dtype=np.int64,
                                     count=int(part_lengths.sum())))
            lengths.append(part_lengths)
    return np.concatenate(flats), np.concatenate(lengths)


def _centred_features(flat, lengths) -> int:
    """The number of features whose centred copy scoring the task makes: those
    read by candidates of two or more features."""
    in_products = np.repeat(lengths >= 2, lengths)
    return int(np.unique(flat[in_products]).size)


def _check_memory(workers, X, y, centred_features):
    """Raises WorkerMemoryError when a worker's memory limit cannot hold the
    table twice (the array received and its native copy) plus, per thread,
    the scratch of the task that needs the most."""
    table = X.nbytes + y.nbytes
    # Centred copies of the features a task's products read, and about eight
    # float32 vectors of scratch (interaction vector, ranks, order, bins).
    scratch = (centred_features + 8) * X.shape[0] * 4
    for address, info in workers.items():
        limit = info.get("memory_limit") or 0
        if not limit:
            continue
        need = 2 * table + info.get("nthreads", 1) * scratch
        if need > MEMORY_FRACTION * limit:
            raise WorkerMemoryError(
                f"the table needs about {need / 2**20:.0f} MiB on each worker, more than "
                f"{MEMORY_FRACTION:.0%} of the {limit / 2**20:.0f} MiB memory limit of worker "
                f"{address}; every worker holds all rows: use workers with more memory or "
                "fewer threads, or fewer rows or features")


class _Recent:
    """The values of the `capacity` keys used last; the oldest goes first, and
    before a new value is made, so at most `capacity` are held at any time."""

    def __init__(self, capacity: int):
        self.capacity = capacity
        self.values: OrderedDict = OrderedDict()

    def get(self, key, make, usable=lambda value: True):
        value = self.values.get(key)
        if value is not None and usable(value):
            self.values.move_to_end(key)
            return value
        self.values.pop(key, None)
        while len(self.values) >= self.capacity:
            self.values.popitem(last=False)
        value = self.values[key] = make()
        return value


# One table and a few targets: one-vs-rest scoring of a multiclass target
# scores one table against one target per class.
TARGETS_KEPT = 8


def _digest(array: np.ndarray) -> str:
    """Equal shape, type and content, equal digest."""
    digest = hashlib.sha256(repr((array.shape, array.dtype.str)).encode())
    digest.update(memoryview(array).cast("B"))
    return digest.hexdigest()


# Per client, the table and targets sent last: a later call with the same
# content reuses them instead of sending them again, and the cluster keeps no
# more than one table for tarven between runs.
_sent: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_sent_lock = threading.Lock()


def _scatter_table(client, X, y):
    """(table key, target key, table future, target future), each array
    sent to every worker unless it is there already."""
    keys = {"X": _digest(X), "y": _digest(y)}
    with _sent_lock:
        held = _sent.setdefault(client, {"X": _Recent(1), "y": _Recent(TARGETS_KEPT)})
        futures = {
            part: held[part].get(
                keys[part],
                lambda part=part, array=array: client.scatter(
                    {f"tarven-{part}-{keys[part]}": array}, broadcast=True, hash=False,
                )[f"tarven-{part}-{keys[part]}"],
                usable=lambda future: future.status == "finished")
            for part, array in (("X", X), ("y", y))
        }
    # Scattered data cannot be recomputed. A worker that joined after the
    # broadcast (a replacement for one that was lost) has no copy, and losing
    # the last copy would cancel every task that reads it: every worker
    # gets one first (nothing is sent to those that have it).
    client.replicate([futures["X"], futures["y"]])
    return keys["X"], keys["y"], futures["X"], futures["y"]


# ---------------------------------------------------------------------------
# Worker side
# ---------------------------------------------------------------------------

# Per worker process: the native buffers of the table and targets scored
# last, kept for all its tasks. One table only, so a worker holds the table
# it is scoring and no other.
_native = {"X": _Recent(1), "y": _Recent(TARGETS_KEPT)}
_native_lock = threading.Lock()


def _load_core():
    """tarven_core, imported with an OpenMP team sized for the worker when its
    environment does not size one: the team is fixed when the OpenMP runtime
    loads, and a worker running several tasks at once must not start a full
    team for each."""
    with _native_lock:
        if "tarven_core" not in sys.modules and "OMP_NUM_THREADS" not in os.environ \
                and not _openmp_loaded():
            try:
                threads = distributed.get_worker().state.nthreads
            except (ValueError, AttributeError):
                threads = 1
            os.environ["OMP_NUM_THREADS"] = str(max(1, _usable_cores() // max(threads, 1)))
        import tarven_core
    return tarven_core


def _openmp_loaded() -> bool:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return any("libgomp" in line for line in maps)
    except OSError:
        return False


def _native_buffers(core, x_key, y_key, X, y):
    with _native_lock:
        return (_native["X"].get(x_key, lambda: core.NativeMatrixBuffer(X)),
                _native["y"].get(y_key, lambda: core.NativeVectorBuffer(y)))


def _score_task(x_key, y_key, X, y, flat, lengths, metric_ids, mi_bins, n_metrics):
    core = _load_core()
    X_buf, y_buf = _native_buffers(core, x_key, y_key, X, y)
    indices = flat.tolist()
    ends = np.cumsum(lengths).tolist()
    combos = [indices[end - length:end] for end, length in zip(ends, lengths.tolist())]
    form = core.cpu_dispatch_target()
    rows = core.score_combos_buffer(X_buf, y_buf, combos, metric_ids, mi_bins)
    return form, np.asarray(rows, dtype=np.float64).reshape(len(combos), n_metrics)
