#!/bin/bash
# The README's demo runs to its end against the built program and leaves nothing outside its work directory.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
for tool in sgdisk sfdisk mkfs.fat mcopy mkfs.ext4 mkntfs ntfscp zstd; do
    command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
parent=$(mktemp -d /tmp/korvu-e2e-demo-XXXXXX)
trap 'rm -rf "$parent"' EXIT
out=$(cd "$parent" && KORVU_CLONE_BIN=$BIN TMPDIR=$parent bash "$SRC/scripts/demo.sh" "$parent/work" 2>&1); rc=$?
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
[ "$rc" -eq 0 ] || fail "demo status $rc:
$out"
[ "$(ls -A "$parent")" = work ] || fail "left behind: $(ls -A "$parent")"
for want in 'partition 1: .* equal' 'partition 2: .* equal' 'partition 3: .* equal' '^   No problems found' \
    'partition rows equal' 'Restore completed: .*complete=true' 'Disk image created:' '"letter.txt" | file | 53 B'; do
    printf '%s\n' "$out" | grep -q -- "$want" || fail "demo output lacks: $want"
done
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
