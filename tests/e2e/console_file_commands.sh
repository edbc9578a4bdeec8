#!/bin/bash
# create-image / restore-image round trips, benchmark-file and their error paths, run from the built program.
set -u
BIN=${KORVU_CLONE_BIN:?}
for tool in zstd gzip lz4 cmp; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-console-e2e-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
check() {  # name expected actual
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"; echo "  expected: $(printf %q "$2")"; echo "  actual:   $(printf %q "$3")"; fails=$((fails + 1))
    fi
}

head -c 9000000 /dev/urandom > src.bin
head -c 3000000 /dev/zero >> src.bin
sum=$(sha256sum src.bin | cut -d' ' -f1)

# format word, image name, summary name, independent decoder
while read -r word name shown decoder; do
    out=$("$BIN" create-image src.bin "$name" --format "$word" 2>err.txt); rc=$?
    check "create $word status" 0 "$rc"
    digest=$(sha256sum "$name" | cut -d' ' -f1)
    bytes=$(stat -c %s "$name")
    check "create $word summary" "Created $shown image: 12000000 source bytes, $bytes image bytes
SHA-256: $digest" "$out"
    check "create $word no carriage return when redirected" "" "$(tr -dc '\r' < err.txt)"
    [ -f "$name.meta.ini" ] || { echo "FAIL $word metadata missing"; fails=$((fails + 1)); }
    if [ "$decoder" != "-" ]; then
        check "$word decodes with $decoder" "$sum" "$($decoder -dc "$name" | sha256sum | cut -d' ' -f1)"
    fi
    out=$("$BIN" restore-image "$name" "back-$word.bin" --block-mib 1 2>/dev/null); rc=$?
    check "restore $word status" 0 "$rc"
    check "restore $word summary" "Restored $shown image: $bytes image bytes, 12000000 output bytes
SHA-256 verified: $digest" "$out"
    check "restore $word content" "$sum" "$(sha256sum "back-$word.bin" | cut -d' ' -f1)"
done <<'TABLE'
raw src.dd Raw -
gzip src.dd.gz Gzip gzip
zstd src.dd.zst Zstandard zstd
lz4 src.dd.lz4 Lz4 lz4
TABLE

# Skip verification: confirmed by piped input, declined by an empty answer.
out=$(printf 'y\n' | "$BIN" restore-image src.dd.zst skipped.bin --skip-verification 2>/dev/null); rc=$?
check "skip confirmed" "0|--skip-verification was requested [y/N]: Restored Zstandard image: $(stat -c %s src.dd.zst) image bytes, 12000000 output bytes
SHA-256 verification skipped after confirmation." "$rc|$out"
out=$(printf '\n' | "$BIN" restore-image src.dd.zst declined.bin --skip-verification 2>&1); rc=$?
check "skip declined" "1|--skip-verification was requested [y/N]: Error: verification skip was not confirmed; restore cancelled" "$rc|$out"
[ -e declined.bin ] && { echo "FAIL declined restore wrote its output"; fails=$((fails + 1)); }

# Metadata without digests, allowed unverified: nothing is asked and the summary says why nothing was checked.
cp src.dd nodigest.dd
printf '[image]\nversion=2\ncompression=raw\noriginal_size=12000000\nstored_size=12000000\nintegrity=none\ncreated_unix_seconds=0\n' \
    > nodigest.dd.meta.ini
out=$("$BIN" restore-image nodigest.dd nodigest.bin --allow-unverified 2>/dev/null </dev/null); rc=$?
check "no digests" "0|Restored Raw image: 12000000 image bytes, 12000000 output bytes
SHA-256 not verified: the image metadata declares no digests." "$rc|$out"
check "no digests content" "$sum" "$(sha256sum nodigest.bin | cut -d' ' -f1)"

# Error table: arguments -> status and standard error (standard output must stay empty).
while IFS='|' read -r args want; do
    eval "set -- $args"
    out=$("$BIN" "$@" 2>err.txt); rc=$?
    check "error: $args" "1|$want|" "$rc|$(cat err.txt)|$out"
done <<'TABLE'
create-image src.bin x.dd|Error: --format is required (raw, gzip, zstd, or lz4)
create-image src.bin x.dd --format zstandard|Error: format must be raw, gzip, zstd, or lz4
create-image src.bin x.dd --format raw --block-mib 3|Error: block size must be 1, 2, 4, 8, or 16 MiB
create-image src.bin src.dd --format raw|Error: output already exists; refusing to overwrite: src.dd
restore-image src.dd y.bin --skip-verification --allow-unverified|Error: --allow-unverified may be specified only once
restore-image src.dd y.bin --allow-unverified --skip-verification|Error: --skip-verification may be specified only once and cannot be combined with --allow-unverified
restore-image src.dd y.bin --block-mib 32|Error: block size must be 1, 2, 4, 8, or 16 MiB
benchmark-file src.bin --passes 0|Error: passes must be at least one
benchmark-file src.bin --block-mib 32|Error: block size must be 1, 2, 4, 8, or 16 MiB
benchmark-file src.bin --passes|Error: missing passes value
TABLE

out=$("$BIN" benchmark-file src.bin --passes 2 --block-mib 1 2>err.txt); rc=$?
check "benchmark status" 0 "$rc"
check "benchmark stderr" "" "$(cat err.txt)"
if ! [[ "$out" =~ ^Read\ 24000000\ bytes\ in\ 2\ pass\(es\)\ at\ [0-9]+\.[0-9]{2}\ MiB/s\.\ Read-only\ regular-file\ benchmark ]]; then
    echo "FAIL benchmark line: $out"; fails=$((fails + 1))
fi

# A progress line that cannot be printed fails the command even though the image was written.
out=$("$BIN" create-image src.bin full.dd --format raw 2>/dev/full); rc=$?
check "print failure precedence" "1|" "$rc|$out"

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
