#!/bin/sh
# Runs the command given with every system copy of the GNU OpenMP runtime
# (libgomp.so*) replaced by an empty file, so that loading it fails. Meant for
# a private mount namespace (tools/test_dist.sh calls it under
# `unshare --mount`), where the bind mounts vanish with the command.
set -eu
empty=$(mktemp)
for lib in $( (ldconfig -p | sed -n 's/^.*libgomp\.so[^ ]* .*=> //p'
              find /usr/lib /usr/lib64 /usr/local/lib /opt -name 'libgomp.so*' 2>/dev/null) \
             | xargs -r readlink -f | sort -u); do
    if [ -f "$lib" ]; then mount --bind "$empty" "$lib"; fi
done
exec "$@"
