"""Run by tools/test_dist.sh in an installed environment: prints where the
modules were imported from and which OpenMP runtime the process maps after a
parallel call of each, and fails unless the modules come from
site-packages/tarven.ext, tarven_core is the build for the running
interpreter, and the runtime comes from site-packages/tarven.libs alone."""

import pathlib
import sys
import sysconfig

import numpy as np

import tarven_core
import tarven_cpu
import tarven_grid

tarven_cpu.DataQualityAnalyzer().analyze_entropy([[0.0, 1.0, 1.0], [2.0, 2.0, 3.0]])
X = tarven_core.NativeMatrixBuffer([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0]])
y = tarven_core.NativeVectorBuffer([0.0, 1.0, 2.0, 3.0])
tarven_core.score_combos_buffer(X, y, [[0], [0, 1]])
counts, sums = np.zeros((1, 4)), np.zeros((1, 4))
tarven_grid.cell_sums(
    np.array([[0, 1, 1, 0], [1, 1, 0, 0]], dtype=np.uint8), np.arange(4.0), np.array([[0, 1]]), 2, counts, sums
)
assert counts.tolist() == [[1.0, 1.0, 1.0, 1.0]] and sums.tolist() == [[3.0, 0.0, 2.0, 1.0]], (counts, sums)

site = pathlib.Path(sysconfig.get_paths()["platlib"])
for module in (tarven_core, tarven_cpu, tarven_grid):
    path = pathlib.Path(module.__file__)
    assert path.parent == site / "tarven.ext", path
    print(f"{module.__name__} {module.__version__} imported from {path}")
assert pathlib.Path(tarven_core.__file__).name.endswith(sysconfig.get_config_var("EXT_SUFFIX")), tarven_core.__file__
assert pathlib.Path(tarven_cpu.__file__).name == "tarven_cpu.abi3.so", tarven_cpu.__file__
assert pathlib.Path(tarven_grid.__file__).name == "tarven_grid.abi3.so", tarven_grid.__file__
with open("/proc/self/maps") as maps:
    runtimes = sorted({line.split()[-1] for line in maps if "libgomp" in line})
# The OpenMP runtime of tarven_core and tarven_grid: the vendored copy, and no other.
vendored = str(site / "tarven.libs") + "/"
assert runtimes and all(path.startswith(vendored) for path in runtimes), runtimes
print(f"Python {sys.version.split()[0]}: OpenMP runtime mapped:", *runtimes)
