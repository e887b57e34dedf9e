#!/bin/sh
# Runs a program of the wheel build root (build/old-root) in a private mount
# namespace where the checkout, /tmp (pip's build environments) and the
# interpreters' folders are seen at their own paths, from the current folder:
#   tools/old_root/run.sh g++ ARGS...
# Nothing stays mounted after it returns.
set -eu
TOP=$(cd "$(dirname "$0")/../.." && pwd)
ROOT="$TOP/build/old-root"
[ -f "$ROOT/.ready" ] || { echo "no wheel build root: run tools/old_root/setup.sh" >&2; exit 1; }
export TOP ROOT
exec unshare --mount --propagation private -- sh -c '
    set -eu
    for dir in "$TOP" /tmp "${PYENV_ROOT:-$HOME/.pyenv}"; do
        [ -d "$dir" ] || continue
        mkdir -p "$ROOT$dir"
        mount --bind "$dir" "$ROOT$dir"
    done
    exec chroot "$ROOT" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$PWD" "$@"
' sh "$@"
