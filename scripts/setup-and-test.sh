#!/usr/bin/env bash
# Installs what the build and the tests need, builds with ASan + UBSan, runs every test through CTest,
# builds the release programs (warnings are errors) and checks them for test hooks, then builds the fuzz
# harnesses with clang and runs each for a fixed number of runs, and last cross-builds the Windows program
# and checks it and its portable tests under wine (scripts/windows-check.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh --with-test-tools

jobs=$(nproc)
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVU_SANITIZE=ON -DKORVU_WERROR=$werror -DKORVU_BENCH=OFF
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900

# The release programs as shipped: no tests, no test hooks, and no warning tolerated.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVU_TESTS=OFF -DKORVU_WERROR=ON -DKORVU_BENCH=OFF
cmake --build build/release -j "$jobs"
for script in tests/release/*.sh; do
  KORVU_CLONE_BIN=$root/build/release/korvu-clone bash "$script"
done

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DKORVU_FUZZ=ON -DKORVU_TESTS=OFF -DKORVU_BENCH=OFF -DKORVU_WERROR=$werror
  cmake --build build/fuzz -j "$jobs"
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" --timeout 900
fi
# The Windows program: cross-built, its portable tests and file commands checked under wine.
scripts/windows-check.sh "$root/build/asan/korvu-clone"
echo "all tests passed"
