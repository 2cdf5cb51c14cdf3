#!/bin/sh
# Installs what the Windows cross build and its tests under wine need on a
# Debian 12 machine (scripts/test-windows.sh calls it): the project's
# packages plus the cross compiler and wine. Run as root. Safe to run again.
set -eu
exec "$(dirname "$0")/install-deps.sh" --windows
