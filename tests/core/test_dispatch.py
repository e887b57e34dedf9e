"""Choice of the SIMD form of the moment sums and the informational queries."""

import pytest

import tarven_core as tc


def host_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def best():
    return tc.available_cpu_dispatch_targets()[-1]


def test_available_targets_follow_the_processor_flags():
    flags = host_flags()
    expected = ["Default"]
    if "sse4_2" in flags:
        expected.append("SSE4.2")
    if {"avx2", "fma"} <= flags:
        expected.append("AVX2")
    if {"avx512f", "fma"} <= flags:
        expected.append("AVX512")
    assert tc.available_cpu_dispatch_targets() == expected


def test_unset_variable_selects_the_best_target(monkeypatch):
    monkeypatch.delenv("TARVEN_CPU_DISPATCH", raising=False)
    assert tc.cpu_dispatch_target() == best()


def test_the_best_form_the_processor_offers_is_chosen(monkeypatch):
    # The kernel lists avx2 and avx512f only where the operating system keeps
    # their register state (XCR0), which is what the module checks as well.
    flags = host_flags()
    if {"avx512f", "fma"} <= flags:
        widest = "AVX512"
    elif {"avx2", "fma"} <= flags:
        widest = "AVX2"
    elif "sse4_2" in flags:
        widest = "SSE4.2"
    else:
        widest = "Default"
    monkeypatch.delenv("TARVEN_CPU_DISPATCH", raising=False)
    assert tc.cpu_dispatch_target() == widest


def forced(name):
    """What a request for `name` gives: the target if the host has it, else the best."""
    return name if name in tc.available_cpu_dispatch_targets() else best()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("scalar", lambda: "Default"),
        ("SCALAR", lambda: "Default"),
        ("Scalar", lambda: "Default"),
        ("default", best),
        ("Default", best),
        ("DEFAULT", best),
        ("", best),
        ("sse4.2", lambda: forced("SSE4.2")),
        ("SSE4_2", lambda: forced("SSE4.2")),
        ("sse4-2", lambda: forced("SSE4.2")),
        ("sse42", lambda: forced("SSE4.2")),
        ("avx2", lambda: forced("AVX2")),
        ("AVX2 ", best),
        (" avx2", best),
        ("avx512", lambda: forced("AVX512")),
        ("avx-512", best),
        ("avx_512", best),
        ("neon", best),
    ],
)
def test_requests_are_normalised(monkeypatch, value, expected):
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", value)
    assert tc.cpu_dispatch_target() == expected()


def test_variable_is_read_at_every_resolution(monkeypatch):
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", "scalar")
    assert tc.cpu_dispatch_target() == "Default"
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", "sse42")
    assert tc.cpu_dispatch_target() == forced("SSE4.2")
    monkeypatch.delenv("TARVEN_CPU_DISPATCH")
    assert tc.cpu_dispatch_target() == best()


def test_precision_and_docstrings():
    assert tc.precision_name() == "float32"
    assert "real_t" in tc.precision_name.__doc__
    assert tc.cpu_dispatch_target.__doc__.rstrip().endswith("Runtime CPU SIMD dispatch target.")
    assert tc.available_cpu_dispatch_targets.__doc__.rstrip().endswith(
        "CPU SIMD dispatch targets available on this host."
    )


def test_target_is_fixed_for_a_whole_call(monkeypatch):
    # A Python thread that changes the variable while a call runs affects
    # neither that call's scores nor the safety of the process.
    import threading

    import numpy as np

    rng = np.random.default_rng(4)
    n = 2001
    X = tc.NativeMatrixBuffer(rng.normal(size=(n, 3)).astype(np.float32).tolist())
    y = tc.NativeVectorBuffer(rng.normal(size=n).astype(np.float32).tolist())
    combos = [[0], [1], [2], [0, 1], [1, 2], [0, 2], [0, 1, 2]] * 400
    monkeypatch.setenv("TARVEN_CPU_DISPATCH", "scalar")
    expected = tc.score_combos_buffer(X, y, combos, ["pearson"])
    if len(tc.available_cpu_dispatch_targets()) > 1:
        monkeypatch.setenv("TARVEN_CPU_DISPATCH", best())
        assert tc.score_combos_buffer(X, y, combos, ["pearson"]) != expected
        monkeypatch.setenv("TARVEN_CPU_DISPATCH", "scalar")

    stop = threading.Event()

    def toggle():
        import os

        names = tc.available_cpu_dispatch_targets()[1:] + ["scalar"]
        k = 0
        while not stop.is_set():
            os.environ["TARVEN_CPU_DISPATCH"] = names[k % len(names)]
            k += 1
        os.environ["TARVEN_CPU_DISPATCH"] = "scalar"

    toggler = threading.Thread(target=toggle)
    toggler.start()
    try:
        results = [tc.score_combos_buffer(X, y, combos, ["pearson"]) for _ in range(5)]
    finally:
        stop.set()
        toggler.join()
    # Every call took the target that was set when it began; while the
    # toggler runs that may be any of them, so each result equals one of the
    # per-target results and never a mixture.
    per_target = {}
    for name in tc.available_cpu_dispatch_targets():
        monkeypatch.setenv("TARVEN_CPU_DISPATCH", "scalar" if name == "Default" else name)
        per_target[name] = tc.score_combos_buffer(X, y, combos, ["pearson"])
    for result in results:
        assert any(result == whole for whole in per_target.values())
