#!/bin/bash
# The disk commands on the demo's simulated machine (scripts/demo/host.json: a file-backed 80 MiB USB source
# with a GPT holding FAT32, ext4 and NTFS, and an offline file-backed USB target whose size each case sets),
# checked with independent tools: every captured image decodes with zstd/gzip/lz4 to a disk that sgdisk
# accepts and whose partitions equal the source's; every ".sfdisk" sidecar rebuilds the table through sfdisk;
# every restored or cloned GPT passes sgdisk -v; damaged images are refused and the target keeps its bytes;
# an MBR disk with logical partitions goes the same way.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
for tool in sgdisk sfdisk mkfs.fat mcopy mkfs.ext4 mkntfs ntfscp zstd gzip lz4 sha256sum; do
    command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
work=$(mktemp -d /tmp/korvu-e2e-disks-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }
SOURCE='\\.\PhysicalDrive1'
TARGET='\\.\PhysicalDrive2'
cp "$SRC/scripts/demo/host.json" host.json
export KORVU_SIMULATED_HOST=$work/host.json
truncate -s 16M system-nvme.img
TMPDIR=$work bash "$SRC/scripts/demo/make-usb-disk.sh" usb-source.img 80 || { echo "FAIL building the disk"; exit 1; }

# "number sha256" of every partition of a disk file, each read where that disk's own GPT puts it.
partition_sums() {
    local number first last
    sgdisk -p "$1" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ { print $1, $2, $3 }' | while read -r number first last; do
        echo "$number $(dd if="$1" bs=512 skip="$first" count=$((last - first + 1)) status=none | sha256sum | cut -c1-64)"
    done
}
source_sums=$(partition_sums usb-source.img)
[ "$(printf '%s\n' "$source_sums" | wc -l)" -eq 3 ] || fail "source partitions: $source_sums"
gpt_valid() { sgdisk -v "$1" 2>&1 | grep -q '^No problems found'; }
fresh_target() {  # size: a target of that size filled with a pattern, so that any write shows
    rm -f usb-target.img
    yes 'korvu target ' | head -c "$1" > usb-target.img
}
meta_value() { sed -n "s/^$2=//p" "$1"; }

# Capture in every format ----------------------------------------------------------------------------------
while read -r format decoder; do
    image=disk.$format
    out=$("$BIN" create-disk-image "$SOURCE" "$image" --confirm-source "$SOURCE" --format "$format" 2>err.txt); rc=$?
    [ "$rc" -eq 0 ] || { fail "capture $format: $(grep '^Error' err.txt)"; continue; }
    case "$out" in *"Optional sfdisk reference (partition table also stored in metadata): \"$image.sfdisk\""*) ;;
        *) fail "capture $format report: $out" ;; esac
    for suffix in .meta.ini .sfdisk $([ "$format" = raw ] || echo .seek); do
        [ -f "$image$suffix" ] || fail "capture $format: $image$suffix missing"
    done
    $decoder < "$image" > decoded.img || fail "$format: $decoder failed"
    [ "$(sha256sum < decoded.img | cut -c1-64)" = "$(meta_value "$image.meta.ini" original_sha256)" ] ||
        fail "$format: decoded bytes differ from original_sha256"
    gpt_valid decoded.img || fail "$format: sgdisk -v rejects the decoded image: $(sgdisk -v decoded.img 2>&1)"
    [ "$(partition_sums decoded.img)" = "$source_sums" ] || fail "$format: decoded partitions differ from the source"
    # The sidecar rebuilds the same table on a blank disk of the source's size.
    truncate -s 80M blank.img
    if sfdisk -q blank.img < "$image.sfdisk" >sfdisk.txt 2>&1; then
        rows() { sfdisk -d "$1" | sed -n -e 's/^label-id:/&/p' -e "s/^$1[0-9]* *://p"; }
        [ "$(rows blank.img)" = "$(rows usb-source.img)" ] || fail "$format: sfdisk rebuilt another table:
$(rows blank.img)"
        gpt_valid blank.img || fail "$format: sgdisk -v rejects the table rebuilt from the sidecar"
    else
        fail "$format: sfdisk refused the sidecar: $(cat sfdisk.txt)"
    fi
    rm -f blank.img decoded.img
done <<'TABLE'
raw cat
gzip gzip -dc
zstd zstd -dc
lz4 lz4 -dc
TABLE

# Restore onto larger and smaller targets; clone ------------------------------------------------------------
# what | target bytes
while read -r what size; do
    fresh_target "$size"
    case "$what" in
        clone) out=$("$BIN" clone-disks "$SOURCE" "$TARGET" --confirm-source "$SOURCE" --confirm-destination "$TARGET" 2>&1) ;;
        *) out=$("$BIN" restore-image-to-disk "disk.$what" "$TARGET" --confirm-destination "$TARGET" 2>&1) ;;
    esac
    rc=$?
    [ "$rc" -eq 0 ] || { fail "$what onto $size bytes: status $rc: $(printf '%s\n' "$out" | grep '^Error')"; continue; }
    printf '%s\n' "$out" | grep -q '^\(Restore\|Clone\) completed: .*complete=true.*GPT repaired=true' ||
        fail "$what onto $size bytes: report: $(printf '%s\n' "$out" | grep 'completed')"
    [ "$(stat -c %s usb-target.img)" -eq "$size" ] || fail "$what: the target changed size"
    gpt_valid usb-target.img || fail "$what onto $size bytes: sgdisk -v: $(sgdisk -v usb-target.img 2>&1)"
    [ "$(partition_sums usb-target.img)" = "$source_sums" ] || fail "$what onto $size bytes: partitions differ"
done <<'TABLE'
zstd 125829120
gzip 125829120
lz4 125829120
raw 125829120
zstd 77594624
clone 125829120
clone 77594624
TABLE

# A target one MiB too small for the partitions and the rebuilt GPT is refused before it is written.
fresh_target 76546048
before=$(sha256sum < usb-target.img)
out=$("$BIN" restore-image-to-disk disk.zstd "$TARGET" --confirm-destination "$TARGET" 2>&1); rc=$?
[ "$rc|$(printf '%s\n' "$out" | grep '^Error')" = "1|Error: target cannot fit the source partitions and GPT metadata" ] ||
    fail "too small a target: status $rc: $out"
[ "$(sha256sum < usb-target.img)" = "$before" ] || fail "too small a target was written"

# Damaged image sets: refused, the target keeps its bytes, nothing is added beside the image ----------------
flip_byte() {  # file, offset
    local old
    old=$(od -An -t u1 -j "$2" -N 1 "$1" | tr -d ' ')
    printf "\\$(printf '%03o' $(((old ^ 0xff) & 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
change_digest() {  # metadata file, key: replaces the digest's first digit by another one
    local value
    value=$(meta_value "$1" "$2")
    local first=${value:0:1} other=0
    [ "$first" = 0 ] && other=1
    sed -i "s/^$2=$first/$2=$other/" "$1"
}
fresh_target 125829120
before=$(sha256sum < usb-target.img)
# damage | answer to a question | expected error
while IFS='|' read -r damage answer want; do
    rm -rf bad && mkdir bad
    cp disk.zstd disk.zstd.meta.ini disk.zstd.seek disk.zstd.sfdisk bad/
    case "$damage" in
        flip-chunk) flip_byte bad/disk.zstd $(($(stat -c %s bad/disk.zstd) / 2)) ;;
        original-digest) change_digest bad/disk.zstd.meta.ini original_sha256 ;;
        stored-digest) change_digest bad/disk.zstd.meta.ini stored_sha256 ;;
        table-digest) change_digest bad/disk.zstd.meta.ini partition_table_sha256 ;;
        no-metadata) rm bad/disk.zstd.meta.ini ;;
    esac
    listing=$(ls -A bad)
    out=$(printf "$answer" | "$BIN" restore-image-to-disk bad/disk.zstd "$TARGET" --confirm-destination "$TARGET" 2>&1); rc=$?
    err=$(printf '%s\n' "$out" | grep -o 'Error: .*')
    [ "$rc|$err" = "1|Error: $want" ] || fail "$damage: status $rc, '$err', expected 'Error: $want'"
    [ "$(sha256sum < usb-target.img)" = "$before" ] || { fail "$damage: the target was written"; fresh_target 125829120; }
    [ "$(ls -A bad)" = "$listing" ] || fail "$damage: files changed beside the image: $(ls -A bad)"
done <<'TABLE'
flip-chunk||decoded image SHA-256 does not match metadata
original-digest||decoded image SHA-256 does not match metadata
stored-digest||stored image SHA-256 does not match metadata
table-digest||embedded sfdisk reference SHA-256 does not match metadata
no-metadata|n\n|missing metadata consent declined; restore cancelled
TABLE

# An MBR disk with a primary and two logical partitions in an extended container ----------------------------
head -c $((24 << 20)) /dev/urandom > usb-source.img
sfdisk -q usb-source.img >/dev/null <<'LAYOUT'
label: dos
size=6MiB, type=c
type=5
size=4MiB, type=83
size=4MiB, type=7
LAYOUT
mbr_rows() { sfdisk -d "$1" | sed -n -e 's/^label-id:/&/p' -e "s/^$1[0-9]* *://p"; }
mbr_sums() {
    sfdisk -d "$1" | sed -n "s/^$1\([0-9]*\) *: *start= *\([0-9]*\), *size= *\([0-9]*\),.*/\1 \2 \3/p" |
        while read -r number first count; do
            echo "$number $(dd if="$1" bs=512 skip="$first" count="$count" status=none | sha256sum | cut -c1-64)"
        done
}
source_rows=$(mbr_rows usb-source.img) source_sums=$(mbr_sums usb-source.img)
[ "$(printf '%s\n' "$source_sums" | wc -l)" -eq 4 ] || fail "MBR source partitions: $source_sums"
out=$("$BIN" create-disk-image "$SOURCE" mbr.lz4 --confirm-source "$SOURCE" --format lz4 2>&1) || fail "MBR capture: $out"
truncate -s 24M blank.img
sfdisk -q blank.img < mbr.lz4.sfdisk >/dev/null 2>&1 || fail "sfdisk refused the MBR sidecar: $(cat mbr.lz4.sfdisk)"
[ "$(mbr_rows blank.img)" = "$source_rows" ] || fail "the MBR sidecar rebuilt another table: $(mbr_rows blank.img)"
rm -f blank.img
for what in restore clone; do
    fresh_target $((40 << 20))
    if [ "$what" = restore ]; then
        out=$("$BIN" restore-image-to-disk mbr.lz4 "$TARGET" --confirm-destination "$TARGET" 2>&1)
    else
        out=$("$BIN" clone-disks "$SOURCE" "$TARGET" --confirm-source "$SOURCE" --confirm-destination "$TARGET" 2>&1)
    fi
    [ $? -eq 0 ] || { fail "MBR $what: $(printf '%s\n' "$out" | grep '^Error')"; continue; }
    [ "$(mbr_rows usb-target.img)" = "$source_rows" ] || fail "MBR $what: table differs: $(mbr_rows usb-target.img)"
    [ "$(mbr_sums usb-target.img)" = "$source_sums" ] || fail "MBR $what: partitions differ"
done

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
