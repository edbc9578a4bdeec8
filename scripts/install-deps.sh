#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libzstd-dev zlib1g-dev liblz4-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libext2fs-dev libssh-dev libasio-dev libdeflate-dev)
tool_pkgs=(fdisk gdisk dosfstools mtools e2fsprogs ntfs-3g zstd lz4 gzip pigz
  util-linux coreutils openssl python3 time openssh-server openssh-client sudo passwd btrfs-progs)
# The Windows cross build and its smoke runs; dpkg-dev gives `apt-get source` its unpacker.
# Profiling the pipelines by hand (perf record / report).
profile_pkgs=(linux-perf)
windows_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 dpkg-dev make perl)

want=("${build_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    --with-test-tools) want+=("${tool_pkgs[@]}") ;;
    --with-windows) want+=("${windows_pkgs[@]}") ;;
    --with-profiler) want+=("${profile_pkgs[@]}") ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
