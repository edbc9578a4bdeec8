#!/usr/bin/env bash
# Installs what the build needs, builds the release program and runs its main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVU_TESTS=OFF -DKORVU_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target korvu-clone
build/release/korvu-clone --version
