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
    'partition rows equal' 'Restore completed: .*complete=true' 'Disk image created:' '"letter.txt" | file | 53 B' \
    '"readme.txt" | file | 26 B'; do
    printf '%s\n' "$out" | grep -q -- "$want" || fail "demo output lacks: $want"
done
# A second run empties its own work directory; a directory holding anything else is refused untouched.
(cd "$parent" && KORVU_CLONE_BIN=$BIN TMPDIR=$parent bash "$SRC/scripts/demo.sh" "$parent/work" >/dev/null 2>&1) ||
    fail "second run into the same work directory"
mkdir "$parent/other" && echo keep > "$parent/other/keep.txt"
out=$(KORVU_CLONE_BIN=$BIN bash "$SRC/scripts/demo.sh" "$parent/other" 2>&1); rc=$?
[ "$rc|$out" = "1|$parent/other holds other files; choose an empty or new work directory" ] || fail "foreign directory: $rc $out"
[ "$(ls -A "$parent/other")" = keep.txt ] || fail "foreign directory changed"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
