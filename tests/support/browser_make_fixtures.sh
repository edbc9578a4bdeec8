#!/usr/bin/env bash
# Builds the browser's test images in $1: filesystem images (fat.img, ext4.img, ext4-recovery.img, ntfs.img)
# and whole-disk images that hold them (mbr.img: FAT32 primary plus ext4 and NTFS logicals in an extended
# container; gpt.img: FAT32 EFI system partition, ext4 needing recovery, unnamed NTFS).
# NTFS directories need a FUSE mount of ntfs-3g; without one, ntfs.img holds only files copied with ntfscp
# and the file "ntfs-flat" is left as a marker.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
export MTOOLS_SKIP_CHECK=1

# A tree with long names, nesting and two large directories.
rm -rf tree && mkdir -p tree/Docs/"Sub Dir" tree/big1000 tree/big1001 tree/empty
printf '%0123d' 0 > tree/LongFileNameExample.txt
printf 'readme\n' > tree/Docs/readme.md
printf 'x%.0s' {1..5000} > tree/Docs/"Sub Dir"/data.bin
for i in $(seq -w 0 999); do : > "tree/big1000/n$i.txt"; done
for i in $(seq -w 0 1000); do : > "tree/big1001/f$i"; done

rm -f fat.img
mkfs.fat -F 32 -s 1 -n KORVUFAT -C fat.img 40960 >/dev/null
mcopy -s -i fat.img tree/LongFileNameExample.txt tree/Docs tree/big1000 tree/big1001 tree/empty ::/

rm -rf ext4tree && cp -a tree ext4tree
mkdir -p ext4tree/a/b/c
printf 'deep\n' > ext4tree/a/b/c/leaf.txt
ln -s Docs/readme.md ext4tree/link-to-readme
mkfifo ext4tree/a/pipe
rm -f ext4.img ext4-recovery.img
mkfs.ext4 -q -F -b 1024 -N 4096 -d ext4tree ext4.img 24M >/dev/null
cp ext4.img ext4-recovery.img
debugfs -w -R "feature needs_recovery" ext4-recovery.img >/dev/null 2>&1

rm -f ntfs.img && truncate -s 16M ntfs.img
mkntfs -F -Q -q ntfs.img >/dev/null 2>&1
rm -f ntfs-flat
mkdir -p mnt
if ntfs-3g ntfs.img mnt 2>/dev/null; then
    mkdir -p mnt/"Program Files"/sub mnt/big1000 mnt/big1001 mnt/empty
    printf 'hello\n' > mnt/"Program Files"/a.txt
    ln -s a.txt mnt/"Program Files"/lnk
    for i in $(seq -w 0 999); do : > "mnt/big1000/n$i"; done
    # Enough long hard-link names that the file's names spill into extension records (an attribute list).
    mkdir mnt/links && printf 'linked\n' > mnt/links/target
    long=$(printf 'L%.0s' {1..120})
    for i in $(seq -w 1 30); do ln mnt/links/target "mnt/links/$long-$i"; done
    for i in $(seq -w 0 1000); do : > "mnt/big1001/f$i"; done
    umount mnt
else
    : > ntfs-flat
fi
rmdir mnt
ntfscp -q ntfs.img tree/LongFileNameExample.txt copied.txt >/dev/null 2>&1

place() {  # image, partition number, filesystem image
    local start
    start=$(sfdisk -d "$1" | awk -v p="$1$2 " 'index($0, p) == 1 { sub(/.*start= */, ""); sub(/,.*/, ""); print }')
    dd if="$3" of="$1" bs=512 seek="$start" conv=notrunc,sparse status=none
}

rm -f mbr.img && truncate -s 90M mbr.img
sfdisk -q mbr.img >/dev/null <<'TABLE'
label: dos
size=40MiB, type=c
type=5
size=24MiB, type=83
size=16MiB, type=7
TABLE
place mbr.img 1 fat.img
place mbr.img 5 ext4.img
place mbr.img 6 ntfs.img

rm -f gpt.img && truncate -s 90M gpt.img
sgdisk -n 1:2048:+40M -t 1:ef00 -c 1:"EFI system" -n 2:0:+24M -t 2:8300 -c 2:"linux data" \
    -n 3:0:+16M -t 3:0700 gpt.img >/dev/null
place gpt.img 1 fat.img
place gpt.img 2 ext4-recovery.img
place gpt.img 3 ntfs.img
