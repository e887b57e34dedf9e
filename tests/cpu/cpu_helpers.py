"""Shared pieces of the tarven_cpu tests (and of bench/cpu_bench.py): fake
sequences and numbers that exercise the conversions, float32 bit patterns,
the machine's memory, a child-interpreter runner, and an independent
reference of the encoder's random visiting orders.

Only the standard library and numpy are used, so the tests run under every
supported interpreter and the benchmark can import this file directly.
"""

from __future__ import annotations

from common_helpers import CustomSequence, Index, bits, machine_memory, run_python  # noqa: F401  (shared)

# ------------------------------------------------------------------ fakes


class LyingLength(CustomSequence):
    """Iterates its real items while __len__ claims `length`."""

    def __iter__(self):
        return iter(self.items)


class FailingLength(LyingLength):
    """Iterates its items; asking for the length raises `error`."""

    def __init__(self, items, error=None):
        super().__init__(items)
        self.error = RuntimeError("no length") if error is None else error

    def __len__(self):
        raise self.error


class CallsBack:
    """A sequence whose iteration runs `callback` first."""

    def __init__(self, callback, items):
        self.callback, self.items = callback, list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.callback()
        return iter(self.items)


class IndexRaising:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class FloatLike:
    """A number only through __float__."""

    def __init__(self, value=0.75):
        self.value = value

    def __float__(self):
        return self.value


# ---------------------------------------------------------------- numbers


# Source of a function for child scripts that lower RLIMIT_AS: the process's
# current address-space size in bytes.
ADDRESS_SPACE = """
def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
"""


# ------------------------------------------- random visiting order reference

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
GAMMA = 0x9E3779B97F4A7C15


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def splitmix_state(seed):
    """The four Xoshiro256++ state words drawn from SplitMix64 at `seed`."""
    words = []
    for k in range(1, 5):
        z = (seed + k * GAMMA) & M64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        words.append(z ^ (z >> 31))
    return words


class Xoshiro:
    def __init__(self, seed):
        self.s = splitmix_state(seed)

    def next64(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s0 + s3) & M64, 23) + s0) & M64
        t = (s1 << 17) & M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def next32(self):
        return self.next64() >> 32


def bounded(rng, r):
    """An index below r by the widening multiply with rejection."""
    if r <= M32:
        zone = ((r << (32 - r.bit_length())) & M32) - 1
        while True:
            m = rng.next32() * r
            if (m & M32) <= zone:
                return m >> 32
    zone = ((r << (64 - r.bit_length())) & M64) - 1
    while True:
        m = rng.next64() * r
        if (m & M64) <= zone:
            return m >> 64


def random_order(n, seed):
    """Fisher-Yates order of range(n) drawn from Xoshiro256++ at `seed`."""
    order = list(range(n))
    if n >= 2:
        rng = Xoshiro(seed)
        for i in range(n - 1, 0, -1):
            j = bounded(rng, i + 1)
            order[i], order[j] = order[j], order[i]
    return order


# ------------------------------------------------------------- every entry point

from common_helpers import ArgumentTable  # noqa: E402

CPU_CONSTRUCTOR_ARGUMENTS = {
    "OTSEncoder": (0.5, 1.0, 7, 2),
    "BatchScheduler": (4,),
    "CacheAwareScheduler": (4, 2),
    "DataQualityAnalyzer": (),
    "SmartScheduler": (3, 2, 1),
}
_FEATURES = [[0, 1], [1, 2], [0, 2]]
_TABLE = [[1.0, 2.0, float("nan"), 4.0], [0.0, 0.0, 1.0, float("inf")]]
_CPU_MEMBER_ARGUMENTS = {
    "OTSEncoder.fit_transform": ([0, 1, 0, 2], [1.0, 0.0, 1.0, 0.5]),
    "OTSEncoder.transform": ([0, 1, 5],),
    "BatchScheduler.create_batches": ([0, 1, 0], _FEATURES, [[0, 0], [1, 1], [0, 1]], [[0], [1], [0]], None),
    "BatchScheduler.order_equations": (_FEATURES, None),
    "BatchScheduler.create_equation_batches": (_FEATURES, [0, 1, 0]),
    "BatchScheduler.create_template_batches": (_FEATURES, [0, 1, 0]),
    "DataQualityAnalyzer.clean_nan_inf": (_TABLE, 0.0, 9.0),
    "SmartScheduler.generate_batch": (5,),
}


def make_cpu_instance(cls):
    """An initialised instance of one of tarven_cpu's classes."""
    return cls(*CPU_CONSTRUCTOR_ARGUMENTS[cls.__name__])


def _cpu_arguments():
    import tarven_cpu

    table = {name: (lambda args=args: args) for name, args in CPU_CONSTRUCTOR_ARGUMENTS.items()}
    for name in CPU_CONSTRUCTOR_ARGUMENTS:
        cls = getattr(tarven_cpu, name)
        for member in cls.__dict__:
            if callable(cls.__dict__[member]) and member != "__new__":
                key = f"{name}.{member}"
                default = (_TABLE,) if name == "DataQualityAnalyzer" else ()
                args = _CPU_MEMBER_ARGUMENTS.get(key, default)
                table[key] = lambda receiver, args=args: args
    return table


# Valid arguments of every public callable of tarven_cpu.
CPU_ARGUMENTS = ArgumentTable("tarven_cpu", _cpu_arguments(), make_cpu_instance)
