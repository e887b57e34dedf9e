"""A child forked from a process in which either module has run parallel work
finishes its own work, with the results the parent gets. The timeouts turn a
hanging child into a failure instead of a stalled suite."""

import pytest
from common_helpers import skip_fork_under_address_sanitizer
from core_helpers import run_python

FORK_SCRIPT = r"""
import os, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
first, second, import_before_fork = ARGUMENTS

def score():
    import tarven_core as tc
    X = tc.NativeMatrixBuffer([[float(i % 7), float(i % 5)] for i in range(3000)])
    y = tc.NativeVectorBuffer([float(i % 11) for i in range(3000)])
    return tc.score_combos_buffer(X, y, [[0], [1], [0, 1]] * 40)

def analyse():
    import tarven_cpu as cpu
    data = [[float((i * (f + 3)) % 17) for i in range(20000)] for f in range(16)]
    return cpu.DataQualityAnalyzer().analyze_entropy(data)

work = {"core": score, "cpu": analyse}
if import_before_fork:
    import tarven_core, tarven_cpu
work[first]()  # parallel work: worker threads now exist in the parent
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(write_end, repr(work[second]()).encode())
    os._exit(0)
os.close(write_end)
with os.fdopen(read_end) as pipe:
    in_child = pipe.read()
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), in_child == repr(work[second]()))
"""


@skip_fork_under_address_sanitizer
@pytest.mark.parametrize(
    "first, second, import_before_fork",
    [
        ("cpu", "core", True),
        ("cpu", "core", False),  # tarven_core first imported in the child
        ("core", "cpu", True),
        ("core", "cpu", False),  # tarven_cpu first imported in the child
        ("core", "core", True),
    ],
)
def test_forked_child_finishes_with_the_parents_results(first, second, import_before_fork):
    script = FORK_SCRIPT.replace("ARGUMENTS", repr((first, second, import_before_fork)))
    done = run_python(script, env={"OMP_NUM_THREADS": "2", "TARVEN_CPU_THREADS": "2"}, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0 True\n"
