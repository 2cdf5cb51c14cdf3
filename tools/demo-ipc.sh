#!/bin/sh
# Shows one helper's whole conversation with the service: the simulator
# starts the helper, answers its auth, receives "ready" and a heartbeat,
# sends "shutdown" and closes, and the helper exits with code 6. Builds
# nothing. Needs root: it runs in private mount and network namespaces with
# tmpfs over the helper's fixed directories, so the host's are untouched.
#
#   tools/demo-ipc.sh [path/to/tavrin-desktop]   (default: build/tavrin-desktop)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "${1:-$here/../build/tavrin-desktop}")
[ -x "$binary" ] || { echo "demo-ipc: no helper binary at $binary" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "demo-ipc: run as root (it uses unshare and mount)" >&2; exit 2; }

scenario=$(mktemp)
trap 'rm -f "$scenario"' EXIT
cat >"$scenario" <<'SCENARIO'
wait status 60
wait heartbeat 10
sleep 1
send {"type":"shutdown","payload":{"reason":"demo","timeout":30000000000}}
sleep 0.5
close
expect-exit 6 10
SCENARIO

# Mount points must exist; inside the namespace they only get covered.
mkdir -p /var/lib/tavrin /run/tavrin
unshare --mount --net --fork --propagation private sh -eu -c '
  mount -t tmpfs -o mode=0755 tmpfs /var/lib/tavrin
  mount -t tmpfs -o mode=0755 tmpfs /run/tavrin
  ip link set lo up
  status=0
  /usr/bin/python3 "$1/service-sim" --session 1 --start-helper "$2" --scenario "$3" || status=$?
  echo "--- /var/lib/tavrin/tavrin-desktop.log"
  cat /var/lib/tavrin/tavrin-desktop.log
  exit $status
' demo-ipc "$here" "$binary" "$scenario"
