#!/bin/sh
# Installs what the Windows cross build and its tests under wine need on a
# Debian 12 machine (scripts/test-windows.sh calls it). Run as root. Safe to
# run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
if [ "${TAVRIN_SKIP_APT_UPDATE:-0}" != 1 ]; then
  apt-get update -qq
fi
# The posix-thread MinGW compiler (the win32-thread one lacks std::thread
# in GCC 12); wine runs the results; GoogleTest comes as sources
# (googletest) and is built for Windows; the GDI capture test draws on Xvfb.
apt-get install -y -qq --no-install-recommends \
  cmake ninja-build python3 \
  g++-mingw-w64-x86-64-posix \
  wine wine64 \
  googletest nlohmann-json3-dev \
  xvfb \
  >/dev/null
