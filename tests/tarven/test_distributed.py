"""Scoring on a local Dask cluster gives, bit for bit, the rows of one
in-process call; bad input fails before anything is sent, with the
in-process errors; tables live on the workers as long as their session.
Faults of the cluster are in test_cluster_faults.py."""

from __future__ import annotations

import asyncio
import gc
import itertools
import os
import subprocess
import sys
import time
import weakref
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
core = pytest.importorskip("tarven_core")

from cluster_helpers import assert_same_bits, in_process, make_table  # noqa: E402

from tarven import distributed as td  # noqa: E402  (after the skips: dask present, so it must import)

REPO = Path(__file__).resolve().parents[2]
ALL_METRICS = ["pearson", "spearman", "mutual_info", "r2"]


@pytest.fixture(scope="module")
def client():
    # The secure local cluster of the package: TLS with temporary credentials.
    with td.make_client(workers=2) as c:
        yield c


X_SMALL, Y_SMALL = make_table(3000, 9)
PAIRS = [list(c) for c in itertools.combinations(range(9), 2)]
TRIPLES = [list(c) for c in itertools.combinations(range(9), 3)]


@pytest.mark.parametrize(
    "chunks, task_size",
    [
        # Cache-local windows of pairs as lists, cut into tasks that split one
        # window and merge the others.
        ([PAIRS[:10], PAIRS[10:13], PAIRS[13:]], 7),
        # Triples as a 2-D array per chunk, a task straddling the two.
        ([np.array(TRIPLES[:40]), np.array(TRIPLES[40:])], 33),
        # Mixed arities in one chunk, an empty chunk, repeated and reordered
        # indices; the task size chosen by the code.
        ([[[0], [4, 4], [2, 1, 0]], [], PAIRS + TRIPLES], None),
    ],
)
@pytest.mark.parametrize(
    "metric_ids, mi_bins",
    [
        (ALL_METRICS, 96),
        (None, 16),
        (["r2", 1, "MUTUAL_INFO", "pearson", "r2"], 64),
        ([], 96),
    ],
)
def test_rows_are_those_of_one_process(client, chunks, task_size, metric_ids, mi_bins):
    calls = []
    got = td.score_on_cluster(
        client, X_SMALL, Y_SMALL, chunks, metric_ids, mi_bins, task_size=task_size, progress=lambda *a: calls.append(a)
    )
    assert_same_bits(got, in_process(X_SMALL, Y_SMALL, chunks, metric_ids, mi_bins))
    total = sum(len(c) for c in chunks)
    done = [d for stage, d, t in calls if stage == "score" and t == total]
    assert len(done) == len(calls) and done[0] == 0 and done[-1] == total and done == sorted(done)


def test_scores_are_not_all_degenerate():
    # The planted pair and triple must stand out, or the identity above
    # would compare zeros.
    rows = in_process(X_SMALL, Y_SMALL, [[[0, 1], [2, 3, 4], [5, 6]]], ALL_METRICS, 96)
    assert (np.abs(rows[:2]) > 0.1).all() and (np.abs(rows[2, :2]) < 0.1).all()


def test_empty_chunks_give_no_rows(client):
    got = td.score_on_cluster(client, X_SMALL, Y_SMALL, [[], []], ["pearson", "r2"], 96)
    assert got.shape == (0, 2)


def sent_keys(client, part):
    return {str(k) for k in client.who_has() if str(k).startswith(f"tarven-{part}-")}


def native_keys(client):
    return client.run(lambda dask_worker: sorted(dask_worker.plugins[td._PLUGIN_NAME].buffers))


def wait_until(condition, seconds=15):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


def test_session_keeps_one_copy_per_worker_until_closed(client):
    workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
    y_other = Y_SMALL[::-1].copy()
    with td.Session(client) as session:
        # The same arrays again, and another target for the same table
        # (one-vs-rest), send nothing more: one copy of each per worker,
        # under the worker's own key.
        for y in (Y_SMALL, Y_SMALL, y_other):
            got = session.score(X_SMALL, y, [PAIRS[:6]], ["r2"], 96, task_size=1)
            assert_same_bits(got, in_process(X_SMALL, y, [PAIRS[:6]], ["r2"], 96))
        tables = sent_keys(client, "X")
        assert sorted(key.rsplit("@", 1)[1] for key in tables) == workers
        assert len(sent_keys(client, "y")) == 2 * len(workers)
        assert client.who_has() and all(len(holders) == 1 for holders in client.who_has().values())
        # Each worker's native copies are those of the keys it holds.
        natives = native_keys(client)
        for address, keys in natives.items():
            assert all(key.endswith("@" + address) for key in keys)
            assert len(keys) <= 3
        assert sum(map(len, natives.values())) >= 2
    # Closed: the keys leave the cluster and the native copies go with them.
    assert wait_until(lambda: not sent_keys(client, "X") and not sent_keys(client, "y"))
    assert wait_until(lambda: not any(native_keys(client).values()))


def test_a_run_of_mine_releases_its_tables(client):
    import tarven

    X, y = multiclass_table()
    tarven.mine(X, y, client=client, max_arity=3)
    assert wait_until(lambda: not any(str(k).startswith("tarven-") for k in client.who_has()))


def test_tasks_follow_tiles_of_few_columns():
    # 128 features, all pairs in the order of a row-by-row plan, tasks of
    # 200: each task's candidates read few columns, so scoring it centres
    # few. Cut in plan order, a task reads about 90.
    pairs = np.array(list(itertools.combinations(range(128), 2)), dtype=np.int64)
    lengths = np.full(len(pairs), 2, dtype=np.int64)
    flat = pairs.ravel().copy()
    tasks = td._cut_tasks(flat, lengths, 200)
    centred = [td._centred_features(flat[t.first : t.last], t.lengths) for t in tasks]
    assert sum(centred) < 1500 and max(centred) <= 60
    # Every candidate once, and each task's rows name the candidates it holds.
    rows = np.concatenate([t.rows for t in tasks])
    assert sorted(rows.tolist()) == list(range(len(pairs)))
    for t in tasks:
        np.testing.assert_array_equal(flat[t.first : t.last].reshape(-1, 2), pairs[t.rows])


@pytest.mark.parametrize(
    "total, n_samples, threads, metrics, count",
    [
        (8128, 200_000, 2, ALL_METRICS, 20),  # about a second per task, a multiple of the threads
        (496, 20_000, 2, ALL_METRICS, 2),  # little work: one task per thread, ending together
        (400_000, 1000, 3, ["pearson"], 12),  # short candidates: four tasks per thread
        (1, 10, 8, None, 1),
    ],
)
def test_task_count(total, n_samples, threads, metrics, count):
    size = td._task_size(total, n_samples, threads, metrics)
    assert -(-total // size) == count


@pytest.mark.parametrize(
    "task_seconds, halves, quarters",
    [
        (1.2, 4, 8),  # long tasks: the last four in halves, the last four halves in quarters
        (0.5, 8, 0),  # quarters would be too short to pay for their overhead
        (0.3, 0, 0),  # halves would be too: the tasks stay as cut
    ],
)
def test_last_tasks_are_split_so_the_workers_end_together(task_seconds, halves, quarters):
    pairs = np.array(list(itertools.combinations(range(64), 2)), dtype=np.int64)
    lengths = np.full(len(pairs), 2, dtype=np.int64)
    flat = pairs.ravel().copy()
    cut = td._cut_tasks(flat, lengths, 126)
    last = len(cut[-1].lengths)
    assert [len(t.lengths) for t in cut[-4:]] == [last] * 4
    tasks = td._guided_tail(cut, 2, task_seconds)
    # The tasks before the last four (two per thread) as cut, then the
    # pieces, largest first.
    kept = len(cut) - (4 if halves or quarters else 0)
    assert [t.rows.tolist() for t in tasks[:kept]] == [t.rows.tolist() for t in cut[:kept]]
    pieces = [len(t.lengths) for t in tasks[kept:]]
    assert len(pieces) == halves + quarters
    assert all(abs(count - last / 2) <= 1 for count in pieces[:halves])
    assert all(abs(count - last / 4) <= 1 for count in pieces[halves:])
    # Every candidate once, each task's rows naming the candidates it holds.
    rows = np.concatenate([t.rows for t in tasks])
    assert sorted(rows.tolist()) == list(range(len(pairs)))
    for t in tasks:
        np.testing.assert_array_equal(flat[t.first : t.last].reshape(-1, 2), pairs[t.rows])


def test_split_last_tasks_give_the_rows_of_one_process(client, monkeypatch):
    # Candidates made to look slow (0.3 s each), so the tasks of the
    # default size are long enough for their tail to be split.
    monkeypatch.setitem(td.SECONDS_PER_SAMPLE, "ranks", 1e-4)
    chunks = [PAIRS, TRIPLES]
    with td.Session(client) as session:
        job = session.submit(X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96)
        got = job.result()
    counts = [len(task.lengths) for task in job.tasks]
    # Tasks of four to six candidates first, pieces of one or two last.
    assert max(counts[-4:]) <= 2 and counts[0] >= 4
    assert_same_bits(got, in_process(X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96))


def make_tasks_fail(times):
    """On the worker: the next `times` tasks raise MemoryError."""
    original = td._load_core
    left = [times]

    def flaky(*args):
        if left[0] > 0:
            left[0] -= 1
            raise MemoryError("transient")
        return original(*args)

    flaky.original = original
    td._load_core = flaky


def restore_tasks():
    td._load_core = getattr(td._load_core, "original", td._load_core)


@pytest.mark.parametrize("failures", [1, 1000])
def test_task_that_raises_is_retried_then_reported(client, failures):
    chunks = [PAIRS]
    client.run(make_tasks_fail, failures)
    try:
        if failures == 1:
            got = td.score_on_cluster(client, X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96, task_size=6)
            assert_same_bits(got, in_process(X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96))
        else:
            with pytest.raises(MemoryError, match="transient") as failed:
                td.score_on_cluster(client, X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96, task_size=6)
            # The other tasks were cancelled and the tables released; the
            # failed task goes with the traceback that holds it.
            del failed
            gc.collect()
            assert wait_until(lambda: not client.who_has())
    finally:
        client.run(restore_tasks)


def other_simd_form():
    forms = core.available_cpu_dispatch_targets()
    if len(forms) < 2:
        pytest.skip("this host offers one SIMD form only")
    return "scalar" if core.cpu_dispatch_target() != "Default" else forms[-1]


def set_dispatch(client, value):
    client.run(
        lambda: (
            os.environ.__setitem__("TARVEN_CPU_DISPATCH", value)
            if value
            else os.environ.pop("TARVEN_CPU_DISPATCH", None)
        )
    )


def test_worker_with_another_simd_form_is_refused_before_anything_is_sent(client):
    other = other_simd_form()
    set_dispatch(client, other)
    try:
        with pytest.raises(td.ClusterError) as refused:
            td.score_on_cluster(client, X_SMALL, Y_SMALL, [PAIRS], ["pearson"], 96)
        message = str(refused.value)
        first = sorted(client.scheduler_info(n_workers=-1)["workers"])[0]
        assert message.startswith(f"worker {first} scores with ")
        assert f"this process with {core.cpu_dispatch_target()}" in message
        assert "TARVEN_CPU_DISPATCH=" in message
        assert not client.who_has()
    finally:
        set_dispatch(client, None)


def test_worker_changing_its_simd_form_later_is_refused_by_its_tasks(client):
    # Workers are checked once per session; a task reports the form it
    # scored with, which catches a worker that joined (or changed) later.
    other = other_simd_form()
    with td.Session(client) as session:
        session.score(X_SMALL, Y_SMALL, [PAIRS], ["pearson"], 96)
        set_dispatch(client, other)
        try:
            with pytest.raises(td.ClusterError, match=r"worker tls://\S+ scores with .*TARVEN_CPU_DISPATCH="):
                session.score(X_SMALL, Y_SMALL, [PAIRS], ["pearson"], 96)
        finally:
            set_dispatch(client, None)


X_NAN = X_SMALL.copy()
X_NAN[5, 2] = np.nan


@pytest.mark.parametrize(
    "X, y, chunks, metric_ids, mi_bins",
    [
        (X_SMALL, Y_SMALL[:-1], [PAIRS], None, 96),
        (X_SMALL, Y_SMALL, [PAIRS, [[0], []]], None, 96),
        (X_SMALL, Y_SMALL, [[[0, 9]]], None, 96),
        (X_SMALL, Y_SMALL, [[[0.0, 1.0]]], None, 96),
        (X_SMALL, Y_SMALL, [PAIRS], ["pearson", "mutualinfo"], 96),
        (X_SMALL, Y_SMALL, [PAIRS], [4], 96),
        (X_SMALL, Y_SMALL, [PAIRS], None, "96"),
        (X_SMALL, Y_SMALL, [[[0, 9]]], ["nope"], 96),
        (X_NAN, Y_SMALL, [PAIRS], None, 96),
    ],
)
def test_bad_input_fails_as_in_process_before_sending(client, X, y, chunks, metric_ids, mi_bins):
    with pytest.raises(Exception) as local:
        combos = [c for chunk in chunks for c in chunk]
        core.score_combos_buffer(core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y), combos, metric_ids, mi_bins)
    before = set(client.who_has())
    with pytest.raises(type(local.value)) as remote:
        td.score_on_cluster(client, X, y, chunks, metric_ids, mi_bins)
    # The first line: a conversion error goes on to list object addresses.
    assert str(remote.value).splitlines()[0] == str(local.value).splitlines()[0]
    assert set(client.who_has()) <= before


def test_client_must_be_a_dask_client():
    with pytest.raises(TypeError, match="dask distributed Client, got str"):
        td.score_on_cluster("tcp://127.0.0.1:8786", X_SMALL, Y_SMALL, [PAIRS], None, 96)


def test_table_larger_than_a_worker_is_refused():
    import tarven

    X, y = make_table(100_000, 16)
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, memory_limit="16MiB", dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        with pytest.raises(td.WorkerMemoryError, match="16 MiB memory limit") as refused:
            td.score_on_cluster(c, X, y, [PAIRS], None, 96)
        # The command line reports it as an input error, Python code may
        # catch it as running out of memory.
        assert isinstance(refused.value, tarven.InputError) and isinstance(refused.value, MemoryError)
        assert not c.who_has()


def omp_team_size():
    import ctypes

    return ctypes.CDLL(td._openmp_library()).omp_get_max_threads()


def test_workers_without_a_team_size_get_one_that_fits_the_cores(monkeypatch):
    # Workers whose environment leaves the OpenMP team unsized (no nanny
    # default) score with cores // threads threads per task, set for the
    # task's thread; the worker's environment is left alone.
    import dask

    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    with (
        dask.config.set({"distributed.nanny.pre-spawn-environ": {}}),
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        assert set(c.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {None}
        got = td.score_on_cluster(c, X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96)
        assert_same_bits(got, in_process(X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96))
        assert set(c.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {None}
        # The worker's one thread ran the scoring task and runs this one.
        assert c.submit(omp_team_size, pure=False).result() == len(os.sched_getaffinity(0))


def test_make_client_starts_workers_that_fit_the_cores():
    with td.make_client(workers=1) as c:
        info = c.scheduler_info(n_workers=-1)["workers"]
        (worker,) = info.values()
        assert worker["nthreads"] == len(os.sched_getaffinity(0))
        assert set(c.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {"1"}
        got = td.score_on_cluster(c, X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96)
        assert_same_bits(got, in_process(X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96))
        cluster = c.cluster
    assert cluster.status.name == "closed"


def test_local_cluster_listens_on_loopback_only(client):
    import psutil

    pids = {os.getpid(), *client.run(os.getpid).values()}
    listening = [
        (pid, conn.laddr)
        for pid in pids
        for conn in psutil.Process(pid).net_connections(kind="inet")
        if conn.status == "LISTEN"
    ]
    # The scheduler (in this process) and every worker listen, and only there.
    assert {pid for pid, _ in listening} == pids
    assert all(address.ip == "127.0.0.1" for _, address in listening), listening


def test_local_cluster_refuses_whoever_lacks_its_credentials(client):
    address = client.scheduler.address
    assert address.startswith("tls://127.0.0.1:")
    # Asynchronous clients in a loop of the test's own: a refused client then
    # starts no loop thread, whose start-up Dask gives up on under load.
    attempts = [
        (address, {}),
        (address, {"security": distributed.Security.temporary()}),
        (address.replace("tls://", "tcp://"), {}),
    ]
    for where, options in attempts:

        async def connect(where=where, options=options):
            other = distributed.Client(where, asynchronous=True, timeout=3, set_as_default=False, **options)
            try:
                await other
            finally:
                await other.close()

        with pytest.raises((OSError, TimeoutError, TypeError)):
            asyncio.run(connect())
    # With the cluster's own credentials, a second client gets in.
    with td.make_client(scheduler=address, security=client.security) as other:
        assert len(other.scheduler_info(n_workers=-1)["workers"]) == 2


def test_make_client_connects_to_a_running_scheduler(client):
    with td.make_client(scheduler=client.scheduler.address, security=client.security) as other:
        got = td.score_on_cluster(other, X_SMALL, Y_SMALL, [TRIPLES], ["spearman"], 96)
        assert_same_bits(got, in_process(X_SMALL, Y_SMALL, [TRIPLES], ["spearman"], 96))
    # Closing that client leaves the cluster it joined running.
    assert len(client.scheduler_info(n_workers=-1)["workers"]) == 2


@pytest.mark.parametrize("own_cluster", [False, True])
def test_closed_client_is_freed(client, mixed_frame, own_cluster):
    import tarven

    if own_cluster:
        other = td.make_client(workers=1)
    else:
        other = distributed.Client(client.scheduler.address, security=client.security, set_as_default=False)
    td.score_on_cluster(other, X_SMALL, Y_SMALL, [PAIRS], ["r2"], 96)
    tarven.mine(mixed_frame, "price", client=other)
    session = td.Session(other)
    session.score(X_SMALL, Y_SMALL, [PAIRS], ["r2"], 96)
    other.close()
    freed = weakref.ref(other)
    del other
    gc.collect()
    if not own_cluster:
        # The workers dropped the tables of the closed client, native copies
        # included, though its session was never closed.
        assert wait_until(lambda: not any(native_keys(client).values()))
    del session
    gc.collect()
    assert freed() is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"scheduler": "tcp://127.0.0.1:1", "workers": 2}, "not both"),
        ({"workers": 0}, "positive integer"),
        ({"workers": True}, "positive integer"),
        ({"workers": np.int64(0)}, "positive integer"),
        ({"workers": 2.0}, "positive integer"),
        ({"scheduler": " "}, "address"),
        ({"scheduler": "tcp://127.0.0.1:1", "security": distributed.Security()}, "tls:// scheduler"),
        ({"scheduler": "tls://127.0.0.1:1", "security": "ca.pem"}, "distributed.Security"),
        ({"workers": 1, "security": distributed.Security()}, "temporary credentials of its own"),
    ],
)
def test_make_client_refuses_bad_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        td.make_client(**kwargs)


def test_make_client_takes_a_numpy_integer_for_workers(monkeypatch):
    started = []
    monkeypatch.setattr(td.distributed, "Client", lambda **kwargs: started.append(kwargs))
    td.make_client(workers=np.int64(2))
    (kwargs,) = started
    assert kwargs["n_workers"] == 2 and type(kwargs["n_workers"]) is int


def test_missing_extra_names_it():
    code = (
        "import sys\n"
        "sys.modules['distributed'] = None\n"
        "try:\n"
        "    import tarven.distributed\n"
        "except ImportError as exc:\n"
        "    print(exc)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(REPO)},
    )
    assert done.returncode == 0, done.stderr
    assert "pip install 'tarven[dask]'" in done.stdout


def multiclass_table():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((900, 6))
    y = np.digitize(X[:, 0] * X[:, 1] + 0.5 * X[:, 2], [-0.5, 0.5])  # classes 0, 1, 2
    return X, y


@pytest.mark.parametrize(
    "table, options",
    [
        ("frame", {"max_arity": 3}),
        ("frame", {"rank_by": "lift", "metrics": ["spearman", "r2"]}),
        ("multiclass", {"rank_by": "score"}),
    ],
)
def test_mine_with_a_client_equals_mine_in_process(client, mixed_frame, table, options):
    import pandas as pd

    import tarven

    if table == "frame":
        args = (mixed_frame, "price")
    else:
        args = multiclass_table()
    alone = tarven.mine(*args, **options)
    spread = tarven.mine(*args, client=client, **options)
    assert len(alone.scores) > 0
    pd.testing.assert_frame_equal(spread.scores, alone.scores, check_exact=True)
    assert spread.target_treatment == alone.target_treatment


def test_mine_submits_every_class_before_it_gathers(client, monkeypatch):
    # A 3-class target with triples: 6 targets per stage (3 classes and
    # their residuals). Every scoring of a stage is on the cluster before
    # the first is gathered, so the run waits once per stage (singles,
    # pairs, the pool's variance scores, triples), not once per target.
    import tarven

    events = []
    submit, result = td.Session.submit, td.ScoringJob.result

    def record_submit(self, *args, **kwargs):
        events.append("submit")
        return submit(self, *args, **kwargs)

    def record_result(self):
        events.append("result")
        return result(self)

    monkeypatch.setattr(td.Session, "submit", record_submit)
    monkeypatch.setattr(td.ScoringJob, "result", record_result)
    X, y = multiclass_table()
    # Every row scored against the target: every stage submits both scorings.
    spread = tarven.mine(X, y, client=client, max_arity=3, detail_rows=None)
    alone = tarven.mine(X, y, max_arity=3, detail_rows=None)
    pd_testing = pytest.importorskip("pandas").testing
    pd_testing.assert_frame_equal(spread.scores, alone.scores, check_exact=True)
    stages = "".join("s" if e == "submit" else "r" for e in events)
    groups = [g for g in stages.replace("rs", "r|s").split("|")]
    assert len(events) == 2 * 21
    assert groups == ["s" * 6 + "r" * 6, "s" * 6 + "r" * 6, "s" * 3 + "r" * 3, "s" * 6 + "r" * 6]
