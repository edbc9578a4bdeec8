#!/bin/bash
# browse-image lists the partitions of a captured GPT disk as sgdisk sees them, and every directory of its
# FAT32, ext4 and NTFS partitions as mdir, debugfs and ntfsls list them, for each compressed format.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
for tool in sgdisk mkfs.fat mcopy mdir mtype mkfs.ext4 debugfs mkntfs ntfsls ntfscp; do
    command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }
done
work=$(mktemp -d /tmp/korvu-e2e-browse-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export MTOOLS_SKIP_CHECK=1
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

bash "$SRC/scripts/demo/make-usb-disk.sh" disk.img 80 || { echo "FAIL building the disk"; exit 1; }
# Each partition as a file of its own for the independent tools.
sgdisk -p disk.img | awk '$1 ~ /^[0-9]+$/ { print $1, $2, $3 }' > parts.txt
while read -r number first last; do
    dd if=disk.img of="p$number" bs=512 skip="$first" count=$((last - first + 1)) status=none
done < parts.txt
[ "$(wc -l < parts.txt)" -eq 3 ] || fail "expected three partitions: $(cat parts.txt)"
# Without a FUSE mount the NTFS partition holds only the top-level files.
ntfs_dirs=1
ntfsls -p /Documents p3 >/dev/null 2>&1 || { ntfs_dirs=0; echo "note: NTFS holds no directories here"; }

# Our listing of a directory as sorted "name|d" and "name|f|size" lines ("$" metadata files and the
# empty-directory note left out).
ours() {  # image, partition, path
    "$BIN" browse-image "$1" --partition "$2" --path "$3" 2>/dev/null | sed -n '/^Directory: /,$p' | tail -n +2 |
        sed -E 's/^[0-9]+\) "(.*)" \| directory \| $/\1|d/; s/^[0-9]+\) "(.*)" \| file \| ([0-9]+) B$/\1|f|\2/' |
        grep -v '^\$\|^Empty directory\.$' | LC_ALL=C sort
}
fat() {  # path
    local prefix="::${1%/}/"
    mdir -b -i p1 "::$1" | while IFS= read -r line; do
        local name=${line#"$prefix"}
        case "$name" in
            */*/* | '') ;;
            */) echo "${name%/}|d" ;;
            */*) ;;
            *) echo "$name|f|$(mtype -i p1 "$line" | wc -c)" ;;
        esac
    done | LC_ALL=C sort
}
ext4() {  # path
    debugfs -R "ls -p $1" p2 2>/dev/null | awk -F/ 'NF >= 7 && $6 != "." && $6 != ".." {
        if ($3 ~ /^04/) print $6 "|d"; else if ($3 ~ /^10/) print $6 "|f|" $7; else print $6 "|other" }' |
        LC_ALL=C sort
}
ntfs() {  # path
    ntfsls -l -F -p "$1" p3 | sed -E 's/^ *([0-9]+) +[A-Z][a-z]{2} +[0-9]+ +[0-9:]+ +[0-9]+ (.*)$/\1|\2/' |
        awk -F'|' '$2 != "./" && $2 != "../" { if ($2 ~ /\/$/) print substr($2, 1, length($2) - 1) "|d"; else print $2 "|f|" $1 }' |
        LC_ALL=C sort
}

for format in zstd gzip lz4 raw; do
    "$BIN" create-image disk.img "disk.$format" --format "$format" >/dev/null 2>&1 || { fail "create $format"; continue; }
    # The partition rows: start LBA and sector count as sgdisk reports them.
    want=$(awk '{ print $2, $3 - $2 + 1 }' parts.txt)
    got=$("$BIN" browse-image "disk.$format" 2>/dev/null |
        sed -nE 's/^[0-9]+\) .* \| start LBA ([0-9]+) \| ([0-9]+) sectors \| .*/\1 \2/p')
    [ "$got" = "$want" ] || fail "$format partitions: got '$got', want '$want'"
    for dir in / /Documents /Documents/Letters /Photos /empty; do
        for check in "1 fat" "2 ext4" "3 ntfs"; do
            set -- $check
            [ "$2" = ntfs ] && [ "$dir" != / ] && [ "$ntfs_dirs" -eq 0 ] && continue
            got=$(ours "disk.$format" "$1" "$dir")
            want=$($2 "$dir")
            [ -n "$want" ] || [ "$dir" = /empty ] || fail "$2 $dir: the independent tool listed nothing"
            [ "$got" = "$want" ] || fail "$format $2 $dir: got
$got
want
$want"
        done
    done
done

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
