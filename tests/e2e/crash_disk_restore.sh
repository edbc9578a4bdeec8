#!/bin/bash
# restore-image-to-disk ends at every file operation in turn (KORVU_FILE_FAULT="any:N:exit") on the demo's
# simulated machine. A crash may leave the target partly written, but never changes the image set or adds
# files beside it, and nothing of it (destination lock, offline state) stands in the way of the next run,
# which restores a disk that sgdisk accepts with the source's partitions.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
for tool in sgdisk sha256sum; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-e2e-crash-disk-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
crashed=86  # the exit status of an injected crash
SOURCE='\\.\PhysicalDrive1'
TARGET='\\.\PhysicalDrive2'
cp "$SRC/scripts/demo/host.json" host.json
export KORVU_SIMULATED_HOST=$work/host.json
truncate -s 16M system-nvme.img; truncate -s 8M usb-target.img
head -c $((6 << 20)) /dev/urandom > usb-source.img
sgdisk -n 1:2048:+2M -t 1:0700 -n 2:0:+2M -t 2:8300 usb-source.img >/dev/null
mkdir set
"$BIN" create-disk-image "$SOURCE" set/img.zst --confirm-source "$SOURCE" --format zstd >/dev/null 2>&1 ||
    { echo "FAIL capture"; exit 1; }
set_state=$(cd set && ls -A && sha256sum -- *)

partition_sums() {
    local number first last
    sgdisk -p "$1" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $1, $2, $3 }' | while read -r number first last; do
        echo "$number $(dd if="$1" bs=512 skip="$first" count=$((last - first + 1)) status=none | sha256sum | cut -c1-64)"
    done
}
source_sums=$(partition_sums usb-source.img)
restore() { "$BIN" restore-image-to-disk set/img.zst "$TARGET" --confirm-destination "$TARGET"; }

n=0 finished=0
while [ "$finished" -eq 0 ] && [ "$n" -lt 1000 ]; do
    n=$((n + 1))
    dd if=/dev/zero of=usb-target.img bs=1M count=8 conv=notrunc status=none
    KORVU_FILE_FAULT="any:$n:exit" restore >/dev/null 2>&1
    rc=$?
    [ "$rc" -eq 0 ] && finished=1
    [ "$rc" -eq 0 ] || [ "$rc" -eq "$crashed" ] || fail "crash at $n: status $rc"
    [ "$(cd set && ls -A && sha256sum -- *)" = "$set_state" ] || fail "crash at $n: the image set changed: $(ls -A set)"
    out=$(restore 2>&1) || { fail "crash at $n: next run: $(printf '%s\n' "$out" | grep 'Error')"; continue; }
    sgdisk -v usb-target.img 2>&1 | grep -q '^No problems found' || fail "crash at $n: next run: sgdisk -v rejects the target"
    [ "$(partition_sums usb-target.img)" = "$source_sums" ] || fail "crash at $n: next run: partitions differ"
done
[ "$finished" -eq 1 ] || fail "restore-image-to-disk never finished under a crash at operation $n"

echo "restore-image-to-disk: $n crash points"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
