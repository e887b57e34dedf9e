"""Scoring candidate interactions on a Dask cluster, with the same numbers as
one process.

    import tarven
    from tarven.distributed import make_client

    if __name__ == "__main__":                      # make_client(workers=...) starts processes
        with make_client(workers=4) as client:      # or make_client("tls://scheduler:8786", security=...)
            result = tarven.mine(df, "price", client=client)

A `Session` keeps the tables of a series of calls on the workers: every
worker gets its own copy of each table under a key of its own, so no copy is
ever a replica that Dask's memory manager may drop, and a task reads the copy
of the worker it runs on whichever worker that is. Tasks depend on no data,
so the scheduler moves those of a worker that dies to the others; a worker
that joins later (the replacement of a lost one) gets its copies from this
process, which keeps every table until the session ends, when its first task
there reports them missing. The candidates are sorted into tiles of nearby
feature columns and cut into tasks, so a task centres few columns; each task
scores on one worker thread with `tarven_core.score_combos_buffer`. A
candidate's scores depend only on the table, the target, the candidate, the
metric list, `mi_bins` and the SIMD form, never on which worker or how many
threads scored it, so the rows are bit-identical to one in-process call.

The rows themselves are not partitioned: every worker holds the whole table
(see `WorkerMemoryError`). Cluster faults raise `tarven.errors.ClusterError`
naming the worker or scheduler at fault.
"""

from __future__ import annotations

import asyncio
import contextlib
import ctypes
import functools
import itertools
import logging
import math
import multiprocessing
import os
import re
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

from ._metrics import sorts
from ._options import check_int
from ._plan import usable_cores
from .errors import ClusterError, WorkerMemoryError

try:
    import distributed
except ImportError as exc:  # the optional extra is not installed
    raise ImportError("scoring on a cluster needs Dask distributed: pip install 'tarven[dask]'") from exc

__all__ = [
    "ClusterError",
    "Session",
    "WorkerMemoryError",
    "close_client",
    "make_client",
    "quiet_cluster_logs",
    "score_on_cluster",
]

# Task size. One task costs the cluster about 10 ms of worker time for
# scheduling, transfer and results, and each scoring call ranks and bins the
# target once, which on large tables costs about as much again; a candidate
# costs about 12 ns per sample when a rank metric (Spearman or mutual
# information, which sort) is asked for, about 1.5 ns per sample for Pearson
# and R² alone. Tasks of about a second keep that overhead near 2 %; when
# there is less work, tasks shrink, down to 50 ms, to give every worker
# thread TASKS_PER_THREAD of them. The count of tasks is a multiple of the
# threads, so they end together.
TASK_SECONDS = 1.0
MIN_TASK_SECONDS = 0.05
TASKS_PER_THREAD = 4
SECONDS_PER_SAMPLE = {"ranks": 12e-9, "moments": 1.5e-9}
# Tasks take as long as estimated only roughly, so equal tasks leave one
# worker idle while another finishes its last. The last tasks are split in
# halves (TAIL_LEVELS times over, the last of the halves again), down to
# pieces of TAIL_PIECE_SECONDS: the idle time at the end shrinks to a
# fraction of a task for a few more tasks' overhead.
TAIL_LEVELS = 2
TAIL_PIECE_SECONDS = 0.2

# Tasks that raise are tried again this many times. Tasks lost with their
# worker are rerun by the scheduler whatever this says.
RETRIES = 2
# A task whose worker lacks the tables is sent again after the tables; this
# bounds how often, so a cluster that keeps losing workers ends in an error.
RESUBMITS = 8

# The native buffers are built outside the memory Dask manages and cannot
# spill, so the estimate must fit under the fraction at which Dask pauses a
# worker.
MEMORY_FRACTION = 0.8

# Seconds to wait for a scheduler to answer, and for a cluster without
# workers to get one.
CONNECT_TIMEOUT = 10
WORKERS_TIMEOUT = 60

# The SIMD forms of `tarven_core.cpu_dispatch_target()` and the value of
# TARVEN_CPU_DISPATCH that selects each, from the narrowest.
SIMD_SETTINGS = {"Default": "scalar", "SSE4.2": "sse42", "AVX2": "avx2", "AVX512": "avx512"}

# The loggers of the cluster machinery, quietened by `quiet_cluster_logs`.
CLUSTER_LOGGERS = ("distributed", "dask", "tornado", "asyncio")

_PLUGIN_NAME = "tarven-native-tables"


# ---------------------------------------------------------------------------
# Client side
# ---------------------------------------------------------------------------


def make_client(
    scheduler: str | None = None,
    workers: int | None = None,
    *,
    security: distributed.Security | None = None,
    quiet: bool = False,
) -> distributed.Client:
    """A Client connected to the scheduler at `scheduler`, or to a new local
    cluster of `workers` processes (default: one per core).

    `security`: a `distributed.Security` with the TLS settings of a
    ``tls://`` scheduler (CA, client certificate and key); without it the
    Dask configuration's apply. A local cluster makes its own: it runs over
    TLS with temporary credentials that only this process holds, so no other
    process can join it or submit work, and every port it opens (scheduler,
    workers, nannies, status page) listens on 127.0.0.1 only. Local workers
    get cores // workers threads each and OMP_NUM_THREADS=1, so processes ×
    threads does not exceed the cores. Closing the client closes the local
    cluster. `quiet`: the local cluster logs nothing below CRITICAL.

    Starting local workers starts processes that import the main module of
    a script again: call this under ``if __name__ == "__main__":``.

    Raises ClusterError when the scheduler cannot be reached within
    CONNECT_TIMEOUT seconds (or Dask's connect timeout if shorter),
    ValueError for bad arguments."""
    if scheduler is not None and workers is not None:
        raise ValueError("give either a scheduler address or a number of workers, not both")
    workers = check_int("workers", workers, 1, allow_none=True)
    if scheduler is not None:
        if not isinstance(scheduler, str) or "://" not in scheduler.strip() and ":" not in scheduler.strip():
            raise ValueError("scheduler must be an address such as tls://host:8786")
        scheduler = scheduler.strip()
        if security is not None:
            if not isinstance(security, distributed.Security):
                raise ValueError(f"security must be a distributed.Security, got {type(security).__name__}")
            if not scheduler.startswith("tls://"):
                raise ValueError(f"TLS settings need a tls:// scheduler address, got {scheduler}")
        try:
            return distributed.Client(scheduler, security=security, timeout=_connect_timeout())
        except (OSError, TimeoutError) as exc:
            raise ClusterError(f"cannot reach the scheduler at {scheduler}: {_one_line(exc)}") from None
        except TypeError as exc:
            if "ssl" not in str(exc).lower():
                raise
            raise ValueError(
                f"the scheduler at {scheduler} takes TLS and no TLS settings were given: pass "
                "security=distributed.Security(tls_ca_file=..., tls_client_cert=..., "
                "tls_client_key=...) (on the command line --tls-ca, --tls-cert, --tls-key)"
            ) from None
    if security is not None:
        raise ValueError(
            "security applies to a scheduler given by address; a local cluster makes temporary credentials of its own"
        )
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        # A worker process that is starting imports the script's main module
        # again; without the guard that would start a cluster in each.
        raise RuntimeError(
            "make_client(workers=...) ran while a worker process was starting: put the "
            'code that calls it under `if __name__ == "__main__":`'
        )
    try:
        import cryptography  # noqa: F401  (Dask makes the temporary credentials with it)
    except ImportError:
        raise ImportError(
            "a local cluster runs over TLS with temporary credentials, which needs the "
            "cryptography package: pip install 'tarven[dask]'"
        ) from None
    cores = usable_cores()
    if workers is None:
        workers = cores
    return distributed.Client(
        n_workers=workers,
        threads_per_worker=max(1, cores // workers),
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        security=True,
        env={"OMP_NUM_THREADS": "1"},
        silence_logs=logging.CRITICAL if quiet else logging.WARN,
    )


def close_client(client: distributed.Client, timeout: float = 2 * CONNECT_TIMEOUT) -> None:
    """Closes `client`, giving up after `timeout` seconds when its scheduler
    is gone. A client whose close gave up is marked closed: otherwise its
    finalizer tries again at exit, waits as long once more and prints a
    traceback after the error that ended the run."""
    try:
        client.close(timeout=timeout)
    except (TimeoutError, OSError, RuntimeError, asyncio.CancelledError):  # the scheduler is gone
        client.status = "closed"


@contextlib.contextmanager
def quiet_cluster_logs() -> Iterator[None]:
    """Dask's own loggers (and those of its network layers) report nothing
    below CRITICAL while the block runs: a fault then reaches the caller as
    one exception, not a page of log lines from the client's threads."""
    # Dask's configuration gives some child loggers (distributed.client) a
    # level of their own, which would override their parent's.
    names = [name for name in list(logging.root.manager.loggerDict) if name.split(".")[0] in CLUSTER_LOGGERS] + list(
        CLUSTER_LOGGERS
    )
    loggers = [logging.getLogger(name) for name in dict.fromkeys(names)]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)


def score_on_cluster(
    client: distributed.Client | Session,
    X: np.ndarray,
    y: np.ndarray,
    chunks: Sequence[Any],
    metric_ids: Sequence[str | int],
    mi_bins: int,
    *,
    progress: Callable[[str, int, int], None] | None = None,
    task_size: int | None = None,
) -> np.ndarray:
    """Score every candidate of `chunks` on the cluster behind `client`.

    `client` is a dask distributed Client, or a `Session` to keep the table
    on the workers for later calls (a Client's tables are released when the
    call returns). `X` is the (n_samples, n_features) table and `y` the
    target, both read as float32; `chunks` is a list of candidate lists (each
    a list of lists of feature indices, or a 2-D integer array for one
    arity). Returns a float64 array with one row per candidate, the chunks'
    candidates in order, equal bit for bit to the rows of
    `tarven_core.score_combos_buffer` called in this process on the same
    table.

    `progress(stage, done, total)` is called with stage "score" and the
    number of candidates scored so far. `task_size` sets the candidates per
    task; by default it is chosen from the table's size and the cluster's
    threads. Raises the scoring function's own errors for bad candidates or
    metric ids before anything is sent, `WorkerMemoryError` when the table
    cannot fit a worker, and `ClusterError` for a fault of the cluster (see
    `Session`)."""
    if isinstance(client, Session):
        return client.submit(X, y, chunks, metric_ids, mi_bins, progress=progress, task_size=task_size).result()
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask distributed Client, got {type(client).__name__}")
    with Session(client) as session:
        return session.submit(X, y, chunks, metric_ids, mi_bins, progress=progress, task_size=task_size).result()


class Session:
    """The tables of a series of scoring calls, kept on the workers of
    `client` until `close()` (or the end of a ``with`` block, or the session
    being dropped).

    A table is known by its array object: an array passed again is not sent
    again, so it must not change while the session is open. Before the
    first table is sent, every worker is checked: it must import the same
    version of tarven as this process, score with the same SIMD form, not be
    paused for memory, and have room for the tables (`WorkerMemoryError`).
    Workers that join later are checked when a task first reaches them."""

    def __init__(self, client: distributed.Client) -> None:
        if not isinstance(client, distributed.Client):
            raise TypeError(f"client must be a dask distributed Client, got {type(client).__name__}")
        self.client = client
        self._lock = threading.RLock()
        self._tables: dict[int, _Table] = {}  # id(array) -> table sent
        self._workers: dict[str, dict] = {}  # address -> scheduler info, workers checked
        self._local = None  # (version, SIMD form) of this process
        self._direct = client.direct_to_workers is not False
        self._closed = False

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc_info: object) -> bool:
        self.close()
        return False

    def close(self) -> None:
        """Releases every table from the workers (their native copies go
        with them)."""
        with self._lock:
            self._closed = True
            for table in self._tables.values():
                table.futures.clear()
            self._tables.clear()

    def score(
        self,
        X: np.ndarray,
        y: np.ndarray,
        chunks: Sequence[Any],
        metric_ids: Sequence[str | int],
        mi_bins: int,
        *,
        progress: Callable[[str, int, int], None] | None = None,
        task_size: int | None = None,
    ) -> np.ndarray:
        """`submit(...).result()`."""
        return self.submit(X, y, chunks, metric_ids, mi_bins, progress=progress, task_size=task_size).result()

    def submit(
        self,
        X: np.ndarray,
        y: np.ndarray,
        chunks: Sequence[Any],
        metric_ids: Sequence[str | int],
        mi_bins: int,
        *,
        progress: Callable[[str, int, int], None] | None = None,
        task_size: int | None = None,
    ) -> ScoringJob:
        """Checks the input, sends the tables the workers lack and submits
        every task; `result()` of the job returned gathers the rows. Jobs
        submitted one after the other run side by side."""
        import tarven_core as core

        if self._closed:
            raise ValueError("this session is closed")
        source_X, source_y = X, y
        X = np.ascontiguousarray(X, dtype=np.float32)
        y = np.ascontiguousarray(y, dtype=np.float32)
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array, got {X.ndim} dimensions")
        if y.ndim != 1:
            raise ValueError(f"y must be a 1-D array, got {y.ndim} dimensions")
        task_size = check_int("task_size", task_size, 1, allow_none=True)
        n_samples, n_features = X.shape

        # The checks and messages of the in-process call, in its order
        # (sample counts, candidates, metric ids), made on a one-sample
        # stand-in.
        if len(y) != n_samples:
            raise ValueError("X and y must have the same number of samples")
        probe_X = core.NativeMatrixBuffer(np.zeros((1, max(n_features, 1)), dtype=np.float32))
        probe_y = core.NativeVectorBuffer(np.zeros(1, dtype=np.float32))
        for chunk in chunks:
            core.score_combos_buffer(probe_X, probe_y, chunk, [], mi_bins)
        n_metrics = len(core.score_combos_buffer(probe_X, probe_y, [[0]], metric_ids, mi_bins)[0])

        sizes = [len(chunk) for chunk in chunks]
        total = sum(sizes)
        if total == 0:
            if progress is not None:
                progress("score", 0, 0)
            return ScoringJob(self, None, None, [], np.zeros((0, n_metrics)), metric_ids, mi_bins, progress)

        with self._lock:
            # Finite values and a non-empty table, with the errors of the
            # buffers; an array already sent passed this before. A float64
            # sum of float32 values cannot overflow, so it is finite exactly
            # when every value is.
            table_X = self._known(source_X, X)
            table_y = self._known(source_y, y)
            if table_y is None:
                core.NativeVectorBuffer(y)
            if table_X is None and (not np.isfinite(X.sum(dtype=np.float64)) or n_samples == 0 or n_features == 0):
                core.NativeMatrixBuffer(X)

            flat, lengths = _pack_all(chunks, sizes)
            workers = self._check_workers()
            threads = sum(info.get("nthreads", 1) for info in workers.values())
            size = task_size or _task_size(total, n_samples, threads, metric_ids)
            tasks = _cut_tasks(flat, lengths, size, pack=total >= size * TASKS_PER_THREAD * threads)
            if task_size is None:
                tasks = _guided_tail(tasks, threads, size * _seconds_per_candidate(n_samples, metric_ids))
            scratch = max(_centred_features(flat[task.first : task.last], task.lengths) for task in tasks)
            new = [array for array, known in ((X, table_X), (y, table_y)) if known is None]
            held = sum(t.array.nbytes for t in self._tables.values())
            _check_memory(workers, held + sum(a.nbytes for a in new), scratch, n_samples)
            table_X = table_X or self._add(source_X, X, "X")
            table_y = table_y or self._add(source_y, y, "y")
            self._send([table_X, table_y], list(workers))
        job = ScoringJob(
            self,
            table_X,
            table_y,
            tasks,
            np.zeros((total, n_metrics)),
            metric_ids,
            mi_bins,
            progress,
            flat=flat,
            n_metrics=n_metrics,
        )
        job.start()
        return job

    # -- tables ---------------------------------------------------------------

    def _known(self, source, array):
        table = self._tables.get(id(source))
        if table is not None and table.source is source:
            return table
        table = self._tables.get(id(array))
        return table if table is not None and table.array is array else None

    def _add(self, source, array, part) -> _Table:
        table = _Table(source, array, f"tarven-{part}-{uuid.uuid4().hex}")
        self._tables[id(source)] = table
        return table

    def _send(self, tables, addresses) -> None:
        """Every worker of `addresses` gets a copy of every table of
        `tables` it does not hold, under a key of its own. The copies go to
        the workers at once and straight from this process (not through the
        scheduler) unless the client was made with direct_to_workers=False
        or a worker cannot be reached that way."""
        pieces = []
        for address in addresses:
            missing = {
                t.key_on(address): t.array
                for t in tables
                if address not in t.futures or t.futures[address].status != "finished"
            }
            if missing:
                pieces.append((address, missing))
        if not pieces:
            return
        direct = self._direct
        try:
            try:
                sent = self.client.sync(self._scatter_all, pieces, direct)
            except (OSError, TimeoutError):
                if not direct or self.client.status != "running":
                    raise
                self._direct = False
                sent = self.client.sync(self._scatter_all, pieces, False)
        except (OSError, TimeoutError) as exc:
            where = ", ".join(address for address, _ in pieces)
            raise self._fault(exc, f"sending the table to worker {where}") from None
        for futures in sent:
            for t in tables:
                for key, future in futures.items():
                    if key.startswith(t.prefix + "@"):
                        t.futures[key[len(t.prefix) + 1 :]] = future

    async def _scatter_all(self, pieces, direct):
        return await asyncio.gather(
            *(
                self.client.scatter(data, workers=[address], hash=False, direct=direct, asynchronous=True)
                for address, data in pieces
            )
        )

    def _resend(self, address, tables) -> None:
        """A worker reported that it lacks a table: one that joined after the
        tables were sent, or whose copy was lost (a worker restarted on the
        same address has neither copies nor plugin). It is checked like the
        others, which also gives it the plugin, then gets its copies."""
        with self._lock:
            if self._closed:
                raise ValueError("this session was closed while a scoring job ran")
            self._workers.pop(address, None)
            self._check_workers()
            if address in self._workers:
                # Copies already sent stay (the report came from a task that
                # ran before they arrived); lost ones go again.
                self._send(tables, [address])

    # -- workers --------------------------------------------------------------

    def _check_workers(self) -> dict:
        """The cluster's workers, each checked once: tarven importable in the
        same version, the same SIMD form, not paused. Raises ClusterError
        naming the first worker at fault."""
        import tarven_core as core

        if self._local is None:
            self._local = (core.__version__, core.cpu_dispatch_target())
        try:
            workers = self.client.scheduler_info(n_workers=-1)["workers"]
            if not workers:
                # A cluster still starting gets time; an empty one is an error, not a hang.
                try:
                    self.client.wait_for_workers(1, timeout=WORKERS_TIMEOUT)
                except TimeoutError:
                    raise ClusterError(
                        f"the Dask cluster of the scheduler at {self._address()} has no "
                        f"workers (none joined within {WORKERS_TIMEOUT} s)"
                    ) from None
                workers = self.client.scheduler_info(n_workers=-1)["workers"]
        except (OSError, TimeoutError) as exc:
            raise self._fault(exc, "asking the scheduler for its workers") from None
        for address, info in sorted(workers.items()):
            if info.get("status") == "paused":
                used = (info.get("metrics") or {}).get("memory") or 0
                limit = info.get("memory_limit") or 0
                raise ClusterError(
                    f"worker {address} is paused for memory ({used / 2**20:.0f} MiB in use of "
                    f"its {limit / 2**20:.0f} MiB limit); it would never run a task: free its "
                    "memory or restart it"
                )
        new = sorted(set(workers) - set(self._workers))
        if new:
            for address in self._check_new(new):
                del workers[address]
        self._workers = dict(workers)
        return workers

    def _check_new(self, addresses) -> list[str]:
        """Checks the workers of `addresses`, which also get the plugin that
        keeps the native buffers; returns those that could not be reached
        (leaving the cluster: the scheduler sends them no more tasks)."""
        version, form = self._local
        gone = []
        try:
            facts = self.client.run(_prepare_worker, workers=addresses, on_error="return")
        except (OSError, TimeoutError) as exc:
            raise self._fault(exc, "checking the workers") from None
        for address in sorted(facts):
            fact = facts[address]
            if isinstance(fact, OSError):  # the connection closed, as it does to a worker that died
                gone.append(address)
                continue
            # A worker that cannot import tarven fails to read the check
            # itself; the error comes back as the ImportError or as its text.
            missing = re.search(r"No module named '([^']+)'", str(fact)) if isinstance(fact, BaseException) else None
            if isinstance(fact, ImportError) or missing:
                module = missing.group(1) if missing else (getattr(fact, "name", None) or "tarven")
                what = "tarven's native module tarven_core" if module.startswith("tarven_") else "tarven"
                raise ClusterError(
                    f"worker {address} has no {what} installed (No module named '{module}'); "
                    f"install tarven {version} on every worker"
                )
            if isinstance(fact, BaseException):
                raise ClusterError(f"worker {address} could not be checked: {type(fact).__name__}: {_one_line(fact)}")
            if fact["version"] != version:
                raise ClusterError(
                    f"worker {address} runs tarven {fact['version']}, this process "
                    f"{version}; install the same version on every worker"
                )
            if fact["form"] != form:
                raise ClusterError(_form_message(address, fact["form"], form))
        return gone

    def _fault_form(self, future, form, local_form) -> ClusterError:
        return ClusterError(_form_message(self._workers_of(future), form, local_form))

    def _workers_of(self, future) -> str:
        try:
            return ", ".join(sorted(self.client.who_has([future]).get(future.key, ()))) or "(unknown)"
        except Exception:  # noqa: BLE001  (only for the message)
            return "(unknown)"

    def _address(self) -> str:
        try:
            return self.client.scheduler.address
        except AttributeError:
            return "(unknown)"

    def _fault(self, exc, doing: str) -> Exception:
        """A ClusterError for a failure of the connection while `doing`. The
        client notices a lost scheduler a moment after a call fails."""
        deadline = time.monotonic() + 1
        while self.client.status == "running" and time.monotonic() < deadline and self._address() not in str(exc):
            time.sleep(0.05)
        if self.client.status != "running" or self._address() in str(exc):
            return ClusterError(f"the scheduler at {self._address()} went away (while {doing})")
        return ClusterError(
            f"lost the connection to the cluster of the scheduler at {self._address()} "
            f"while {doing}: {type(exc).__name__}: {_one_line(exc)}"
        )


class _Table:
    """An array sent to the workers: the key prefix of its copies and, per
    worker address, the future of that worker's copy."""

    def __init__(self, source, array, prefix):
        self.source = source  # the caller's object, recognised on later calls
        self.array = array  # float32, C-contiguous: what is sent
        self.prefix = prefix
        self.futures: dict = {}

    def key_on(self, address: str) -> str:
        return _copy_key(self.prefix, address)


def _copy_key(prefix: str, address: str) -> str:
    return f"{prefix}@{address}"


class _Task:
    """Candidates first..last of the flat index array (in tile order),
    their lengths, and the row of each in the output."""

    __slots__ = ("first", "last", "lengths", "rows")

    def __init__(self, first, last, lengths, rows):
        self.first, self.last, self.lengths, self.rows = first, last, lengths, rows


class ScoringJob:
    """The tasks of one `Session.submit` call; `result()` gathers them."""

    def __init__(self, session, table_X, table_y, tasks, out, metric_ids, mi_bins, progress, *, flat=None, n_metrics=0):
        self.session = session
        self.table_X, self.table_y = table_X, table_y
        self.tasks = tasks
        self.out = out
        self.metric_ids, self.mi_bins, self.n_metrics = metric_ids, mi_bins, n_metrics
        self.progress = progress
        self.flat = flat
        self.futures: dict = {}  # future -> task index
        self.sent = [0] * len(tasks)

    def start(self) -> None:
        client = self.session.client
        if self.progress is not None:
            self.progress("score", 0, len(self.out))
        try:
            for index in range(len(self.tasks)):
                self._submit(client, index)
        except (OSError, TimeoutError) as exc:
            raise self.session._fault(exc, "submitting the tasks") from None

    def _submit(self, client, index):
        task = self.tasks[index]
        self.sent[index] += 1
        future = client.submit(
            _score_task,
            self.table_X.prefix,
            self.table_y.prefix,
            self.flat[task.first : task.last],
            task.lengths,
            self.metric_ids,
            self.mi_bins,
            self.n_metrics,
            key=f"tarven-score-{uuid.uuid4().hex}-{index}",
            pure=False,
            retries=RETRIES,
        )
        self.futures[future] = index
        return future

    def result(self) -> np.ndarray:
        """The rows, in the order of the candidates given."""
        if not self.tasks:
            return self.out
        client = self.session.client
        pending = distributed.as_completed(list(self.futures), loop=client.loop, with_results=True, raise_errors=False)
        failure = None
        try:
            self._gather(pending)
        except (OSError, TimeoutError) as exc:
            failure = self.session._fault(exc, "gathering the results")
        except BaseException as exc:  # noqa: BLE001  (raised below, once the futures are let go)
            failure = exc
        finally:
            if self.futures and client.status == "running":
                with contextlib.suppress(Exception):
                    client.cancel(list(self.futures))
            self.futures.clear()
            del pending
        if failure is not None:
            # The frames of the traceback hold futures, and the failed one
            # holds the exception: without this they would never be released.
            _drop_locals(failure.__traceback__)
            raise failure
        return self.out

    def _gather(self, pending) -> None:
        session, client = self.session, self.session.client
        local_form = session._local[1]
        total, done = len(self.out), 0
        for future, result in pending:
            index = self.futures.pop(future)
            if future.status == "finished" and result[0] == "rows":
                _, form, rows = result
                if form != local_form:
                    raise session._fault_form(future, form, local_form)
                self.out[self.tasks[index].rows] = rows
                done += len(rows)
                future.release()
                if self.progress is not None:
                    self.progress("score", done, total)
                continue
            if future.status == "finished":  # ("missing", worker address)
                resend = functools.partial(session._resend, result[1], [self.table_X, self.table_y])
                self._again(index, resend)
            elif future.status == "cancelled":
                if client.status != "running":
                    raise ClusterError(f"the scheduler at {session._address()} went away")
                self._again(index, lambda: None)
            else:
                _, exc, tb = result
                raise self._task_error(exc).with_traceback(tb) from None
            future.release()
            pending.add(self._submit(client, index))

    def _again(self, index, prepare):
        if self.sent[index] > RESUBMITS:
            raise ClusterError(
                f"a scoring task was sent {self.sent[index]} times and every worker it reached "
                f"was lost or lacked the table; the cluster of the scheduler at "
                f"{self.session._address()} keeps losing workers"
            )
        prepare()

    def _task_error(self, exc):
        """A task's exception; an import failure becomes the ClusterError of
        the worker that lacks tarven (found by checking them all again)."""
        if isinstance(exc, ImportError):
            session = self.session
            with session._lock:
                session._workers = {}
                session._check_workers()
            return ClusterError(f"a worker could not import tarven to score a task: {_one_line(exc)}")
        if isinstance(exc, distributed.KilledWorker):
            return ClusterError(f"the workers running a scoring task died one after the other: {_one_line(exc)}")
        return exc


def _form_message(where: str, form: str, local_form: str) -> str:
    """The SIMD form of a worker differs from this process's: the setting of
    the narrower of the two, which both can use."""
    rank = list(SIMD_SETTINGS)
    narrowest = min((form, local_form), key=lambda f: rank.index(f) if f in rank else -1)
    return (
        f"worker {where} scores with {form}, this process with {local_form}, so the last bits of "
        f"Pearson and R² would differ; set TARVEN_CPU_DISPATCH={SIMD_SETTINGS.get(narrowest, 'scalar')} "
        "on the client and on every worker"
    )


def _drop_locals(tb) -> None:
    """Clears the local variables of the finished frames of a traceback."""
    while tb is not None:
        with contextlib.suppress(RuntimeError, AttributeError):
            tb.tb_frame.clear()
        tb = tb.tb_next


def _connect_timeout() -> float:
    """CONNECT_TIMEOUT, or Dask's own connect timeout when it is shorter."""
    import dask

    configured = dask.config.get("distributed.comm.timeouts.connect", None)
    try:
        seconds = dask.utils.parse_timedelta(configured, default="seconds")
    except (TypeError, ValueError):
        seconds = None
    return min(CONNECT_TIMEOUT, seconds) if seconds else CONNECT_TIMEOUT


def _one_line(exc) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _task_size(total: int, n_samples: int, threads: int, metric_ids) -> int:
    """Candidates per task: tasks of about TASK_SECONDS, at least
    TASKS_PER_THREAD per thread while each keeps MIN_TASK_SECONDS of work,
    in a count that is a multiple of the threads."""
    threads = max(threads, 1)
    per_candidate = _seconds_per_candidate(n_samples, metric_ids)
    work = total * per_candidate
    count = max(math.ceil(work / TASK_SECONDS), min(threads * TASKS_PER_THREAD, int(work / MIN_TASK_SECONDS)))
    count = min(total, math.ceil(max(count, 1) / threads) * threads)
    return max(1, math.ceil(total / count))


def _seconds_per_candidate(n_samples: int, metric_ids) -> float:
    return max(n_samples, 1) * SECONDS_PER_SAMPLE["ranks" if sorts(metric_ids) else "moments"]


def _guided_tail(tasks, threads: int, task_seconds: float) -> list[_Task]:
    """The last tasks split in halves, and the last of those in halves
    again, while a piece keeps TAIL_PIECE_SECONDS of work: a worker that
    starts the last task while the other is still busy is then busy for a
    fraction of a task, not a whole one, so the workers end nearly
    together. Each level splits the last 2 × `threads` tasks, when there
    are more."""
    threads = max(threads, 1)
    for _ in range(TAIL_LEVELS):
        task_seconds /= 2
        tail = 2 * threads
        if (
            task_seconds < TAIL_PIECE_SECONDS
            or len(tasks) <= tail
            or all(len(task.lengths) < 2 for task in tasks[-tail:])
        ):
            break
        halves = [half for task in tasks[-tail:] for half in (_halves(task) if len(task.lengths) >= 2 else (task,))]
        halves.sort(key=lambda task: -len(task.lengths))
        tasks = tasks[:-tail] + halves
    return tasks


def _halves(task) -> tuple[_Task, _Task]:
    """A task's candidates in two tasks, the first half and the second."""
    middle = len(task.lengths) // 2
    split = task.first + int(task.lengths[:middle].sum())
    return (
        _Task(task.first, split, task.lengths[:middle].copy(), task.rows[:middle].copy()),
        _Task(split, task.last, task.lengths[middle:].copy(), task.rows[middle:].copy()),
    )


def _pack_all(chunks, sizes):
    """Every candidate of the chunks as one flat index array and their
    lengths: compact to send, whatever form and arity the chunks have."""
    flats, lengths = [], []
    for chunk, size in zip(chunks, sizes):
        if size == 0:
            continue
        if isinstance(chunk, np.ndarray) and chunk.ndim == 2:
            flats.append(chunk.astype(np.int64, copy=False).ravel())
            lengths.append(np.full(len(chunk), chunk.shape[1], dtype=np.int64))
        else:
            part_lengths = np.fromiter((len(c) for c in chunk), dtype=np.int64, count=size)
            flats.append(
                np.fromiter(itertools.chain.from_iterable(chunk), dtype=np.int64, count=int(part_lengths.sum()))
            )
            lengths.append(part_lengths)
    return np.concatenate(flats), np.concatenate(lengths)


def _cut_tasks(flat, lengths, size, pack=True) -> list[_Task]:
    """Tasks of about `size` candidates. The candidates are sorted by arity
    and by the tiles of feature columns their members fall in (TILE columns
    a side, about the square root of the task size), and with `pack` whole
    tiles are packed into tasks: a task's candidates then read few distinct
    columns, and scoring it centres few. Without `pack` (few tasks, which
    must be equal to end together) the sorted candidates are cut every
    `size`. The largest tasks come first, so the last to run are short.
    Each task keeps the output rows of its candidates; `flat` is reordered
    in place to the tasks' order."""
    tile = max(2, math.isqrt(size))
    count = len(lengths)
    starts = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(lengths, out=starts[1:])
    order_parts, edges, offset = [], [], 0
    for arity in np.unique(lengths):
        rows = np.flatnonzero(lengths == arity)
        edges.append(offset)
        if arity > 0:
            members = flat[starts[rows][:, None] + np.arange(arity)]
            blocks = np.sort(members // tile, axis=1)
            ranked = np.lexsort(blocks.T[::-1])
            rows, blocks = rows[ranked], blocks[ranked]
            edges.extend((np.flatnonzero((blocks[1:] != blocks[:-1]).any(axis=1)) + 1 + offset).tolist())
        order_parts.append(rows)
        offset += len(rows)
    order = np.concatenate(order_parts)
    # The flat indices of the candidates in that order.
    gather = np.repeat(starts[order], lengths[order]) + _ranges(lengths[order])
    flat[:] = flat[gather]
    ordered_lengths = lengths[order]
    ordered_starts = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(ordered_lengths, out=ordered_starts[1:])
    # Whole tiles packed into tasks of at most 3/2 of `size`, a tile larger
    # than that split; a task ends before a tile that would overflow it once
    # it holds half of `size`.
    cuts, most = [0], (size + size // 2 if pack else size)
    previous = 0
    for edge in sorted(set(edges[1:]) | {count}):
        if pack and edge - cuts[-1] > most and previous - cuts[-1] >= size // 2:
            cuts.append(previous)
        while edge - cuts[-1] > most:
            cuts.append(cuts[-1] + size)
        previous = edge
    cuts.append(count)
    spans = sorted(
        ((begin, end) for begin, end in zip(cuts, cuts[1:]) if end > begin), key=lambda span: span[0] - span[1]
    )
    return [
        _Task(
            int(ordered_starts[begin]),
            int(ordered_starts[end]),
            ordered_lengths[begin:end].copy(),
            order[begin:end].copy(),
        )
        for begin, end in spans
    ]


def _ranges(lengths):
    """0..length-1 for each length, concatenated."""
    total = int(lengths.sum())
    if total == 0:
        return np.zeros(0, dtype=np.int64)
    ends = np.cumsum(lengths)
    return np.arange(total, dtype=np.int64) - np.repeat(ends - lengths, lengths)


def _centred_features(flat, lengths) -> int:
    """The number of features whose centred copy scoring the task makes: those
    read by candidates of two or more features."""
    in_products = np.repeat(lengths >= 2, lengths)
    return int(np.unique(flat[in_products]).size)


def _check_memory(workers, table_bytes, centred_features, n_samples):
    """Raises WorkerMemoryError when a worker's memory limit cannot hold the
    tables twice (the arrays received and their native copies) plus, per
    thread, the scratch of the task that needs the most."""
    # Centred copies of the features a task's products read, and about eight
    # float32 vectors of scratch (interaction vector, ranks, order, bins).
    scratch = (centred_features + 8) * n_samples * 4
    for address, info in sorted(workers.items()):
        limit = info.get("memory_limit") or 0
        if not limit:
            continue
        need = 2 * table_bytes + info.get("nthreads", 1) * scratch
        if need > MEMORY_FRACTION * limit:
            raise WorkerMemoryError(
                f"the table needs about {need / 2**20:.0f} MiB on each worker, more than "
                f"{MEMORY_FRACTION:.0%} of the {limit / 2**20:.0f} MiB memory limit of worker "
                f"{address}; every worker holds all rows: use workers with more memory or "
                "fewer threads, or fewer rows or features"
            )


# ---------------------------------------------------------------------------
# Worker side
# ---------------------------------------------------------------------------


async def _prepare_worker(dask_worker) -> dict:
    """What the client checks before it sends a worker anything; the plugin
    that keeps the native buffers is added to the worker here. (It is not
    registered with the scheduler: a worker that joins later is prepared
    when its first task reports the tables missing.)"""
    import tarven_core

    if _PLUGIN_NAME not in dask_worker.plugins:
        await dask_worker.plugin_add(plugin=_NativeTables(), name=_PLUGIN_NAME)
    return {"version": tarven_core.__version__, "form": tarven_core.cpu_dispatch_target()}


class _NativeTables(distributed.WorkerPlugin):
    """Per worker, the native buffers built from the tables it holds, one
    per key. A buffer goes when its key leaves the worker's memory (the
    session released it, or the worker dropped it), so it lives exactly as
    long as the data Dask accounts for."""

    name = _PLUGIN_NAME

    def setup(self, worker):
        self.worker = worker
        self.buffers: dict = {}
        self.lock = threading.Lock()

    def teardown(self, worker):
        self.buffers.clear()

    def transition(self, key, start, finish, **kwargs):
        # Runs on the worker's event loop: a plain pop, no lock to wait for.
        if start == "memory" and finish != "memory":
            self.buffers.pop(key, None)

    def get(self, key, build):
        """The buffer of `key`, built on first use; None when the worker
        does not hold `key`."""
        with self.lock:
            buffer = self.buffers.get(key)
            if buffer is not None:
                return buffer
            if not self._holds(key):
                return None
            try:
                array = self.worker.data[key]
            except KeyError:
                return None
            buffer = build(array)
            # Released while it was built: not kept, or nothing would drop it.
            if self._holds(key):
                self.buffers[key] = buffer
            return buffer

    def _holds(self, key) -> bool:
        state = self.worker.state.tasks.get(key)
        return state is not None and state.state == "memory"


_team = threading.local()


def _load_core():
    """tarven_core, with the OpenMP team of this thread sized for the worker
    when the worker's environment does not size it: a worker running several
    tasks at once must not start a full team for each. The size is set for
    the calling thread only (omp_set_num_threads), never in os.environ."""
    import tarven_core

    if not getattr(_team, "sized", False):
        _team.sized = True
        if "OMP_NUM_THREADS" not in os.environ:
            try:
                threads = distributed.get_worker().state.nthreads
            except (ValueError, AttributeError):
                threads = 1
            _set_team_size(max(1, usable_cores() // max(threads, 1)))
    return tarven_core


def _openmp_library() -> str | None:
    """The path of the OpenMP runtime loaded in this process, if any."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split()[-1] if line.strip() else ""
                if "libgomp" in os.path.basename(path):
                    return path
    except OSError:
        pass
    return None


def _set_team_size(threads: int) -> None:
    path = _openmp_library()
    if path is None:
        return
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(path).omp_set_num_threads(ctypes.c_int(threads))


def _score_task(x_prefix, y_prefix, flat, lengths, metric_ids, mi_bins, n_metrics):
    """("rows", SIMD form, rows) for the candidates, or ("missing", address)
    when this worker does not hold the tables."""
    core = _load_core()
    worker = distributed.get_worker()
    tables = worker.plugins.get(_PLUGIN_NAME)
    if tables is None:
        return ("missing", worker.address)
    X_buf = tables.get(_copy_key(x_prefix, worker.address), core.NativeMatrixBuffer)
    y_buf = tables.get(_copy_key(y_prefix, worker.address), core.NativeVectorBuffer)
    if X_buf is None or y_buf is None:
        return ("missing", worker.address)
    indices = flat.tolist()
    ends = np.cumsum(lengths).tolist()
    combos = [indices[end - length : end] for end, length in zip(ends, lengths.tolist())]
    form = core.cpu_dispatch_target()
    rows = core.score_combos_buffer(X_buf, y_buf, combos, metric_ids, mi_bins)
    return ("rows", form, np.asarray(rows, dtype=np.float64).reshape(len(combos), n_metrics))
