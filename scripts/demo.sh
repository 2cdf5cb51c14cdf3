#!/bin/sh
# The main job, end to end on this machine: builds the helper and shows it
# serving a session for the service simulator. Fresh Debian 12, as root.
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target tavrin-desktop
exec tools/demo-ipc.sh build/tavrin-desktop
