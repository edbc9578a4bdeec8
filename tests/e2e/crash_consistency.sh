#!/bin/bash
# The process ends at every file operation of a create-image and of a restore-image in turn
# (KORVU_FILE_FAULT="any:N:exit"). Whatever is left must be safe: an image under its final name always has
# its sidecars and restores to the source, a restored file under its final name is whole, and only
# ".incomplete" temporaries are left besides. The next run of the same command then either succeeds or says
# what is in its way.
set -u
BIN=${KORVU_CLONE_BIN:?}
for tool in sha256sum zstd; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-e2e-crash-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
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

# create-image ------------------------------------------------------------------------------------------
n=0 finished=0
while [ "$finished" -eq 0 ] && [ "$n" -lt 400 ]; do
    n=$((n + 1))
    rm -f -- d/* d/.??*
    KORVU_FILE_FAULT="any:$n:exit" "$BIN" create-image src.bin d/img.zst --format zstd --block-mib 1 >/dev/null 2>&1
    rc=$?
    [ "$rc" -eq 0 ] && finished=1
    [ "$rc" -eq 0 ] || [ "$rc" -eq "$crashed" ] || fail "create crash at $n: status $rc"
    state=$(leftovers)
    [ -z "$(others img.zst img.zst.meta.ini img.zst.seek)" ] || fail "create crash at $n: unexpected files: $state"
    if [ -e d/img.zst ]; then
        [ -f d/img.zst.meta.ini ] && [ -f d/img.zst.seek ] || fail "create crash at $n: image without sidecars: $state"
        [ "$(zstd -dc d/img.zst | sha256sum)" = "$sum" ] || fail "create crash at $n: published image does not decode to the source"
    fi
    # Any final name in the way: the next run must refuse it.
    case " $state" in *" img.zst"*) final=1 ;; *) final=0 ;; esac
    before=$(cd d && sha256sum -- * 2>/dev/null)
    # The next run of the same command.
    out=$("$BIN" create-image src.bin d/img.zst --format zstd --block-mib 1 2>err.txt); rc=$?
    err=$(grep '^Error' err.txt)
    if [ "$final" -eq 1 ]; then
        [ "$rc|$out|$err" = "1||Error: output already exists; refusing to overwrite" ] ||
            fail "create crash at $n ($state): next run: status $rc, '$err'"
        [ "$(cd d && sha256sum -- *)" = "$before" ] || fail "create crash at $n ($state): next run changed what was there"
    else
        [ "$rc" -eq 0 ] || fail "create crash at $n ($state): next run failed: $err"
        "$BIN" restore-image d/img.zst run.bin >/dev/null 2>&1 || fail "create crash at $n: next run's image does not restore"
        rm -f run.bin
    fi
done
[ "$finished" -eq 1 ] || fail "create-image never finished under a crash at operation $n"
create_ops=$n

# restore-image -----------------------------------------------------------------------------------------
"$BIN" create-image src.bin good.zst --format zstd >/dev/null 2>&1 || fail "create good.zst"
n=0 finished=0
while [ "$finished" -eq 0 ] && [ "$n" -lt 400 ]; do
    n=$((n + 1))
    rm -f -- d/* d/.??*
    KORVU_FILE_FAULT="any:$n:exit" "$BIN" restore-image good.zst d/out.bin --block-mib 1 >/dev/null 2>&1
    rc=$?
    [ "$rc" -eq 0 ] && finished=1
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
        [ "$rc|$out|$err" = "1||Error: output already exists; refusing to overwrite" ] ||
            fail "restore crash at $n ($state): next run: status $rc, '$err'"
    else
        [ "$rc" -eq 0 ] && [ "$(sha256sum < d/out.bin)" = "$sum" ] || fail "restore crash at $n ($state): next run: $err"
    fi
done
[ "$finished" -eq 1 ] || fail "restore-image never finished under a crash at operation $n"

echo "crash points: create-image $create_ops, restore-image $n"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
