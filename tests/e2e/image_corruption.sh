#!/bin/bash
# Damaged image sets are refused by restore-image and browse-image with their own message; a refused restore
# publishes nothing (no output, no temporary left) and leaves the image set as it was.
set -u
BIN=${KORVU_CLONE_BIN:?}
for tool in sgdisk sha256sum od; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-e2e-corrupt-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# A 12 MiB disk (three 4 MiB frames) with a GPT over random bytes.
head -c $((12 << 20)) /dev/urandom > disk.bin
sgdisk -n 1:2048:+4M -t 1:8300 -n 2:0:0 -t 2:0700 disk.bin >/dev/null || { echo "skip: sgdisk failed"; exit 77; }
for format in raw gzip zstd lz4; do
    "$BIN" create-image disk.bin "good.$format" --format "$format" >/dev/null 2>&1 || fail "create $format"
done

# Stored offset and length of chunk $2 of the index $1 (hashed index: 97-byte header, 60-byte entries).
chunk_offset() { od -An -t u8 -j $((97 + 60 * $2)) -N 8 "$1" | tr -d ' '; }
chunk_length() { od -An -t u8 -j $((97 + 60 * $2 + 8)) -N 8 "$1" | tr -d ' '; }
flip_byte() {  # file, offset
    local old
    old=$(od -An -t u1 -j "$2" -N 1 "$1" | tr -d ' ')
    printf "\\$(printf '%03o' $(((old ^ 0xff) & 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
flip_in_chunk() {  # image, chunk number: flips the byte in the middle of that chunk's stored bytes
    local off len
    off=$(chunk_offset "$1.seek" "$2") len=$(chunk_length "$1.seek" "$2")
    flip_byte "$1" $((off + len / 2))
}

# damage | format | command | expected standard error
while IFS='|' read -r damage format command want; do
    name="bad.$format"
    rm -rf set && mkdir set
    for f in good."$format"*; do cp "$f" "set/bad${f#good}"; done
    cd set || exit 1
    case "$damage" in
        flip-chunk-0) if [ "$format" = raw ]; then flip_byte "$name" 1000; else flip_in_chunk "$name" 0; fi ;;
        flip-chunk-1) if [ "$format" = raw ]; then flip_byte "$name" $((6 << 20)); else flip_in_chunk "$name" 1; fi ;;
        truncate-seek) truncate -s -1 "$name.seek" ;;
        truncate-seek-entry) truncate -s -60 "$name.seek" ;;
        original-digest) sed -i 's/^original_sha256=\(.\)/original_sha256=\1\1/; s/^original_sha256=\(.\{64\}\)./original_sha256=\1/' "$name.meta.ini" ;;
        stored-digest) sed -i 's/^stored_sha256=\(.\)/stored_sha256=\1\1/; s/^stored_sha256=\(.\{64\}\)./stored_sha256=\1/' "$name.meta.ini" ;;
        no-metadata) rm "$name.meta.ini" ;;
        no-seek) rm "$name.seek" ;;
        *) echo "unknown damage $damage"; exit 2 ;;
    esac
    before=$(sha256sum -- * | sort)
    if [ "$command" = restore ]; then
        out=$("$BIN" restore-image "$name" restored.bin 2>err.txt); rc=$?
    else
        out=$("$BIN" browse-image "$name" 2>err.txt); rc=$?
    fi
    err=$(grep '^Error' err.txt)  # the rest is progress
    rm err.txt
    label="$damage $format $command"
    [ "$rc|$out" = "1|" ] || fail "$label: status $rc, output '$out'"
    [ "$err" = "Error: $want" ] || fail "$label: stderr '$err', expected 'Error: $want'"
    [ "$(sha256sum -- * | sort)" = "$before" ] || fail "$label: files changed or left behind: $(ls -A)"
    cd ..
done <<'TABLE'
flip-chunk-1|raw|restore|SHA-256 metadata does not match the stored image
flip-chunk-1|gzip|restore|SHA-256 metadata does not match the stored image
flip-chunk-1|zstd|restore|SHA-256 metadata does not match the stored image
flip-chunk-1|lz4|restore|SHA-256 metadata does not match the stored image
flip-chunk-0|zstd|browse|seek-indexed chunk failed length or SHA-256 validation
flip-chunk-0|gzip|browse|gzip stream is corrupt: incorrect data check
flip-chunk-0|lz4|browse|LZ4 stream is corrupt: ERROR_blockChecksum_invalid
truncate-seek|zstd|browse|seek index length does not match its chunk count
truncate-seek-entry|lz4|browse|seek index length does not match its chunk count
original-digest|zstd|restore|decoded output SHA-256 does not match image metadata original_sha256
original-digest|raw|restore|decoded output SHA-256 does not match image metadata original_sha256
stored-digest|gzip|restore|SHA-256 metadata does not match the stored image
original-digest|zstd|browse|seek index does not match image metadata
no-metadata|zstd|restore|required SHA-256 manifest is missing
no-metadata|raw|restore|required SHA-256 manifest is missing
no-metadata|gzip|browse|compressed image has no seek index metadata; legacy images remain restorable; this browser requires independently framed images with a seek index
no-seek|zstd|browse|compressed image has no seek index; legacy images remain restorable; this browser requires independently framed images with a seek index
TABLE

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
