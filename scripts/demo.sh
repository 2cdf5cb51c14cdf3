#!/bin/sh
# The main job, end to end on this machine: installs what it needs, builds
# the helper and lets a viewer in a browser watch the screen through it.
# Fresh Debian 12, as root.
#
#   scripts/demo.sh              a viewer page on http://127.0.0.1:8470 (Ctrl+C ends)
#   scripts/demo.sh --headless   headless Chromium watches, saves build/demo/viewer.png,
#                                prints its figures and exits (also the default
#                                when there is no display to show a browser on)
#
# Other options: tools/demo.py --help.
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target tavrin-desktop
exec /usr/bin/python3 tools/demo.py --binary build/tavrin-desktop "$@"
