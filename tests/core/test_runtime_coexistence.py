"""tarven's native modules share one process with other thread runtimes:
scikit-learn's own OpenMP runtime, numpy's OpenBLAS threads and Intel's
OpenMP runtime (libiomp5), each loaded before and after tarven's modules.

Each case runs its steps in a fresh interpreter, so that the order in which
the runtimes are loaded is the real one, and every step's result must equal,
bit for bit, what the same step gives in a process of its own: the scores of
tarven_core, the cell sums of tarven_grid and the encodings of tarven_cpu, as
well as the other library's own result. Loading libiomp5 with RTLD_GLOBAL
before tarven's modules puts their OpenMP calls on it (its GNU-compatible entry
points come first in the global scope); a module imported earlier keeps the
runtime it was bound to at import (Python loads extensions with RTLD_NOW), so
the mixed cases run two OpenMP runtimes side by side."""

import functools
import importlib.metadata
import importlib.util
import json

import pytest
from core_helpers import run_python

# The steps a child can run, in the order the case lists them; each appends
# [kind, result] pairs to the printed list. The tarven workload uses only the
# standard library, so that its own process loads no other runtime.
CHILD = r"""
import ctypes, hashlib, json, random, struct, sys, threading
from array import array

steps, libiomp5 = json.loads(sys.argv[1]), sys.argv[2]
results = []


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def hexes(values):
    return [float(v).hex() for v in values]


def tarven():
    import tarven_core, tarven_cpu, tarven_grid

    rng = random.Random(5)
    n, p = 20000, 6
    rows = [[f32(rng.gauss(0.0, 1.0)) for _ in range(p)] for _ in range(n)]
    y = [f32(r[0] * r[1] + 0.5 * r[2] + rng.gauss(0.0, 1.0)) for r in rows]
    combos = [[a] for a in range(p)] + [[a, b] for a in range(p) for b in range(a, p)] + [[0, 1, 2], [3, 4, 5]]
    X, target = tarven_core.NativeMatrixBuffer(rows), tarven_core.NativeVectorBuffer(y)
    scores = tarven_core.score_combos_buffer(X, target, combos, None, 16)

    side, pairs = 8, [0, 1, 1, 2, 0, 2, 2, 2]
    codes = memoryview(bytearray(rng.randrange(side) for _ in range(3 * n))).cast("B", [3, n])
    residual = memoryview(array("d", y))
    pair_view = memoryview(array("q", pairs)).cast("B").cast("q", [len(pairs) // 2, 2])
    counts, sums = (array("d", [0.0]) * (len(pairs) // 2 * side * side) for _ in range(2))
    shape = [len(pairs) // 2, side * side]
    tarven_grid.cell_sums(codes, residual, pair_view, side,
                          memoryview(counts).cast("B").cast("d", shape), memoryview(sums).cast("B").cast("d", shape))

    categories = [rng.randrange(50) for _ in range(n)]
    encoded = tarven_cpu.OTSEncoder(0.5, 1.0, 7, 8).fit_transform(categories, y)
    return {"core": [hexes(row) for row in scores], "grid": hexes(counts) + hexes(sums), "cpu": hexes(encoded)}


def digest(a):
    return hashlib.sha256(a.tobytes()).hexdigest()


def sklearn():
    import numpy as np
    from sklearn.cluster import KMeans
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(0)
    X = rng.normal(size=(4000, 8))
    y = X[:, 0] * X[:, 1] + rng.normal(size=4000)
    model = HistGradientBoostingRegressor(max_iter=30, early_stopping=False, random_state=0).fit(X, y)
    clusters = KMeans(n_clusters=5, n_init=2, random_state=0).fit(X)
    # The cluster centres' last bits vary from run to run (the runtime's
    # reductions), so the assignments stand for them.
    return {"boosting": model.predict(X[:200]).tolist(), "kmeans": digest(clusters.labels_)}


def blas_operands():
    import numpy as np

    # Small integers: every sum of the product is exact in float64, so the
    # product does not depend on how OpenBLAS splits or orders the work.
    rng = np.random.default_rng(3)
    return tuple(rng.integers(-8, 9, size=(1000, 1000)).astype(np.float64) for _ in range(2))


def matmul():
    a, b = blas_operands()
    return digest(a @ b)


def tarven_beside_matmul():
    # Scores again and again while another thread multiplies, until that
    # thread has finished two products: one product at least ran wholly
    # beside the scoring.
    a, b = blas_operands()
    products, started, stop = [], threading.Event(), threading.Event()

    def multiply():
        while not stop.is_set():
            started.set()
            products.append(digest(a @ b))

    worker = threading.Thread(target=multiply)
    worker.start()
    started.wait()
    try:
        while True:
            results.append(["tarven", tarven()])
            if len(products) >= 2:
                break
    finally:
        stop.set()
        worker.join()
    results.extend(["matmul", product] for product in products)


def load_libiomp5():
    ctypes.CDLL(libiomp5, mode=ctypes.RTLD_GLOBAL)


def import_tarven_core():
    import tarven_core  # noqa: F401


RUN = {"tarven": tarven, "sklearn": sklearn, "matmul": matmul}
PREPARE = {
    "tarven beside matmul": tarven_beside_matmul,
    "libiomp5": load_libiomp5,
    "import tarven_core": import_tarven_core,
}
for step in steps:
    if step in RUN:
        results.append([step, RUN[step]()])
    else:
        PREPARE[step]()
print(json.dumps(results))
"""

# A team larger than the two cores of the test machines, and real OpenBLAS
# and worker-pool threads, whatever the machine.
ENVIRONMENT = {"OMP_NUM_THREADS": "3", "OPENBLAS_NUM_THREADS": "2", "TARVEN_CPU_THREADS": "2"}


def run_steps(steps, libiomp5=""):
    """The [kind, result] pairs of `steps` run in a fresh interpreter."""
    done = run_python(CHILD, json.dumps(steps), libiomp5, env=ENVIRONMENT, timeout=600)
    assert done.returncode == 0, done.stderr
    # No runtime complained on the way: libiomp5 writes "OMP: ..." lines and
    # libgomp "libgomp: ..." lines, for the conflicts they survive as well as
    # for those they abort on.
    assert "OMP:" not in done.stderr and "libgomp:" not in done.stderr, done.stderr
    return json.loads(done.stdout)


@functools.cache
def alone(kind):
    """The result of one step in a process that runs nothing else."""
    ((got_kind, result),) = run_steps([kind])
    assert got_kind == kind
    return result


def libiomp5_path():
    """libiomp5.so of the installed intel-openmp distribution, or a skip."""
    try:
        files = importlib.metadata.files("intel-openmp") or []
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("intel-openmp is not installed")
    found = [f.locate() for f in files if f.name == "libiomp5.so"]
    if not found:
        pytest.skip("the intel-openmp distribution lists no libiomp5.so")
    return str(found[0].resolve())


def needs(requirement):
    if requirement == "sklearn" and importlib.util.find_spec("sklearn") is None:
        pytest.skip("scikit-learn is not installed")
    return libiomp5_path() if requirement == "intel-openmp" else ""


@pytest.mark.parametrize(
    "steps, requirement",
    [
        pytest.param(["sklearn", "tarven"], "sklearn", id="scikit-learn first"),
        pytest.param(["tarven", "sklearn", "tarven"], "sklearn", id="tarven first, then scikit-learn"),
        pytest.param(["matmul", "tarven beside matmul", "tarven"], None, id="openblas first"),
        pytest.param(["tarven", "tarven beside matmul", "matmul", "tarven"], None, id="tarven first, then openblas"),
        # Every module on libiomp5.
        pytest.param(["libiomp5", "tarven"], "intel-openmp", id="libiomp5 first"),
        # tarven_core bound to its own runtime at import, tarven_grid (imported
        # by the first scoring step) to libiomp5.
        pytest.param(["import tarven_core", "libiomp5", "tarven"], "intel-openmp", id="tarven_core, libiomp5"),
        # Every module imported and run before libiomp5 arrives, then run again.
        pytest.param(["tarven", "libiomp5", "tarven"], "intel-openmp", id="tarven run, libiomp5, tarven"),
    ],
)
def test_results_beside_another_runtime_equal_those_of_a_clean_process(steps, requirement):
    libiomp5 = needs(requirement)
    results = run_steps(steps, libiomp5)
    # Every step ran: one result per plain step, and beside the products at
    # least one scoring and two products.
    kinds = [kind for kind, _ in results]
    beside = steps.count("tarven beside matmul")
    for kind, extra in (("tarven", 1), ("sklearn", 0), ("matmul", 2)):
        assert kinds.count(kind) >= steps.count(kind) + extra * beside, kinds
    for kind, result in results:
        if kind == "sklearn":
            # scikit-learn's own results, to its rounding.
            assert result["kmeans"] == alone(kind)["kmeans"]
            assert result["boosting"] == pytest.approx(alone(kind)["boosting"], rel=1e-9, abs=1e-12)
        else:
            assert result == alone(kind), kind
