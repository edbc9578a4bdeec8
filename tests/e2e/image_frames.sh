#!/bin/bash
# Sources on and around the 4 MiB frame boundary, in every compressed format and at the smallest and largest
# block size: the standard decoder gives back the source, the seek index lists one frame per started 4 MiB,
# and restore-image gives back the source.
set -u
BIN=${KORVU_CLONE_BIN:?}
for tool in zstd gzip lz4 sha256sum od; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-e2e-frames-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
frame=$((4 << 20))

# source bytes | expected frames (an empty source has one empty frame)
while read -r size frames; do
    { head -c $((size / 2)) /dev/urandom; head -c $((size - size / 2)) /dev/zero; } > src.bin
    sum=$(sha256sum < src.bin)
    for format in gzip zstd lz4; do
        for block in 1 16; do
            name="img-$size-$block.$format"
            label="$format, $size bytes, --block-mib $block"
            "$BIN" create-image src.bin "$name" --format "$format" --block-mib "$block" >/dev/null 2>err.txt ||
                { fail "$label: $(grep '^Error' err.txt)"; continue; }
            [ "$($format -dc < "$name" | sha256sum)" = "$sum" ] || fail "$label: $format -dc differs from the source"
            # Chunk count: after "KRSEEK01", the codec byte and the stored and original sizes and both digests.
            count=$(od -An -t u8 -j $((8 + 1 + 8 + 8 + 32 + 32)) -N 8 "$name.seek" | tr -d ' ')
            [ "$count" = "$frames" ] || fail "$label: $count frames in the seek index, expected $frames"
            [ "$(stat -c %s "$name.seek")" -eq $((97 + 60 * frames)) ] || fail "$label: seek index size"
            "$BIN" restore-image "$name" "back-$name" --block-mib "$block" >/dev/null 2>err.txt ||
                fail "$label: restore: $(grep '^Error' err.txt)"
            [ "$(sha256sum < "back-$name")" = "$sum" ] || fail "$label: restored bytes differ"
            rm -f "$name" "$name".* "back-$name"
        done
    done
done <<TABLE
0 1
1 1
$((frame - 1)) 1
$frame 1
$((frame + 1)) 2
$((2 * frame)) 2
TABLE

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
