#!/bin/sh
# Creates the build root of the distributed wheels (`make dist` calls it):
# Debian 11 with its GCC 10, C library 2.31 and GNU OpenMP runtime, in
# build/old-root, once. Modules compiled there and linked with its static C++
# runtime need nothing newer than the enterprise Linux releases that numpy
# and scikit-learn serve (glibc 2.28), and the OpenMP runtime vendored into
# the wheels is that root's, which needs glibc 2.17 only.
# Needs root (debootstrap, and the private mount namespaces of ./g++).
set -eu
cd "$(dirname "$0")/../.."
ROOT=build/old-root
SUITE=bullseye
PACKAGES=g++,libgomp1
if [ -f "$ROOT/.ready" ]; then exit 0; fi
[ "$(id -u)" -eq 0 ] || { echo "the wheel build root is made with debootstrap: run make dist as root" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null
rm -rf "$ROOT"
mkdir -p "$ROOT"
echo "making the wheel build root ($SUITE) in $ROOT; this takes a few minutes once"
debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$ROOT" >build/old-root.log 2>&1 \
    || { tail -n 20 build/old-root.log >&2; exit 1; }
touch "$ROOT/.ready"
