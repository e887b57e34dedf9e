#!/bin/sh
# Tests the distribution in dist/ as a user receives it (`make test-dist`):
#  1. fresh CPython 3.13 and 3.12 environments: the test requirements from the
#     package index, the project from dist/ alone (--no-index);
#  2. the run paths and needed libraries of the installed modules (readelf -d);
#  3. with every system copy of the OpenMP runtime hidden (a private mount
#     namespace with an empty file bound over it): the modules import and map
#     the vendored runtime, and the test suite passes from a folder outside
#     the checkout (3.13: every test; 3.12: the tarven_cpu tests and the
#     `tarven` command's one-line refusal);
#  4. the sdist installed under 3.12 builds tarven_cpu alone, and its tests pass.
# Hiding the runtime needs root (CI runs as root).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PY313=$(tools/find_python.sh 3.13)
PY312=$(tools/find_python.sh 3.12)
PIP="--disable-pip-version-check -q"
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)

ls dist/tarven-"$VERSION"-cp313-cp313-manylinux_*.whl dist/tarven-"$VERSION"-cp312-abi3-manylinux_*.whl \
    dist/tarven-"$VERSION".tar.gz >/dev/null || { echo "dist/ is incomplete: run make dist" >&2; exit 1; }

unshare --mount true 2>/dev/null \
    || { echo "test-dist hides the system OpenMP runtime in a private mount namespace: run it as root" >&2; exit 1; }

WORK=$(mktemp -d /tmp/tarven-dist-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM
# The tests run from a copy outside the checkout, so nothing of the source
# tree can be imported in place of what was installed.
SUITE="$WORK/suite"
mkdir -p "$SUITE"
cp -r tests examples README.md "$SUITE/"
printf '[pytest]\naddopts = --import-mode=importlib -p no:cacheprovider\n' >"$SUITE/pytest.ini"

section() { printf '\n== %s\n' "$*"; }

# Runs a command with the system's OpenMP runtime replaced by an empty file.
hidden() { unshare --mount --propagation private "$ROOT/tools/hide_system_openmp.sh" "$@"; }

venv() {  # venv PYTHON DIR REQUIREMENTS
    "$1" -m venv "$2"
    "$2/bin/python" -m pip install $PIP -r "$3"
}

section "3.13 environment: test requirements from the index, tarven from dist/ only"
V313="$WORK/venv313"
venv "$PY313" "$V313" requirements-test.txt
"$V313/bin/python" -m pip install $PIP --no-index --find-links dist --only-binary :all: "tarven==$VERSION"
SITE313=$("$V313/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

section "3.12 environment: tarven_cpu from dist/ only"
V312="$WORK/venv312"
venv "$PY312" "$V312" requirements-test312.txt
"$V312/bin/python" -m pip install $PIP --no-index --find-links dist --only-binary :all: "tarven==$VERSION"
SITE312=$("$V312/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

section "run paths and needed libraries (readelf -d)"
for module in "$SITE313"/tarven.ext/*.so "$SITE312"/tarven.ext/*.so; do
    echo "$module"
    readelf -d "$module" | grep -E '\((NEEDED|RUNPATH|RPATH)\)'
done
ls "$SITE313/tarven.libs"

section "with the system OpenMP runtime hidden"
if hidden "$V313/bin/python" -c 'import ctypes; ctypes.CDLL("libgomp.so.1")' 2>/dev/null; then
    echo "the system libgomp is still loadable: hiding it failed" >&2
    exit 1
fi
echo "libgomp.so.1 cannot be loaded in the namespace"
# The test runs go on after a failure, so that one run shows every stage;
# the script fails at the end if any did.
failed=""
suite() {  # suite NAME COMMAND...: runs a test command in the suite folder
    name=$1
    shift
    (cd "$SUITE" && "$@") || failed="$failed
  $name"
}
(cd "$SUITE" && hidden "$V313/bin/python" - <"$ROOT/tools/dist_import_check.py")
(cd "$SUITE" && hidden "$V312/bin/python" - <"$ROOT/tools/dist_import_check.py")

section "3.12: the tarven command explains that it needs 3.13"
status=0
hidden "$V312/bin/tarven" mine x.csv --target y 2>"$WORK/refusal.txt" || status=$?
cat "$WORK/refusal.txt"
[ "$status" -eq 1 ] && [ "$(wc -l <"$WORK/refusal.txt")" -eq 1 ] && grep -q "needs CPython 3.13" "$WORK/refusal.txt" \
    || { echo "expected one line naming CPython 3.13 and exit code 1, got $status" >&2; exit 1; }

section "3.13: the whole test suite against the installed wheel"
suite "3.13 wheel: tests" hidden "$V313/bin/python" -m pytest -q tests
section "3.12: the tarven_cpu tests against the installed stable-ABI wheel"
suite "3.12 wheel: tests/cpu" hidden "$V312/bin/python" -m pytest -q tests/cpu

section "the sdist under 3.12"
VSDIST="$WORK/venv312-sdist"
venv "$PY312" "$VSDIST" requirements-test312.txt
"$VSDIST/bin/python" -m pip install --disable-pip-version-check -v "dist/tarven-$VERSION.tar.gz" >"$WORK/sdist.log" 2>&1 \
    || { tail -50 "$WORK/sdist.log" >&2; exit 1; }
grep -E "tarven_core is built for CPython 3.13 only" "$WORK/sdist.log" | sed 's/^ *//'
suite "3.12 sdist: tests/cpu" "$VSDIST/bin/python" -m pytest -q tests/cpu

if [ -n "$failed" ]; then
    printf '\ntest-dist: failed:%s\n' "$failed" >&2
    exit 1
fi
printf '\ntest-dist: every stage passed\n'
