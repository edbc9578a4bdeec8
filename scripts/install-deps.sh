#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libzstd-dev zlib1g-dev liblz4-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libext2fs-dev libssh-dev libasio-dev)
tool_pkgs=(fdisk gdisk dosfstools mtools e2fsprogs ntfs-3g zstd lz4 gzip pigz
  util-linux coreutils openssl python3 time openssh-server openssh-client sudo passwd btrfs-progs)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--with-test-tools" ]]; then
  want+=("${tool_pkgs[@]}")
fi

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
