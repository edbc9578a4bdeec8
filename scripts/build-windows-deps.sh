#!/usr/bin/env bash
# Cross-builds the libraries of the Windows program (zstd, lz4, libdeflate, fmt, libcrypto, libext2fs, libssh,
# GoogleTest; Asio is header-only and copied from the Linux build's package) for x86_64-w64-mingw32 from the
# Debian source packages of the versions installed for the Linux build, into a cache directory keyed by those
# versions, the compiler and this script. Prints the prefix on its last line.
#
#   scripts/build-windows-deps.sh [cache-root]   (default: $KORVU_WINDOWS_DEPS_CACHE or ~/.cache/korvu-windows-deps)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache_root=${1:-${KORVU_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvu-windows-deps}}
triple=x86_64-w64-mingw32
jobs=${KORVU_DEPS_JOBS:-4}

# Source package of each library, by the -dev package the Linux build uses.
dev_pkgs=(libzstd-dev liblz4-dev libdeflate-dev libfmt-dev libssl-dev libext2fs-dev libssh-dev libasio-dev libgtest-dev)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

# `apt-get source` needs deb-src entries: mirror the Debian deb entries once.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/korvu-deb-src.sources
  if [[ -f "$list" ]] || grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  local tmp
  tmp=$(mktemp)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$tmp"
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' >> "$tmp.list" || true
  fi
  if [[ -s "$tmp" ]]; then "${sudo_cmd[@]}" install -m 0644 "$tmp" "$list"; fi
  if [[ -s "$tmp.list" ]]; then "${sudo_cmd[@]}" install -m 0644 "$tmp.list" "${list%.sources}.list"; fi
  rm -f "$tmp" "$tmp.list"
  "${sudo_cmd[@]}" apt-get update -q
}
ensure_deb_src

# The installed version's source when the archive still has it, else the newest source it has.
source_version() {  # source_version NAME INSTALLED
  local listed
  listed=$(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -uV)
  if [[ -z "$listed" ]]; then echo "no source package for $1 (is deb-src configured?)" >&2; return 1; fi
  if grep -qxF "$2" <<<"$listed"; then echo "$2"; else tail -n1 <<<"$listed"; fi
}
versions=""
while read -r name installed; do
  versions+="$name=$(source_version "$name" "$installed")"$'\n'
done < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "${dev_pkgs[@]}")
versions=${versions%$'\n'}
compiler=$("$triple-g++-posix" --version | head -n1)
key=$( { echo "$versions"; echo "$compiler"; cat "$0"; } | sha256sum | cut -c1-16)
prefix="$cache_root/$key"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/korvu-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

fetch() {  # fetch SOURCE=VERSION -> prints the unpacked directory
  local spec=$1 name=${1%%=*}
  mkdir -p "$work/src/$name"
  (cd "$work/src/$name" && apt-get source -q --only-source "$spec" >/dev/null 2>"$work/src/$name.log") ||
    { cat "$work/src/$name.log" >&2; return 1; }
  find "$work/src/$name" -mindepth 1 -maxdepth 1 -type d | head -n1
}

cmake_build() {  # cmake_build SOURCE_DIR [cmake args...]
  local src=$1
  shift
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DKORVU_WINDOWS_DEPS="$stage" -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null &&
    cmake --build "$src/_build" -j "$jobs" >/dev/null && cmake --install "$src/_build" >/dev/null
}

source_of() { echo "$versions" | grep "^$1=" ; }

build_zstd() {
  cmake_build "${srcs[libzstd]}/build/cmake" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON
}
build_lz4() { cmake_build "${srcs[lz4]}/build/cmake" -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF; }
# libdeflate's own makefile (its static library is named for MSVC there); the .pc written here.
build_libdeflate() {
  cd "${srcs[libdeflate]}" &&
    make -j "$jobs" CC="$triple-gcc-posix" AR="$triple-ar" libdeflatestatic.lib >/dev/null &&
    mkdir -p "$stage/include" "$stage/lib/pkgconfig" && cp libdeflate.h "$stage/include/" &&
    cp libdeflatestatic.lib "$stage/lib/libdeflate.a" &&
    sed -e "s|@PREFIX@|$prefix|" -e 's|@INCDIR@|${prefix}/include|' -e 's|@LIBDIR@|${prefix}/lib|' \
      -e "s|@VERSION@|$(sed -n 's/#define LIBDEFLATE_VERSION_STRING.*"\(.*\)"/\1/p' libdeflate.h)|" \
      libdeflate.pc.in > "$stage/lib/pkgconfig/libdeflate.pc"
}
build_fmt() { cmake_build "${srcs[fmtlib]}" -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_gtest() { cmake_build "${srcs[googletest]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }

# libcrypto only (nothing links libssl): SHA-256 with the CPU's instructions, as on Linux, and what libssh's
# client calls, the ENGINE API included. The algorithm families neither uses are left out.
openssl_unused=(no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-idea no-legacy no-md4
  no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-rc5 no-rfc3779 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4
  no-srp no-ts no-whirlpool)
build_openssl() {
  cd "${srcs[openssl]}" && ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$stage" --libdir=lib \
    no-shared no-tests no-module "${openssl_unused[@]}" >/dev/null &&
    make -j "$jobs" build_generated >/dev/null && make -j "$jobs" libcrypto.a >/dev/null &&
    mkdir -p "$stage/include/openssl" "$stage/lib" && cp include/openssl/*.h "$stage/include/openssl/" &&
    cp libcrypto.a "$stage/lib/"
}

# libext2fs and com_err only, the parts the image browser reads ext4 with.
build_ext2fs() {
  cd "${srcs[e2fsprogs]}" && mkdir -p _build && cd _build &&
    CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib" ../configure --host="$triple" --prefix="$stage" \
      --disable-nls --disable-elf-shlibs --disable-bsd-shlibs --disable-fuse2fs --disable-uuidd --disable-tdb \
      --disable-imager \
      --disable-debugfs --disable-resizer --disable-defrag >/dev/null &&
    make -j "$jobs" -C lib/et >/dev/null && make -C lib/ext2fs ext2_err.h >/dev/null &&
    make -j "$jobs" -C lib/ext2fs >/dev/null &&
    mkdir -p "$stage/include/ext2fs" "$stage/include/et" "$stage/lib/pkgconfig" &&
    cp lib/ext2fs/ext2_types.h lib/ext2fs/ext2_err.h ../lib/ext2fs/*.h "$stage/include/ext2fs/" &&
    rm -f "$stage/include/ext2fs/ext2_types.h.in" &&
    cp ../lib/et/com_err.h "$stage/include/et/" && cp ../lib/et/com_err.h "$stage/include/" &&
    cp lib/libext2fs.a lib/libcom_err.a "$stage/lib/" &&
    sed -e "s|^prefix=.*|prefix=$prefix|" lib/ext2fs/ext2fs.pc > "$stage/lib/pkgconfig/ext2fs.pc" &&
    sed -e "s|^prefix=.*|prefix=$prefix|" lib/et/com_err.pc > "$stage/lib/pkgconfig/com_err.pc"
}

# libssh, static, over the libcrypto above and MinGW's zlib: the client only (no server, GSSAPI or pcap).
build_libssh() {
  cmake_build "${srcs[libssh]}" -DBUILD_STATIC_LIB=OFF -DWITH_SERVER=OFF -DWITH_GSSAPI=OFF -DWITH_PCAP=OFF \
    -DWITH_EXAMPLES=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF -DWITH_ZLIB=ON \
    -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$stage" &&
    # Its .pc describes the shared library; the static one needs LIBSSH_STATIC (no dllimport) and its own libraries.
    sed -i -e 's|^Cflags: .*|& -DLIBSSH_STATIC|' \
      -e 's|^Libs: .*|& -lcrypto -lz -liphlpapi -lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32|' \
      "$stage/lib/pkgconfig/libssh.pc"
}

# Steps run one after another in a shell of their own (each builder chains its commands with &&), with a
# log each and the chain's time on standard error; a failure shows the end of its log.
step() {  # step NAME FUNCTION...
  local name=$1 started=$SECONDS
  shift
  for fn in "$@"; do
    if ! ("$fn") >"$work/$fn.log" 2>&1; then
      echo "cross-building $fn failed:" >&2
      tail -n 40 "$work/$fn.log" >&2
      return 1
    fi
  done
  echo "  $name: $((SECONDS - started)) s" >&2
}

echo "cross-building the Windows dependencies into $prefix" >&2
started=$SECONDS
declare -A srcs
names=(libzstd lz4 libdeflate fmtlib googletest openssl e2fsprogs libssh)
pids=()
for name in "${names[@]}"; do
  fetch "$(source_of "$name")" >"$work/$name.dir" & pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then exit 1; fi
for name in "${names[@]}"; do srcs[$name]=$(<"$work/$name.dir"); done
echo "  sources: $((SECONDS - started)) s" >&2

# Independent chains at once: libssh needs libcrypto; the rest need nothing of each other.
pids=()
step "libcrypto, libssh" build_openssl build_libssh & pids+=($!)
step "libext2fs" build_ext2fs & pids+=($!)
step "zstd" build_zstd & pids+=($!)
step "lz4" build_lz4 & pids+=($!)
step "libdeflate" build_libdeflate & pids+=($!)
step "fmt" build_fmt & pids+=($!)
step "GoogleTest" build_gtest & pids+=($!)
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then exit 1; fi
echo "  built in $((SECONDS - started)) s" >&2

# Asio is header-only: the Linux build's own headers (libasio-dev), which the cross compiler does not search.
mkdir -p "$stage/include"
cp -a /usr/include/asio /usr/include/asio.hpp "$stage/include/"

# The .pc files name the staging prefix; point them at the cache before moving it there.
find "$stage" -type f \( -name '*.pc' -o -name '*.cmake' \) -exec sed -i "s|$stage|$prefix|g" {} +
echo "$versions" > "$stage/versions.txt"
mkdir -p "$cache_root"
rm -rf "$prefix.partial"
cp -a "$stage" "$prefix.partial"
touch "$prefix.partial/.complete"
rm -rf "$prefix"
mv "$prefix.partial" "$prefix"
echo "$prefix"
