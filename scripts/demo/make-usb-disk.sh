#!/usr/bin/env bash
# Writes a disk image file: a GPT with a FAT32, an ext4 and an NTFS partition, each holding the same small
# tree of files. Usage: make-usb-disk.sh DISK.img SIZE_MIB
# The NTFS tree needs a FUSE mount of ntfs-3g; without one only its top-level files are copied (ntfscp).
set -euo pipefail
disk=$1 size_mib=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/korvu-disk-XXXXXX")
mnt=""
cleanup() { if [[ -n "$mnt" ]]; then umount "$mnt" 2>/dev/null || true; fi; rm -rf "$work"; }
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1

tree=$work/tree
mkdir -p "$tree/Documents/Letters" "$tree/Photos" "$tree/empty"
printf 'Hello from the demo disk.\n' > "$tree/readme.txt"
printf 'Dear reader,\nthis letter lives two directories down.\n' > "$tree/Documents/Letters/letter.txt"
seq 1 2000 > "$tree/Documents/numbers.txt"
head -c 300000 /dev/urandom > "$tree/Photos/holiday.jpg"
head -c 70000 /dev/urandom > "$tree/Photos/garden.jpg"

mkfs.fat -F 32 -s 1 -n DEMOFAT -C "$work/fat.img" 40960 >/dev/null
mcopy -s -i "$work/fat.img" "$tree"/* ::/

mkfs.ext4 -q -F -b 1024 -L demoext4 -d "$tree" "$work/ext4.img" 16M >/dev/null

truncate -s 16M "$work/ntfs.img"
mkntfs -F -Q -q -L DEMONTFS "$work/ntfs.img" >/dev/null 2>&1
mkdir "$work/mnt"
if ntfs-3g "$work/ntfs.img" "$work/mnt" 2>/dev/null; then
    mnt=$work/mnt
    cp -r "$tree"/. "$mnt"/
    umount "$mnt"
    mnt=""
else
    for f in "$tree"/*; do [[ -f "$f" ]] && ntfscp -q "$work/ntfs.img" "$f" "$(basename "$f")" >/dev/null; done
fi

rm -f "$disk"
truncate -s "${size_mib}M" "$disk"
sgdisk -n 1:2048:+40M -t 1:0700 -c 1:"FAT32 data" -n 2:0:+16M -t 2:8300 -c 2:"ext4 data" \
    -n 3:0:+16M -t 3:0700 -c 3:"NTFS data" "$disk" >/dev/null
place() {  # partition number, filesystem image
    local start
    start=$(sgdisk -i "$1" "$disk" | awk '/^First sector:/ { print $3 }')
    dd if="$2" of="$disk" bs=512 seek="$start" conv=notrunc,sparse status=none
}
place 1 "$work/fat.img"
place 2 "$work/ext4.img"
place 3 "$work/ntfs.img"
