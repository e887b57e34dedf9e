#!/bin/sh
# The SSE4.2 and scalar forms of the moment sums checked on processors that
# lack the wider ones, under user-mode emulation (`make test-emulated`; needs
# qemu-x86_64, from the qemu-user package, and a built .venv):
#  1. -cpu Nehalem (SSE4.2, no AVX): SSE4.2 must be the best target, then the
#     float32 fingerprint tests of the scoring paths and the dispatch tests
#     run with the wider forms neither offered nor run (the two dispatch
#     tests that read the flags of /proc/cpuinfo, which shows the real
#     processor under emulation, are left out);
#  2. -cpu core2duo (no SSE4.2): numpy cannot run there, so a numpy-free
#     script scores fixed tables under emulation and natively with the scalar
#     form forced; the bit patterns must be equal and "Default" the only
#     target. The native scalar form is pinned by the fingerprint tests.
# Emulation is slow: the run takes several minutes.
set -eu
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
QEMU=${QEMU:-qemu-x86_64}
command -v "$QEMU" >/dev/null || { echo "$QEMU not found: install qemu-user" >&2; exit 1; }

echo "== SSE4.2 processor (Nehalem): fingerprint tests"
"$QEMU" -cpu Nehalem "$PY" -c 'import tarven_core as tc; assert tc.cpu_dispatch_target() == "SSE4.2", tc.available_cpu_dispatch_targets()'
"$QEMU" -cpu Nehalem "$PY" -m pytest -q -p no:cacheprovider tests/core/test_dispatch.py \
    tests/core/test_scoring_paths.py -m "not address_space_limit" \
    -k "not follow_the_processor_flags and not the_processor_offers"

echo "== processor without SSE4.2 (core2duo): scalar scores against the native scalar form"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TARVEN_CPU_DISPATCH=scalar "$PY" tools/emulated_scores.py > "$tmp/native.json"
"$QEMU" -cpu core2duo "$PY" tools/emulated_scores.py > "$tmp/emulated.json"
"$PY" - "$tmp/native.json" "$tmp/emulated.json" <<'CHECK'
import json, sys
native, emulated = (json.load(open(path)) for path in sys.argv[1:])
assert native["target"] == "Default", native["target"]
assert emulated["available"] == ["Default"], emulated["available"]
assert emulated["target"] == "Default", emulated["target"]
assert emulated["scores"] == native["scores"], "scalar scores differ under emulation"
print(f"{sum(len(s) for s in native['scores'])} score rows bit-identical")
CHECK
