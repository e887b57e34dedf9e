"""tarven_cpu under hostile conditions, each in a child interpreter: threads
ended by the interpreter's finalisation in the middle of a call, forks,
exhausted memory, objects freed by the Python code a conversion runs, and
Ctrl-C during a long call."""

import os
import signal
import subprocess
import sys
import time

import pytest
from common_helpers import skip_fork_under_address_sanitizer, under_address_sanitizer
from cpu_helpers import ADDRESS_SPACE, run_python

# -------------------------------------------- threads ended at interpreter exit

# A daemon thread is inside a call, running Python code (a conversion) that
# releases the lock; the main thread ends meanwhile, and its final flush of
# standard output keeps the finalisation busy while the daemon thread tries
# to take the lock back, which ends that thread by unwinding its stack.
DAEMON_AT_EXIT = r"""
import os, sys, threading, time
import tarven_cpu

class SlowIndex:
    def __index__(self, sleep=time.sleep):
        sleep(0.3)
        return 1

class SlowFloat:
    def __float__(self, sleep=time.sleep):
        sleep(0.3)
        return 1.0

class SlowFinalFlush:
    def write(self, text, write=os.write):
        return write(1, text.encode())

    def flush(self, sleep=time.sleep, finalizing=sys.is_finalizing):
        if finalizing():
            sleep(1.0)

CALLS = {
    "method": lambda: tarven_cpu.OTSEncoder().transform([SlowIndex(), SlowIndex()]),
    "constructor": lambda: tarven_cpu.OTSEncoder(seed=SlowIndex()),
    "table": lambda: tarven_cpu.DataQualityAnalyzer().analyze_nan_inf([[1.0, SlowFloat()]]),
    "nested ids": lambda: tarven_cpu.BatchScheduler().order_equations([[SlowIndex()]]),
}

for _ in range(3):
    threading.Thread(target=CALLS[sys.argv[1]], daemon=True).start()
time.sleep(0.1)
sys.stdout = SlowFinalFlush()
print("main thread done")
"""


# AddressSanitizer's no-return hook meets the stack frames that the forced
# unwind already left behind and reports them as an overflow (its own hint
# names custom stack unwinding as a cause of false positives).
@pytest.mark.skipif(under_address_sanitizer(), reason="forced unwinds confuse AddressSanitizer's stack bookkeeping")
@pytest.mark.parametrize("entry", ["method", "constructor", "table", "nested ids"])
def test_daemon_threads_inside_a_call_at_exit_end_quietly(entry):
    run = run_python(DAEMON_AT_EXIT, entry, timeout=60)
    assert (run.returncode, run.stdout) == (0, "main thread done\n"), run.stderr


# -------------------------------------------------------------------- fork

# The parent starts an OpenMP team that has nothing to do with tarven_cpu;
# the child then runs a parallel loop of tarven_cpu, imported before or
# after the fork.
FORK_AFTER_OPENMP = r"""
import ctypes, os, sys

def encode():
    import tarven_cpu
    enc = tarven_cpu.OTSEncoder(n_permutations=4)
    out = enc.fit_transform([i % 7 for i in range(20000)], [float(i % 3) for i in range(20000)])
    return repr(out[-5:]) + " " + repr(tarven_cpu.DataQualityAnalyzer().analyze_entropy([[1.0, 2.0]] * 40)[-1])

gomp = ctypes.CDLL("libgomp.so.1")
noop = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda data: None)
gomp.GOMP_parallel(noop, None, 2, 0)
if sys.argv[1] == "before":
    import tarven_cpu
    tarven_cpu.DataQualityAnalyzer().analyze_entropy([[1.0]] * 8)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write, encode().encode())
    os._exit(0)
os.close(write)
child = os.read(read, 1 << 16).decode()
_, status = os.waitpid(pid, 0)
assert status == 0
assert child == encode(), (child, encode())
print("same")
"""


@skip_fork_under_address_sanitizer
@pytest.mark.parametrize("imported", ["before", "after"])
def test_forked_child_finishes_after_another_module_used_openmp(imported):
    try:
        run = run_python(FORK_AFTER_OPENMP, imported, env={"TARVEN_CPU_THREADS": "2"}, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the forked child hung")
    if "libgomp" in run.stderr and "OSError" in run.stderr:
        pytest.skip("no OpenMP runtime to start a team with")
    assert (run.returncode, run.stdout) == (0, "same\n"), run.stderr


# ------------------------------------------------- exhausted memory, new thread

# The call below is the first C++ exception of its thread, and it happens
# with the address space exhausted (numpy is imported first: its libraries
# take the spare static thread-local space, so the C++ runtime's per-thread
# state must be allocated when first used).
FIRST_EXCEPTION_OF_A_THREAD = (
    ADDRESS_SPACE
    + r"""
import resource, sys, threading
import numpy
import tarven_cpu

go, result = threading.Event(), []

def plan():
    go.wait()
    try:
        tarven_cpu.CacheAwareScheduler(3000, window_size=2, ops=[]).generate_batches()
        result.append("completed")
    except MemoryError:
        result.append("MemoryError")

worker = threading.Thread(target=plan)
worker.start()
resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
go.set()
worker.join()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(result[0])
"""
)


@pytest.mark.address_space_limit
@pytest.mark.parametrize("headroom_mib", [16, 200])
def test_first_exception_of_a_thread_with_memory_exhausted_is_memory_error(headroom_mib):
    run = run_python(FIRST_EXCEPTION_OF_A_THREAD, headroom_mib, timeout=120)
    assert (run.returncode, run.stdout) == (0, "MemoryError\n"), run.stderr


# ------------------------------------------------- lifetimes during conversion

# The Python code a conversion runs clears the outer list, which then holds
# the last reference to the inner list being read (and to the item being
# converted). The reader's own references keep both alive; without them the
# debug allocator's poisoned memory would be read. The result is that of the
# items read before the list was cleared.
LIFETIME = r"""
import sys
import tarven_cpu

class ClearsOuter:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        outer.clear()
        return self.value

    def __float__(self):
        outer.clear()
        return float(self.value)

case = sys.argv[1]
if case == "float table":
    outer = [[2.0, ClearsOuter(float("nan")), float("inf")], [1.0, 2.0, 3.0]]
    print(tarven_cpu.DataQualityAnalyzer().analyze_nan_inf(outer))
elif case == "id table":
    outer = [[3, ClearsOuter(1), 2], [1, 2]]
    print(tarven_cpu.BatchScheduler().order_equations(outer))
elif case == "id list":
    outer = [ClearsOuter(5), 7, 9]
    print(tarven_cpu.OTSEncoder().transform(outer))
elif case == "list cleared while read":
    outer = [ClearsOuter(4), 6]
    print(tarven_cpu.BatchScheduler().order_equations((outer,)))
"""


@pytest.mark.parametrize(
    "case, expected",
    [
        ("float table", "(3, 1, 1, 0)"),
        ("id table", "[0]"),
        ("id list", "[0.5]"),
        ("list cleared while read", "[0]"),
    ],
)
def test_items_stay_alive_while_a_conversion_clears_their_list(case, expected):
    run = run_python(LIFETIME, case, env={"PYTHONMALLOC": "debug"}, timeout=60)
    assert (run.returncode, run.stdout.strip()) == (0, expected), run.stderr


# ---------------------------------------------------------------- Ctrl-C

# A long call starts; the parent sends SIGINT a second later. The child
# reports what it caught and checks that the object still works as before.
LONG_CALL = r"""
# A test runner started in the background hands its children SIGINT
# ignored, and Python then keeps it ignored: Ctrl-C is wanted here.
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
import sys, time
import numpy as np
import tarven_cpu

n_features = int(sys.argv[1])
column = np.random.default_rng(5).permutation(1_000_000).astype(np.float32)
table = [column] * n_features
dqa = tarven_cpu.DataQualityAnalyzer()
before = dqa.analyze_entropy([column[:1000]])
print("ready", flush=True)
try:
    dqa.analyze_entropy(table)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
assert dqa.analyze_entropy([column[:1000]]) == before
print("unchanged", flush=True)
"""


@pytest.mark.parametrize("threads, n_features", [("1", 100), ("2", 150)])
def test_ctrl_c_interrupts_a_long_call(threads, n_features):
    env = dict(os.environ, TARVEN_CPU_THREADS=threads)
    child = subprocess.Popen(
        [sys.executable, "-c", LONG_CALL, str(n_features)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        caught = child.stdout.readline()
        waited = time.monotonic() - sent
        child.wait(timeout=60)
        # Read through the same buffered stream as the line above.
        rest, errors = child.stdout.read(), child.stderr.read()
    finally:
        child.kill()
        child.wait()
    assert (caught, rest, child.returncode) == ("KeyboardInterrupt\n", "unchanged\n", 0), errors
    assert waited < 2.0


# Long calls whose object would change if they ran to the end: an exception
# raised by a signal handler must stop them first and leave the object as it
# was, on the pool and on the calling thread alone.
SIGNAL_HANDLER_STOPS = r"""
import signal, sys
import tarven_cpu

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

signal.signal(signal.SIGALRM, stop)
if sys.argv[1] == "fit":
    enc = tarven_cpu.OTSEncoder(n_permutations=int(sys.argv[2]))
    enc.fit_transform([0, 1, 2], [1.0, 0.0, 1.0])
    before = enc.transform(list(range(60)))
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        enc.fit_transform([i % 50 for i in range(3000)], [float(i % 2) for i in range(3000)])
        print("completed")
    except Stop:
        print("stopped")
    assert enc.n_categories() == 3 and enc.transform(list(range(60))) == before
else:
    s = tarven_cpu.SmartScheduler(3000, 1, 1)
    first = s.generate_batch(3)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        s.generate_batch(10**7)
        print("completed")
    except Stop:
        print("stopped")
    assert s.count_seen() == 3
    s.reset()
    assert s.generate_batch(4)[1][:3] == first[1]
"""


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("case, n_permutations", [("fit", 20_000), ("batch", 0)])
def test_signal_handler_stops_a_long_call_and_changes_nothing(case, n_permutations, threads):
    run = run_python(SIGNAL_HANDLER_STOPS, case, n_permutations, env={"TARVEN_CPU_THREADS": threads}, timeout=120)
    assert (run.returncode, run.stdout) == (0, "stopped\n"), run.stderr
