"""Debian's coturn as the TURN server of relayed scenarios, run in the relay
namespace of a netns.NamespaceTriple: it listens on the helper's side and
relays from the viewer's side, so the helper reaches the viewer only through
an allocation.

Its allocations live 20 s and its nonces 6 s, so a scenario of half a minute
sees our side refresh the allocation and answer a stale nonce (438) against
the real server, not only against our in-memory one.
"""

import os
import subprocess
import tempfile
import time

REALM = "tavrin.test"
USER = "helper"
PASSWORD = "relay-secret"
PORT = 3478
TURNSERVER = "/usr/bin/turnserver"
ALLOCATION_LIFETIME = 20  # s; our side refreshes at half of it
NONCE_LIFETIME = 6        # s


def available():
    return os.path.exists(TURNSERVER)


class Coturn:
    """Debian's coturn in one namespace of a netns set-up, listening for UDP
    on address:port; its log, database and pid file are temporary files,
    removed at stop."""

    def __init__(self, net, namespace, address, port, prefix="tv-coturn-"):
        self.net, self.namespace, self.address, self.port = net, namespace, address, port
        self.proc = None
        self.log = tempfile.NamedTemporaryFile(prefix=prefix, suffix=".log", delete=False)
        self.log.close()

    def start_with(self, options, timeout=10.0):
        argv = self.net.exec_prefix(self.namespace) + [
            TURNSERVER, "-n", "--no-cli", "--no-tls", "--no-dtls"] + options + [
            "--listening-ip", self.address, "--listening-port", str(self.port),
            "--userdb", self.log.name + ".db", "--pidfile", self.log.name + ".pid",
            "--log-file", self.log.name, "--simple-log", "--verbose"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("turnserver exited with %s:\n%s" % (self.proc.returncode, self.tail()))
            if self.listening():
                return self
            time.sleep(0.05)
        raise RuntimeError("turnserver not listening on %s:%d within %.0f s" % (self.address, self.port, timeout))

    def listening(self):
        out = subprocess.run(self.net.exec_prefix(self.namespace) + ["ss", "-H", "-lun", "sport = :%d" % self.port],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        return self.address in out

    def lines(self):
        try:
            with open(self.log.name, errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def tail(self, n=60):
        return "\n".join(self.lines()[-n:])

    def count(self, needle):
        return sum(1 for line in self.lines() if needle in line)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for suffix in ("", ".db", ".pid"):
            try:
                os.unlink(self.log.name + suffix)
            except OSError:
                pass


class TURNRelay(Coturn):
    def __init__(self, net):
        super().__init__(net, net.relay, net.relay_helper_side, PORT)

    @property
    def url(self):
        return "turn:%s:%d" % (self.net.relay_helper_side, PORT)

    def answerer_args(self):
        return ["--ice-server", self.url, "--ice-username", USER, "--ice-credential", PASSWORD]

    def start(self, timeout=10.0):
        return self.start_with([
            "--no-tcp-relay", "--no-multicast-peers", "--relay-ip", self.net.relay_viewer_side,
            "--min-port", "49152", "--max-port", "49999",
            "--lt-cred-mech", "--user", "%s:%s" % (USER, PASSWORD), "--realm", REALM,
            "--max-allocate-lifetime=%d" % ALLOCATION_LIFETIME, "--stale-nonce=%d" % NONCE_LIFETIME], timeout)
