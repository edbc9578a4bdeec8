#!/bin/bash
# The Windows program under wine against the Linux program on the same fixtures: create-image, restore-image,
# browse-image and benchmark-file must write the same images, sidecars and reports, byte for byte (the
# creation time of .meta.ini and the measured speed aside); `list` reports an empty inventory (wine has
# no disks) and exits cleanly.
#   tests/wine/file_commands_match.sh LINUX_PROGRAM WINDOWS_PROGRAM.exe
set -u
LINUX=${1:?Linux program}
WINDOWS=${2:?Windows program}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
WINE=${KORVU_WINE:-wine}
command -v "$WINE" >/dev/null || { echo "skip: wine missing"; exit 77; }
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$HOME/.cache/korvu-wine-prefix}
work=$(mktemp -d /tmp/korvu-wine-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir lin win
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
same() {  # what, expected file, actual file
    cmp -s "$2" "$3" || { fail "$1 differs"; diff <(od -c "$2" | head -20) <(od -c "$3" | head -20) | head -10; }
}
# Runs one command in both programs, each in its own directory with the fixtures one level up; keeps
# status, standard output and standard error as <name>.rc/.out/.err.
run_both() {  # name, arguments...
    local name=$1
    shift
    (cd lin && "$LINUX" "$@" >"$name.out" 2>"$name.err"; echo $? >"$name.rc")
    (cd win && "$WINE" "$WINDOWS" "$@" >"$name.out" 2>"$name.err"; echo $? >"$name.rc")
    same "$name status" "lin/$name.rc" "win/$name.rc"
}
both() {  # name, arguments...: the same, and the reports must match
    run_both "$@"
    same "$1 report" "lin/$1.out" "win/$1.out"
}
without_time() { grep -v '^created_unix_seconds=' "$1"; }

"$WINE" wineboot -i >/dev/null 2>&1

# A source that compresses partly: random bytes, then zeros.
head -c 3000000 /dev/urandom > src.bin
head -c 1000000 /dev/zero >> src.bin
for format in raw gzip zstd lz4; do
    name=src.$format
    both "create-$format" create-image ../src.bin "$name" --format "$format" --block-mib 1
    [ "$(cat lin/create-$format.rc)" = 0 ] || fail "create $format failed on Linux: $(cat lin/create-$format.err)"
    same "$format image" "lin/$name" "win/$name"
    if [ -e "lin/$name.seek" ] || [ -e "win/$name.seek" ]; then same "$format index" "lin/$name.seek" "win/$name.seek"; fi
    cmp -s <(without_time "lin/$name.meta.ini") <(without_time "win/$name.meta.ini") || fail "$format metadata differs"
    both "restore-$format" restore-image "$name" "back.$format" --block-mib 1
    same "$format restored" "lin/back.$format" "win/back.$format"
    same "$format restored source" src.bin "win/back.$format"
done

# An image the Linux program made, restored and browsed by the Windows one: the formats are one.
cp lin/src.zstd lin/src.zstd.meta.ini lin/src.zstd.seek . 2>/dev/null
both restore-linux-image restore-image ../src.zstd back.cross
same "cross restore" src.bin win/back.cross

# Browsing: the partitions of a small FAT32 / ext4 / NTFS disk and the root of each filesystem.
if bash "$SRC/scripts/demo/make-usb-disk.sh" disk.img 80 >/dev/null 2>&1; then
    (cd lin && "$LINUX" create-image ../disk.img disk.zstd --format zstd >/dev/null 2>&1)
    cp lin/disk.zstd lin/disk.zstd.meta.ini lin/disk.zstd.seek win/
    both browse-partitions browse-image disk.zstd
    for partition in 1 2 3; do
        both "browse-$partition" browse-image disk.zstd --partition "$partition" --path /
    done
else
    echo "note: no filesystem fixture (make-usb-disk.sh needs mkfs.fat, mkfs.ext4, mkntfs); browsing not compared"
    [ "${CI:-}" = true ] && fail "browse fixture could not be built"
fi

# The benchmark's report, its speed masked.
run_both benchmark benchmark-file ../src.bin --passes 2 --block-mib 1
for side in lin win; do sed -E 's/at [0-9]+\.[0-9]{2} MiB\/s/at N MiB\/s/' "$side/benchmark.out" > "$side/benchmark.masked"; done
same "benchmark report (speed masked)" lin/benchmark.masked win/benchmark.masked

# No disks under wine: an empty inventory with the program's own message, status 0.
(cd win && "$WINE" "$WINDOWS" list >list.out 2>list.err; echo $? >list.rc)
[ "$(cat win/list.rc)" = 0 ] || fail "list status $(cat win/list.rc): $(cat win/list.err)"
grep -q '^No disks match this inventory view\.' win/list.out || fail "list message: $(cat win/list.out win/list.err)"

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
