"""One interop run: a viewer and an answerer, each in its namespace, and the
relay between them.

Both children speak JSON lines (lineproc.py). The viewer's offer and
candidates go to the answerer, the answer and the answerer's candidates go to
the viewer, and everything either says is kept, stamped with this process's
monotonic clock, for the scenarios to judge: the viewer's stats samples, both
sides' state reports, logs, and a readable transcript for failures.
"""

import glob
import json
import os
import queue
import shlex
import shutil
import tempfile
import time

import netns
import relay as turn
from lineproc import LineProcess

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-aiortc; not a pyenv one


class Failure(Exception):
    pass


def sweep_profiles():
    """Removes browser profiles of earlier runs that were killed outright."""
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "tv-chromium-*-*")):
        pid = os.path.basename(path).split("-")[2]
        if pid.isdigit() and not netns.alive(int(pid)):
            shutil.rmtree(path, ignore_errors=True)


class Session:
    """One viewer and one answerer in their namespaces, relayed by this process."""

    def __init__(self, viewer, answerer, viewer_flags=(), relayed=False):
        self.viewer_kind = viewer
        self.answerer_argv = answerer
        self.viewer_flags = list(viewer_flags)  # the viewer's options: --trickle, --camera, --input-flood
        self.relayed = relayed  # viewer and answerer meet only through coturn
        self.turn = None
        self.turn_log = ""
        self.events = queue.Queue()
        self.t0 = time.monotonic()
        self.net = None
        self.profile = None
        self.viewer = None
        self.answerer = None
        self.transcript = []
        self.stats = []             # (harness time, sample)
        self.viewer_states = []     # (harness time, msg)
        self.answerer_states = []   # (harness time, msg)
        self.answerer_logs = []
        self.answerer_timed_logs = []  # (harness time, text) of the same lines
        self.viewer_logs = []
        self.errors = []
        self.offer_at = None
        self.answer_at = None
        self.answer_sdp = None
        self.answerer_candidates = []  # the candidate lines the answerer trickled
        self.channel_open_at = None
        self.exchange = {}          # source -> its "exchange" report
        self.timings = []           # (harness time, msg): the answerer's "timing" reports (benchmarks)
        self.first_frame_page = None  # the page's own "first_frame" report: seconds from the answer
        self.clock_codes = []       # (harness time, msg): clock codes the page read (benchmarks)
        self.probe = None           # the answerer's "probe": patches of known colour on its screen
        self.colours = []           # (harness time, the viewer's "colours" report)
        self.input_sent = []        # the input events the viewer sent on the answerer's channel
        self.flood = None           # the viewer's "flood" report (aiortc_viewer.py --input-flood)
        self.answerer_reports = []  # (harness time, msg): "stopped", "figures", "bare_cycles"
        self.exited = set()
        self.last_stats_note = -1.0
        self.expected_exits = set()

    def rel(self, now):
        return now - self.t0

    def note(self, now, text):
        self.transcript.append("[%7.3f] %s" % (self.rel(now), text))

    def start(self):
        if self.relayed:
            self.net = netns.NamespaceTriple().open()
            self.note(time.monotonic(), "namespaces %s (%s), %s (%s | %s, forwards nothing) and %s (%s)" % (
                self.net.viewer, self.net.viewer_address, self.net.relay, self.net.relay_viewer_side,
                self.net.relay_helper_side, self.net.helper, self.net.helper_address))
            self.turn = turn.TURNRelay(self.net).start()
            self.note(time.monotonic(), "coturn pid %d listening on %s" % (self.turn.proc.pid, self.turn.url))
            self.answerer_argv = self.answerer_argv + self.turn.answerer_args()
        else:
            self.net = netns.NamespacePair().open()
            self.note(time.monotonic(), "namespaces %s (%s) and %s (%s)" % (
                self.net.viewer, self.net.viewer_address, self.net.helper, self.net.helper_address))
        self.answerer = LineProcess("answerer", self.net.exec_prefix(self.net.helper) + self.answerer_argv,
                                    self.events)
        self.note(time.monotonic(), "answerer pid %d: %s" % (self.answerer.pid, shlex.join(self.answerer_argv)))
        self.start_viewer()

    def start_viewer(self):
        if self.viewer_kind == "chromium":
            sweep_profiles()
            self.profile = tempfile.mkdtemp(prefix="tv-chromium-%d-" % os.getpid())
            argv = [PYTHON, os.path.join(HERE, "chromium_viewer.py"), "--profile-dir", self.profile]
            argv += self.viewer_flags
        else:
            argv = [PYTHON, os.path.join(HERE, "aiortc_viewer.py")] + self.viewer_flags
        self.viewer = LineProcess("viewer", self.net.exec_prefix(self.net.viewer) + argv, self.events)
        self.note(time.monotonic(), "viewer pid %d: %s" % (self.viewer.pid, self.viewer_kind))

    def stop_viewer(self):
        """Ends the viewer (end of its input, then a kill) and forgets what it
        said, so that start_viewer can bring the next one."""
        self.expected_exits.add("viewer")
        self.viewer.stop(grace=3.0)
        # Its reader reports the exit after its last line: all of it is handled then.
        if not self.run_until(lambda: "viewer" in self.exited, 5.0):
            raise Failure("the viewer's output did not end within 5 s of its exit")
        self.exited.discard("viewer")
        self.expected_exits.discard("viewer")
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None
        self.offer_at = self.answer_at = self.channel_open_at = None
        self.stats, self.viewer_states = [], []

    def close(self):
        for proc in (self.viewer, self.answerer):
            if proc:
                proc.stop(grace=3.0)
        if self.turn:
            self.turn_log = self.turn.tail(80)
            self.turn.stop()
        if self.net:
            self.net.close()
        if self.profile:
            shutil.rmtree(self.profile, ignore_errors=True)

    # --- relaying ---------------------------------------------------------

    def handle(self, now, source, msg):
        kind = msg.get("type")
        if kind == "exit":
            self.exited.add(source)
            self.note(now, "%s exited" % source)
            return
        if kind == "exchange":
            self.exchange[source] = msg
            self.note(now, "%s exchange %s" % (source, json.dumps(msg)))
            return
        if kind == "timing" and source == "answerer":
            self.timings.append((now, msg))
            self.note(now, "answerer timing %s" % json.dumps(msg))
            return
        if source == "viewer":
            if kind == "first_frame":
                self.first_frame_page = msg
                self.note(now, "viewer first frame %.3f s after the answer" % msg.get("t", -1))
            elif kind == "clock_code":
                self.clock_codes.append((now, msg))
            elif kind == "offer":
                self.offer_at = now
                self.note(now, "viewer offer (%d bytes, %d candidates) -> answerer" % (
                    len(msg["sdp"]), msg["sdp"].count("a=candidate:")))
                self.answerer.send(msg)
            elif kind == "candidate":
                self.note(now, "viewer candidate -> answerer: %s" % msg["candidate"].get("candidate"))
                self.answerer.send(msg)
            elif kind == "stats":
                self.stats.append((now, msg))
                if self.rel(now) - self.last_stats_note >= 1.0:
                    self.last_stats_note = self.rel(now)
                    self.note(now, "viewer stats " + describe_sample(msg))
            elif kind == "state":
                self.viewer_states.append((now, msg))
                self.note(now, "viewer state ice=%s pc=%s" % (msg.get("ice"), msg.get("pc")))
            elif kind == "channel":
                if msg.get("state") == "open" and self.channel_open_at is None:
                    self.channel_open_at = now
                self.note(now, "viewer data channel %s" % msg.get("state"))
            elif kind == "colours":
                self.colours.append((now, msg))
                if len(self.colours) == 1 or self.rel(now) - self.last_stats_note >= 1.0:
                    self.note(now, "viewer colours %s" % json.dumps(msg.get("rgb")))
            elif kind == "flood":
                self.flood = msg
                self.note(now, "viewer flood %s" % json.dumps(msg))
            elif kind == "input":
                self.input_sent.extend(msg.get("sent") or [])
                self.note(now, "viewer sent %d input events on the answerer's channel" % len(msg.get("sent") or []))
            elif kind == "error":
                self.errors.append("viewer: " + msg.get("text", ""))
                self.note(now, "viewer ERROR " + msg.get("text", ""))
            else:
                if kind == "log":
                    self.viewer_logs.append(msg.get("text", ""))
                self.note(now, "viewer %s" % json.dumps(msg)[:300])
        else:
            if kind == "answer":
                self.answer_at = now
                self.answer_sdp = msg["sdp"]
                self.note(now, "answerer answer (%d bytes) -> viewer" % len(msg["sdp"]))
                self.viewer.send(msg)
            elif kind == "candidate":
                self.answerer_candidates.append(msg["candidate"].get("candidate") or "")
                self.note(now, "answerer candidate -> viewer: %s" % msg["candidate"].get("candidate"))
                self.viewer.send(msg)
            elif kind == "probe":
                # Points of known colour: the viewer reports what it decodes there.
                self.probe = msg
                self.note(now, "answerer probe %s -> viewer" % json.dumps(msg)[:300])
                self.viewer.send({"type": "probe", "points": [p["at"] for p in msg.get("patches", [])]})
            elif kind == "state":
                self.answerer_states.append((now, msg))
                self.note(now, "answerer state ice=%s pc=%s" % (msg.get("ice"), msg.get("pc")))
            elif kind in ("stopped", "figures", "bare_cycles", "log_figures"):
                self.answerer_reports.append((now, msg))
                if kind != "figures":
                    self.note(now, "answerer %s" % json.dumps(msg)[:300])
            elif kind == "error":
                self.errors.append("answerer: " + msg.get("text", ""))
                self.note(now, "answerer ERROR " + msg.get("text", ""))
            else:
                if kind == "log":
                    self.answerer_logs.append(msg.get("text", ""))
                    self.answerer_timed_logs.append((now, msg.get("text", "")))
                self.note(now, "answerer %s" % json.dumps(msg)[:300])

    def run_until(self, done, timeout):
        """Relays until done() holds or timeout seconds pass; True if done."""
        deadline = time.monotonic() + timeout
        while True:
            if done():
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                now, source, msg = self.events.get(timeout=min(left, 0.1))
            except queue.Empty:
                continue
            self.handle(now, source, msg)
            if self.errors:
                raise Failure(self.errors[0])
            if source in self.exited and source not in self.expected_exits:
                raise Failure("%s exited early" % source)

    def wait(self, seconds):
        self.run_until(lambda: False, seconds)

    # --- what the viewer saw ---------------------------------------------

    def samples(self):
        return [s for _, s in self.stats]

    def first_frame(self, full_size=True):
        """The first sample after the answer with decoded frames, full-size
        ones unless full_size is False (a sender on a thin link halves its
        picture)."""
        for now, s in self.stats:
            if s.get("t") is not None and s.get("framesDecoded", 0) > 0 and \
                    (not full_size or s.get("frameWidth") == 1920):
                return now, s
        return None

    def latest(self):
        return self.stats[-1][1] if self.stats else {}

    def report(self):
        out = list(self.transcript)
        for proc in (self.viewer, self.answerer):
            if proc is None:
                continue
            if proc.raw_lines:
                out.append("--- %s non-JSON output:\n%s" % (proc.name, "\n".join(proc.raw_lines[-40:])))
            tail = proc.stderr_tail()
            if tail.strip():
                out.append("--- %s stderr (tail):\n%s" % (proc.name, tail))
        if self.turn_log:
            out.append("--- coturn log (tail):\n%s" % self.turn_log)
        return "\n".join(out)


def describe_sample(s):
    keys = ("t", "ice", "framesDecoded", "frameWidth", "frameHeight", "framesPerSecond", "nackCount",
            "packetsLost", "freezeCount", "totalFreezesDuration", "framesSeen", "frameGapMax", "codec")
    parts = []
    for k in keys:
        if k in s and s[k] is not None:
            v = s[k]
            parts.append("%s=%s" % (k, ("%.2f" % v) if isinstance(v, float) else v))
    return " ".join(parts)
