#!/bin/sh
# Installs everything the build, the tests and the demo need on a fresh
# Debian 12 machine. Run as root. Safe to run again.
set -eu
# --windows: also the MinGW-w64 cross compiler (posix threads; the win32-thread
# one lacks std::thread in GCC 12), wine, and what cross-builds the streaming
# build's libraries from Debian's sources (scripts/build-windows-deps.sh,
# which this then runs; it keeps its result in /var/cache/tavrin).
export DEBIAN_FRONTEND=noninteractive
if [ "${TAVRIN_SKIP_APT_UPDATE:-0}" != 1 ]; then
  apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev \
  libopenh264-dev libopenh264-7 libyuv-dev \
  libx11-dev libx11-xcb-dev libxext-dev libxrandr-dev xvfb x11-xserver-utils x11-apps xfonts-base \
  libavcodec-dev libavutil-dev \
  libssl-dev libsrtp2-dev zlib1g-dev libusrsctp-dev \
  chromium chromium-driver python3-aiortc coturn \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-x \
  python3 iproute2 iptables nftables util-linux procps \
  clang-14 libclang-rt-14-dev \
  >/dev/null
if [ "${1:-}" = "--windows" ]; then
  apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    libz-mingw-w64-dev wine wine64 nasm dpkg-dev make perl >/dev/null
  # TAVRIN_WINDOWS_LIBS=OFF: a build without the streaming layer needs none
  # of them (a cold cross-build of the four takes a quarter of an hour).
  if [ "${TAVRIN_WINDOWS_LIBS:-ON}" != OFF ]; then
    "$(dirname "$0")/build-windows-deps.sh"
  fi
fi
