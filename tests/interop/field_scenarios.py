"""Scenarios of the real helper as viewers in the field meet it: two viewers
on one helper, a link that goes away and comes back, a viewer that floods it
with NACKs, a viewer that never shows up.

They need more than session.Session gives (one viewer, one connection): a
FieldSession runs field_answerer.py in place of helper_answerer.py, so that
every message names its connection, and any number of field_viewer.py
viewers, each with a connection ID of its own (its name). run_interop.py
lists them with the others and runs them the same way.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time

import netns
from lineproc import LineProcess
from session import PYTHON, Failure, Session, describe_sample

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "binary"))
from process_figures import growth_problems, settled_figures  # noqa: E402

FIELD_ANSWERER = os.path.join(HERE, "field_answerer.py")
FIELD_VIEWER = os.path.join(HERE, "field_viewer.py")
RECORDED_OFFER = os.path.join(HERE, "..", "rtc", "sdp", "fixtures", "chromium_recvonly.sdp")
HELPER_DEVICE = "veth-help"

START_PATIENCE = 60.0      # s for an aiortc viewer to start and offer
ANSWER_PATIENCE = 20.0     # s from the offer to the answer
CONNECT_PATIENCE = 30.0    # s from the answer to a decoded 1920-wide frame
STOP_PATIENCE = 10.0       # s from a stop_session to its status
IN_FLIGHT = 1.0            # s for what was sent before a stop to arrive
WATCH = 3.0                # s of watching whether a viewer still receives
CLOCK_WINDOW = 10.0        # s of RTP timestamps and CPU time per measurement
CLOCK_RATE = 90000.0
CLOCK_TOLERANCE = 0.01     # of CLOCK_RATE
BLOCK_SECONDS = 8.0
RESUME_PATIENCE = 20.0     # s from the unblocking to a new decoded frame
CPU_GROWTH_LIMIT = 1.5     # helper's CPU after the reconnection / before
STORM_SECONDS = 10.0
STORM_INTERVAL = 0.02      # s between two NACKs
STORM_NACK_BYTES = 256
STORM_EGRESS_LIMIT = 2.5   # egress under the storm / the unharmed stream's
STORM_EGRESS_FLOOR = 1.1   # below this the NACKs went unanswered: the limit proves nothing
SELF_STOP_BOUNDS = (25.0, 45.0)  # s from the answer: the helper gives a viewer 30 s to connect


def field_answerer_argv(answerer):
    """The answerer's command line with field_answerer.py in place of
    helper_answerer.py (same interpreter, same --binary)."""
    return [FIELD_ANSWERER if os.path.basename(a) == "helper_answerer.py" else a for a in answerer]


def cpu_seconds(pid):
    """User and system time of a live process so far (utime + stime of /proc/<pid>/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def clock_rate(frames):
    """Least-squares slope of RTP timestamp over arrival time, in units per
    second, from [arrival_s, timestamp] pairs; None with fewer than three."""
    if len(frames) < 3:
        return None
    n = float(len(frames))
    mt = sum(f[0] for f in frames) / n
    mv = sum(f[1] for f in frames) / n
    var = sum((f[0] - mt) ** 2 for f in frames)
    if var <= 0:
        return None
    return sum((f[0] - mt) * (f[1] - mv) for f in frames) / var


def sdp_ports(sdp):
    """Ports an SDP names for its media: its m-lines' (other than 9, the
    discard port of a description without an address) and its candidates'."""
    ports = set()
    for line in sdp.splitlines():
        m = re.match(r"m=\S+ (\d+) ", line)
        if m and m.group(1) != "9":
            ports.add(int(m.group(1)))
        elif line.startswith("a=candidate:"):
            ports.add(int(line.split()[5]))
    return ports


def candidate_port(text):
    parts = (text or "").split()
    return int(parts[5]) if len(parts) > 5 and parts[5].isdigit() else None


def offer_without_usable_candidates():
    """The recorded browser offer with its candidates named by mDNS (which the
    helper does not resolve) and no address on its m-lines: nothing in it
    can be reached."""
    lines = []
    with open(RECORDED_OFFER, newline="") as f:
        for line in f.read().split("\r\n"):
            if line.startswith("a=candidate:"):
                parts = line.split(" ")
                parts[4] = "6f4b1c7e-2d3a-4e5f-9a8b-0c1d2e3f4a5b.local"
                line = " ".join(parts)
            elif line.startswith("m="):
                line = re.sub(r"^(m=\S+) \d+ ", r"\1 9 ", line)
            elif line.startswith("c=IN IP4 "):
                line = "c=IN IP4 0.0.0.0"
            lines.append(line)
    return "\r\n".join(lines)


class FieldViewer:
    """One field_viewer.py process and what it said; its name is its connection ID."""

    def __init__(self, name, proc):
        self.name = name
        self.proc = proc
        self.stats = []      # (harness time, sample)
        self.states = []     # (harness time, msg)
        self.storms = []     # (harness time, msg)
        self.held = []       # candidates waiting for FieldSession.release_candidates
        self.trickled = 0    # candidates relayed to the helper
        self.offer_at = None
        self.answer_at = None
        self.last_note = -1.0

    def latest(self):
        return self.stats[-1][1] if self.stats else {}

    def count(self, key):
        return self.latest().get(key, 0)

    def first_frame(self):
        for now, s in self.stats:
            if s.get("framesDecoded", 0) > 0 and s.get("frameWidth") == 1920:
                return now, s
        return None

    def frames_since(self, index):
        """[arrival, timestamp] of the new RTP timestamps reported in stats[index:]."""
        return [f for _, s in self.stats[index:] for f in s.get("rtpFrames") or []]


class FieldSession(Session):
    """The real helper (field_answerer.py) and any number of field viewers,
    each its own connection; candidates, answers and stops go by connection ID."""

    def __init__(self, viewer, answerer, viewer_flags=(), relayed=False):
        super().__init__(viewer, field_answerer_argv(answerer), viewer_flags, relayed)
        self.viewers = {}
        self.statuses = []          # (harness time, msg): the helper's status for some connection
        self.helper_lines = []      # (harness time, text)
        self.local_candidates = []  # (harness time, connection ID, RTCIceCandidateInit)
        self.answers = {}           # connection ID -> (harness time, SDP)
        self.helper_pid = None
        self.hold_candidates = False

    def start(self):
        self.net = netns.NamespacePair().open()
        self.note(time.monotonic(), "namespaces %s (%s) and %s (%s)" % (
            self.net.viewer, self.net.viewer_address, self.net.helper, self.net.helper_address))
        self.answerer = LineProcess("answerer", self.net.exec_prefix(self.net.helper) + self.answerer_argv,
                                    self.events)
        self.note(time.monotonic(), "answerer pid %d: %s" % (self.answerer.pid, " ".join(self.answerer_argv)))
        if not self.run_until(lambda: self.helper_pid is not None, 90.0):
            raise Failure("the helper was not ready within 90 s")

    def add_viewer(self, name, flags=()):
        argv = self.net.exec_prefix(self.net.viewer) + [PYTHON, FIELD_VIEWER, *flags]
        viewer = FieldViewer(name, LineProcess(name, argv, self.events))
        self.viewers[name] = viewer
        self.note(time.monotonic(), "%s pid %d %s" % (name, viewer.proc.pid, " ".join(flags)))
        return viewer

    def in_helper_namespace(self, argv, text=None):
        subprocess.run(self.net.exec_prefix(self.net.helper) + argv, input=text, check=True,
                       capture_output=True, text=True)

    def tx_bytes(self):
        """Bytes the helper's namespace has sent on its veth."""
        out = subprocess.run(["ip", "-n", self.net.helper, "-s", "-j", "link", "show", "dev", HELPER_DEVICE],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out)[0]["stats64"]["tx"]["bytes"]

    def release_candidates(self):
        self.hold_candidates = False
        for viewer in self.viewers.values():
            for msg in viewer.held:
                self.to_helper(viewer, msg)
            viewer.held = []

    def to_helper(self, viewer, msg):
        if msg.get("type") == "candidate":
            viewer.trickled += 1
        self.answerer.send(dict(msg, connectionId=viewer.name))

    def status_for(self, connection_id, message=None, since=0.0):
        for now, msg in self.statuses:
            if now >= since and msg.get("connectionId") == connection_id and \
                    (message is None or msg.get("message") == message):
                return now, msg
        return None

    def helper_said(self, text, since=0.0):
        return next((now for now, line in self.helper_lines if now >= since and text in line), None)

    def wait_first_frames(self, viewers):
        for v in viewers:
            if not self.run_until(lambda: v.offer_at is not None, START_PATIENCE):
                raise Failure("%s made no offer within %.0f s of its start" % (v.name, START_PATIENCE))
        for v in viewers:
            if not self.run_until(lambda: v.answer_at is not None, ANSWER_PATIENCE):
                raise Failure("no answer for %s within %.0f s of its offer" % (v.name, ANSWER_PATIENCE))
        for v in viewers:
            if not self.run_until(lambda: v.first_frame() is not None, CONNECT_PATIENCE):
                raise Failure("%s decoded no 1920-wide frame within %.0f s of its answer (last stats: %s)" % (
                    v.name, CONNECT_PATIENCE, describe_sample(v.latest())))

    # --- relaying ---------------------------------------------------------

    def handle(self, now, source, msg):
        kind = msg.get("type")
        if kind == "exit":
            self.exited.add(source)
            self.note(now, "%s exited" % source)
        elif source == "answerer":
            self.from_answerer(now, kind, msg)
        else:
            self.from_viewer(now, self.viewers[source], kind, msg)

    def from_viewer(self, now, v, kind, msg):
        if kind == "offer":
            v.offer_at = now
            self.note(now, "%s offer (%d bytes, %d candidates) -> helper" % (
                v.name, len(msg["sdp"]), msg["sdp"].count("a=candidate:")))
            self.to_helper(v, msg)
        elif kind == "candidate":
            held = self.hold_candidates
            self.note(now, "%s candidate%s: %s" % (v.name, " (held)" if held else " -> helper",
                                                   msg["candidate"].get("candidate")))
            if held:
                v.held.append(msg)
            else:
                self.to_helper(v, msg)
        elif kind == "stats":
            v.stats.append((now, msg))
            if self.rel(now) - v.last_note >= 1.0:
                v.last_note = self.rel(now)
                self.note(now, "%s stats %s packets=%s pair=%s" % (v.name, describe_sample(msg), msg.get("rtpPackets"),
                                                                   msg.get("pairRemote")))
        elif kind == "state":
            v.states.append((now, msg))
            self.note(now, "%s state ice=%s pc=%s" % (v.name, msg.get("ice"), msg.get("pc")))
        elif kind == "storm":
            v.storms.append((now, msg))
            self.note(now, "%s storm %s" % (v.name, json.dumps(msg)))
        elif kind == "error":
            self.errors.append("%s: %s" % (v.name, msg.get("text", "")))
            self.note(now, "%s ERROR %s" % (v.name, msg.get("text", "")))
        else:
            self.note(now, "%s %s" % (v.name, json.dumps(msg)[:300]))

    def from_answerer(self, now, kind, msg):
        cid = msg.get("connectionId")
        viewer = self.viewers.get(cid)
        if kind == "timing":
            self.helper_pid = msg.get("helper_pid")
            self.note(now, "answerer timing %s" % json.dumps(msg))
        elif kind == "answer":
            self.answers[cid] = (now, msg["sdp"])
            self.note(now, "helper answer for %s (%d bytes)" % (cid, len(msg["sdp"])))
            if viewer:
                viewer.answer_at = now
                viewer.proc.send({"type": "answer", "sdp": msg["sdp"]})
        elif kind == "candidate":
            self.local_candidates.append((now, cid, msg["candidate"]))
            self.note(now, "helper candidate for %s: %s" % (cid, msg["candidate"].get("candidate")))
            if viewer:
                viewer.proc.send({"type": "candidate", "candidate": msg["candidate"]})
        elif kind == "status":
            self.statuses.append((now, msg))
            self.note(now, "helper status for %s: %s/%s" % (cid, msg.get("state"), msg.get("message")))
            if msg.get("state") == "error":
                self.errors.append("helper status error for %s: %s" % (cid, msg.get("message")))
        elif kind == "state":
            self.answerer_states.append((now, msg))
            self.note(now, "helper state for %s: ice=%s pc=%s" % (cid, msg.get("ice"), msg.get("pc")))
        elif kind == "helper_log":
            self.helper_lines.append((now, msg.get("text", "")))
            self.note(now, "helper: %s" % msg.get("text", "")[:300])
        elif kind in ("problem", "error"):
            self.errors.append("answerer: " + msg.get("text", ""))
            self.note(now, "answerer %s %s" % (kind.upper(), msg.get("text", "")))
        else:
            if kind == "log":
                self.answerer_logs.append(msg.get("text", ""))
            self.note(now, "answerer %s" % json.dumps(msg)[:300])

    def close(self):
        for v in self.viewers.values():
            v.proc.stop(grace=3.0)
        if self.answerer:
            self.answerer.stop(grace=8.0)
        if self.net:
            self.net.close()

    def report(self):
        out = list(self.transcript)
        for proc in [v.proc for v in self.viewers.values()] + [self.answerer]:
            if proc is None:
                continue
            if proc.raw_lines:
                out.append("--- %s non-JSON output:\n%s" % (proc.name, "\n".join(proc.raw_lines[-40:])))
            tail = proc.stderr_tail()
            if tail.strip():
                out.append("--- %s stderr (tail):\n%s" % (proc.name, tail))
        return "\n".join(out)


# --- measuring -----------------------------------------------------------


def measure(session, viewer, seconds):
    """The viewer's RTP clock and frame rate and the helper's CPU time over
    the next `seconds` of streaming."""
    first = len(viewer.stats)
    cpu0, t0 = cpu_seconds(session.helper_pid), time.monotonic()
    decoded0 = viewer.count("framesDecoded")
    session.wait(seconds)
    cpu1, t1 = cpu_seconds(session.helper_pid), time.monotonic()
    frames = viewer.frames_since(first)
    rate = clock_rate(frames)
    span = frames[-1][0] - frames[0][0] if len(frames) > 1 else 0.0
    return {"rtp_rate": None if rate is None else round(rate, 1),
            "rtp_frames_per_s": round((len(frames) - 1) / span, 2) if span > 0 else None,
            "decoded": viewer.count("framesDecoded") - decoded0,
            "helper_cpu_per_s": round((cpu1 - cpu0) / (t1 - t0), 3)}


def rate_problem(name, rate):
    if rate is None:
        return "%s: too few RTP timestamps to measure a clock" % name
    if abs(rate - CLOCK_RATE) > CLOCK_TOLERANCE * CLOCK_RATE:
        return "%s: RTP clock runs at %.0f/s (want %.0f/s within %g %%)" % (
            name, rate, CLOCK_RATE, CLOCK_TOLERANCE * 100)
    return None


# --- scenarios -------------------------------------------------------------


def scenario_two_viewers(session, result):
    """Two viewers with connection IDs of their own on one helper. Their
    offers carry no candidate, and the helper's namespace admits a viewer's
    UDP only once the helper has written to it (a stateful firewall, as at
    many a NAT): a session finds its viewer only through the candidates
    trickled under its own ID, so one that got the other's would never
    connect. Every candidate the viewers trickle reaches the helper after
    both starts. Then a stop for an ID nobody has stops nothing, and a stop
    for the first ends the first viewer's stream only."""
    for rule in (["-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"], ["-j", "DROP"]):
        session.in_helper_namespace(["iptables", "-w", "-A", "INPUT", "-i", HELPER_DEVICE, "-p", "udp", *rule])
    session.hold_candidates = True
    first = session.add_viewer("viewer-a", ["--trickle-only"])
    second = session.add_viewer("viewer-b", ["--trickle-only"])
    viewers = (first, second)
    for v in viewers:
        if not session.run_until(lambda: v.offer_at is not None, START_PATIENCE):
            raise Failure("%s made no offer within %.0f s of its start" % (v.name, START_PATIENCE))
    result["offers"] = [v.name for v in sorted(viewers, key=lambda v: v.offer_at)]
    session.release_candidates()
    session.wait_first_frames(viewers)
    result["trickled"] = {v.name: v.trickled for v in viewers}

    # Each candidate the helper sent names the session whose socket it is:
    # the ports of that session's answer, and of no other.
    ports = {v.name: sdp_ports(session.answers[v.name][1]) for v in viewers}
    result["answer_ports"] = {name: sorted(p) for name, p in ports.items()}
    result["local_candidates"] = {name: sum(1 for _, cid, _ in session.local_candidates if cid == name)
                                  for name in ports}
    problems = []
    for _, cid, init in session.local_candidates:
        port = candidate_port(init.get("candidate"))
        others = set().union(*(p for name, p in ports.items() if name != cid))
        if cid not in ports or port not in ports[cid] or port in others:
            problems.append("candidate %r came under %s" % (init.get("candidate"), cid))
    session.wait(1.0)
    result["pair_remote"] = {v.name: v.latest().get("pairRemote") for v in viewers}
    for v in viewers:
        pair = v.latest().get("pairRemote")
        if pair is None or int(pair.rsplit(":", 1)[1]) not in ports[v.name]:
            problems.append("%s's nominated pair ends at %s, not at its session's ports %s" % (
                v.name, pair, sorted(ports[v.name])))
    if problems:
        raise Failure("; ".join(problems))

    def received():
        return {v.name: (v.count("rtpPackets"), v.count("framesDecoded")) for v in viewers}

    # A stop for an ID no session has.
    nobody = "viewer-nobody"
    asked = time.monotonic()
    session.answerer.send({"type": "stop", "connectionId": nobody})
    if not session.run_until(lambda: session.status_for(nobody, since=asked), STOP_PATIENCE):
        raise Failure("a stop for an unknown ID was not answered within %.0f s" % STOP_PATIENCE)
    result["unknown_stop_status"] = session.status_for(nobody, since=asked)[1].get("message")
    before = received()
    session.wait(WATCH)
    after = received()
    result["after_unknown_stop_frames"] = {n: after[n][1] - before[n][1] for n in after}
    for v in viewers:
        if after[v.name][1] <= before[v.name][1]:
            problems.append("%s stopped decoding after a stop for an unknown ID" % v.name)
        if session.helper_said("WebRTC session %s stopped" % v.name):
            problems.append("a stop for an unknown ID stopped %s" % v.name)
    if problems:
        raise Failure("; ".join(problems))

    # A stop for the first viewer's ID.
    asked = time.monotonic()
    session.answerer.send({"type": "stop", "connectionId": first.name})
    if not session.run_until(lambda: session.status_for(first.name, "Session stopped", asked), STOP_PATIENCE):
        raise Failure("the stop for %s was not answered \"Session stopped\" within %.0f s" % (
            first.name, STOP_PATIENCE))
    result["stop_answered_s"] = round(session.status_for(first.name, "Session stopped", asked)[0] - asked, 3)
    session.wait(IN_FLIGHT)
    before = received()
    session.wait(WATCH)
    after = received()
    result["after_stop_packets"] = {n: after[n][0] - before[n][0] for n in after}
    result["after_stop_frames"] = {n: after[n][1] - before[n][1] for n in after}
    result["first_state"] = "%s/%s" % (first.latest().get("ice"), first.latest().get("pc"))
    if after[first.name][0] != before[first.name][0]:
        problems.append("%s still received %d packets %.0f-%.0f s after its stop" % (
            first.name, after[first.name][0] - before[first.name][0], IN_FLIGHT, IN_FLIGHT + WATCH))
    if after[second.name][1] <= before[second.name][1]:
        problems.append("%s stopped decoding when %s was stopped" % (second.name, first.name))
    if session.helper_said("WebRTC session %s stopped" % second.name):
        problems.append("the stop for %s stopped %s" % (first.name, second.name))
    if problems:
        raise Failure("; ".join(problems))


def scenario_reconnect_clock(session, result):
    """A decoding viewer loses its path to the helper for 8 s (UDP dropped
    both ways at the helper's veth, unknown to both programs) and gets it
    back: it decodes again, the RTP clock runs at 90 kHz before and after,
    the helper still runs one capture loop and its CPU time has not grown
    by half."""
    viewer = session.add_viewer("viewer")
    session.wait_first_frames([viewer])
    session.wait(2.0)
    before = measure(session, viewer, CLOCK_WINDOW)

    table = "\n".join([
        "table netdev tavrin_outage {",
        "  chain ingress { type filter hook ingress device %s priority 0; meta l4proto udp drop; }" % HELPER_DEVICE,
        "  chain egress { type filter hook egress device %s priority 0; meta l4proto udp drop; }" % HELPER_DEVICE,
        "}",
    ])
    session.in_helper_namespace(["nft", "-f", "-"], table)
    blocked = time.monotonic()
    session.note(blocked, "UDP blocked at %s for %.0f s" % (HELPER_DEVICE, BLOCK_SECONDS))
    session.wait(BLOCK_SECONDS)
    session.in_helper_namespace(["nft", "delete", "table", "netdev", "tavrin_outage"])
    unblocked = time.monotonic()
    session.note(unblocked, "UDP unblocked")
    decoded = viewer.count("framesDecoded")
    if not session.run_until(lambda: viewer.count("framesDecoded") > decoded, RESUME_PATIENCE):
        raise Failure("no frame decoded within %.0f s of the path's return (last stats: %s)" % (
            RESUME_PATIENCE, describe_sample(viewer.latest())))
    result["resumed_after_s"] = round(time.monotonic() - unblocked, 2)
    session.wait(2.0)
    after = measure(session, viewer, CLOCK_WINDOW)

    result["before"], result["after"] = before, after
    result["helper_states"] = sorted({"%s/%s" % (m.get("ice"), m.get("pc")) for now, m in session.answerer_states
                                      if now >= blocked})
    result["connected_lines"] = sum(1 for _, t in session.helper_lines if "starting screen capture" in t)
    result["capture_loops_started"] = sum(1 for _, t in session.helper_lines
                                          if t.startswith("Starting screen capture:"))
    result["rtp_backsteps"] = viewer.count("rtpBacksteps")
    problems = [p for p in (rate_problem("before", before["rtp_rate"]), rate_problem("after", after["rtp_rate"])) if p]
    # Without a disconnection seen by the helper there was no reconnection to judge.
    outage = [m.get("pc") for now, m in session.answerer_states if now >= blocked]
    if "disconnected" not in outage or outage[-1] != "connected":
        problems.append("the helper's connection went %s over the outage, not disconnected and back" % outage)
    if result["capture_loops_started"] != 1:
        problems.append("%d capture loops started for one session" % result["capture_loops_started"])
    if before["helper_cpu_per_s"] > 0 and after["helper_cpu_per_s"] > CPU_GROWTH_LIMIT * before["helper_cpu_per_s"]:
        problems.append("the helper's CPU went from %.3f to %.3f s/s (limit %.1fx)" % (
            before["helper_cpu_per_s"], after["helper_cpu_per_s"], CPU_GROWTH_LIMIT))
    if problems:
        raise Failure("; ".join(problems))


def scenario_nack_storm(session, result):
    """A hostile viewer sends a 256-byte generic NACK naming the stream's
    newest ~1000 sequence numbers every 20 ms for 10 s: the helper's egress
    meanwhile stays within 2.5x what the unharmed stream sent just before."""
    viewer = session.add_viewer("viewer")
    session.wait_first_frames([viewer])
    session.wait(2.0)
    b0, t0, cpu0 = session.tx_bytes(), time.monotonic(), cpu_seconds(session.helper_pid)
    session.wait(STORM_SECONDS)
    b1, t1, cpu1 = session.tx_bytes(), time.monotonic(), cpu_seconds(session.helper_pid)
    unharmed = (b1 - b0) / (t1 - t0)

    viewer.proc.send({"type": "nack_storm", "seconds": STORM_SECONDS, "interval": STORM_INTERVAL,
                      "bytes": STORM_NACK_BYTES})
    if not session.run_until(lambda: viewer.storms, 10.0):
        raise Failure("the viewer did not start its NACK storm")
    b2, t2, cpu2 = session.tx_bytes(), time.monotonic(), cpu_seconds(session.helper_pid)
    if not session.run_until(lambda: len(viewer.storms) > 1, STORM_SECONDS + 20.0):
        raise Failure("the viewer's NACK storm did not end within %.0f s" % (STORM_SECONDS + 20))
    b3, t3, cpu3 = session.tx_bytes(), time.monotonic(), cpu_seconds(session.helper_pid)
    storm = viewer.storms[-1][1]
    stormy = (b3 - b2) / (t3 - t2)
    decoded = viewer.count("framesDecoded")
    session.wait(2.0)

    result.update(unharmed_bytes_per_s=round(unharmed), storm_bytes_per_s=round(stormy),
                  egress_ratio=round(stormy / unharmed, 2) if unharmed else None,
                  nacks_sent=storm.get("sent"), nacks_planned=storm.get("planned"),
                  numbers_per_nack=storm.get("numbers"), nack_late_max_ms=storm.get("late_max_ms"),
                  helper_cpu_per_s_unharmed=round((cpu1 - cpu0) / (t1 - t0), 3),
                  helper_cpu_per_s_storm=round((cpu3 - cpu2) / (t3 - t2), 3),
                  decodes_after=viewer.count("framesDecoded") > decoded)
    problems = []
    if not storm.get("sent") or storm["sent"] < storm.get("planned", 0) / 2:
        problems.append("only %s of %s NACKs went out: the storm was not delivered" % (
            storm.get("sent"), storm.get("planned")))
    if not unharmed:
        problems.append("the unharmed stream sent nothing")
    elif stormy > STORM_EGRESS_LIMIT * unharmed:
        problems.append("egress under the NACK storm %.0f B/s, %.1fx the unharmed stream's %.0f B/s (limit %.1fx)" % (
            stormy, stormy / unharmed, unharmed, STORM_EGRESS_LIMIT))
    elif stormy < STORM_EGRESS_FLOOR * unharmed:
        problems.append("egress under the NACK storm %.0f B/s, no more than the unharmed stream's %.0f B/s: "
                        "the helper answered none of the NACKs" % (stormy, unharmed))
    if problems:
        raise Failure("; ".join(problems))


def scenario_no_usable_candidate(session, result):
    """A start whose offer has no candidate the helper can use, and no
    viewer behind it: the session fails and stops by itself about 30 s
    after its answer, and the helper's threads and open files are back
    where they were before the start."""
    before = settled_figures(session.helper_pid)
    cid = "viewer-unreachable"
    session.answerer.send({"type": "offer", "sdp": offer_without_usable_candidates(), "connectionId": cid})
    if not session.run_until(lambda: cid in session.answers, ANSWER_PATIENCE):
        raise Failure("no answer within %.0f s of the offer" % ANSWER_PATIENCE)
    answered = session.answers[cid][0]
    failed_line = "WebRTC connection failed for session %s" % cid
    stopped_line = "WebRTC session %s stopped" % cid
    session.run_until(lambda: session.helper_said(stopped_line, answered), SELF_STOP_BOUNDS[1] + 5.0)
    failed, stopped = session.helper_said(failed_line, answered), session.helper_said(stopped_line, answered)
    result["failed_after_s"] = None if failed is None else round(failed - answered, 2)
    result["stopped_after_s"] = None if stopped is None else round(stopped - answered, 2)
    if stopped is None:
        raise Failure("\"%s\" not logged within %.0f s of the answer" % (stopped_line, SELF_STOP_BOUNDS[1] + 5))
    after = settled_figures(session.helper_pid)
    result["before"] = {k: before[k] for k in ("fds", "threads", "rss_kb")}
    result["after"] = {k: after[k] for k in ("fds", "threads", "rss_kb")}
    result["statuses"] = ["%s/%s" % (m.get("state"), m.get("message")) for _, m in session.statuses
                          if m.get("connectionId") == cid]
    problems = []
    if failed is None:
        problems.append("\"%s\" never logged" % failed_line)
    lo, hi = SELF_STOP_BOUNDS
    if not lo <= stopped - answered <= hi:
        problems.append("the session stopped itself %.1f s after its answer (want %g-%g s)" % (
            stopped - answered, lo, hi))
    # Resident memory keeps what the allocator holds on to: reported only.
    problems += [p for p in growth_problems(before, after, rss_limit_kb=float("inf"))]
    if problems:
        raise Failure("; ".join(problems))


# name: (viewer, answerer's extra arguments, viewer's flags, play, what it shows), as in run_interop.py
SCENARIOS = {
    "two_viewers": ("aiortc", [], [], scenario_two_viewers,
                    "two trickling viewers on one helper, each reached through its own candidates; "
                    "a stop for one ends only its stream"),
    "reconnect_clock": ("aiortc", [], [], scenario_reconnect_clock,
                        "8 s without a path, then back: decoding resumes, 90 kHz RTP clock, one capture loop, "
                        "CPU not grown"),
    "nack_storm": ("aiortc", [], [], scenario_nack_storm,
                   "a 256-byte NACK every 20 ms for 10 s: egress within 2.5x the unharmed stream's"),
    "no_usable_candidate": ("aiortc", [], [], scenario_no_usable_candidate,
                            "no usable candidate, no viewer: the session stops itself ~30 s after its answer, "
                            "threads and files back"),
}


def missing_tools(name):
    """What a field scenario needs beyond what every helper scenario does."""
    needs = {"two_viewers": ["iptables"], "reconnect_clock": ["nft"]}.get(name, [])
    return [tool for tool in needs if shutil.which(tool) is None]
