#!/usr/bin/env bash
# Cross-builds korvu-clone.exe and its portable tests with MinGW-w64, runs the tests under wine and compares
# the Windows program's file commands with the Linux program's. The cross-built libraries are cached by their
# source versions (scripts/build-windows-deps.sh), the wine prefix beside them.
# The Windows program carries the Linux helper of the Release build (build/release, made here when missing).
#   scripts/windows-check.sh [LINUX_PROGRAM]   (default: build/asan/korvu-clone)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
linux_program=${1:-$root/build/asan/korvu-clone}
jobs=${KORVU_JOBS:-$(nproc)}
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
# Each phase's time, so that the part's share of the CI time shows in its log.
phase_started=$SECONDS
phase() { echo "windows check: $1 in $((SECONDS - phase_started)) s"; phase_started=$SECONDS; }

scripts/install-deps.sh --with-test-tools --with-windows
deps=$(KORVU_DEPS_JOBS=$jobs scripts/build-windows-deps.sh | tail -n1)
phase "dependencies"

helper=$root/build/release/korvu-ssh-helper
if [[ ! -x "$helper" ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVU_TESTS=OFF -DKORVU_WERROR=ON -DKORVU_BENCH=OFF
  cmake --build build/release -j "$jobs" --target korvu-ssh-helper
fi

cmake -S . -B build/win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DKORVU_WINDOWS_DEPS="$deps" -DKORVU_HELPER_BINARY="$helper" -DCMAKE_BUILD_TYPE=Release -DKORVU_WERROR=$werror \
  -DKORVU_BENCH=OFF
cmake --build build/win64 -j "$jobs"
phase "helper and cross build"

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/korvu-wine-prefix}
wineboot -i >/dev/null 2>&1 || true
# The prefix is made by the time its server exits.
wineserver -w
phase "wine prefix"
# Tests that need a POSIX shell, the standard tools or symbolic links run in the Linux suite only.
exclude=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' tests/wine/posix_only_tests.txt | grep -v '^$' | sed 's/\./\\./g' |
  paste -sd'|')
ctest --test-dir build/win64 --output-on-failure -j "$jobs" --timeout 600 -E "^($exclude)\$"
phase "portable tests under wine"

tests/wine/file_commands_match.sh "$linux_program" "$root/build/win64/korvu-clone.exe"
phase "file commands compared"
echo "windows checks passed"
