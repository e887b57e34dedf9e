#!/bin/sh
# Prints the path of a working CPython interpreter of the version given as $1
# (for example 3.13): PATH first, then pyenv's versions folder.
want="$1"
check() {
    [ -x "$1" ] || return 1
    got=$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || return 1
    [ "$got" = "$want" ]
}
for cand in $(command -v "python$want" 2>/dev/null) $(command -v python3 2>/dev/null); do
    if check "$cand"; then echo "$cand"; exit 0; fi
done
for root in "${PYENV_ROOT:-$HOME/.pyenv}" /root/.pyenv; do
    for cand in $(ls -d "$root"/versions/"$want".* 2>/dev/null | sort -t. -k3,3n -r); do
        if check "$cand/bin/python$want"; then echo "$cand/bin/python$want"; exit 0; fi
    done
done
echo "no working CPython $want found on PATH or under pyenv" >&2
exit 1
