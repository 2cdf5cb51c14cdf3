#!/bin/bash
# Cross-builds the streaming build's native libraries for 64-bit Windows
# from Debian 12's own source packages (apt-get source) with Debian's
# MinGW-w64 (posix threads), into a prefix outside the checkout:
#   OpenSSL 3 (static libcrypto and libssl, headers), libsrtp2 (static, on
#   that OpenSSL for AES-GCM), usrsctp (static), OpenH264 (the DLL and its
#   headers; the helper loads it at run time).
# Run as root after scripts/install-deps.sh --windows (it calls this):
#   scripts/build-windows-deps.sh [PREFIX]     default /var/cache/tavrin/windows-deps
# Nothing is rebuilt while PREFIX/.stamp names this recipe and the source
# versions the archive serves now. TAVRIN_DEPS_JOBS sets make's -j (2).
set -euo pipefail

prefix=${1:-${TAVRIN_WINDOWS_DEPS:-/var/cache/tavrin/windows-deps}}
jobs=${TAVRIN_DEPS_JOBS:-2}
triple=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)
recipe=$(sha256sum "$here/build-windows-deps.sh" | cut -c1-16)
# Source indexes live beside the prefix, so a cached run fetches only what
# changed; the deb-src entries themselves exist only for this run.
apt_state="$prefix.apt"

work=$(mktemp -d /var/tmp/tavrin-windows-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# deb-src entries of the machine's own Debian archive, seen by our apt
# calls only: the system's sources and indexes are left as they are.
mkdir -p "$work/sources" "$apt_state/lists/partial"
sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
  > "$work/sources/debian-src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources"
          -o "Dir::State::Lists=$apt_state/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)

packages=(openssl libsrtp2 libusrsctp openh264)
# Every version the archive lists, newest first.
versions_of() {
  apt-cache "${apt_opts[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -V -r -u
}

if ! apt-get "${apt_opts[@]}" -qq update; then
  if [ -f "$prefix/.stamp" ] && grep -q "^recipe $recipe\$" "$prefix/.stamp"; then
    echo "windows deps: source indexes unreachable; keeping $prefix" >&2
    exit 0
  fi
  echo "windows deps: cannot read Debian's source indexes" >&2
  exit 1
fi
key="recipe $recipe"
for p in "${packages[@]}"; do
  newest=$(versions_of "$p" | head -n1)
  if [ -z "$newest" ]; then
    echo "windows deps: no source package $p" >&2
    exit 1
  fi
  key="$key
$p $newest"
done
if [ -f "$prefix/.stamp" ] && [ "$(sed -n '/^built /!p' "$prefix/.stamp")" = "$key" ]; then
  echo "windows deps: up to date in $prefix"
  exit 0
fi

echo "windows deps: building into $prefix (logs in $prefix.logs)"
rm -rf "$prefix" "$prefix.logs"
mkdir -p "$prefix" "$prefix.logs" "$work/src"
logs="$prefix.logs"
started=$(date +%s)

# The archive can list a version whose files it no longer serves (a
# security update of OpenSSL was seen so): take the newest that downloads.
built=""
for p in "${packages[@]}"; do
  ok=""
  for v in $(versions_of "$p"); do
    if (cd "$work/src" && apt-get "${apt_opts[@]}" -qq source "$p=$v") >>"$logs/sources.log" 2>&1; then
      ok=$v
      break
    fi
    echo "windows deps: $p $v not served, trying an older one" >&2
  done
  if [ -z "$ok" ]; then
    echo "windows deps: no version of $p could be fetched (see $logs/sources.log)" >&2
    exit 1
  fi
  built="$built
built $p $ok"
done
src_dir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

step() {  # name, then the command; its output goes to the step's log
  local name=$1 t0 pid
  shift
  t0=$(date +%s)
  # In the background, not under "if": errexit must stop the step at its
  # first failing command.
  ( "$@" ) >"$logs/$name.log" 2>&1 &
  pid=$!
  if ! wait "$pid"; then
    echo "windows deps: $name failed; the end of $logs/$name.log:" >&2
    tail -n 30 "$logs/$name.log" >&2
    exit 1
  fi
  echo "windows deps: $name $(( $(date +%s) - t0 )) s"
}

# OpenSSL: libraries and headers only. The directories compiled in are
# read at run time (openssl.cnf, which can load engines and providers), so
# they must be Windows paths that only administrators can write. Configure
# takes "C:/..." for a relative path on this machine and would put the
# prefix before it, hence the values are given to make.
ossl_dir="C:/Program Files/Tavrin Agent/ssl"
build_openssl() {
  local dirs=("OPENSSLDIR=$ossl_dir" "ENGINESDIR=$ossl_dir/engines-3" "MODULESDIR=$ossl_dir/ossl-modules")
  cd "$(src_dir openssl)"
  ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests --prefix="$prefix" --libdir=lib
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
  # The value compiled in, as OpenSSL itself reports it.
  grep -aqF "OPENSSLDIR: \"$ossl_dir\"" "$prefix/lib/libcrypto.a"
}

# usrsctp: its CMake install writes includedir=.../include/usrsctp into
# usrsctp.pc, but installs the header as include/usrsctp.h.
build_usrsctp() {
  cd "$(src_dir libusrsctp)"
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF -Dsctp_werror=OFF -Dsctp_debug=OFF
  cmake --build build-win -j"$jobs"
  cmake --install build-win
  sed -i 's|^includedir=.*|includedir=${prefix}/include|' "$prefix/lib/pkgconfig/usrsctp.pc"
  test -f "$prefix/include/usrsctp.h"
}

# libsrtp2 (warnings are not errors here: GCC 12 warns in its sources).
build_libsrtp2() {
  cd "$(src_dir libsrtp2)"
  cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF -DBUILD_SHARED_LIBS=OFF
  cmake --build build-win -j"$jobs"
  cmake --install build-win
}

# OpenH264: the DLL alone, with the C and C++ runtimes linked in so that it
# imports system DLLs only; stripped, as it is shipped.
build_openh264() {
  local mk=(OS=mingw_nt ARCH=x86_64 CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar
            "LDFLAGS=-static -static-libgcc -static-libstdc++" PREFIX="$prefix")
  cd "$(src_dir openh264)"
  make -j"$jobs" "${mk[@]}" libopenh264.dll
  make "${mk[@]}" install-headers
  mkdir -p "$prefix/bin"
  $triple-strip -o "$prefix/bin/libopenh264.dll" libopenh264.dll
}

step openssl build_openssl
step usrsctp build_usrsctp
step libsrtp2 build_libsrtp2
step openh264 build_openh264

printf '%s%s\n' "$key" "$built" >"$prefix/.stamp"
echo "windows deps: done in $(( $(date +%s) - started )) s:$(echo "$built" | sed 's/^built / /' | tr '\n' ' ')"
