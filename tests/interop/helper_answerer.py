#!/usr/bin/python3
"""The real helper as the interop harness's answerer.

    ip netns exec <ns> /usr/bin/python3 helper_answerer.py --binary PATH [--connection-id ID]
        [--drop-percent N] [--lose-for-good N] [--patches] [--impair LOSS[,DUPLICATE[,REORDER]]]

Plays the agent service for one tavrin-desktop process and translates
between the harness protocol (JSON lines, see aiortc_answerer.py) and the
helper's pipe:
  harness {"type":"offer","sdp":...}        -> start_session {sdpType "offer", sdp, connectionId}
  harness {"type":"candidate","candidate":C} -> ice_candidate {candidate: the JSON text of C}
  helper  session_answer                     -> harness {"type":"answer","sdp":...}
  helper  ice_candidate                      -> harness {"type":"candidate","candidate": the decoded text}
  helper log "WebRTC connection state ..."   -> harness {"type":"state",...}
  harness {"type":"vanish_service"}         -> the pipe closes under the helper; its exit code
                                               and time go to the harness as a "log"
Every pipe line and the helper's log lines go to the harness as "log".

--impair LOSS,DUPLICATE,REORDER makes the helper's link bad: nftables rules
on the egress of its veth device drop LOSS %, duplicate DUPLICATE % and hold
back REORDER % (in a slow htb class, so that later datagrams overtake them) of
the UDP datagrams it sends, at random. The kernel has no netem; rules at the
device leave the helper's sockets unaware, as a real bad path would. They live
in the helper's namespace and go with it.

The helper runs with its fixed paths (/run/tavrin, /var/lib/tavrin) on
tmpfs mounts private to this process (ip netns exec gives us a mount
namespace of our own) and captures an Xvfb display started here, with a
root window whose colour changes ten times a second so that the picture
moves.

--drop-percent N drops N % of the helper's outgoing UDP packets (media,
RTCP, STUN, DTLS and SCTP alike) with an iptables rule in this network
namespace: the product binary has no loss switch, and the rule lives and
dies with the test's namespace. --lose-for-good N also drops every RTP
video packet whose sequence number is a multiple of N, and each of its
retransmissions (same number: the stack resends the packet itself), so
that the viewer's NACKs cannot recover it and it has to ask for a key
frame. --patches paints a still desktop of solid
patches of known colour instead of the moving root and announces them as
{"type":"probe","patches":[{"at":[x,y],"rgb":[r,g,b]},...]} so that the
harness can compare them with what the viewer decodes.

For the benchmarks (bench/session/): --hosts FILE is bound over /etc/hosts
in that mount namespace (the default STUN names then resolve to a server
the benchmark runs), --scene CMD draws the screen instead of the colour
ramp ("{display}" in CMD becomes the display; several are started in
turn, each drawing over the one before), --keep-log FILE keeps a copy of
the helper's log, --no-playout-delay and --fixed-rate strip the
playout-delay extension and transport-wide congestion control from the
viewer's offer (the helper then streams at its preset's fixed rate), and
"timing" lines report the helper's and the X server's PIDs (sender_pids:
the processes whose CPU the sender costs, as chromium_answerer.py reports
them) and, per start, the time from start_session to its session_answer
on the pipe. Xvfb, the scenes and the shaping (--shape, --shape-steps,
TAVRIN_SHAPED_LATENCY) are answerer_screen.py's.
"""

import argparse
import ctypes
import ctypes.util
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM_PATH = os.path.join(HERE, "..", "..", "tools", "service-sim")
BARE_OFFER = os.path.join(HERE, "..", "rtc", "sdp", "fixtures", "chromium_recvonly.sdp")
sys.path.insert(0, os.path.join(HERE, "..", "binary"))
sys.dont_write_bytecode = True
from process_figures import figures, settled_figures  # noqa: E402
sys.path.insert(0, HERE)
from answerer_screen import (emit, log, egress_device, shape_link, shape_steps, start_scenes,  # noqa: E402,F401
                             start_xvfb, stop_scenes)
LOG_PATH = "/var/lib/tavrin/tavrin-desktop.log"
STATE_LINE = re.compile(r"WebRTC (connection|ICE) state for session \S+: (\S+)")
LOG_LINE_HEAD = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} ")
SUPPRESSED = re.compile(rb"(\[WebRTCHandler\] )?(\d+) more (input lines|undecodable input events of session \S+) "
                        rb"suppressed in the last ")

def load_simulator():
    loader = importlib.machinery.SourceFileLoader("service_sim", SIM_PATH)
    found = importlib.util.spec_from_loader("service_sim", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def bind_hosts(path):
    """path over /etc/hosts, seen only inside this mount namespace."""
    subprocess.run(["mount", "--bind", os.path.abspath(path), "/etc/hosts"], check=True)


def private_directories():
    for d in ("/run/tavrin", "/var/lib/tavrin"):
        os.makedirs(d, mode=0o755, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", d], check=True)


def animate(display, stop):
    """The root window's colour steps through a ramp: something moves."""
    env = dict(os.environ, DISPLAY=display)
    i = 0
    while not stop.is_set():
        colour = "#%02x%02x%02x" % ((i * 7) % 256, (i * 13) % 256, (255 - i * 5) % 256)
        r = subprocess.run(["xsetroot", "-solid", colour], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if r.returncode != 0 and i % 50 == 0:
            log("xsetroot failed: %s" % r.stderr.decode(errors="replace").strip())
        i += 1
        stop.wait(0.1)


# A still desktop for the colour check: a grey background and eight solid
# patches (x, y, width, height, colour), large enough that the encoder's
# blocks and the 4:2:0 chroma at their centres see only the patch.
PATCH_BACKGROUND = (96, 96, 96)
PATCHES = [
    (80, 80, 320, 240, (200, 40, 40)),
    (480, 80, 320, 240, (40, 180, 60)),
    (880, 80, 320, 240, (50, 70, 200)),
    (1280, 80, 320, 240, (230, 210, 60)),
    (80, 480, 320, 240, (240, 240, 240)),
    (480, 480, 320, 240, (24, 24, 24)),
    (880, 480, 320, 240, (128, 128, 128)),
    (1280, 480, 320, 240, (180, 90, 200)),
]


class Patches:
    """The patches drawn into a pixmap that becomes the root window's
    background, through Xlib (ctypes). The connection stays open for the
    run: the pixmap lives as long as it."""

    def __init__(self, display):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XDefaultRootWindow", "XCreatePixmap"):
            getattr(x11, name).restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
        x11.XCreateGC.restype = ctypes.c_void_p
        x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint]
        x11.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XClearArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_int]
        self.dpy = x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display %s" % display)
        screen = x11.XDefaultScreen(self.dpy)
        if x11.XDefaultDepth(self.dpy, screen) != 24:
            raise RuntimeError("the patches need a 24-bit TrueColor screen")
        width, height = x11.XDisplayWidth(self.dpy, screen), x11.XDisplayHeight(self.dpy, screen)
        root = x11.XDefaultRootWindow(self.dpy)
        pixmap = x11.XCreatePixmap(self.dpy, root, width, height, 24)
        gc = x11.XCreateGC(self.dpy, pixmap, 0, None)

        def fill(x, y, w, h, rgb):
            x11.XSetForeground(self.dpy, gc, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
            x11.XFillRectangle(self.dpy, pixmap, gc, x, y, w, h)

        fill(0, 0, width, height, PATCH_BACKGROUND)
        for x, y, w, h, rgb in PATCHES:
            fill(x, y, w, h, rgb)
        x11.XSetWindowBackgroundPixmap(self.dpy, root, pixmap)
        x11.XClearWindow(self.dpy, root)
        x11.XSync(self.dpy, 0)
        self.x11, self.root, self.fill = x11, root, fill
        self.gc = x11.XCreateGC(self.dpy, root, 0, None)

    def move_square(self, stop):
        """A small square crossing the bottom of the screen, clear of the
        patches: every frame carries some change (without the whole-screen
        changes that make the encoder start a new key frame by itself).
        Drawn on the root window over its background; only this thread
        uses the connection from now on."""
        x11, size, y = self.x11, 48, 860
        last = None
        i = 0
        while not stop.wait(0.05):
            x = 80 + (i * 16) % 1600
            if last is not None:
                x11.XClearArea(self.dpy, self.root, last, y, size, size, 0)
            x11.XSetForeground(self.dpy, self.gc, 0xF0F0F0 if (i // 10) % 2 else 0xF03030)
            x11.XFillRectangle(self.dpy, self.root, self.gc, x, y, size, size)
            x11.XFlush(self.dpy)
            last = x
            i += 1

    @staticmethod
    def probe():
        return {"type": "probe", "patches": [{"at": [x + w // 2, y + h // 2], "rgb": list(rgb)}
                                             for x, y, w, h, rgb in PATCHES]}


def iptables(*args):
    return subprocess.run(["iptables", "-w", *args], capture_output=True, text=True, check=True).stdout


def drop_outgoing(percent):
    """A rule in this namespace's OUTPUT chain that drops the given share of
    the helper's UDP packets."""
    iptables("-A", "OUTPUT", "-p", "udp", "-m", "statistic", "--mode", "random",
             "--probability", "%.4f" % (percent / 100.0), "-j", "DROP")
    log("dropping %g%% of outgoing UDP packets (iptables in the helper's namespace)" % percent)


def lose_for_good(every):
    """Drops the RTP packets (version 2, a dynamic payload type 96-127: the
    viewer's offer chooses the number; RTCP's 200-206 never has both bits
    0x60 of the second byte set) whose sequence number is a multiple of
    `every` (a power of two up to 256): the u32 match reads the first word
    of the UDP payload, which SRTP leaves in the clear."""
    if every not in (1, 2, 4, 8, 16, 32, 64, 128, 256):
        raise SystemExit("--lose-for-good takes a power of two up to 256")
    mask = 0xC0600000 | (every - 1)
    iptables("-A", "OUTPUT", "-p", "udp", "-m", "u32", "--u32", "0>>22&0x3C@8&0x%08X=0x80600000" % mask, "-j", "DROP")
    log("dropping for good every RTP packet whose sequence number is a multiple of %d" % every)


def dropped_counts():
    """The packet counts of the rules in the OUTPUT chain, in order: all
    outgoing UDP, then what each dropping rule took."""
    rows = [line.split() for line in iptables("-L", "OUTPUT", "-v", "-n", "-x").splitlines()[2:]]
    return [int(r[0]) for r in rows if r]


def follow_log(stop):
    """The helper's log lines, and its connection states as harness states."""
    pos = 0
    states = {"connection": "new", "ICE": "new"}
    while not stop.is_set():
        try:
            with open(LOG_PATH, "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            data = b""
        if data:
            complete = data[:data.rfind(b"\n") + 1]
            pos += len(complete)
            for raw in complete.decode("utf-8", "replace").splitlines():
                text = raw[27:] if len(raw) > 27 else raw
                m = STATE_LINE.search(text)
                if m:
                    states[m.group(1)] = m.group(2)
                    emit({"type": "state", "ice": states["ICE"], "pc": states["connection"]})
                if text.startswith(("WebRTC", "Starting screen", "Failed", "[WebRTCHandler] Input",
                                    "[WebRTC] Data channel", "[WebRTC] SCTP", "[WebRTC] DTLS", "[WebRTC] Dropp",
                                    "[WebRTC] Encoder bit rate",
                                    "[WebRTC] NewManager: Peer connection test")):
                    log("helper: " + text)
        stop.wait(0.05)


def log_figures():
    """The helper's log file as a whole: its size, its lines, the longest,
    those that are not a line of the helper's own (no time stamp of its
    layout, or a stamp or an exit line that it did not write), and the input
    lines written and counted as left out."""
    with open(LOG_PATH, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    forged = [line for line in lines if not LOG_LINE_HEAD.match(line) or line.startswith(b"1999/")
              or line[27:].startswith(b"Helper exiting")]
    counts = {"input_logged": 0, "input_suppressed": 0, "undecodable_logged": 0, "undecodable_suppressed": 0}
    for line in lines:
        text = line[27:]
        if text.startswith(b"[WebRTCHandler] Input: "):
            counts["input_logged"] += 1
        elif text.startswith(b"Failed to unmarshal input event: "):
            counts["undecodable_logged"] += 1
        else:
            m = SUPPRESSED.match(text)
            if m:
                kind = "input" if m.group(3) == b"input lines" else "undecodable"
                counts[kind + "_suppressed"] += int(m.group(2))
    return dict(counts, bytes=len(data), lines=len(lines), longest_line=max((len(x) for x in lines), default=0),
                forged=len(forged), forged_first=forged[0][:120].decode("utf-8", "replace") if forged else None)


def impair_link(loss, duplicate, reorder):
    device = egress_device()
    # Reordering: the chosen datagrams take a class of their own limited to
    # 200 kbit/s, so each waits at least its own 50 ms or so of sending time
    # while those behind it on the fast class overtake it.
    for args in (["qdisc", "add", "dev", device, "root", "handle", "1:", "htb", "default", "10"],
                 ["class", "add", "dev", device, "parent", "1:", "classid", "1:10", "htb", "rate", "1gbit",
                  "quantum", "1514"],
                 ["class", "add", "dev", device, "parent", "1:", "classid", "1:20", "htb", "rate", "200kbit",
                  "ceil", "200kbit", "quantum", "1514"]):
        subprocess.run(["tc", *args], check=True)
    script = "\n".join([
        "table netdev tavrin_impair {",
        "  chain egress { type filter hook egress device %s priority 0;" % device,
        "    meta l4proto udp numgen random mod 100 < %d dup to %s" % (duplicate, device),
        "    meta l4proto udp numgen random mod 100 < %d drop" % loss,
        "    meta l4proto udp numgen random mod 100 < %d meta priority set 1:20" % reorder,
        "  }",
        "}",
    ])
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True)
    log("dropping %d %% of outgoing UDP datagrams, duplicating %d %%, holding back %d %% behind later ones "
        "(nftables and htb on %s)" % (loss, duplicate, reorder, device))


def helper_figures(pid):
    """Resident memory and CPU time of the helper so far, for the report."""
    try:
        rss = figures(pid)["rss_kb"]
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        cpu = (int(fields[11]) + int(fields[12])) / ticks
        return "rss_kb=%s cpu_s=%.2f" % (rss, cpu)
    except (OSError, StopIteration, IndexError, ValueError) as e:
        return "unavailable (%s)" % e


class OrderCheck:
    """The helper's messages for one start, in the order the bridge sends
    them: status "connecting" (creating), candidates, the answer, status
    "connecting" (answer sent), then only candidates; each candidate as the
    JSON text of an RTCIceCandidateInit with its mid and index repeated."""

    def __init__(self, connection_id):
        self.connection_id = connection_id
        self.stage = "idle"  # idle, creating, answered, waiting

    def see(self, msg):
        kind, payload = msg.get("type"), msg.get("payload") or {}
        if kind in ("status", "ice_candidate", "session_answer") and payload.get("connectionId") != self.connection_id:
            return "%s for connection %r" % (kind, payload.get("connectionId"))
        if kind == "status":
            state, text = payload.get("state"), payload.get("message")
            if state == "error":
                return "status error: %s" % text
            if (state, text, self.stage) == ("connecting", "Creating WebRTC session", "idle"):
                self.stage = "creating"
            elif (state, text, self.stage) == ("connecting", "Answer sent, waiting for connection", "answered"):
                self.stage = "waiting"
            elif (state, text) == ("disconnected", "Session stopped") and self.stage != "stopped":
                self.stage = "stopped"
            else:
                return "status %s/%s after %s" % (state, text, self.stage)
        elif kind == "session_answer":
            if self.stage != "creating" or payload.get("sdpType") != "answer":
                return "answer (%s) after %s" % (payload.get("sdpType"), self.stage)
            self.stage = "answered"
        elif kind == "ice_candidate":
            if self.stage not in ("creating", "waiting"):
                return "candidate after %s" % self.stage
            try:
                init = json.loads(payload.get("candidate", ""))
            except ValueError:
                return "candidate text is not JSON: %r" % payload.get("candidate")
            if list(init) != ["candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"] or \
                    init["usernameFragment"] is not None or not init["candidate"].startswith("candidate:"):
                return "candidate record %r" % payload.get("candidate")
            if payload.get("sdpMid") != init["sdpMid"] or payload.get("sdpMLineIndex") != init["sdpMLineIndex"]:
                return "candidate fields differ from its record: %r" % payload
        elif kind == "error":
            return "error reply: %s" % msg.get("error")
        return None


class Connections:
    """The connections started on the pipe, one ID each, with what the
    helper said of each so far: their order checked (OrderCheck), and
    "answered" (its last status after a start), "error" and "stopped" for
    whoever waits on them (start/stop cycles)."""

    def __init__(self, first_id):
        self.first_id = first_id
        self.count = 0
        self.current = None
        self.checks = {}
        self.seen = {}
        self.changed = threading.Condition()

    def open(self, bare_id=None):
        """A new connection. A viewer's becomes the current one, whose answer
        and candidates go to the harness: the first keeps the given ID, later
        ones (a new viewer each) get IDs of their own, as a real service's
        do. A bare one (no viewer behind it) has the ID given."""
        self.count += 1
        connection_id = bare_id
        if bare_id is None:
            connection_id = self.first_id if self.count == 1 else "%s-%d" % (self.first_id, self.count)
        with self.changed:
            self.checks[connection_id] = OrderCheck(connection_id)
            self.seen[connection_id] = set()
            if bare_id is None:
                self.current = connection_id
        return connection_id

    def see(self, msg):
        """Checks one message of the helper's; returns a problem or None."""
        kind, payload = msg.get("type"), msg.get("payload") or {}
        connection_id = payload.get("connectionId")
        with self.changed:
            check = self.checks.get(connection_id)
            if kind not in ("status", "ice_candidate", "session_answer"):
                check = self.checks.get(self.current)
            if check is None:
                return "%s for connection %r" % (kind, connection_id)
            problem = check.see(msg)
            if kind == "status":
                what = {"Answer sent, waiting for connection": "answered",
                        "Session stopped": "stopped"}.get(payload.get("message"))
                if payload.get("state") == "error":
                    what = "error"
                if what:
                    self.seen[check.connection_id].add(what)
                    self.changed.notify_all()
            return problem

    def wait(self, connection_id, wanted, timeout):
        """The first of wanted seen for the connection within timeout, or None."""
        with self.changed:
            self.changed.wait_for(lambda: self.seen[connection_id] & set(wanted), timeout)
            got = self.seen[connection_id] & set(wanted)
            return sorted(got)[0] if got else None


PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"
TRANSPORT_CC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"


def strip_playout_delay(sdp):
    """The offer without the playout-delay extension: the helper then sends
    none and the viewer smooths frames through its jitter buffer as before
    (a benchmark's comparison, not a product switch)."""
    return "".join(line for line in sdp.splitlines(keepends=True)
                   if not (line.startswith("a=extmap:") and PLAYOUT_DELAY_URI in line))


def strip_transport_cc(sdp):
    """The offer without transport-wide congestion control (its header
    extension and its feedback): the helper then has no estimate to follow
    and streams at its preset's fixed rate, as it did before it had one (a
    benchmark's comparison, not a product switch)."""
    return "".join(line for line in sdp.splitlines(keepends=True)
                   if not (line.startswith("a=extmap:") and TRANSPORT_CC_URI in line)
                   and not (line.startswith("a=rtcp-fb:") and line.split()[1:2] == ["transport-cc"]))


def start_message(connection_id, sdp):
    return {"type": "start_session", "requestId": "start-" + connection_id,
            "payload": {"sdpType": "offer", "sdp": sdp, "connectionId": connection_id}}


def stop_message(connection_id):
    return {"type": "stop_session", "requestId": "stop-" + connection_id,
            "payload": {"connectionId": connection_id, "reason": "harness"}}


def bare_cycles(sim, connections, count):
    """count start/stop cycles with a recorded browser offer and no viewer
    behind it: the helper answers, waits for a connection that never
    comes, and is stopped. Returns the report for the harness."""
    with open(BARE_OFFER) as f:
        offer = f.read()
    started = time.monotonic()
    answered = stopped = 0
    problems = []
    for _ in range(count):
        cid = connections.open("bare-%d" % (connections.count + 1))
        sim.send(start_message(cid, offer))
        got = connections.wait(cid, ("answered", "error"), 30)
        answered += got == "answered"
        if got != "answered":
            problems.append("start %s: %s" % (cid, got or "no answer in 30 s"))
        sim.send(stop_message(cid))
        if connections.wait(cid, ("stopped",), 10):
            stopped += 1
        else:
            problems.append("stop %s not answered in 10 s" % cid)
    return {"type": "bare_cycles", "count": count, "answered": answered, "stops_answered": stopped,
            "problems": problems[:5], "seconds": round(time.monotonic() - started, 2)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--connection-id", default="viewer-1")
    parser.add_argument("--drop-percent", type=float, default=0)
    parser.add_argument("--lose-for-good", type=int, default=0)
    parser.add_argument("--patches", action="store_true", help="a still desktop of solid patches of known colour")
    parser.add_argument("--impair", metavar="LOSS[,DUPLICATE[,REORDER]]")
    parser.add_argument("--shape", type=int, metavar="KBIT", help="a tbf bottleneck on the helper's egress")
    parser.add_argument("--shape-steps", metavar="T:KBIT,...",
                        help="change the bottleneck T s after the first answer (KBIT 0: none)")
    parser.add_argument("--hosts", help="a file bound over /etc/hosts for the helper")
    parser.add_argument("--scene", action="append",
                        help="command that draws the screen; {display} is replaced; repeated: drawn in turn")
    parser.add_argument("--keep-log", help="copy the helper's log file here at the end")
    parser.add_argument("--no-playout-delay", action="store_true",
                        help="strip the playout-delay extension from the viewer's offer (benchmarks)")
    parser.add_argument("--fixed-rate", action="store_true",
                        help="strip transport-wide congestion control from the viewer's offer (benchmarks)")
    args = parser.parse_args()

    if args.impair:
        loss, duplicate, reorder = ([int(x) for x in args.impair.split(",")] + [0, 0])[:3]
        impair_link(loss, duplicate, reorder)
    if args.shape:
        shape_link(args.shape)

    private_directories()
    if args.hosts:
        bind_hosts(args.hosts)
        names = [line.split()[1] for line in open(args.hosts) if len(line.split()) > 1]
        log("hosts bound: " + ", ".join("%s -> %s" % (n, socket.gethostbyname(n)) for n in names))
    if args.drop_percent > 0 or args.lose_for_good > 0:
        iptables("-A", "OUTPUT", "-p", "udp")  # counts
    if args.drop_percent > 0:
        drop_outgoing(args.drop_percent)
    if args.lose_for_good > 0:
        lose_for_good(args.lose_for_good)
    xvfb, display = start_xvfb()
    stop = threading.Event()
    scenes = []
    if args.scene:
        scenes = start_scenes(args.scene, display)
    elif args.patches:
        patches = Patches(display)  # holds the X connection that keeps the pixmap
        emit(Patches.probe())
        threading.Thread(target=patches.move_square, args=(stop,), daemon=True).start()
    else:
        threading.Thread(target=animate, args=(display, stop), daemon=True).start()
    threading.Thread(target=follow_log, args=(stop,), daemon=True).start()

    service_sim = load_simulator()
    session = 100 + os.getpid() % 100000
    sim = service_sim.Simulator(session=session, out=sys.stderr)
    sim.listen()
    os.environ["DISPLAY"] = display
    sim.start_helper(args.binary)
    try:
        sim.accept(timeout=60)
        sim.wait_for("status", 60)  # "ready"
        log("helper ready on display %s" % display)
        emit({"type": "timing", "helper_pid": sim.helper.pid, "sender_pids": [sim.helper.pid], "xvfb_pid": xvfb.pid,
              "display": display})
        started = {}

        connections = Connections(args.connection_id)

        def from_helper():
            while True:
                entry = sim.next_message(3600)
                if entry is None:
                    log("helper closed the pipe")
                    return
                msg = entry[2] or {}
                payload = msg.get("payload") or {}
                kind = msg.get("type")
                for_viewer = isinstance(payload, dict) and payload.get("connectionId") == connections.current
                if kind == "session_answer" and for_viewer:
                    emit({"type": "answer", "sdp": payload.get("sdp", "")})
                    if args.shape_steps and "steps" not in started:
                        started["steps"] = True
                        threading.Thread(target=shape_steps, args=(args.shape_steps, stop), daemon=True).start()
                    if "start" in started:
                        emit({"type": "timing", "offer_to_answer_ms": (entry[0] - started.pop("start")) * 1000})
                elif kind == "ice_candidate" and for_viewer:
                    emit({"type": "candidate", "candidate": json.loads(payload.get("candidate", "{}"))})
                if kind != "heartbeat":
                    connection_id = payload.get("connectionId") if isinstance(payload, dict) else None
                    if not str(connection_id).startswith("bare-"):  # thousands in a soak
                        log("pipe: " + entry[1][:300])
                    problem = connections.see(msg)
                    if problem:
                        emit({"type": "error", "text": "pipe: " + problem})
                    elif kind == "status" and payload.get("message") == "Session stopped" and \
                            connection_id == connections.current:
                        emit({"type": "stopped", "connectionId": connection_id})

        threading.Thread(target=from_helper, daemon=True).start()

        def report_figures():
            while not stop.wait(2.0):
                log("helper figures: %s" % helper_figures(sim.helper.pid))
                counts = dropped_counts() if args.drop_percent > 0 or args.lose_for_good > 0 else []
                if counts:
                    names = (["at random"] if args.drop_percent > 0 else []) + \
                        (["lost for good"] if args.lose_for_good > 0 else [])
                    log("iptables: %d outgoing UDP packets, %s" % (counts[0], ", ".join(
                        "%d dropped %s" % (n, name) for n, name in zip(counts[1:], names))))

        threading.Thread(target=report_figures, daemon=True).start()

        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("type") == "offer":
                started["start"] = time.monotonic()
                offer = msg.get("sdp", "")
                if args.no_playout_delay:
                    offer = strip_playout_delay(offer)
                if args.fixed_rate:
                    offer = strip_transport_cc(offer)
                sim.send(start_message(connections.open(), offer))
            elif msg.get("type") == "stop":
                # Answered by {"type":"stopped"} once the helper says so.
                sim.send(stop_message(connections.current))
            elif msg.get("type") == "bare_cycles":
                emit(bare_cycles(sim, connections, int(msg.get("count", 1))))
            elif msg.get("type") == "figures":
                # The helper's open files, threads and resident memory.
                read = settled_figures if msg.get("settled") else figures
                emit(dict(read(sim.helper.pid), type="figures"))
            elif msg.get("type") == "log_figures":
                emit(dict(log_figures(), type="log_figures"))
            elif msg.get("type") == "vanish_service":
                # The service dies: its end of the pipe closes under the
                # helper, as when the kernel reaps a killed process.
                vanished = time.monotonic()
                sim.close()
                try:
                    code = sim.wait_helper(10)
                except Exception as e:  # noqa: BLE001 - reported, not raised
                    code = "none (%s)" % e
                log("helper exited with code %s %.3f s after the service vanished" % (
                    code, time.monotonic() - vanished))
            elif msg.get("type") == "candidate":
                cand = msg.get("candidate") or {}
                payload = {"candidate": json.dumps(cand, separators=(",", ":")),
                           "connectionId": connections.current}
                if cand.get("sdpMid") is not None:
                    payload["sdpMid"] = cand["sdpMid"]
                if cand.get("sdpMLineIndex") is not None:
                    payload["sdpMLineIndex"] = cand["sdpMLineIndex"]
                sim.send({"type": "ice_candidate", "payload": payload})
    finally:
        try:
            sim.send({"type": "shutdown", "payload": {"reason": "harness done", "timeout": 5000000000}})
        except Exception:  # noqa: BLE001 - the pipe may be gone already
            pass
        sim.close()
        try:
            sim.wait_helper(10)
        except Exception:  # noqa: BLE001
            sim.stop_helper()
        stop.set()
        time.sleep(0.2)
        if args.keep_log:
            shutil.copyfile(LOG_PATH, args.keep_log)
        stop_scenes(scenes)
        xvfb.terminate()
        xvfb.wait(5)


if __name__ == "__main__":
    main()
