"""Child process of the thread-scaling benchmark: times the project's
all-metric scoring of k pairs under the OMP_NUM_THREADS it was started with and
prints the median time, the cores it kept busy and a digest of the scores as
JSON (null when the project is not importable).

Usage: threads_child.py N P K
"""

import hashlib
import json
import sys
import time

import numpy as np
from common import all_pairs, has, measure, project_modules, scoring_data, spread_subset


def main() -> None:
    n, p, k = (int(a) for a in sys.argv[1:4])
    core, _ = project_modules()
    if not has(core, "NativeMatrixBuffer", "NativeVectorBuffer", "score_combos_buffer"):
        print("null")
        return
    X, y = scoring_data(n, p)
    pairs = spread_subset(all_pairs(p), k)
    Xb = core.NativeMatrixBuffer(X.tolist())
    yb = core.NativeVectorBuffer(y.tolist())
    cpu0 = time.process_time()
    wall0 = time.perf_counter()
    timing, res = measure(lambda: core.score_combos_buffer(Xb, yb, pairs, [0, 1, 2, 3], 96))
    # CPU seconds per wall second: how many cores the run actually got.
    busy = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    digest = hashlib.sha256(np.asarray(res, dtype=np.float32).tobytes()).hexdigest()
    print(json.dumps({"seconds": timing.seconds, "runs": timing.runs, "digest": digest, "busy": busy}))


if __name__ == "__main__":
    main()
