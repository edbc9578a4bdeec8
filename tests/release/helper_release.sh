#!/bin/bash
# The carried helper as shipped: one static, stripped x86-64 executable without test hooks, answering the
# capabilities request and refusing arguments.
set -u
HELPER=$(dirname "$(realpath "${KORVU_CLONE_BIN:?}")")/korvu-ssh-helper
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

[ -x "$HELPER" ] || { echo "FAIL no helper at $HELPER"; exit 1; }
info=$(file -b "$HELPER")
case "$info" in *"statically linked"*) ;; *) fail "not static: $info" ;; esac
case "$info" in *", stripped"*) ;; *) fail "not stripped: $info" ;; esac
grep -q KORVU_HELPER_TEST_DISKS "$HELPER" && fail "the helper names the described-disks variable"
reply=$(printf '\x00\x01\x06\x00\x00\x00\x00\x01\x00\x00\x00\x00' | "$HELPER" | tail -c +13)
case "$reply" in '{"architecture":"x86_64","aes_hardware":'*'"configurable_stream_buffer":true}') ;;
  *) fail "capabilities reply: $reply" ;; esac
"$HELPER" --help >/dev/null 2>&1; [ $? -eq 2 ] || fail "an argument does not exit 2"
[ "$fails" -eq 0 ] && echo "all passed"
exit $((fails > 0))
