#!/bin/bash
# The disk commands of the built program against a simulated Windows host (tests/support/console_host.json):
# an NVMe system disk and a USB disk backed by files, and a USB 2.0 stick backed by a loop device.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
[ "$(id -u)" -eq 0 ] || { echo "skip: loop devices need root"; exit 77; }
command -v losetup >/dev/null || { echo "skip: losetup missing"; exit 77; }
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

[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
