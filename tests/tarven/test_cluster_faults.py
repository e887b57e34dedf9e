"""Faults of a 2-worker process cluster: a killed worker costs nothing, every
other fault is a ClusterError that names the worker or scheduler, found
before the table is sent (or the input file read), and the command line
reports it as one line with its own exit code."""

from __future__ import annotations

import itertools
import json
import os
import signal
import socket
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import pandas as pd
import pytest

distributed = pytest.importorskip("distributed")
core = pytest.importorskip("tarven_core")
pytest.importorskip("cryptography")

from cluster_helpers import assert_same_bits, in_process, make_table  # noqa: E402

from tarven import cli  # noqa: E402
from tarven import distributed as td  # noqa: E402

ALL_METRICS = ["pearson", "spearman", "mutual_info", "r2"]
DASK = [sys.executable, "-m", "dask"]


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


# Pairs and triples of 12 features on 100k rows: about a second of scoring
# on a quiet machine, in tasks of TASK candidates.
X_BIG, Y_BIG = make_table(100_000, 12, seed=2)
CHUNKS = [
    [list(c) for c in itertools.combinations(range(12), 2)],
    [list(c) for c in itertools.combinations(range(12), 3)],
]
TOTAL = sum(map(len, CHUNKS))
TASK = 20


@pytest.fixture
def killable():
    """A cluster of its own: these tests kill its workers."""
    with td.make_client(workers=2) as client:
        yield client


def pids_of(client):
    """Process ids of the workers that answer (one killed a moment ago may
    still be listed)."""
    return {w: pid for w, pid in client.run(os.getpid, on_error="return").items() if isinstance(pid, int)}


def test_losing_the_worker_that_runs_the_last_tasks_loses_nothing(killable):
    client = killable
    pids = pids_of(client)
    killed = []

    def kill_a_worker_of_the_last_tasks(stage, done, total):
        # Once no more than four tasks are left, the worker running one of
        # them (the scheduler's view may show none running at one call; a
        # narrower window then let the run end first on a fast build).
        if killed or total - done > 4 * TASK:
            return
        running = [w for w, keys in client.processing().items() if keys]  # only scoring runs here
        if running:
            os.kill(pids[running[0]], signal.SIGKILL)
            killed.append(running[0])

    got = td.score_on_cluster(
        client, X_BIG, Y_BIG, CHUNKS, ALL_METRICS, 96, task_size=TASK, progress=kill_a_worker_of_the_last_tasks
    )
    assert killed, "no task was left running to lose"
    assert_same_bits(got, in_process(X_BIG, Y_BIG, CHUNKS, ALL_METRICS, 96))


def test_losing_the_worker_with_the_only_copy_loses_nothing(killable):
    client = killable
    with td.Session(client) as session:
        first = session.score(X_BIG, Y_BIG, CHUNKS[:1], ["pearson"], 96)
        assert_same_bits(first, in_process(X_BIG, Y_BIG, CHUNKS[:1], ["pearson"], 96))
        # Kill one worker; its replacement holds nothing, so the other
        # worker's copy is the only one on the cluster.
        pids = pids_of(client)
        lost, keeper = sorted(pids)
        os.kill(pids[lost], signal.SIGKILL)
        assert wait_until(lambda: len(pids_of(client)) == 2 and pids[lost] not in pids_of(client).values())
        holders = {str(k).rsplit("@", 1)[1] for k in client.who_has() if str(k).startswith("tarven-X-")}
        assert holders == {keeper}
        # Now kill that one as soon as scoring has begun.
        killed = []

        def kill_the_keeper(stage, done, total):
            if not killed and done > 0:
                os.kill(pids[keeper], signal.SIGKILL)
                killed.append(done)

        got = session.score(X_BIG, Y_BIG, CHUNKS, ALL_METRICS, 96, task_size=TASK, progress=kill_the_keeper)
        assert killed and killed[0] < TOTAL
        assert_same_bits(got, in_process(X_BIG, Y_BIG, CHUNKS, ALL_METRICS, 96))
        # The table was sent again, from this process, to the workers left.
        holders = {str(k).rsplit("@", 1)[1] for k in client.who_has() if str(k).startswith("tarven-X-")}
        assert holders and keeper not in holders


HIDE_TARVEN = '''
import sys


class HideTarven:
    """This worker process has no tarven: its imports fail as if it were
    not installed."""

    def find_spec(self, name, path=None, target=None):
        if name == "tarven" or name.startswith(("tarven.", "tarven_")):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, HideTarven())
'''


def test_worker_without_tarven_is_named_before_anything_is_sent(tmp_path):
    preload = tmp_path / "hide_tarven.py"
    preload.write_text(HIDE_TARVEN)
    X, y = make_table(2000, 6)
    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            preload=[str(preload)],
        ) as cluster,
        distributed.Client(cluster, set_as_default=False) as client,
    ):
        (address,) = client.scheduler_info(n_workers=-1)["workers"]
        with pytest.raises(td.ClusterError) as refused:
            td.score_on_cluster(client, X, y, [[[0, 1], [2, 3]]], ["r2"], 96)
        assert str(refused.value).startswith(f"worker {address} has no tarven installed")
        assert not client.who_has()


def test_worker_paused_for_memory_is_named_before_anything_is_sent():
    import dask

    X, y = make_table(2000, 6)
    # A pause threshold far below what the process already uses: the worker
    # pauses at its first memory check.
    settings = {
        "distributed.worker.memory.pause": 0.01,
        "distributed.worker.memory.target": False,
        "distributed.worker.memory.spill": False,
        "distributed.worker.memory.terminate": False,
    }
    with (
        dask.config.set(settings),
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, memory_limit="1GiB", dashboard_address=None
        ) as cluster,
        distributed.Client(cluster, set_as_default=False) as client,
    ):
        (address,) = client.scheduler_info(n_workers=-1)["workers"]
        assert wait_until(
            lambda: client.scheduler_info(n_workers=-1)["workers"][address]["status"] == "paused", seconds=20
        )
        with pytest.raises(td.ClusterError, match=rf"^worker {address} is paused for memory \("):
            td.score_on_cluster(client, X, y, [[[0, 1], [2, 3]]], ["r2"], 96)
        assert not client.who_has()


# -- the command line ---------------------------------------------------------


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_csv(path: Path, n: int, p: int) -> Path:
    X, y = make_table(n, p, seed=4)
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(p)])
    frame["y"] = y
    frame.to_csv(path, index=False)
    return path


def test_unreachable_scheduler_is_reported_before_the_file_is_read(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(td, "CONNECT_TIMEOUT", 2)
    data = write_csv(tmp_path / "table.csv", 200, 6)
    address = f"tcp://127.0.0.1:{free_port()}"
    stages = []
    code = cli.main(
        ["mine", str(data), "--target", "y", "--scheduler", address, "--no-progress"],
        observer=lambda stage, done, total: stages.append(stage),
    )
    err = capsys.readouterr().err
    assert code == cli.EXIT_CLUSTER == 4
    assert err.startswith(f"tarven: error: cannot reach the scheduler at {address}: ")
    assert err.count("\n") == 1
    assert "read" not in stages


def test_cluster_options_without_dask_are_an_input_error(tmp_path, monkeypatch, capsys):
    data = write_csv(tmp_path / "table.csv", 200, 6)
    monkeypatch.setitem(sys.modules, "distributed", None)
    monkeypatch.delitem(sys.modules, "tarven.distributed")
    code = cli.main(["mine", str(data), "--target", "y", "--workers", "2", "--no-progress"])
    err = capsys.readouterr().err
    assert code == cli.EXIT_INPUT
    assert err.count("\n") == 1 and "pip install 'tarven[dask]'" in err


@contextmanager
def cli_cluster(folder: Path, workers: int = 2):
    """A scheduler and `workers` workers of one thread each, started with
    Dask's own command line over TLS with credentials written to files, as
    a cluster is deployed. Yields the address, the command line's TLS
    options, a Security for a client of the test, and the scheduler's
    process."""
    security = distributed.Security.temporary()
    files = {}
    # One certificate for every party, signed by the CA: enough to show
    # that only holders of it get in.
    for option, pem in (
        ("ca", security.tls_ca_file),
        ("cert", security.tls_scheduler_cert),
        ("key", security.tls_scheduler_key),
    ):
        files[option] = folder / f"{option}.pem"
        files[option].write_text(pem)
    tls = ["--tls-ca-file", str(files["ca"]), "--tls-cert", str(files["cert"]), "--tls-key", str(files["key"])]
    scheduler_file = folder / "scheduler.json"
    processes = [
        subprocess.Popen(
            DASK
            + [
                "scheduler",
                "--protocol",
                "tls",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--no-dashboard",
                "--scheduler-file",
                str(scheduler_file),
            ]
            + tls,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    ]
    try:
        assert wait_until(scheduler_file.exists, 60), "the scheduler did not start"
        time.sleep(0.2)  # written whole
        address = json.loads(scheduler_file.read_text())["address"]
        for _ in range(workers):
            processes.append(
                subprocess.Popen(
                    DASK + ["worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"] + tls,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
        options = {"--tls-ca": files["ca"], "--tls-cert": files["cert"], "--tls-key": files["key"]}
        client_security = distributed.Security(
            tls_ca_file=str(files["ca"]),
            tls_client_cert=str(files["cert"]),
            tls_client_key=str(files["key"]),
            require_encryption=True,
        )
        with distributed.Client(address, security=client_security, set_as_default=False) as watcher:
            watcher.wait_for_workers(workers, timeout=60)
        yield address, options, client_security, processes[0]
    finally:
        for process in processes:
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()


def run_cli(args, **kwargs):
    return subprocess.Popen(
        [sys.executable, "-m", "tarven"] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kwargs,
    )


def test_command_line_on_a_tls_cluster_started_by_hand(tmp_path):
    data = write_csv(tmp_path / "table.csv", 3000, 6)
    alone = tmp_path / "alone.csv"
    spread = tmp_path / "spread.csv"
    base = ["mine", data, "--target", "y", "--max-arity", "3", "--no-progress"]
    done = subprocess.run(
        [sys.executable, "-m", "tarven"] + [str(a) for a in base + ["--out", alone]],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    with cli_cluster(tmp_path) as (address, tls, _, _):
        options = [str(v) for pair in tls.items() for v in pair]
        run = run_cli(base + ["--out", spread, "--scheduler", address] + options)
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err
        # Without TLS settings: a usage error that names the options.
        run = run_cli(base + ["--scheduler", address])
        _, err = run.communicate(timeout=300)
        assert run.returncode == cli.EXIT_INPUT, err
        assert err.startswith(f"tarven: error: the scheduler at {address} takes TLS") and "--tls-ca" in err
        assert err.count("\n") == 1, err
        # With credentials of another authority the scheduler cannot be reached.
        other = tmp_path / "other"
        other.mkdir()
        strangers = distributed.Security.temporary()
        wrong = []
        for option, pem in (
            ("--tls-ca", strangers.tls_ca_file),
            ("--tls-cert", strangers.tls_client_cert),
            ("--tls-key", strangers.tls_client_key),
        ):
            (other / option[2:]).write_text(pem)
            wrong += [option, other / option[2:]]
        run = run_cli(base + ["--scheduler", address] + wrong)
        _, err = run.communicate(timeout=300)
        assert run.returncode == cli.EXIT_CLUSTER, err
        assert err.startswith(f"tarven: error: cannot reach the scheduler at {address}: ")
        assert err.count("\n") == 1, err
    pd.testing.assert_frame_equal(pd.read_csv(spread), pd.read_csv(alone), check_exact=True)


def test_scheduler_killed_mid_run_is_one_line_and_its_own_exit_code(tmp_path):
    data = write_csv(tmp_path / "table.csv", 60_000, 40)
    with cli_cluster(tmp_path) as (address, tls, security, scheduler):
        options = [str(v) for pair in tls.items() for v in pair]
        run = run_cli(["mine", data, "--target", "y", "--scheduler", address, "--no-progress"] + options)
        with distributed.Client(address, security=security, set_as_default=False) as watcher:
            scoring = wait_until(
                lambda: (
                    run.poll() is not None
                    or any(str(k).startswith("tarven-score-") for keys in watcher.processing().values() for k in keys)
                ),
                seconds=240,
            )
            assert scoring and run.poll() is None, "the run ended before it was seen scoring"
            scheduler.send_signal(signal.SIGKILL)
            out, err = run.communicate(timeout=120)
    assert run.returncode == cli.EXIT_CLUSTER, err
    assert err.startswith(f"tarven: error: the scheduler at {address} went away"), err
    assert err.count("\n") == 1, err


def test_a_client_whose_close_times_out_is_left_closed():
    """When the scheduler is gone, closing the client times out; the client
    must then read as closed, or its finalizer closes it again at exit,
    waits as long once more and prints a traceback after the one-line
    error (seen when the scheduler was killed mid-run)."""

    class StuckClient:
        status = "running"

        def close(self, timeout=None):
            self.timeout = timeout
            raise TimeoutError(f"timed out after {timeout} s.")

    client = StuckClient()
    td.close_client(client, timeout=2)
    assert client.status == "closed" and client.timeout == 2
