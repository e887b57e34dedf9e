"""Run by tools/test_dist.sh in an installed environment: prints where the
modules were imported from and which OpenMP runtime the process maps after a
parallel call of each, and fails unless the modules come from
site-packages/tarven.ext and the runtime, where tarven_core brings one, from
site-packages/tarven.libs."""

import pathlib
import sys
import sysconfig

import tarven_cpu

modules = [tarven_cpu]
tarven_cpu.DataQualityAnalyzer().analyze_entropy([[0.0, 1.0, 1.0], [2.0, 2.0, 3.0]])
if sys.version_info[:2] == (3, 13):
    import tarven_core

    modules.append(tarven_core)
    X = tarven_core.NativeMatrixBuffer([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0], [3.0, 1.0]])
    y = tarven_core.NativeVectorBuffer([0.0, 1.0, 2.0, 3.0])
    tarven_core.score_combos_buffer(X, y, [[0], [0, 1]])

site = pathlib.Path(sysconfig.get_paths()["platlib"])
for module in modules:
    path = pathlib.Path(module.__file__)
    assert path.parent == site / "tarven.ext", path
    print(f"{module.__name__} {module.__version__} imported from {path}")
with open("/proc/self/maps") as maps:
    runtimes = sorted({line.split()[-1] for line in maps if "libgomp" in line})
if len(modules) == 2:
    # tarven_core's OpenMP runtime: the vendored copy, and no other.
    vendored = str(site / "tarven.libs") + "/"
    assert runtimes and all(path.startswith(vendored) for path in runtimes), runtimes
    print("OpenMP runtime mapped:", *runtimes)
else:
    # tarven_cpu alone runs its own threads.
    assert not runtimes, runtimes
    print("no OpenMP runtime mapped")
