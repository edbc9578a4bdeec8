#!/usr/bin/env bash
# A short tour of korvu-clone's main job on a simulated Windows machine: capture a USB disk into a zstd image
# set, look inside the image, restore it onto a larger USB disk and check the result with independent tools.
# Usage: scripts/demo.sh [WORK_DIR]   (default build/demo; the program: $KORVU_CLONE_BIN or build/release)
# Everything it makes stays in WORK_DIR, which is emptied first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${KORVU_CLONE_BIN:-$root/build/release/korvu-clone}
work=${1:-$root/build/demo}
[[ -x "$bin" ]] || { echo "korvu-clone is not built at $bin; run scripts/setup-and-run.sh" >&2; exit 1; }
for tool in sgdisk sfdisk mkfs.fat mcopy mkfs.ext4 mkntfs ntfscp sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool; run scripts/install-deps.sh --with-test-tools" >&2; exit 1; }
done
case "$work" in /*) ;; *) work=$PWD/$work ;; esac
# Only an empty directory or one a previous run left is emptied.
if [[ -d "$work" && -n "$(ls -A "$work")" && ! -f "$work/host.json" ]]; then
    echo "$work holds other files; choose an empty or new work directory" >&2
    exit 1
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export KORVU_SIMULATED_HOST=$work/host.json
SOURCE='\\.\PhysicalDrive1'
TARGET='\\.\PhysicalDrive2'
started=$SECONDS

bold='' plain=''
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
say() { printf '   %s\n' "$@"; }
show() {  # prints a command the way a user would type it, then runs it
    local shown=() word
    for word in "$@"; do
        case "$word" in
            "$bin") shown+=(korvu-clone) ;;
            *[\ \\\'\"]*) shown+=("'$word'") ;;
            *) shown+=("$word") ;;
        esac
    done
    printf '\n$ %s\n' "${shown[*]}"
    "$@" 2>&1  # notices and progress go to standard error; keep them in order with the reports
}
# Start sector and sector count of partition $2 of disk file $1, from sgdisk.
extent() { sgdisk -i "$2" "$1" | awk '/^First sector:/ { f = $3 } /^Last sector:/ { l = $3 } END { print f, l - f + 1 }'; }
partition_sum() {  # disk file, partition number
    local first count
    read -r first count < <(extent "$1" "$2")
    dd if="$1" bs=512 skip="$first" count="$count" status=none | sha256sum | cut -c1-16
}

step "1. A simulated Windows machine"
say "korvu-clone is a Windows program. Here it runs against a simulated Windows host: a JSON description" \
    "(scripts/demo/host.json) of an NVMe system disk and two USB 3 disks, each backed by a plain file, so" \
    "every read and write is real. KORVU_SIMULATED_HOST points the program at it." \
    "Work directory: $work"
cp "$root/scripts/demo/host.json" host.json
truncate -s 16M system-nvme.img
TMPDIR=$work bash "$root/scripts/demo/make-usb-disk.sh" usb-source.img 80
truncate -s 120M usb-target.img
say "The 80 MiB source disk holds a GPT with a FAT32, an ext4 and an NTFS partition, each with the same files:"
sgdisk -p usb-source.img | sed -n '/^Number/,$p' | sed 's/^/   /'
say "The 120 MiB target disk is empty and offline: Windows lets a program write a whole disk only while it is" \
    "offline, and korvu-clone leaves taking it offline (Disk Management) to you."

step "2. Which disks may korvu-clone touch?"
show "$bin" list
say "The system disk is never offered; list --show-all shows it with the reason:"
show "$bin" list --show-all

step "3. Capture the source disk into a zstd image set"
say "Every command that touches a disk needs the device path typed twice: once as the argument and once as" \
    "its confirmation."
show "$bin" create-disk-image "$SOURCE" usb.dd.zst --confirm-source "$SOURCE" --format zstd
say "The image set: the image, its metadata with SHA-256 digests, a seek index for random access and the" \
    "partition table as sfdisk text:"
ls -l usb.dd.zst* | awk '{ printf "   %10s  %s\n", $5, $9 }'
say "Any zstd decoder reads the image; the first bytes hold the protective MBR and the GPT header:"
printf '\n$ zstd -dc usb.dd.zst | head -c 520 | tail -c 8\n'
{ zstd -dc usb.dd.zst 2>/dev/null || true; } | head -c 520 | tail -c 8
printf '\n'

step "4. Look inside the image without restoring it"
show "$bin" browse-image usb.dd.zst
show "$bin" browse-image usb.dd.zst --partition 1 --path /Documents/Letters
show "$bin" browse-image usb.dd.zst --partition 2 --path /Photos
say "NTFS keeps its own metadata files (\$MFT and the others) beside ours at the top:"
show "$bin" browse-image usb.dd.zst --partition 3 --path /

step "5. Restore the image onto the larger USB disk"
show "$bin" restore-image-to-disk usb.dd.zst "$TARGET" --confirm-destination "$TARGET"
say "The backup GPT belongs at the end of the disk, so on the larger disk korvu-clone rebuilt it there."

step "6. Check the result with independent tools"
say "SHA-256 of every partition, source against target:"
ok=1
for p in 1 2 3; do
    a=$(partition_sum usb-source.img "$p") b=$(partition_sum usb-target.img "$p")
    verdict=equal
    [[ "$a" == "$b" ]] || { verdict=DIFFERENT; ok=0; }
    printf '   partition %s: source %s…  target %s…  %s\n' "$p" "$a" "$b" "$verdict"
done
printf '\n$ sgdisk -v usb-target.img\n'
sgdisk -v usb-target.img | sed '/^$/d; s/^/   /' || ok=0
sgdisk -v usb-target.img | grep -q '^No problems found' || ok=0
say "And the sfdisk text of the image set rebuilds the same table on a blank disk:"
truncate -s 80M blank.img
sfdisk -q blank.img < usb.dd.zst.sfdisk
if [[ "$(sfdisk -d blank.img | sed -n '/^blank.img/s/^[^:]*://p')" == \
      "$(sfdisk -d usb-source.img | sed -n '/^usb-source.img/s/^[^:]*://p')" ]]; then
    say "partition rows equal"
else
    say "partition rows DIFFER"
    ok=0
fi
rm -f blank.img

step "Done in $((SECONDS - started)) s"
say "Everything is in $work; remove it when you are done."
[[ "$ok" -eq 1 ]] || { echo "the restored disk does not match its source" >&2; exit 1; }
