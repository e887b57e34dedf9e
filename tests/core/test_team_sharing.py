"""Scoring calls from several Python threads at once share the cores: the
OpenMP teams they start add up to at most the runtime's thread count, each
call taking what is free (at least its calling thread), and the places come
back when a call ends. Results never depend on the team a call got."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np

import tarven_core as tc

# Counts the threads of a child process (OMP_NUM_THREADS=4) while four Python
# threads, released together, have each finished one scoring call but are
# still alive (the OpenMP runtime keeps a finished team's threads for the
# thread that started it until that thread ends), then once more after the
# main thread alone has scored. Only the standard library and tarven_core are
# imported: no other library starts threads of its own.
CHILD = textwrap.dedent(
    """
    import json, os, threading
    import tarven_core as tc

    def threads():
        return len(os.listdir("/proc/self/task"))

    n, p = 20000, 8
    X = tc.NativeMatrixBuffer([[float((i * 7 + j * 13) % 101) for j in range(p)] for i in range(n)])
    y = tc.NativeVectorBuffer([float((i * 5) % 17) for i in range(n)])
    combos = [[a, b] for a in range(p) for b in range(a, p)] * 6
    base = threads()
    start, finished, release = threading.Barrier(5), threading.Barrier(5), threading.Event()
    results = []

    def work():
        start.wait()
        results.append(tc.score_combos_buffer(X, y, combos))
        finished.wait()
        release.wait()

    workers = [threading.Thread(target=work) for _ in range(4)]
    for worker in workers:
        worker.start()
    start.wait()
    finished.wait()
    concurrent_helpers = threads() - base - len(workers)
    release.set()
    for worker in workers:
        worker.join()
    alone = tc.score_combos_buffer(X, y, combos)
    alone_helpers = threads() - base
    print(json.dumps({"concurrent": concurrent_helpers, "alone": alone_helpers,
                      "same": all(r == alone for r in results)}))
    """
)


def test_concurrent_calls_share_one_budget_of_threads():
    env = {**os.environ, "OMP_NUM_THREADS": "4"}
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr
    counts = json.loads(out.stdout)
    # Four full teams would have started 3 helper threads each (12); sharing
    # four places, the calls together started at most 3.
    assert counts["concurrent"] <= 3, counts
    # Every place was given back: a call alone gets the whole team again.
    assert counts["alone"] == 3, counts
    assert counts["same"]


def test_results_do_not_depend_on_how_many_calls_run_at_once():
    rng = np.random.default_rng(11)
    n, p = 3001, 6
    X = tc.NativeMatrixBuffer(rng.normal(size=(n, p)).astype(np.float32).tolist())
    y = tc.NativeVectorBuffer(rng.normal(size=n).astype(np.float32).tolist())
    combos = [[a, b] for a in range(p) for b in range(a, p)] + [[0, 1, 2], [3, 4, 5], [5]]
    expected = tc.score_combos_buffer(X, y, combos)
    results = [None] * 6
    start = threading.Barrier(len(results))

    def work(k):
        start.wait()
        results[k] = [tc.score_combos_buffer(X, y, combos) for _ in range(3)]

    workers = [threading.Thread(target=work, args=(k,)) for k in range(len(results))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=600)
    assert all(result == expected for per_thread in results for result in per_thread)
