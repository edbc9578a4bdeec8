#!/bin/bash
# A machine that refuses to stay awake: the disk commands and create-image do not start, and nothing is written.
set -u
BIN=${KORVU_CLONE_BIN:?}
SRC=${KORVU_SOURCE_DIR:?}
command -v python3 >/dev/null || { echo "skip: python3 missing"; exit 77; }
work=$(mktemp -d /tmp/korvu-sleep-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
truncate -s 16M nvme.img
truncate -s 8M usb1.img
truncate -s 12M stick.img
# The loop-backed stick of the shared description is not needed here: back it with a plain file.
python3 - "$SRC/tests/support/console_host.json" host.json <<'PY'
import json, sys
host = json.load(open(sys.argv[1]))
host["keep_awake_refused"] = True
for d in host["disks"]:
    if d.get("backing") == "LOOP_DEVICE":
        d["backing"] = "stick.img"
json.dump(host, open(sys.argv[2], "w"))
PY
export KORVU_SIMULATED_HOST=$work/host.json
fails=0
D1='\\.\PhysicalDrive1'
head -c 100000 /dev/urandom > in.bin

"$BIN" create-disk-image "$D1" out.dd --confirm-source "$D1" --format zstd >out.txt 2>err.txt; rc=$?
[ "$rc" = 1 ] || { echo "FAIL create-disk-image status $rc"; fails=$((fails + 1)); }
grep -qx 'Error: could not prevent system sleep during transfer: Access is denied (os error 5)' err.txt ||
    { echo "FAIL create-disk-image message: $(cat err.txt)"; fails=$((fails + 1)); }
[ ! -e out.dd ] && [ -z "$(ls -A | grep -v -e '^host.json' -e '\.img$' -e '^in.bin$' -e '^out.txt$' -e '^err.txt$')" ] ||
    { echo "FAIL create-disk-image left files: $(ls -A)"; fails=$((fails + 1)); }

"$BIN" create-image in.bin out.dd --format raw >out.txt 2>err.txt; rc=$?
[ "$rc" = 1 ] || { echo "FAIL create-image status $rc"; fails=$((fails + 1)); }
grep -q '^Error: ' err.txt || { echo "FAIL create-image message: $(cat err.txt)"; fails=$((fails + 1)); }
[ ! -e out.dd ] || { echo "FAIL create-image wrote its output"; fails=$((fails + 1)); }

[ "$fails" = 0 ] && echo "ok" || exit 1
