"""Shared pieces of the tarven_core tests: an independent float32 reference
of the scoring (numpy float32 scalars, one rounded operation at a time, in the
order each SIMD form adds, with fused multiply-add computed exactly through
rational arithmetic), a sequence fake of its own, and the table of the
classes' members. The pieces every folder uses come from common_helpers.py."""

import datetime
import math
import os
from fractions import Fraction

import numpy as np
import pytest
from common_helpers import Index, LyingSequence, bits, machine_memory, run_python  # noqa: F401  (shared)

import tarven_core as tc

f32 = np.float32
ZERO = f32(0.0)

# Environment values that force each target.
TARGET_REQUEST = {"Default": "scalar", "SSE4.2": "sse4.2", "AVX2": "avx2", "AVX512": "avx512"}
ALL_TARGETS = list(TARGET_REQUEST)
PEARSON, SPEARMAN, MUTUAL_INFO, R2 = 0, 1, 2, 3

# --------------------------------------------------------------------------- float32 reference


def round_to_f32(x: Fraction) -> np.float32:
    """Correct round-to-nearest-even of an exact rational to float32."""
    guess = f32(float(x))  # at most one step off because of the double rounding
    candidates = [np.nextafter(guess, f32(-np.inf)), guess, np.nextafter(guess, f32(np.inf))]
    candidates = [c for c in candidates if np.isfinite(c)]

    def rank(c):
        even = int(np.array(c, dtype=np.float32).view(np.uint32)) & 1
        return (abs(Fraction(float(c)) - x), even)

    return min(candidates, key=rank)


def fma(a, b, c) -> np.float32:
    """a * b + c with a single rounding to float32."""
    a, b, c = f32(a), f32(b), f32(c)
    if not (np.isfinite(a) and np.isfinite(b) and np.isfinite(c)):
        return f32(np.float64(a) * np.float64(b) + np.float64(c))
    return round_to_f32(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def plain_step(acc, x, y):
    s, q, d = acc
    return s + x, q + x * x, d + x * y


def sums_scalar(v, w):
    acc = (ZERO, ZERO, ZERO)
    for x, y in zip(v, w):
        acc = plain_step(acc, x, y)
    return acc


def lane_sums(v, w, lanes, fused):
    full = len(v) // lanes * lanes
    s, q, d = [ZERO] * lanes, [ZERO] * lanes, [ZERO] * lanes
    for start in range(0, full, lanes):
        for j in range(lanes):
            x, y = v[start + j], w[start + j]
            s[j] = s[j] + x
            if fused:
                q[j], d[j] = fma(x, x, q[j]), fma(x, y, d[j])
            else:
                q[j], d[j] = q[j] + x * x, d[j] + x * y
    return s, q, d, full


def sums_sse42(v, w):
    s, q, d, i = lane_sums(v, w, 4, fused=False)
    acc = tuple(((a[0] + a[1]) + a[2]) + a[3] for a in (s, q, d))
    for k in range(i, len(v)):
        acc = plain_step(acc, v[k], w[k])
    return acc


def sums_avx2(v, w):
    s, q, d, i = lane_sums(v, w, 8, fused=True)
    acc = []
    for lanes in (s, q, d):
        total = ZERO
        for x in lanes:
            total = total + x
        acc.append(total)
    acc = tuple(acc)
    if len(v) - i >= 4:
        for k in range(i, i + 4):
            acc = plain_step(acc, v[k], w[k])
        i += 4
    for k in range(i, len(v)):
        s_, q_, d_ = acc
        acc = (s_ + v[k], q_ + v[k] * v[k], fma(v[k], w[k], d_))
    return acc


def tree(lanes):
    t8 = [lanes[j + 8] + lanes[j] for j in range(8)]
    t4 = [t8[j + 4] + t8[j] for j in range(4)]
    t2 = [t4[j + 2] + t4[j] for j in range(2)]
    return t2[0] + t2[1]


def sums_avx512(v, w):
    s, q, d, i = lane_sums(v, w, 16, fused=True)
    acc = (tree(s), tree(q), tree(d))
    for block in (8, 4):
        if len(v) - i >= block:
            for k in range(i, i + block):
                acc = plain_step(acc, v[k], w[k])
            i += block
    for k in range(i, len(v)):
        s_, q_, d_ = acc
        acc = (s_ + v[k], fma(v[k], v[k], q_), fma(v[k], w[k], d_))
    return acc


MOMENT_SUMS = {"Default": sums_scalar, "SSE4.2": sums_sse42, "AVX2": sums_avx2, "AVX512": sums_avx512}


def before(a, b):
    """The order of sorting: numbers by <, NaN after everything."""
    if math.isnan(a):
        return False
    return math.isnan(b) or a < b


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def sort_key(x):
    return (math.isnan(x), 0.0 if math.isnan(x) else float(x))


def average_ranks(values):
    n = len(values)
    order = sorted(range(n), key=lambda i: sort_key(values[i]))
    ranks = [ZERO] * n
    i = 0
    while i < n:
        j = i + 1
        while j < n and same(values[order[j]], values[order[i]]):
            j += 1
        rank = f32(i + j - 1) * f32(0.5)
        for k in range(i, j):
            ranks[order[k]] = rank
        i = j
    return ranks


def effective_bin_count(requested, n):
    allowed = [b for b in (2, 4, 8, 16, 32, 64, 96) if b <= max(requested, 2) and n >= 8 * b * b]
    return max(allowed + [2])


def bin_values(values, requested):
    n = len(values)
    b = effective_bin_count(requested, n)
    if n == 0:
        return None
    ordered = sorted(values, key=sort_key)
    if same(ordered[0], ordered[-1]):
        return None
    distinct = [ordered[0]]
    for x in ordered[1:]:
        if not same(x, distinct[-1]):
            distinct.append(x)
    if len(distinct) <= b:
        return [sum(1 for d in distinct if before(d, x)) for x in values]
    order = sorted(range(n), key=lambda i: sort_key(values[i]))
    bins = [0] * n
    for k, i in enumerate(order):
        bins[i] = min(k * b // n, b - 1)
    return bins


def deviation(s, q, n):
    return q - ((s / f32(n)) * s)


def correlation(dot, own, target):
    if own <= 0 or target <= 0:
        return ZERO
    den = np.sqrt(own * target, dtype=np.float32)
    if den == 0:
        return ZERO
    return dot / den


def center(values):
    s, q = ZERO, ZERO
    for x in values:
        s, q = s + x, q + x * x
    mean = s / f32(len(values))
    return [x - mean for x in values], q - mean * s


def mutual_info(v, y_bins, mi_bins):
    n = len(v)
    if n == 0 or mi_bins <= 1 or y_bins is None:
        return ZERO
    b = effective_bin_count(min(mi_bins, 96), n)
    v_bins = bin_values(v, b)
    if v_bins is None:
        return ZERO
    joint = {}
    px, py = [0] * b, [0] * b
    for a, c in zip(v_bins, y_bins):
        joint[a, c] = joint.get((a, c), 0) + 1
        px[a] += 1
        py[c] += 1
    kx, ky = sum(c > 0 for c in px), sum(c > 0 for c in py)
    if kx < 2 or ky < 2:
        return ZERO
    inv = f32(1) / f32(n)
    mi = ZERO
    for a in range(b):
        for c in range(b):
            count = joint.get((a, c), 0)
            if count == 0:
                continue
            pp = (f32(px[a]) * inv) * (f32(py[c]) * inv)
            if not pp > 0:
                continue
            pab = f32(count) * inv
            ratio = pab / pp
            mi = mi + f32(float(pab) * math.log(float(ratio)))
    mi = mi - f32((kx - 1) * (ky - 1)) / (f32(n) + f32(n))
    return ZERO if mi < 0 else mi


def column_means(rows, p):
    sums = [ZERO] * p
    for row in rows:
        sums = [s + x for s, x in zip(sums, row)]
    if not rows:
        return sums
    inv = f32(1) / f32(len(rows))
    return [s * inv for s in sums]


def interaction(rows, means, combo):
    if len(combo) == 1:
        return [row[combo[0]] for row in rows]
    out = []
    for row in rows:
        acc = f32(1.0)
        for j in combo:
            acc = acc * (row[j] - means[j])
        out.append(acc)
    return out


def reference_scores(rows, y, combos, ids, mi_bins, target):
    """All rows of scores as float32, computed step by step."""
    rows = [[f32(x) for x in row] for row in rows]
    y = [f32(x) for x in y]
    n = len(y)
    p = len(rows[0]) if rows else 1
    means = column_means(rows, p)
    with np.errstate(all="ignore"):
        centered, spread = center(y) if n else ([], ZERO)
        rank_centered, rank_spread = center(average_ranks(y)) if n else ([], ZERO)
        y_bins = bin_values(y, mi_bins)
        result = []
        for combo in combos:
            v = interaction(rows, means, combo)
            s, q, d = MOMENT_SUMS[target](v, centered)
            pearson = correlation(d, deviation(s, q, n), spread) if n else ZERO
            if n:
                r = average_ranks(v)
                rs, rq, rd = sums_scalar(r, rank_centered)
                spearman = correlation(rd, deviation(rs, rq, n), rank_spread)
            else:
                spearman = ZERO
            metric = {
                PEARSON: pearson,
                SPEARMAN: spearman,
                MUTUAL_INFO: mutual_info(v, y_bins, mi_bins),
                R2: pearson * pearson,
            }
            result.append([metric[i] for i in ids])
    return result


def reference_moment_scores(rows, y, combos, target):
    """Pearson and R² rows as reference_scores computes them, without the
    ranking and binning of every vector (for larger tables)."""
    rows = [[f32(x) for x in row] for row in rows]
    y = [f32(x) for x in y]
    n = len(y)
    means = column_means(rows, len(rows[0]))
    centered, spread = center(y)
    result = []
    for combo in combos:
        s, q, d = MOMENT_SUMS[target](interaction(rows, means, combo), centered)
        pearson = correlation(d, deviation(s, q, n), spread)
        result.append([pearson, pearson * pearson])
    return result


def assert_bit_identical(got, expected):
    assert len(got) == len(expected)
    for row_got, row_expected in zip(got, expected):
        assert bits(row_got) == bits(row_expected), (row_got, row_expected)


def available(target):
    if target not in tc.available_cpu_dispatch_targets():
        pytest.skip(f"{target} is not available on this host")


def score(rows, y, combos, ids=None, mi_bins=96):
    return tc.score_combos_buffer(tc.NativeMatrixBuffer(rows), tc.NativeVectorBuffer(y), combos, ids, mi_bins)


# --------------------------------------------------------------------------- fakes


class Cycle:
    """The indices i % k for i < n, produced one by one, so that a huge
    selection leaves no large Python garbage behind."""

    def __init__(self, n, k):
        self.n, self.k = n, k

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        return i % self.k


# The folder of this module, for child scripts that import it.
HERE = os.path.dirname(os.path.abspath(__file__))


# --------------------------------------------------------------------------- members of the classes

# Every member of the three classes in binding order, with arguments that are
# valid for a receiver made by sample_instance(); None marks a property.
REPORT_ROW = dict(
    combo=[0, 2],
    feature_names=["a", "b"],
    metric_names=["pearson"],
    metric_values=[0.1],
    secondary_metric_names=[],
    secondary_metric_values=[],
    family="pair",
    expression="a*b",
    params=None,
    candidate_id="c1",
)
MEMBER_CALLS = {
    tc.NativeVectorBuffer: {
        "__len__": (),
        "__getitem__": (0,),
        "nbytes": None,
        "to_list": (),
        "select": ([0],),
    },
    tc.NativeMatrixBuffer: {
        "n_samples": None,
        "n_features": None,
        "size": None,
        "nbytes": None,
        "value": (0, 1),
        "row": (0,),
        "rows": (),
        "column": (1,),
        "column_buffer": (1,),
        "to_list": (),
        "select_rows": ([1, 0],),
        "column_means": (),
        "column_std": (0,),
        "centered_column": (0, 0.5),
        "feature_major": (),
    },
    tc.NativeReportTable: {
        "__len__": (),
        "append": tuple(REPORT_ROW.values()),
        "combo": (0,),
        "feature_names": (0,),
        "metric_names": (0,),
        "metric_values": (0,),
        "secondary_metric_names": (0,),
        "secondary_metric_values": (0,),
        "family": (0,),
        "expression": (0,),
        "params": (0,),
        "candidate_id": (0,),
    },
}
MEMBERS = [(cls, name) for cls, calls in MEMBER_CALLS.items() for name in calls]


def sample_instance(cls):
    """A small initialised instance of one of the three classes."""
    if cls is tc.NativeVectorBuffer:
        return cls([1.0, 2.0])
    if cls is tc.NativeMatrixBuffer:
        return cls([[1.0, 2.0], [3.0, 4.0]])
    table = cls()
    table.append(**REPORT_ROW)
    return table


def use_member(obj, cls, name):
    """Reads the property or calls the method `name` of `obj` through the class
    `cls`, with the arguments of MEMBER_CALLS."""
    args = MEMBER_CALLS[cls][name]
    attribute = getattr(cls, name)
    if args is None:
        return attribute.__get__(obj)
    return attribute(obj, *args)


# --------------------------------------------------------------------------- every entry point

from common_helpers import ArgumentTable  # noqa: E402


def make_instance(cls):
    """An initialised instance of one of the module's classes, or of a
    subclass of one, in the state of sample_instance()."""
    if issubclass(cls, tc.MetricId):
        return cls(2)
    base = next(c for c in MEMBER_CALLS if issubclass(cls, c))
    if base is tc.NativeReportTable:
        table = cls()
        table.append(**REPORT_ROW)
        return table
    return cls(*CONSTRUCTOR_ARGUMENTS[base.__name__])


CONSTRUCTOR_ARGUMENTS = {
    "NativeVectorBuffer": ([1.0, 2.0],),
    "NativeMatrixBuffer": ([[1.0, 2.0], [3.0, 4.0]],),
    "NativeReportTable": (),
    "MetricId": (2,),
}


def _member_arguments():
    table = {}
    for cls, calls in MEMBER_CALLS.items():
        for name, args in calls.items():
            table[f"{cls.__name__}.{name}"] = lambda receiver, args=args: () if args is None else args
        table[f"{cls.__name__}.__init__"] = lambda receiver, cls=cls: CONSTRUCTOR_ARGUMENTS[cls.__name__]
        # pybind11's cross-module interoperability method; arguments it does not recognise give None.
        table[f"{cls.__name__}._pybind11_conduit_v1_"] = lambda receiver: (b"", datetime.datetime_CAPI, b"")
    for cls in (tc.NativeVectorBuffer, tc.NativeMatrixBuffer):
        table[f"{cls.__name__}.__buffer__"] = lambda receiver: (0,)
        table[f"{cls.__name__}.__release_buffer__"] = lambda receiver: (memoryview(receiver),)
    for name in (
        "__repr__",
        "name",
        "__str__",
        "__getstate__",
        "__hash__",
        "value",
        "__int__",
        "__index__",
        "__members__",
    ):
        table[f"MetricId.{name}"] = lambda receiver: ()
    table.update(
        {
            "MetricId.__init__": lambda receiver: (2,),
            "MetricId.__setstate__": lambda receiver: (2,),
            "MetricId.__eq__": lambda receiver: (tc.MutualInfo,),
            "MetricId.__ne__": lambda receiver: (tc.R2,),
            "MetricId._pybind11_conduit_v1_": lambda receiver: (b"", datetime.datetime_CAPI, b""),
        }
    )
    return table


# Valid arguments of every public callable of tarven_core.
CORE_ARGUMENTS = ArgumentTable(
    "tarven_core",
    {
        **{name: (lambda args=args: args) for name, args in CONSTRUCTOR_ARGUMENTS.items()},
        "interaction_matrix": lambda: ([[1.0, 2.0], [3.0, 5.0]], [[0, 1], [1]]),
        "score_combos_buffer": lambda: (
            make_instance(tc.NativeMatrixBuffer),
            make_instance(tc.NativeVectorBuffer),
            [[0, 1], [1]],
            None,
            96,
        ),
        "pack_combos": lambda: ([[0, 1], [2]],),
        "cpu_dispatch_target": lambda: (),
        "available_cpu_dispatch_targets": lambda: (),
        "precision_name": lambda: (),
        **_member_arguments(),
    },
    make_instance,
)
