#!/bin/bash
# The release program's simulated host injects no faults and keeps no virtual time: neither the fault and
# host-change controls nor the virtual clock are compiled in, and a deadline runs on the real clock.
set -u
BIN=$(realpath "${KORVU_CLONE_BIN:?}")
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

symbols=$(nm -C "$BIN" 2>/dev/null)
[ -n "$symbols" ] || { echo "FAIL cannot read the symbols of $BIN"; exit 1; }
# The check must see the simulated host at all, or it would pass on any binary.
grep -qF 'korvu::sim::SimHost::create_file' <<<"$symbols" || fail "no simulated host in the binary"
for name in 'korvu::sim::SimHost::add_fault' 'korvu::sim::SimHost::clear_faults' 'korvu::sim::SimHost::modify' \
    'korvu::sim::SimHost::manual_clock' 'korvu::ManualClock' 'korvu::sim::SimFault'; do
    grep -qF "$name" <<<"$symbols" && fail "the binary carries $name"
done
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
