#!/usr/bin/env bash
# Runs one harness for a fixed number of runs over a scratch copy of its seed corpus, so the committed
# corpus never changes.
set -euo pipefail
harness=$1 runs=$2 corpus=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dirs=("$scratch")
if [[ -d "$corpus" ]]; then dirs+=("$corpus"); fi
exec "$harness" -runs="$runs" -max_len=65536 -rss_limit_mb=2048 -timeout=30 "${dirs[@]}"
