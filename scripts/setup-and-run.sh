#!/usr/bin/env bash
# Installs what the build and the demo need, builds the release program and runs its main job: the demo
# (scripts/demo.sh) on a simulated Windows machine, in build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh --with-test-tools
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVU_TESTS=OFF -DKORVU_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target korvu-clone
KORVU_CLONE_BIN=$root/build/release/korvu-clone scripts/demo.sh "$root/build/demo"
