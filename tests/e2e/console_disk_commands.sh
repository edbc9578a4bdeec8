#!/bin/bash
# The disk commands of the built program against a simulated Windows host (tests/support/console_host.json):
# an NVMe system disk and a USB disk backed by files, and a USB 2.0 stick backed by a loop device.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
[ "$(id -u)" -eq 0 ] || { echo "skip: loop devices need root"; exit 77; }
for tool in losetup zstd sha256sum; do command -v $tool >/dev/null || { echo "skip: $tool missing"; exit 77; }; done
work=$(mktemp -d /tmp/korvu-console-disks-XXXXXX)
loop=""
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
truncate -s 16M nvme.img
truncate -s 8M usb1.img
truncate -s 12M stick.img
loop=$(losetup -f --show stick.img) || { echo "skip: no free loop device"; loop=""; exit 77; }
sed "s|LOOP_DEVICE|$loop|" "$SRC/tests/support/console_host.json" > host.json
export KORVU_SIMULATED_HOST=$work/host.json

fails=0
check() {  # name expected actual
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"; echo "  expected: $(printf %q "$2")"; echo "  actual:   $(printf %q "$3")"; fails=$((fails + 1))
    fi
}

nvme='\\.\PhysicalDrive0 | 16777216 B | Sim NVMe SSD | internal | NVMe | protected: system/boot/swap disk'
usb='\\.\PhysicalDrive1 | 8388608 B | Sim USB Disk | verified USB external | USB · ≥5 Gbps · UAS | eligible under policy; operation still runs native identity/exclusive/capacity preflight'
stick='\\.\PhysicalDrive2 | 12582912 B | Sim USB Stick | verified USB external | USB · 480 Mbps · Bulk Only | eligible under policy; operation still runs native identity/exclusive/capacity preflight'

out=$("$BIN" list 2>err.txt); rc=$?
check "list" "0|$usb
$stick|" "$rc|$out|$(cat err.txt)"
out=$("$BIN" list --show-all 2>err.txt); rc=$?
check "list --show-all" "0|$nvme
$usb
$stick|" "$rc|$out|$(cat err.txt)"

# The menu's inspect item lists every disk and refuses the protected one.
out=$(printf '5\n1\n3\nq\n0\n' | "$BIN" 2>err.txt); rc=$?
check "menu inspect status" "0|" "$rc|$(cat err.txt)"
case "$out" in
    *'That disk is protected and cannot be selected.'*'3) "\\\\.\\PhysicalDrive2" | 12582912 B | model Some("Sim USB Stick") | serial Some("USB-0002") | USB · 480 Mbps · Bulk Only | eligible by policy'*) ;;
    *) echo "FAIL menu inspect listing: $out"; fails=$((fails + 1)) ;;
esac

# A description that cannot be read: the storage calls fail with the reason, and nothing is listed.
echo '{"disks": 5}' > broken.json
out=$(KORVU_SIMULATED_HOST=$work/broken.json "$BIN" list 2>err.txt); rc=$?
check "broken description status" "1|" "$rc|$out"
grep -q '^Error: .*the simulated host could not be loaded' err.txt || { echo "FAIL broken description: $(cat err.txt)"; fails=$((fails + 1)); }

D0='\\.\PhysicalDrive0'; D1='\\.\PhysicalDrive1'; D2='\\.\PhysicalDrive2'
q2='Warning: Destination disk \\.\PhysicalDrive2 (Sim USB Stick) is connected at USB 2.0 or slower: USB · 480 Mbps · Bulk Only. Check the cable, USB port or hub for a faster connection. Continue? [y/N]: '
head -c 5000000 /dev/urandom | dd of=usb1.img conv=notrunc status=none
head -c 65536 /dev/zero > bare.img

# Gate errors, in the order the gates run: argument list | piped answer | standard output | error line.
while IFS='|' read -r args answer want_out want_err; do
    eval "set -- $args"
    out=$(printf "$answer" | "$BIN" "$@" 2>err.txt); rc=$?
    check "gate: $args" "1|$want_out|$want_err" "$rc|$out|$(grep '^Error: ' err.txt)"
done <<TABLE
clone-disks '$D1' '$D2' --confirm-source '\\.\physicaldrive1' --confirm-destination '$D2'|||Error: --confirm-source must repeat the exact positional device path
clone-disks '$D1' '$D0' --confirm-source '$D1' --confirm-destination '$D0'|||Error: device is protected or its transport, identity, or protection state is unresolved
clone-disks '$D1' '$D1' --confirm-source '$D1' --confirm-destination '$D1'|||Error: source and destination must be different disks
clone-disks '$D1' '$D2' --confirm-source '$D1' --confirm-destination '$D2'|Yes\\n|$q2|Error: slow USB connection confirmation declined
clone-disks '$D1' '$D2' --confirm-source '$D1' --confirm-destination '$D2' --block-mib 3|y\\n|$q2|Error: block size must be 1, 2, 4, 8, or 16 MiB
create-disk-image '$D1' x.dd --confirm-source '$D1'|||Error: create-disk-image requires --format
restore-image-to-disk bare.img '$D2' --confirm-destination '$D2'|n\\\\n|Image metadata/checksum is missing. Continue without a trusted digest? [y/N]: |Error: missing metadata consent declined; restore cancelled
TABLE

# Capture, restore onto the loop-backed stick, and clone back, with the slow-USB question answered by piped input.
out=$("$BIN" create-disk-image "$D1" img.dd.zst --confirm-source "$D1" --format zstd 2>err.txt); rc=$?
check "capture" "0|Disk image created: 8388608 source bytes read, $(stat -c %s img.dd.zst) logical image bytes, $(stat -c %s img.dd.zst) stored bytes; metadata: img.dd.zst.meta.ini.
Transfer extent: Full-capacity copy; source extent: 8388608 bytes; fallback: no recognized partition table" "$rc|$out"
check "capture decodes" "$(sha256sum < usb1.img)" "$(zstd -dc img.dd.zst | sha256sum)"

out=$(printf 'y\n' | "$BIN" restore-image-to-disk img.dd.zst "$D2" --confirm-destination "$D2" 2>err.txt); rc=$?
check "restore to disk" "0|$q2" "$rc|$out"
check "restore to disk report" "Restore completed: 8388608 bytes written; complete=true; metadata verified=true; verification skipped=true; GPT repaired=false
Transfer extent: Full-capacity copy; source extent: 8388608 bytes; fallback: no recognized partition table
WARNING: COPIED DATA READ-BACK VERIFICATION WAS NOT REPORTED" "$(tail -n 3 err.txt)"
check "restored bytes" "$(sha256sum < usb1.img)" "$(head -c 8388608 "$loop" | sha256sum)"

dd if=/dev/zero of="$loop" bs=1M count=12 status=none
out=$(printf 'yes\n' | "$BIN" clone-disks "$D1" "$D2" --confirm-source "$D1" --confirm-destination "$D2" 2>err.txt); rc=$?
check "clone status" "0|$q2|" "$rc|$out|$(grep '^Error' err.txt)"
grep -q '^Clone source "\\\\\\\\.\\\\PhysicalDrive1" (8388608 B capacity) to destination "\\\\\\\\.\\\\PhysicalDrive2" (12582912 B capacity)' err.txt || { echo "FAIL clone notice"; fails=$((fails + 1)); }
check "clone report" "Clone completed: 8388608 bytes copied; complete=true; GPT repaired=false
Transfer extent: Full-capacity copy; source extent: 8388608 bytes; fallback: no recognized partition table
WARNING: COPIED DATA READ-BACK VERIFICATION WAS NOT REPORTED" "$(tail -n 3 err.txt)"
check "cloned bytes" "$(sha256sum < usb1.img)" "$(head -c 8388608 "$loop" | sha256sum)"

# The menu clones the file-backed disk onto the loop-backed stick (slow-USB and Proceed questions answered yes).
dd if=/dev/zero of="$loop" bs=1M count=12 status=none
out=$(printf '1\n2\n2\n\n\ny\ny\n0\n' | "$BIN" 2>err.txt); rc=$?
check "menu clone status" "0|" "$rc|$(grep '^Error' err.txt)"
case "$out" in *'Proceed? [y/N] (q to cancel): Operation completed.'*) ;; *) echo "FAIL menu clone: $out"; fails=$((fails + 1)) ;; esac
check "menu cloned bytes" "$(sha256sum < usb1.img)" "$(head -c 8388608 "$loop" | sha256sum)"

# The progress line cannot be printed: the copy still runs, and the command fails.
out=$("$BIN" create-disk-image "$D1" full.dd --confirm-source "$D1" --format raw 2>/dev/full); rc=$?
check "print failure precedence" "1|" "$rc|$out"

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
