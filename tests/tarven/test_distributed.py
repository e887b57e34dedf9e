"""Scoring on a local Dask cluster gives, bit for bit, the rows of one
in-process call; a worker killed mid-run changes nothing; bad input fails
before anything is sent, with the in-process errors."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
core = pytest.importorskip("tarven_core")

from tarven import distributed as td  # noqa: E402  (after the skips: dask present, so it must import)

REPO = Path(__file__).resolve().parents[2]
ALL_METRICS = ["pearson", "spearman", "mutual_info", "r2"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        yield c


def make_table(n, p, seed=0):
    """Features with a planted pair and triple interaction, so every metric
    scores well away from zero on some candidates."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p)).astype(np.float32)
    y = (X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] * X[:, 4]
         + 0.3 * rng.standard_normal(n)).astype(np.float32)
    return X, y


def in_process(X, y, chunks, metric_ids, mi_bins):
    combos = [list(map(int, c)) for chunk in chunks for c in chunk]
    rows = core.score_combos_buffer(core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y),
                                    combos, metric_ids, mi_bins)
    return np.asarray(rows, dtype=np.float64).reshape(len(combos), -1)


def assert_same_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got.view(np.uint64), want.view(np.uint64))


X_SMALL, Y_SMALL = make_table(3000, 9)
PAIRS = [list(c) for c in itertools.combinations(range(9), 2)]
TRIPLES = [list(c) for c in itertools.combinations(range(9), 3)]


@pytest.mark.parametrize("chunks, task_size", [
    # Cache-local windows of pairs as lists, cut into tasks that split one
    # window and merge the others.
    ([PAIRS[:10], PAIRS[10:13], PAIRS[13:]], 7),
    # Triples as a 2-D array per chunk, a task straddling the two.
    ([np.array(TRIPLES[:40]), np.array(TRIPLES[40:])], 33),
    # Mixed arities in one chunk, an empty chunk, repeated and reordered
    # indices; the task size chosen by the code.
    ([[[0], [4, 4], [2, 1, 0]], [], PAIRS + TRIPLES], None),
])
@pytest.mark.parametrize("metric_ids, mi_bins", [
    (ALL_METRICS, 96), (None, 16), (["r2", 1, "MUTUAL_INFO", "pearson", "r2"], 64), ([], 96),
])
def test_rows_are_those_of_one_process(client, chunks, task_size, metric_ids, mi_bins):
    calls = []
    got = td.score_on_cluster(client, X_SMALL, Y_SMALL, chunks, metric_ids, mi_bins,
                              task_size=task_size, progress=lambda *a: calls.append(a))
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
    return {k for k in client.who_has() if str(k).startswith(f"tarven-{part}-")}


def test_table_is_sent_once_and_workers_keep_the_last(client):
    X2, y2 = make_table(500, 5, seed=1)
    y_other = Y_SMALL[::-1].copy()
    # The same content in new arrays, and another target for the same table
    # (one-vs-rest), reuse the table already on the workers.
    for X, y in ((X_SMALL, Y_SMALL), (X_SMALL.copy(), Y_SMALL.copy()), (X_SMALL, y_other)):
        got = td.score_on_cluster(client, X, y, [PAIRS[:4]], ["r2"], 96)
        assert_same_bits(got, in_process(X, y, [PAIRS[:4]], ["r2"], 96))
        assert len(sent_keys(client, "X")) == 1
    assert len(sent_keys(client, "y")) == 2
    held = client.run(lambda: (list(td._native["X"].values), list(td._native["y"].values)))
    # A worker that ran no task holds nothing.
    assert all(len(tables) <= 1 and len(targets) <= 2 for tables, targets in held.values())
    assert any(len(tables) == 1 for tables, _ in held.values())
    # Another table replaces the first, on the workers and in the cluster.
    td.score_on_cluster(client, X2, y2, [PAIRS[:4]], ["r2"], 96)
    deadline = time.monotonic() + 10
    while len(sent_keys(client, "X")) != 1 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert len(sent_keys(client, "X")) == 1
    held = client.run(lambda: list(td._native["X"].values))
    assert all(len(tables) <= 1 for tables in held.values())
    assert [td._digest(X2)] in held.values()


def test_worker_killed_mid_run_loses_nothing(client):
    X, y = make_table(200_000, 12, seed=2)
    chunks = [[list(c) for c in itertools.combinations(range(12), 2)],
              [list(c) for c in itertools.combinations(range(12), 3)]]
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    killed = []

    def kill_first_worker(stage, done, total):
        if not killed and 0 < done < total:
            os.kill(pids[victim], signal.SIGKILL)
            killed.append(done)

    got = td.score_on_cluster(client, X, y, chunks, ALL_METRICS, 96, task_size=8,
                              progress=kill_first_worker)
    assert killed and killed[0] < sum(map(len, chunks))
    assert_same_bits(got, in_process(X, y, chunks, ALL_METRICS, 96))
    client.wait_for_workers(2, timeout=60)
    assert pids[victim] not in client.run(os.getpid).values()


def make_tasks_fail(times):
    """On the worker: the next `times` tasks raise MemoryError."""
    original = td._native_buffers
    left = [times]

    def flaky(*args):
        if left[0] > 0:
            left[0] -= 1
            raise MemoryError("transient")
        return original(*args)

    flaky.original = original
    td._native_buffers = flaky


def restore_tasks():
    td._native_buffers = getattr(td._native_buffers, "original", td._native_buffers)


@pytest.mark.parametrize("failures", [1, 1000])
def test_task_that_raises_is_retried_then_reported(client, failures):
    chunks = [PAIRS]
    client.run(make_tasks_fail, failures)
    try:
        if failures == 1:
            got = td.score_on_cluster(client, X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96, task_size=6)
            assert_same_bits(got, in_process(X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96))
        else:
            with pytest.raises(MemoryError, match="transient"):
                td.score_on_cluster(client, X_SMALL, Y_SMALL, chunks, ALL_METRICS, 96, task_size=6)
            # The other tasks were cancelled: only the sent table and targets remain.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(
                    not str(k).startswith("tarven-") for k in client.who_has()):
                time.sleep(0.1)
            assert all(str(k).startswith("tarven-") for k in client.who_has())
    finally:
        client.run(restore_tasks)


def test_worker_with_another_simd_form_is_refused(client):
    forms = core.available_cpu_dispatch_targets()
    if len(forms) < 2:
        pytest.skip("this host offers one SIMD form only")
    other = "scalar" if core.cpu_dispatch_target() != "Default" else forms[-1]
    client.run(lambda: os.environ.__setitem__("TARVEN_CPU_DISPATCH", other))
    try:
        with pytest.raises(RuntimeError, match="TARVEN_CPU_DISPATCH"):
            td.score_on_cluster(client, X_SMALL, Y_SMALL, [PAIRS], ["pearson"], 96)
    finally:
        client.run(lambda: os.environ.pop("TARVEN_CPU_DISPATCH", None))


X_NAN = X_SMALL.copy()
X_NAN[5, 2] = np.nan


@pytest.mark.parametrize("X, y, chunks, metric_ids, mi_bins", [
    (X_SMALL, Y_SMALL[:-1], [PAIRS], None, 96),
    (X_SMALL, Y_SMALL, [PAIRS, [[0], []]], None, 96),
    (X_SMALL, Y_SMALL, [[[0, 9]]], None, 96),
    (X_SMALL, Y_SMALL, [[[0.0, 1.0]]], None, 96),
    (X_SMALL, Y_SMALL, [PAIRS], ["pearson", "mutualinfo"], 96),
    (X_SMALL, Y_SMALL, [PAIRS], [4], 96),
    (X_SMALL, Y_SMALL, [PAIRS], None, "96"),
    (X_SMALL, Y_SMALL, [[[0, 9]]], ["nope"], 96),
    (X_NAN, Y_SMALL, [PAIRS], None, 96),
])
def test_bad_input_fails_as_in_process_before_sending(client, X, y, chunks, metric_ids, mi_bins):
    with pytest.raises(Exception) as local:
        combos = [c for chunk in chunks for c in chunk]
        core.score_combos_buffer(core.NativeMatrixBuffer(X), core.NativeVectorBuffer(y),
                                 combos, metric_ids, mi_bins)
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
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, memory_limit="16MiB",
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        with pytest.raises(td.WorkerMemoryError, match="16 MiB memory limit") as refused:
            td.score_on_cluster(c, X, y, [PAIRS], None, 96)
        # The command line reports it as an input error, Python code may
        # catch it as running out of memory.
        assert isinstance(refused.value, tarven.InputError) and isinstance(refused.value, MemoryError)
        assert not c.who_has()


def test_workers_without_a_team_size_get_one_that_fits_the_cores(monkeypatch):
    # Workers whose environment leaves the OpenMP team unsized (no nanny
    # default) get cores // threads before the scoring module loads.
    import dask

    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": {}}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                     dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        assert set(c.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {None}
        got = td.score_on_cluster(c, X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96)
        assert_same_bits(got, in_process(X_SMALL, Y_SMALL, [PAIRS], ALL_METRICS, 96))
        cores = str(len(os.sched_getaffinity(0)))
        assert set(c.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {cores}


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


def test_make_client_connects_to_a_running_scheduler(client):
    with td.make_client(scheduler=client.scheduler.address) as other:
        got = td.score_on_cluster(other, X_SMALL, Y_SMALL, [TRIPLES], ["spearman"], 96)
        assert_same_bits(got, in_process(X_SMALL, Y_SMALL, [TRIPLES], ["spearman"], 96))
    # Closing that client leaves the cluster it joined running.
    assert len(client.scheduler_info(n_workers=-1)["workers"]) == 2


@pytest.mark.parametrize("kwargs, message", [
    ({"scheduler": "tcp://127.0.0.1:1", "workers": 2}, "not both"),
    ({"workers": 0}, "positive integer"),
    ({"workers": True}, "positive integer"),
    ({"scheduler": " "}, "address"),
])
def test_make_client_refuses_bad_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        td.make_client(**kwargs)


def test_missing_extra_names_it():
    code = ("import sys\n"
            "sys.modules['distributed'] = None\n"
            "try:\n"
            "    import tarven.distributed\n"
            "except ImportError as exc:\n"
            "    print(exc)\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": str(REPO)})
    assert done.returncode == 0, done.stderr
    assert "pip install 'tarven[dask]'" in done.stdout


def multiclass_table():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((900, 6))
    y = np.digitize(X[:, 0] * X[:, 1] + 0.5 * X[:, 2], [-0.5, 0.5])  # classes 0, 1, 2
    return X, y


@pytest.mark.parametrize("table, options", [
    ("frame", {"max_arity": 3}),
    ("frame", {"rank_by": "lift", "metrics": ["spearman", "r2"]}),
    ("multiclass", {"rank_by": "score"}),
])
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
