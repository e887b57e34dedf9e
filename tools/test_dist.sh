#!/bin/sh
# Tests the distribution in dist/ as a user receives it (`make test-dist`):
#  1. a fresh environment per CPython version of tools/python-versions: the
#     test requirements from the package index, the project from dist/ alone
#     (--no-index), which must pick the wheel built for that version;
#  2. the run paths and needed libraries of the installed modules (readelf -d);
#  3. with every system copy of the OpenMP runtime hidden (a private mount
#     namespace with an empty file bound over it): the modules import and map
#     the vendored runtime, and the whole test suite passes from a folder
#     outside the checkout, under every version;
#  4. a `pip install --target` folder without its tarven.ext on the path: the
#     command says in one line how to fix that;
#  5. the sdist built and installed under the oldest version, and the native
#     modules' tests pass against that build.
# Hiding the runtime needs root (CI runs as root).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
VERSIONS=$(grep -v '^#' tools/python-versions)
OLDEST=$(echo "$VERSIONS" | head -n 1)
PIP="--disable-pip-version-check -q"
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)

ls dist/tarven-"$VERSION".tar.gz >/dev/null || { echo "dist/ is incomplete: run make dist" >&2; exit 1; }
for version in $VERSIONS; do
    tag=cp$(echo "$version" | tr -d .)
    ls dist/tarven-"$VERSION"-$tag-$tag-manylinux*.whl >/dev/null \
        || { echo "dist/ has no wheel for CPython $version: run make dist" >&2; exit 1; }
done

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

for version in $VERSIONS; do
    section "$version environment: test requirements from the index, tarven from dist/ only"
    venv "$(tools/find_python.sh "$version")" "$WORK/venv$version" requirements-test.txt
    "$WORK/venv$version/bin/python" -m pip install $PIP --no-index --find-links dist --only-binary :all: "tarven==$VERSION"
done
site() { "$WORK/venv$1/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])'; }

section "run paths and needed libraries (readelf -d)"
for version in $VERSIONS; do
    for module in "$(site "$version")"/tarven.ext/*.so; do
        echo "$module"
        readelf -d "$module" | grep -E '\((NEEDED|RUNPATH|RPATH)\)'
    done
    ls "$(site "$version")/tarven.libs"
done

section "with the system OpenMP runtime hidden"
if hidden "$WORK/venv$OLDEST/bin/python" -c 'import ctypes; ctypes.CDLL("libgomp.so.1")' 2>/dev/null; then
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
for version in $VERSIONS; do
    (cd "$SUITE" && hidden "$WORK/venv$version/bin/python" - <"$ROOT/tools/dist_import_check.py")
done
for version in $VERSIONS; do
    section "$version: the whole test suite against the installed wheel"
    suite "$version wheel: tests" hidden "$WORK/venv$version/bin/python" -m pytest -q tests
done

section "an environment without tarven, for the next two stages"
VSDIST="$WORK/venv$OLDEST-sdist"
venv "$(tools/find_python.sh "$OLDEST")" "$VSDIST" requirements-test.txt

section "pip install --target: the command says how to put tarven.ext on the path"
TARGET="$WORK/target"
"$VSDIST/bin/python" -m pip install $PIP --no-deps --no-index --find-links dist --only-binary :all: \
    --target "$TARGET" "tarven==$VERSION"
seq 1 60 | awk 'BEGIN { print "a,b,y" } { a = $1 % 7; b = ($1 * 3) % 11; print a "," b "," a * b + $1 % 2 }' >"$WORK/small.csv"
# Run from $WORK: `python -m` puts the current folder first on the path, and
# the checkout's own tarven package must not stand in for the installed one.
status=0
(cd "$WORK" && PYTHONPATH="$TARGET" hidden "$VSDIST/bin/python" -m tarven mine small.csv --target y \
    2>"$WORK/target.txt") || status=$?
cat "$WORK/target.txt"
[ "$status" -eq 1 ] && [ "$(wc -l <"$WORK/target.txt")" -eq 1 ] && grep -q "PYTHONPATH.*:$TARGET/tarven.ext" "$WORK/target.txt" \
    || { echo "expected one line adding $TARGET/tarven.ext to PYTHONPATH and exit code 1, got $status" >&2; failed="$failed
  pip install --target: message"; }
(cd "$WORK" && PYTHONPATH="$TARGET:$TARGET/tarven.ext" hidden "$VSDIST/bin/python" -m tarven mine small.csv \
    --target y --no-progress >/dev/null) || failed="$failed
  pip install --target: with tarven.ext on PYTHONPATH"

section "the sdist under $OLDEST"
"$VSDIST/bin/python" -m pip install --disable-pip-version-check -v "dist/tarven-$VERSION.tar.gz" >"$WORK/sdist.log" 2>&1 \
    || { tail -50 "$WORK/sdist.log" >&2; exit 1; }
suite "$OLDEST sdist: tests/core tests/cpu" "$VSDIST/bin/python" -m pytest -q tests/core tests/cpu

if [ -n "$failed" ]; then
    printf '\ntest-dist: failed:%s\n' "$failed" >&2
    exit 1
fi
printf '\ntest-dist: every stage passed\n'
