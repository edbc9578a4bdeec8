#!/bin/bash
# Runs a Windows test program under wine for CTest (the cross build's CMAKE_CROSSCOMPILING_EMULATOR):
#   tests/wine/run.sh WINE PROGRAM.exe [ARGS...]
# Now and then a wine process started beside others ends at once, before the program has written a byte;
# such a run is started once more. Any output means the program ran, and its status stands.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
    "$@" >"$out" 2>"$err"
    rc=$?
    if [[ $rc -eq 0 || -s $out || -s $err ]]; then break; fi
    echo "wine ended with status $rc before the program wrote anything (attempt $attempt)" >>"$err"
done
cat "$out"
cat "$err" >&2
exit "$rc"
