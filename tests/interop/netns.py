"""Two network namespaces joined by a veth pair: the viewer's and the helper's.
Or three, for relayed sessions: viewer - relay - helper, where the relay's
namespace forwards nothing, so the two ends reach each other only through a
TURN server running there.

Names carry the creating process's ID (tv-view-<pid>, tv-help-<pid>), so runs
side by side never meet, and a run that was killed before it could clean up
is recognised by the next one (its creator is gone) and swept away. The veth
ends are created inside the namespaces, so the host's own network never sees
them.
"""

import atexit
import os
import re
import signal
import subprocess
import time

PREFIX = "tv-"
NAME = re.compile(r"^tv-(view|help|relay)-(\d+)$")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def namespaces():
    out = ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def pids_in(ns):
    out = ip("netns", "pids", ns, check=False).stdout
    return [int(p) for p in out.split() if p.isdigit()]


def kill_all_in(ns, sig=signal.SIGKILL):
    """Signals every process whose network namespace is ns (all of them ours:
    nothing else ever enters these namespaces). Returns the PIDs signalled."""
    return signal_all(pids_in(ns), sig)


def signal_all(pids, sig):
    hit = []
    for pid in pids:
        try:
            os.kill(pid, sig)
            hit.append(pid)
        except ProcessLookupError:
            pass
    return hit


def remove(ns):
    for _ in range(50):
        if not kill_all_in(ns):
            break
        time.sleep(0.05)
    ip("netns", "del", ns, check=False)


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def sweep_stale():
    """Removes namespaces left by earlier runs whose process died unclean
    (a ctest time-out kills without warning)."""
    for ns in namespaces():
        m = NAME.match(ns)
        if m and not alive(int(m.group(2))):
            remove(ns)


class NamespacePair:
    """viewer <-> helper over veth, 10.77.<n>.1 and 10.77.<n>.2, lo up in both."""

    def __init__(self):
        pid = os.getpid()
        self.viewer = "%sview-%d" % (PREFIX, pid)
        self.helper = "%shelp-%d" % (PREFIX, pid)
        self.subnet = pid % 250 + 1
        self.viewer_address = "10.77.%d.1" % self.subnet
        self.helper_address = "10.77.%d.2" % self.subnet
        self.created = []
        atexit.register(self.close)

    def open(self):
        sweep_stale()
        for ns in (self.viewer, self.helper):
            if ns in namespaces():  # a reused PID's leftovers
                remove(ns)
            ip("netns", "add", ns)
            self.created.append(ns)
        ip("link", "add", "name", "veth-view", "netns", self.viewer, "type", "veth",
           "peer", "name", "veth-help", "netns", self.helper)
        for ns, dev, addr in ((self.viewer, "veth-view", self.viewer_address),
                              (self.helper, "veth-help", self.helper_address)):
            ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        return self

    def exec_prefix(self, ns):
        return ["ip", "netns", "exec", ns]

    def close(self):
        while self.created:
            remove(self.created.pop())

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()


class NamespaceTriple(NamespacePair):
    """viewer <-> relay <-> helper over two veth pairs on two subnets:
    10.78.<n>.1 viewer, 10.78.<n>.2 relay; 10.79.<n>.2 relay, 10.79.<n>.1
    helper. A new namespace does not forward (net.ipv4.ip_forward is 0 in
    it, and that is checked), and neither end has a route to the other's
    subnet: whatever passes between them is relayed by a program in the
    relay namespace."""

    def __init__(self):
        super().__init__()
        pid = os.getpid()
        self.relay = "%srelay-%d" % (PREFIX, pid)
        self.viewer_address = "10.78.%d.1" % self.subnet
        self.relay_viewer_side = "10.78.%d.2" % self.subnet
        self.relay_helper_side = "10.79.%d.2" % self.subnet
        self.helper_address = "10.79.%d.1" % self.subnet

    def open(self):
        sweep_stale()
        for ns in (self.viewer, self.relay, self.helper):
            if ns in namespaces():
                remove(ns)
            ip("netns", "add", ns)
            self.created.append(ns)
        ip("link", "add", "name", "veth-view", "netns", self.viewer, "type", "veth",
           "peer", "name", "veth-rv", "netns", self.relay)
        ip("link", "add", "name", "veth-help", "netns", self.helper, "type", "veth",
           "peer", "name", "veth-rh", "netns", self.relay)
        for ns, dev, addr in ((self.viewer, "veth-view", self.viewer_address),
                              (self.relay, "veth-rv", self.relay_viewer_side),
                              (self.relay, "veth-rh", self.relay_helper_side),
                              (self.helper, "veth-help", self.helper_address)):
            ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        forwarding = subprocess.run(self.exec_prefix(self.relay) + ["cat", "/proc/sys/net/ipv4/ip_forward"],
                                    stdout=subprocess.PIPE, text=True).stdout.strip()
        if forwarding != "0":
            raise RuntimeError("the relay namespace forwards (ip_forward=%s)" % forwarding)
        return self
