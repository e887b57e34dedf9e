"""Shared pieces of the benchmarks: timing, seeded data, result rows."""

from __future__ import annotations

import dataclasses
import importlib.metadata
import itertools
import os
import statistics
import time
from typing import Callable

import numpy as np

SEED = 20261215
# The pair whose product drives the synthetic target.
PLANTED_PAIR = (3, 7)


@dataclasses.dataclass
class Timing:
    """Median wall time of one measured call, with how it was obtained."""

    seconds: float
    runs: int
    note: str = ""
    # CPU seconds of the process per wall second over the runs: how many
    # cores the call kept busy (other load on the machine lowers it).
    busy: float | None = None

    def describe(self) -> str:
        text = f"median of {self.runs}"
        if self.busy is not None:
            text += f", {self.busy:.2f} cores busy"
        return text + (f", {self.note}" if self.note else "")


def measure(fn: Callable[[], object], repeats: int = 3, budget: float = 20.0) -> tuple[Timing, object]:
    """Runs fn up to `repeats` times (at least once, fewer when a run is so slow
    that the repeats would exceed `budget` seconds) and returns the median time
    and the last result."""
    times = []
    result = None
    cpu0 = time.process_time()
    for _ in range(max(1, repeats)):
        # Free the previous run's result before the clock starts, so no run
        # pays for releasing the objects of the one before.
        result = None
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        if sum(times) + times[-1] > budget:
            break
    busy = (time.process_time() - cpu0) / sum(times) if sum(times) > 0 else None
    return Timing(statistics.median(times), len(times), busy=busy), result


def measure_per_item(
    fn: Callable[[list], object], items: list, total: int, repeats: int = 3, budget: float = 20.0
) -> tuple[Timing, object]:
    """Times fn over a subset of the work items and extrapolates linearly to
    `total` items; the timing says so."""
    timing, result = measure(lambda: fn(items), repeats, budget)
    scaled = timing.seconds / len(items) * total
    note = f"{len(items)} of {total} timed, extrapolated" if len(items) < total else ""
    return Timing(scaled, timing.runs, note, timing.busy), result


def all_pairs(p: int) -> list[list[int]]:
    return [list(c) for c in itertools.combinations(range(p), 2)]


def spread_subset(items: list, k: int) -> list:
    """k items spread evenly over the list (always including the first)."""
    if k >= len(items):
        return list(items)
    step = len(items) / k
    return [items[int(i * step)] for i in range(k)]


def scoring_data(n: int, p: int) -> tuple[np.ndarray, np.ndarray]:
    """Gaussian float32 features and a target driven by one planted pairwise
    product, a weaker single feature and noise."""
    rng = np.random.default_rng(SEED)
    X = rng.standard_normal((n, p), dtype=np.float32)
    a, b = PLANTED_PAIR
    noise = rng.standard_normal(n, dtype=np.float32)
    y = (1.5 * X[:, a] * X[:, b] + 0.3 * X[:, min(11, p - 1)] + 0.4 * noise).astype(np.float32)
    return X, y


def version(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def load_average() -> str:
    try:
        return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())
    except OSError:
        return "unknown"


@dataclasses.dataclass
class Row:
    """One line of the results table: the project against one peer."""

    scenario: str
    ours: Timing | None
    peer_name: str
    peer: Timing | None
    goal: str = ""
    # "speedup": peer / ours must reach goal_value; "floor": ours / peer must
    # stay at or below goal_value.
    goal_kind: str = "speedup"
    goal_value: float | None = None
    error: str = ""

    def ratio(self) -> float | None:
        if self.ours is None or self.peer is None or self.ours.seconds <= 0:
            return None
        if self.goal_kind == "floor":
            return self.ours.seconds / self.peer.seconds
        return self.peer.seconds / self.ours.seconds

    def met(self) -> str:
        r = self.ratio()
        if self.goal_value is None:
            return "-"
        if r is None:
            return "n/a"
        ok = r <= self.goal_value if self.goal_kind == "floor" else r >= self.goal_value
        return "met" if ok else "NOT met"


@dataclasses.dataclass
class Check:
    """An agreement check between the project's numbers and a peer's."""

    what: str
    detail: str
    ok: bool


def project_modules():
    """Imports the two extension modules, or returns None for a missing one."""
    try:
        import tarven_core as core
    except ImportError:
        core = None
    try:
        import tarven_cpu as cpu
    except ImportError:
        cpu = None
    return core, cpu


def has(module, *names: str) -> bool:
    return module is not None and all(hasattr(module, n) for n in names)
