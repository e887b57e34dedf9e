"""Argument reading of tarven_cpu: the cost of one call for small and
container-heavy arguments, where converting the arguments is most of the work.

    PYTHONPATH=<folder holding tarven_cpu> python bench/args_bench.py [--quick]

Prints one line per case: the best per-call time over several rounds (the best,
not the median, because on a shared machine other load only ever adds time).
"""

from __future__ import annotations

import argparse
import array
import timeit

import numpy as np

import tarven_cpu


def cases():
    enc = tarven_cpu.OTSEncoder()
    enc.fit_transform(list(range(10)), [float(i % 2) for i in range(10)])
    dq = tarven_cpu.DataQualityAnalyzer()
    sched = tarven_cpu.BatchScheduler()
    ids = [i % 10 for i in range(1000)]
    one_item_features = [[float(i)] for i in range(1000)]
    feature_sets = [[i, i + 1] for i in range(1000)]
    # The converted inputs are made once, outside the timed calls.
    ids_tuple, ids_int64, ids_array = tuple(ids), np.array(ids), array.array("q", ids)
    one_item_tuples = tuple(tuple(f) for f in one_item_features)
    return [
        ("OTSEncoder.transform(())", lambda: enc.transform(())),
        ("OTSEncoder.transform([])", lambda: enc.transform([])),
        ("OTSEncoder.transform(list of 1000 ints)", lambda: enc.transform(ids)),
        ("OTSEncoder.transform(tuple of 1000 ints)", lambda: enc.transform(ids_tuple)),
        ("OTSEncoder.transform(int64 array of 1000)", lambda: enc.transform(ids_int64)),
        ("OTSEncoder.transform(array.array of 1000)", lambda: enc.transform(ids_array)),
        ("DataQualityAnalyzer.analyze_nan_inf(1000 one-item lists)", lambda: dq.analyze_nan_inf(one_item_features)),
        ("DataQualityAnalyzer.analyze_nan_inf(1000 one-item tuples)", lambda: dq.analyze_nan_inf(one_item_tuples)),
        ("BatchScheduler.order_equations(1000 two-item lists)", lambda: sched.order_equations(feature_sets)),
    ]


def best_per_call(fn, rounds: int, target_seconds: float) -> float:
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    number = max(1, int(number * target_seconds / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=rounds, number=number)) / number


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    args = parser.parse_args()
    rounds, target = (3, 0.05) if args.quick else (7, 0.2)
    print(f"tarven_cpu from {tarven_cpu.__file__}")
    for name, fn in cases():
        seconds = best_per_call(fn, rounds, target)
        text = f"{seconds * 1e9:8.0f} ns" if seconds < 1e-5 else f"{seconds * 1e6:8.1f} us"
        print(f"{text}  {name}")


if __name__ == "__main__":
    main()
