#!/bin/bash
# The release program carries no test hooks: the file-fault plan that the crash tests use is neither in the
# binary nor obeyed by it.
set -u
BIN=$(realpath "${KORVU_CLONE_BIN:?}")
work=$(mktemp -d /tmp/korvu-release-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

grep -q KORVU_FILE_FAULT "$BIN" && fail "the binary names the fault-plan variable"
head -c 100000 /dev/urandom > src.bin
for plan in any:1:exit create:1:13 write:1:exit flush:1:5 rename_no_replace:1:exit; do
    rm -f img.zst* out.bin
    KORVU_FILE_FAULT=$plan "$BIN" create-image src.bin img.zst --format zstd >/dev/null 2>&1
    rc=$?; [ "$rc" -eq 0 ] || fail "create-image obeyed $plan (status $rc)"
    KORVU_FILE_FAULT=$plan "$BIN" restore-image img.zst out.bin >/dev/null 2>&1
    rc=$?; [ "$rc" -eq 0 ] || fail "restore-image obeyed $plan (status $rc)"
    cmp -s src.bin out.bin || fail "restore under $plan is not the source"
done
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
