#!/bin/bash
# The process ends at every file operation of a create-image, a create-disk-image and a restore-image in turn
# (KORVU_FILE_FAULT="any:N:exit"), and the crash drops whatever was not flushed; a run that finishes is
# followed by a crash just after it ends. Whatever is left must be safe: an image under its final name always
# has its sidecars and restores to the source, a restored file under its final name is whole, a finished run's
# output is there, and only ".incomplete" temporaries are left besides. The next run of the same command then
# either succeeds or says what is in its way. Last, the sweeps are shown to notice a flush left out.
set -u
BIN=${KORVU_CLONE_BIN:?}
for tool in sha256sum zstd; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-e2e-crash-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir d
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
crashed=86  # the exit status of an injected crash

# A full 4 MiB frame and a short one.
head -c $((5 << 20)) /dev/urandom > src.bin
sum=$(sha256sum < src.bin)

# The commands run in d/; these describe what is left there.
leftovers() { ls -A d | sed 's/^\.\(.*\)\.[0-9]*\.[0-9]*\.incomplete$/tmp:\1/' | sort | tr '\n' ' '; }
# Files other than temporaries and the names given.
others() { ls -A d | grep -v '\.incomplete$' | grep -vxF "$(printf '%s\n' "$@")" | tr '\n' ' '; }

# Faults planned beside each crash ("op:nth:action,"); empty for the real sweeps.
plan=""

# A capture: $1 names it, the rest is the command; it writes d/img.zst and the sidecars listed in $sidecars.
scan_capture() {
    local label=$1 n=0 finished=0 rc state final before out err name
    shift
    while [ "$finished" -eq 0 ] && [ "$n" -lt 400 ]; do
        n=$((n + 1))
        rm -f -- d/* d/.??*
        KORVU_FILE_FAULT="${plan}any:$n:exit" "$@" >/dev/null 2>&1
        rc=$?
        [ "$rc" -eq 0 ] && finished=1
        [ "$rc" -ne 0 ] || [ -e d/img.zst ] || fail "$label finished at $n, but its image did not survive"
        [ "$rc" -eq 0 ] || [ "$rc" -eq "$crashed" ] || fail "$label crash at $n: status $rc"
        state=$(leftovers)
        # shellcheck disable=SC2086
        [ -z "$(others img.zst $sidecars)" ] || fail "$label crash at $n: unexpected files: $state"
        if [ -e d/img.zst ]; then
            for name in $sidecars; do
                [ -f "d/$name" ] || fail "$label crash at $n: image without $name: $state"
            done
            [ "$(zstd -dc d/img.zst | sha256sum | cut -c1-64)" = "$(sed -n 's/^original_sha256=//p' d/img.zst.meta.ini)" ] ||
                fail "$label crash at $n: the published image does not decode to its digest"
        fi
        # Any final name in the way: the next run must refuse it, name the first one it checks, and change nothing.
        final=""
        for name in img.zst $checked; do [ -z "$final" ] && [ -e "d/$name" ] && final=d/$name; done
        before=$(cd d && sha256sum -- * 2>/dev/null)
        out=$("$@" 2>err.txt); rc=$?
        err=$(grep '^Error' err.txt)
        if [ -n "$final" ]; then
            [ "$rc|$out|$err" = "1||Error: output already exists; refusing to overwrite: $final" ] ||
                fail "$label crash at $n ($state): next run: status $rc, '$err'"
            [ "$(cd d && sha256sum -- *)" = "$before" ] || fail "$label crash at $n ($state): next run changed what was there"
        else
            [ "$rc" -eq 0 ] || fail "$label crash at $n ($state): next run failed: $err"
            "$BIN" restore-image d/img.zst run.bin >/dev/null 2>&1 || fail "$label crash at $n: next run's image does not restore"
            rm -f run.bin
        fi
    done
    [ "$finished" -eq 1 ] || fail "$label never finished under a crash at operation $n"
    echo "$label: $n crash points"
}

sidecars="img.zst.meta.ini img.zst.seek"
checked=$sidecars  # the order in which a capture checks that the names are free
scan_capture create-image "$BIN" create-image src.bin d/img.zst --format zstd --block-mib 1

# The same for a disk, on the demo's simulated machine: a 12 MiB USB disk with a GPT over random bytes.
SRC=${KORVU_SOURCE_DIR:-}
if [ -n "$SRC" ] && command -v sgdisk >/dev/null; then
    cp "$SRC/scripts/demo/host.json" host.json
    truncate -s 16M system-nvme.img
    truncate -s 16M usb-target.img
    head -c $((12 << 20)) /dev/urandom > usb-source.img
    sgdisk -n 1:2048:+4M -n 2:0:+4M usb-source.img >/dev/null
    sidecars="img.zst.sfdisk img.zst.meta.ini img.zst.seek"
    checked="img.zst.meta.ini img.zst.seek img.zst.sfdisk"
    KORVU_SIMULATED_HOST=$work/host.json scan_capture create-disk-image \
        "$BIN" create-disk-image '\\.\PhysicalDrive1' d/img.zst --confirm-source '\\.\PhysicalDrive1' --format zstd
else
    echo "note: no KORVU_SOURCE_DIR or sgdisk; create-disk-image not scanned"
fi

# restore-image -----------------------------------------------------------------------------------------
"$BIN" create-image src.bin good.zst --format zstd >/dev/null 2>&1 || fail "create good.zst"
scan_restore() {
    local n=0 finished=0 rc state final out err
    while [ "$finished" -eq 0 ] && [ "$n" -lt 400 ]; do
        n=$((n + 1))
        rm -f -- d/* d/.??*
        KORVU_FILE_FAULT="${plan}any:$n:exit" "$BIN" restore-image good.zst d/out.bin --block-mib 1 >/dev/null 2>&1
        rc=$?
        [ "$rc" -eq 0 ] && finished=1
        [ "$rc" -ne 0 ] || [ -e d/out.bin ] || fail "restore finished at $n, but out.bin did not survive"
        [ "$rc" -eq 0 ] || [ "$rc" -eq "$crashed" ] || fail "restore crash at $n: status $rc"
        state=$(leftovers)
        final=0
        if [ -e d/out.bin ]; then
            final=1
            [ "$(sha256sum < d/out.bin)" = "$sum" ] ||
                fail "restore crash at $n: out.bin is not whole ($(stat -c %s d/out.bin) bytes)"
        fi
        [ -z "$(others out.bin)" ] || fail "restore crash at $n: unexpected files: $state"
        out=$("$BIN" restore-image good.zst d/out.bin 2>err.txt); rc=$?
        err=$(grep '^Error' err.txt)
        if [ "$final" -eq 1 ]; then
            [ "$rc|$out|$err" = "1||Error: output already exists; refusing to overwrite: d/out.bin" ] ||
                fail "restore crash at $n ($state): next run: status $rc, '$err'"
        else
            [ "$rc" -eq 0 ] && [ "$(sha256sum < d/out.bin)" = "$sum" ] || fail "restore crash at $n ($state): next run: $err"
        fi
    done
    [ "$finished" -eq 1 ] || fail "restore-image never finished under a crash at operation $n"
    echo "restore-image: $n crash points"
}

scan_restore

# The test of the tests: with the first flush of each run skipped (the image's or the restored file's data,
# before its rename), each sweep must fail.
sidecars="img.zst.meta.ini img.zst.seek" checked="img.zst.meta.ini img.zst.seek"
missed=$(plan="flush:1:skip," fails=0; scan_capture create-image "$BIN" create-image src.bin d/img.zst --format zstd \
    --block-mib 1 >/dev/null; echo $fails)
[ "$missed" -gt 0 ] || fail "the create-image sweep did not notice a flush left out"
missed=$(plan="flush:1:skip," fails=0; scan_restore >/dev/null; echo $fails)
[ "$missed" -gt 0 ] || fail "the restore-image sweep did not notice a flush left out"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
