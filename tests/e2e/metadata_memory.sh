#!/bin/bash
# A metadata file's partition-table section costs memory once, not per line and not per copy: a tampered
# section of 128 Mi line feeds is refused at the cost of its bytes, and a valid 128 MiB section adds less
# than a quarter more than its size to the peak of restore-image and browse-image (each opens the metadata
# once). Peaks are compared with the same command on the image without the section.
set -u
BIN=${KORVU_CLONE_BIN:?}
[ -x /usr/bin/time ] || { echo "skip: /usr/bin/time missing"; exit 77; }
work=$(mktemp -d /tmp/korvu-e2e-meta-mem-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
# Freed blocks held back by the sanitizer would count as live.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0:detect_leaks=0
section=134217728
# Peak resident KiB of a command; its standard error goes to err.txt.
peak() { /usr/bin/time -f %M -o peak.txt "$@" >/dev/null 2>err.txt; cat peak.txt | tail -1; }

head -c $((8 << 20)) /dev/urandom > src.bin
"$BIN" create-image src.bin plain.zst --format zstd >/dev/null 2>&1 || { echo "FAIL create"; exit 1; }
for name in tampered.zst valid.zst; do cp plain.zst "$name"; cp plain.zst.seek "$name.seek"; done

# 128 Mi line feeds after the marker, no digest declared.
{ cat plain.zst.meta.ini; printf '\n[partition_table]\n'; head -c $section /dev/zero | tr '\0' '\n'; } > tampered.zst.meta.ini
# A valid section of the same size, its digest declared.
head -c $((section - 1)) /dev/zero | tr '\0' 'x' | fold -w 63 | head -c $((section - 1)) > table.txt
echo >> table.txt
{ cat plain.zst.meta.ini; echo "partition_table_sha256=$(sha256sum < table.txt | cut -c1-64)";
  printf '\n[partition_table]\n'; cat table.txt; } > valid.zst.meta.ini
rm table.txt

base=$(peak "$BIN" restore-image plain.zst plain.bin)
got=$(peak "$BIN" restore-image tampered.zst tampered.bin)
grep -qx 'Error: embedded sfdisk reference has no declared SHA-256' err.txt || fail "tampered: $(cat err.txt)"
[ ! -e tampered.bin ] || fail "tampered: an output was published"
[ $((got - base)) -lt $((section * 5 / 4 / 1024)) ] || fail "tampered: peak $got KiB against $base KiB without the section"
echo "restore-image, tampered section: $got KiB (without the section: $base KiB)"

got=$(peak "$BIN" restore-image valid.zst valid.bin)
cmp -s src.bin valid.bin || fail "valid: restore failed: $(cat err.txt)"
[ $((got - base)) -lt $((section * 5 / 4 / 1024)) ] || fail "valid restore: peak $got KiB against $base KiB without the section"
echo "restore-image, valid section: $got KiB (without the section: $base KiB)"

base=$(peak "$BIN" browse-image plain.zst)
got=$(peak "$BIN" browse-image valid.zst)
[ $((got - base)) -lt $((section * 5 / 4 / 1024)) ] || fail "browse: peak $got KiB against $base KiB without the section"
echo "browse-image, valid section: $got KiB (without the section: $base KiB)"

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
